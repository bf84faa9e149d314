#pragma once
// A minisign key pair made at run time, for signing update packages in tests.
// Nothing here is ever written to disk: each signer has a fresh key.
//
// Threading: a signer is immutable after construction; sign() may run on any thread.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace zelvane::fake {

class UpdateSigner {
 public:
  UpdateSigner();  // a fresh Ed25519 key pair with a random key id

  // Base64 of the two-line public-key file, the form the program trusts.
  std::string public_key_base64() const;

  // The signature file's text (four lines). prehashed: "ED" (BLAKE2b-512 of
  // the data is signed), else "Ed".
  std::string sign_file(std::string_view data, std::string_view trusted_comment, bool prehashed = true) const;
  // Base64 of sign_file(), the form release manifests carry.
  std::string sign(std::string_view data, std::string_view trusted_comment, bool prehashed = true) const;

  const std::array<std::uint8_t, 8>& key_id() const { return key_id_; }

 private:
  std::array<std::uint8_t, 8> key_id_{};
  std::array<std::uint8_t, 32> pk_{};
  std::array<std::uint8_t, 64> sk_{};
};

}  // namespace zelvane::fake
