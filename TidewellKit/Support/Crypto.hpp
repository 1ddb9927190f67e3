#pragma once
#include <array>
#include <cstdint>
#include <span>

#include "TidewellKit/Support/Types.hpp"

// The cryptographic operations the system uses, over OpenSSL 3.
namespace tw::crypto {

using Digest = std::array<std::uint8_t, 32>;

Digest sha256(std::span<const std::uint8_t> data);

// Incremental SHA-256 for data that arrives in pieces (files).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::span<const std::uint8_t> data);
  Digest finalize();

 private:
  void* ctx_;
};

// Fills a buffer with cryptographically secure random bytes.
void randomBytes(std::span<std::uint8_t> out);
Bytes randomBytes(std::size_t count);

}  // namespace tw::crypto
