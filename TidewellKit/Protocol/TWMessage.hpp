/*
 * Defines a protocol message as a variant generated from the kind enum, so a kind's number is also
 * its index in the storage. The enum feeds the name table and the payload map; those two decide
 * how many alternatives the variant has and what each one holds. Factories build a message from a
 * kind and its payload, and readers go back through the index or by visiting. Equality and hashing
 * take in both the kind and the payload, because several kinds share a payload type.
 */
#pragma once
#include <cstddef>
#include <utility>
#include <variant>

#include "TidewellKit/Models/BuildResult.hpp"
#include "TidewellKit/Models/LenientStringEnum.hpp"
#include "TidewellKit/Protocol/BuildPayloads.hpp"
#include "TidewellKit/Protocol/SessionPayloads.hpp"
#include "TidewellKit/Support/Hash.hpp"

namespace tw {

// The 22 kinds; the raw value is the envelope's "type". Strict: other text names no kind.
enum class TWMessageKind {
  // Values run from 0 (hello) to 21 (ok) without gaps; they are used as variant indexes, so giving
  // an enumerator an explicit value would break the cast in kind().
  hello,
  helloAck,
  listProjects,
  projects,
  getProjectIcon,
  projectIcon,
  resolveDevice,
  deviceResolved,
  deviceCandidates,
  selectDevice,
  startBuild,
  buildAccepted,
  buildStatus,
  buildFinished,
  cancelBuild,
  watchBuild,
  error,
  listBuilds,
  builds,
  deleteBuildApp,
  setActivityToken,
  ok,
};

template <>
struct EnumTraits<TWMessageKind> {
  // Listed in the enumerators' order. The array's size also sets the number of variant cases and
  // the range the envelope decoder searches, so a new kind needs its name at the same position
  // here and a larger size.
  static constexpr std::array<std::string_view, 22> names{"hello",
                                                          "helloAck",
                                                          "listProjects",
                                                          "projects",
                                                          "getProjectIcon",
                                                          "projectIcon",
                                                          "resolveDevice",
                                                          "deviceResolved",
                                                          "deviceCandidates",
                                                          "selectDevice",
                                                          "startBuild",
                                                          "buildAccepted",
                                                          "buildStatus",
                                                          "buildFinished",
                                                          "cancelBuild",
                                                          "watchBuild",
                                                          "error",
                                                          "listBuilds",
                                                          "builds",
                                                          "deleteBuildApp",
                                                          "setActivityToken",
                                                          "ok"};
};

// The payload type of each kind; void for the four kinds without one.
template <TWMessageKind K>
struct TWPayloadOf {
  using type = void;
};
// Each use specializes TWPayloadOf for one kind. It has to come before the first use of that
// kind's payload type, which is why the list stands ahead of the case and storage templates.
#define TW_MESSAGE_PAYLOAD(kind, Type)      \
  template <>                               \
  struct TWPayloadOf<TWMessageKind::kind> { \
    using type = Type;                      \
  };
// A kind left out of this list falls back to void without a compile error here; that is intended
// for listProjects, resolveDevice, listBuilds and ok. BuildReference appears three times, so a
// payload type alone does not tell the kind.
TW_MESSAGE_PAYLOAD(hello, Hello)
TW_MESSAGE_PAYLOAD(helloAck, HelloAck)
TW_MESSAGE_PAYLOAD(projects, ProjectList)
TW_MESSAGE_PAYLOAD(getProjectIcon, ProjectIconRequest)
TW_MESSAGE_PAYLOAD(projectIcon, ProjectIcon)
TW_MESSAGE_PAYLOAD(deviceResolved, DeviceResolved)
TW_MESSAGE_PAYLOAD(deviceCandidates, DeviceCandidates)
TW_MESSAGE_PAYLOAD(selectDevice, SelectDevice)
TW_MESSAGE_PAYLOAD(startBuild, StartBuild)
TW_MESSAGE_PAYLOAD(buildAccepted, BuildAccepted)
TW_MESSAGE_PAYLOAD(buildStatus, BuildStatusUpdate)
TW_MESSAGE_PAYLOAD(buildFinished, BuildResult)
TW_MESSAGE_PAYLOAD(cancelBuild, BuildReference)
TW_MESSAGE_PAYLOAD(watchBuild, BuildReference)
TW_MESSAGE_PAYLOAD(error, ErrorPayload)
TW_MESSAGE_PAYLOAD(builds, BuildList)
TW_MESSAGE_PAYLOAD(deleteBuildApp, BuildReference)
TW_MESSAGE_PAYLOAD(setActivityToken, ActivityToken)
#undef TW_MESSAGE_PAYLOAD

// One case of the union: the kind as a constant and, for kinds that have one, the payload.
template <TWMessageKind K, class P = typename TWPayloadOf<K>::type>
struct TWMessageCase {
  // Static, so it takes no room in the object and the defaulted comparison looks at the payload
  // alone.
  static constexpr TWMessageKind kind = K;
  using Payload = P;
  P payload;
  bool operator==(const TWMessageCase&) const = default;
};

// The case for kinds without a payload: it has no `payload` member, so generic visitors must test
// Payload for void before touching one. Any two values of the same such case are equal.
template <TWMessageKind K>
struct TWMessageCase<K, void> {
  static constexpr TWMessageKind kind = K;
  using Payload = void;
  bool operator==(const TWMessageCase&) const = default;
};

namespace detail {
// Declared only so that the specialization below can unpack the index sequence.
template <class Seq>
struct TWMessageStorage;
// Expands 0, 1, 2... into variant<TWMessageCase<hello>, TWMessageCase<helloAck>,
// TWMessageCase<listProjects>...>. The alternatives differ by kind even where the payloads match,
// so std::get by case type stays unambiguous.
template <std::size_t... I>
struct TWMessageStorage<std::index_sequence<I...>> {
  using type = std::variant<TWMessageCase<static_cast<TWMessageKind>(I)>...>;
};
}  // namespace detail

// One protocol message: a tagged union with one case per kind, in kind order (the variant's index is
// the kind). Switch on kind() and read payload<K>(), or std::visit(value()) over the cases.
class TWMessage {
 public:
  using Kind = TWMessageKind;
  template <Kind K>
  using Case = TWMessageCase<K>;
  template <Kind K>
  using Payload = typename TWPayloadOf<K>::type;
  using Storage = detail::TWMessageStorage<std::make_index_sequence<EnumTraits<Kind>::names.size()>>::type;

