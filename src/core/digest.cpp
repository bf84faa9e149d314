#include "core/digest.hpp"

#include <openssl/evp.h>

#include <cstdlib>

namespace zelvane::core {

namespace {
constexpr char kHexDigits[] = "0123456789abcdef";

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Fetched once: EVP_sha256() names the digest without an implementation, so
// every init through it looks one up in the provider store again, which for
// a small file costs more than its hashing. The fetched one lives as long as
// the process.
const EVP_MD* sha256_md() {
  static EVP_MD* const md = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    if (!fetched) std::abort();
    return fetched;
  }();
  return md;
}
}  // namespace

std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kHexDigits[bytes[i] >> 4];
    out[2 * i + 1] = kHexDigits[bytes[i] & 0x0f];
  }
  return out;
}

std::string to_hex(std::string_view bytes) { return to_hex(as_bytes(bytes)); }

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
  Sha256Digest out{};
  unsigned int len = 0;
  // EVP_Digest only fails on allocation failure; there is no sane way on.
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, sha256_md(), nullptr) != 1) std::abort();
  return out;
}

Sha256Digest sha256(std::string_view bytes) { return sha256(as_bytes(bytes)); }

std::string sha256_hex(std::string_view bytes) {
  const auto d = sha256(bytes);
  return to_hex(std::span<const std::uint8_t>(d.data(), 8));
}

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
  Impl() : ctx(EVP_MD_CTX_new()) {
    if (!ctx || EVP_DigestInit_ex2(ctx, sha256_md(), nullptr) != 1) std::abort();
  }
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
  if (!bytes.empty()) EVP_DigestUpdate(impl_->ctx, bytes.data(), bytes.size());
}

void Sha256::update(std::string_view bytes) { update(as_bytes(bytes)); }

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, out.data(), &len);
  // Started over on the digest it holds, without a look-up.
  if (EVP_DigestInit_ex2(impl_->ctx, nullptr, nullptr) != 1) std::abort();
  return out;
}

}  // namespace zelvane::core
