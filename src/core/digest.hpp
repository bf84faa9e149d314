#pragma once
// SHA-256 and hexadecimal helpers. Per-server file names and identifiers are
// made with sha256_hex, which is deliberately short (16 digits): the names
// already exist on users' disks, so its length must never change.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace zelvane::core {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Lower-case hexadecimal, two digits per byte, no separators.
std::string to_hex(std::span<const std::uint8_t> bytes);
std::string to_hex(std::string_view bytes);

// The full 32-byte SHA-256 digest.
Sha256Digest sha256(std::span<const std::uint8_t> bytes);
Sha256Digest sha256(std::string_view bytes);

// First 8 bytes of the SHA-256 digest as 16 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

// Incremental SHA-256 for streams (file hashes, downloads).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);
  // Finishes the digest; the object starts over afterwards.
  Sha256Digest finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelvane::core
