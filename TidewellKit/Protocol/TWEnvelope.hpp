#pragma once
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "TidewellKit/Protocol/TWDecodingError.hpp"
#include "TidewellKit/Protocol/TWMessage.hpp"
#include "TidewellKit/Support/Hash.hpp"
#include "TidewellKit/Support/Json.hpp"
#include "TidewellKit/Support/Types.hpp"
#include "TidewellKit/Support/Uuid.hpp"

namespace tw {

// One protocol message on the wire: {"id", "replyTo"?, "type", "payload"}.
struct TWEnvelope {
  Uuid id;                      // a fresh random UUID per message sent
  std::optional<Uuid> replyTo;  // the id of the request this answers
  TWMessage message;

  // The envelope as one JSON document written with TWJSON; throws the encoder's error (for example
  // json::EncodingError for a progress that is not finite).
  Bytes encoded() const;
  std::string encodedText() const;

  // Reads one envelope with the TWJSON date rule. Every failure is a TWDecodingError.
  static TWEnvelope decode(std::span<const std::uint8_t> bytes);
  static TWEnvelope decode(std::string_view text);

  bool operator==(const TWEnvelope&) const = default;
};

}  // namespace tw

// The envelope through any writer. decode reads in the order id, replyTo, type, payload and throws
// TWDecodingError::unknownType for a type that names no kind; other failures are the decoder's own.
template <>
struct tw::json::Codec<tw::TWEnvelope> {
  static Json encode(const tw::TWEnvelope& value, const Context& ctx);
  static tw::TWEnvelope decode(const Json& j, const Context& ctx, const Path& path);
};

template <>
struct tw::Hasher<tw::TWEnvelope> {
  std::size_t operator()(const tw::TWEnvelope& e) const noexcept { return hashFields(e.id, e.replyTo, e.message); }
};

TW_STD_HASH(tw::TWEnvelope)
