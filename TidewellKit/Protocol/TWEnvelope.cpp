/*
 * Turns envelopes into JSON text and back. Decoding parses the text first, then the codec reads
 * the ids and the type, and the type picks which payload to decode. Failures leave
 * TWEnvelope::decode as TWDecodingError, with the ids attached where they can still be read, while
 * the codec used on its own also lets the decoder's errors through.
 */
#include "TidewellKit/Protocol/TWEnvelope.hpp"

#include "TidewellKit/Models/TWJSON.hpp"

namespace tw {

namespace {

template <std::size_t... I>
TWMessage decodeMessage(TWMessageKind kind, const json::Json& object, const json::Context& ctx, const json::Path& path,
                        std::index_sequence<I...>) {
  // The fold below tries I = 0, 1, 2 and so on, and `||` stops it at the first match: for helloAck
  // (1), index 0 gives false, index 1 decodes and gives true, and the rest are not evaluated.
  TWMessage message;
  // Picks the case whose index is the kind; payload-less kinds never look at "payload".
  (void)((static_cast<std::size_t>(kind) == I
              ? (
                    message = [&]() -> TWMessage {
                      constexpr auto K = static_cast<TWMessageKind>(I);
                      using P = TWMessage::Payload<K>;
                      if constexpr (std::is_void_v<P>) {
                        return TWMessage::create<K>();
                      } else {
                        return TWMessage::create<K>(json::decodeRequired<P>(object, "payload", ctx, path));
                      }
                    }(),
                    true)
              : false) ||
         ...);
  return message;
}

// What can still be read of an envelope that failed: its id and replyTo, each only when it is a
// UUID string.
std::optional<Uuid> salvageUuid(const json::Json& document, std::string_view key) {
  // Text such as [1] parses but has no keys to look up.
  if (!document.is_object()) return std::nullopt;
  auto it = document.find(key);
  if (it == document.end() || !it->is_string()) return std::nullopt;
  return Uuid::parse(it->get_ref<const std::string&>());
}

}  // namespace

Bytes TWEnvelope::encoded() const { return TWJSON::encoder().encodeBytes(*this); }

std::string TWEnvelope::encodedText() const { return TWJSON::encoder().encode(*this); }

TWEnvelope TWEnvelope::decode(std::span<const std::uint8_t> bytes) {
  return decode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

TWEnvelope TWEnvelope::decode(std::string_view text) {
  auto decoder = TWJSON::decoder();
  json::Json document;
  try {
    document = json::JSONDecoder::parse(text);
  } catch (const std::exception& e) {
    // Without a parsed document there are no ids to salvage.
    throw TWDecodingError::malformed(e.what(), std::nullopt);
  }
  try {
    return decoder.decodeJson<TWEnvelope>(document);
  } catch (const TWDecodingError&) {
    // Passed on as it is, so an unknownType keeps its kind and ids and is not wrapped as
    // malformed.
    throw;
  } catch (const std::exception& e) {
    // A bad payload beside a good id still yields that id here.
    throw TWDecodingError::malformed(e.what(), salvageUuid(document, "id"), salvageUuid(document, "replyTo"));
  }
}

}  // namespace tw

namespace tw::json {

Json Codec<TWEnvelope>::encode(const TWEnvelope& value, const Context& ctx) {
  Json o = Json::object();
  o["type"] = std::string(rawValue(value.message.kind()));
  o["id"] = encodeValue(value.id, ctx);
  // An empty replyTo leaves the key out instead of writing null.
  if (value.replyTo) o["replyTo"] = encodeValue(*value.replyTo, ctx);
  o["payload"] = std::visit(
      [&](const auto& c) -> Json {
        if constexpr (std::is_void_v<typename std::decay_t<decltype(c)>::Payload>) {
          // Kinds without a payload still write "payload": {}.
          return Json::object();
        } else {
          return encodeValue(c.payload, ctx);
        }
      },
      value.message.value());
  return o;
}

TWEnvelope Codec<TWEnvelope>::decode(const Json& j, const Context& ctx, const Path& path) {
  requireObject(j, path);
  TWEnvelope envelope;
  envelope.id = decodeRequired<Uuid>(j, "id", ctx, path);
  envelope.replyTo = decodeOptional<Uuid>(j, "replyTo", ctx, path);
  auto type = decodeRequired<std::string>(j, "type", ctx, path);
  auto kind = fromRawValue<TWMessageKind>(type);
  // The ids are read before the type so that this error can carry them.
  if (!kind) throw TWDecodingError::unknownType(std::move(type), envelope.id, envelope.replyTo);
  envelope.message =
      decodeMessage(*kind, j, ctx, path, std::make_index_sequence<EnumTraits<TWMessageKind>::names.size()>{});
  return envelope;
}

}  // namespace tw::json