  // Picks a case without a payload; the variant's own default would be its first alternative,
  // hello. A default message is therefore a real listProjects, not an empty state.
  TWMessage() : value_(Case<Kind::listProjects>{}) {}
  // Not explicit, so a case converts to a message by itself.
  template <Kind K>
  TWMessage(Case<K> c) : value_(std::move(c)) {}

  // The two create overloads split on whether the kind has a payload. K has to be written out, as
  // it cannot be deduced from the argument: a BuildReference fits cancelBuild, watchBuild and
  // deleteBuildApp.
  template <Kind K>
  requires(!std::is_void_v<Payload<K>>) static TWMessage create(Payload<K> payload) {
    return TWMessage(Case<K>{std::move(payload)});
  }
  template <Kind K>
  requires std::is_void_v<Payload<K>>
  static TWMessage create() { return TWMessage(Case<K>{}); }

  // One factory per kind, named like it.
  static TWMessage hello(Hello p) { return create<Kind::hello>(std::move(p)); }
  static TWMessage helloAck(HelloAck p) { return create<Kind::helloAck>(std::move(p)); }
  static TWMessage listProjects() { return create<Kind::listProjects>(); }
  static TWMessage projects(ProjectList p) { return create<Kind::projects>(std::move(p)); }
  static TWMessage getProjectIcon(ProjectIconRequest p) { return create<Kind::getProjectIcon>(std::move(p)); }
  static TWMessage projectIcon(ProjectIcon p) { return create<Kind::projectIcon>(std::move(p)); }
  static TWMessage resolveDevice() { return create<Kind::resolveDevice>(); }
  static TWMessage deviceResolved(DeviceResolved p) { return create<Kind::deviceResolved>(std::move(p)); }
  static TWMessage deviceCandidates(DeviceCandidates p) { return create<Kind::deviceCandidates>(std::move(p)); }
  static TWMessage selectDevice(SelectDevice p) { return create<Kind::selectDevice>(std::move(p)); }
  static TWMessage startBuild(StartBuild p) { return create<Kind::startBuild>(std::move(p)); }
  static TWMessage buildAccepted(BuildAccepted p) { return create<Kind::buildAccepted>(std::move(p)); }
  static TWMessage buildStatus(BuildStatusUpdate p) { return create<Kind::buildStatus>(std::move(p)); }
  static TWMessage buildFinished(BuildResult p) { return create<Kind::buildFinished>(std::move(p)); }
  static TWMessage cancelBuild(BuildReference p) { return create<Kind::cancelBuild>(std::move(p)); }
  static TWMessage watchBuild(BuildReference p) { return create<Kind::watchBuild>(std::move(p)); }
  static TWMessage error(ErrorPayload p) { return create<Kind::error>(std::move(p)); }
  static TWMessage listBuilds() { return create<Kind::listBuilds>(); }
  static TWMessage builds(BuildList p) { return create<Kind::builds>(std::move(p)); }
  static TWMessage deleteBuildApp(BuildReference p) { return create<Kind::deleteBuildApp>(std::move(p)); }
  static TWMessage setActivityToken(ActivityToken p) { return create<Kind::setActivityToken>(std::move(p)); }
  static TWMessage ok() { return create<Kind::ok>(); }

