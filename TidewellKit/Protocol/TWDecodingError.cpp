/*
 * Builds the two kinds of decoding failure, each with a readable description around the received
 * text and the ids passed through unchanged.
 */
#include "TidewellKit/Protocol/TWDecodingError.hpp"

namespace tw {

TWDecodingError TWDecodingError::unknownType(std::string type, std::optional<Uuid> id, std::optional<Uuid> replyTo) {
  // Composed before the return line moves `type` away, since both need its text.
  std::string description = "Unknown message type \u201C" + type + "\u201D.";
  return TWDecodingError(Kind::unknownType, std::move(description), std::move(type), id, replyTo);
}

TWDecodingError TWDecodingError::malformed(std::string text, std::optional<Uuid> id, std::optional<Uuid> replyTo) {
  std::string description = "Malformed message: " + text;
  return TWDecodingError(Kind::malformed, std::move(description), std::move(text), id, replyTo);
}

}  // namespace tw
