#pragma once
#include <optional>
#include <string>

#include "TidewellKit/Support/Error.hpp"
#include "TidewellKit/Support/Uuid.hpp"

namespace tw {

// Why an envelope did not decode. Carries the envelope's id and replyTo when they could still be
// read, so the receiver can answer the failed message and a waiting request can be failed.
class TWDecodingError : public Error {
 public:
  enum class Kind { unknownType, malformed };

  // "Unknown message type “<type>”."
  static TWDecodingError unknownType(std::string type, std::optional<Uuid> id, std::optional<Uuid> replyTo = {});
  // "Malformed message: <text>"
  static TWDecodingError malformed(std::string text, std::optional<Uuid> id, std::optional<Uuid> replyTo = {});

  Kind kind() const { return kind_; }
  // The "type" as received (unknownType) or the underlying failure (malformed).
  const std::string& text() const { return text_; }
  const std::optional<Uuid>& id() const { return id_; }
  const std::optional<Uuid>& replyTo() const { return replyTo_; }
  const std::string& description() const { return message(); }

  friend bool operator==(const TWDecodingError& a, const TWDecodingError& b) {
    return a.kind_ == b.kind_ && a.text_ == b.text_ && a.id_ == b.id_ && a.replyTo_ == b.replyTo_;
  }

 private:
  TWDecodingError(Kind kind, std::string description, std::string text, std::optional<Uuid> id,
                  std::optional<Uuid> replyTo)
      : Error(std::move(description)), kind_(kind), text_(std::move(text)), id_(id), replyTo_(replyTo) {}

  Kind kind_;
  std::string text_;
  std::optional<Uuid> id_;
  std::optional<Uuid> replyTo_;
};

}  // namespace tw