  // Works because the storage was generated in enum order: index 0 is hello, index 16 is error.
  Kind kind() const { return static_cast<Kind>(value_.index()); }

  // The payload of kind K; throws std::bad_variant_access for a message of another kind.
  template <Kind K>
  requires(!std::is_void_v<Payload<K>>) const Payload<K>& payload() const { return std::get<Case<K>>(value_).payload; }
  // Lets the payload be edited in place; the kind stays the same.
  template <Kind K>
  requires(!std::is_void_v<Payload<K>>) Payload<K>
  &payload() { return std::get<Case<K>>(value_).payload; }
  // The payload of kind K, or null for a message of another kind.
  template <Kind K>
  requires(!std::is_void_v<Payload<K>>) const Payload<K>* payloadIf() const {
    // The pointer returned points into this message, so it must not outlive the message or be used
    // after another case is assigned.
    auto* c = std::get_if<Case<K>>(&value_);
    return c ? &c->payload : nullptr;
  }

  const Storage& value() const { return value_; }
  // Assigning another case through this reference also changes kind().
  Storage& value() { return value_; }

  // The variant compares indexes before contents, so a cancelBuild and a watchBuild for the same
  // build are not equal.
  bool operator==(const TWMessage&) const = default;

 private:
  Storage value_;
};

template <>
struct Hasher<TWMessage> {
  std::size_t operator()(const TWMessage& m) const noexcept {
    return std::visit(
        [](const auto& c) {
          // Seeding with the kind keeps the hash in step with equality: kinds that share a payload
          // type start from different values, and a kind without a payload is hashed by its kind
          // alone.
          std::size_t seed = hashOf(c.kind);
          if constexpr (!std::is_void_v<typename std::decay_t<decltype(c)>::Payload>)
            hashCombine(seed, hashOf(c.payload));
          return seed;
        },
        m.value());
  }
};

}  // namespace tw

TW_STD_HASH(tw::TWMessage)
