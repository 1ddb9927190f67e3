#pragma once
#include <cstdint>
#include <span>
#include <variant>

#include "TidewellKit/Relay/NotPairedNotice.hpp"
#include "TidewellKit/Support/Types.hpp"

namespace tw {

// What two peers send each other through the relay: one kind byte, then the content to the end
// (no length, no version). 0x01: a sealed envelope box; 0x03: a not-paired notice as JSON.
struct RelayPacket {
  enum class Kind : std::uint8_t { sealed = 0x01, notPaired = 0x03 };

  std::variant<Bytes, NotPairedNotice> content;

  static RelayPacket sealed(Bytes box) { return RelayPacket{std::move(box)}; }
  static RelayPacket notPaired(NotPairedNotice notice) { return RelayPacket{std::move(notice)}; }

  Kind kind() const { return content.index() == 0 ? Kind::sealed : Kind::notPaired; }
  const Bytes* sealedBox() const { return std::get_if<Bytes>(&content); }
  const NotPairedNotice* notice() const { return std::get_if<NotPairedNotice>(&content); }

  // The notice is written by the platform-default JSON writer.
  Bytes encoded() const;
  // Fails with invalidPacket "empty" or "unknown kind <n>"; a notice that does not decode fails with
  // the JSON decoder's error. An empty sealed body is accepted here and fails when opened.
  static RelayPacket decode(std::span<const std::uint8_t> bytes);

  friend bool operator==(const RelayPacket&, const RelayPacket&) = default;
};

}  // namespace tw
