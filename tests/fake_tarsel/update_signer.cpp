/*
 * Makes minisign keys and signatures with libsodium. The constructor draws the key pair and key id
 * that the const methods then share, so the public key and each signature made by one signer carry
 * the same id.
 */
#include "fake_tarsel/update_signer.hpp"

#include <sodium.h>

#include <stdexcept>

#include "core/base64.hpp"

namespace zelvane::fake {

UpdateSigner::UpdateSigner() {
  // sodium_init() gives 1 when the library was already started, so only a negative result is a
  // failure.
  if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
  crypto_sign_keypair(pk_.data(), sk_.data());
  randombytes_buf(key_id_.data(), key_id_.size());
}

std::string UpdateSigner::public_key_base64() const {
  // Tag, key id and key make 2 + 8 + 32 = 42 bytes, in that order.
  std::string raw = "Ed";
  raw.append(reinterpret_cast<const char*>(key_id_.data()), key_id_.size());
  raw.append(reinterpret_cast<const char*>(pk_.data()), pk_.size());
  return core::base64_encode("untrusted comment: test public key\n" + core::base64_encode(raw) + "\n");
}

std::string UpdateSigner::sign_file(std::string_view data, std::string_view trusted_comment, bool prehashed) const {
  unsigned char digest[crypto_generichash_BYTES_MAX];
  const unsigned char* msg = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t len = data.size();
  if (prehashed) {
    crypto_generichash(digest, sizeof digest, msg, len, nullptr, 0);
    msg = digest;
    len = sizeof digest;
  }
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, msg, len, sk_.data());

  // The tag tells a verifier whether the data or its digest was signed, so it must follow
  // prehashed.
  std::string line = prehashed ? "ED" : "Ed";
  line.append(reinterpret_cast<const char*>(key_id_.data()), key_id_.size());
  line.append(reinterpret_cast<const char*>(sig), sizeof sig);

  // The second signature covers the first one's 64 raw bytes and then the comment, so neither can
  // be swapped alone.
  std::string global_msg(reinterpret_cast<const char*>(sig), sizeof sig);
  global_msg += trusted_comment;
  unsigned char global[crypto_sign_BYTES];
  crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_msg.data()), global_msg.size(),
                       sk_.data());
  return "untrusted comment: signature from test key\n" + core::base64_encode(line) + "\ntrusted comment: " +
         std::string(trusted_comment) + "\n" +
         core::base64_encode(std::string_view(reinterpret_cast<const char*>(global), sizeof global)) + "\n";
}

std::string UpdateSigner::sign(std::string_view data, std::string_view trusted_comment, bool prehashed) const {
  return core::base64_encode(sign_file(data, trusted_comment, prehashed));
}

}  // namespace zelvane::fake
