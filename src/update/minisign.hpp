#pragma once
// Verification of minisign signatures (Ed25519) for update packages.
//
// A signature file has four lines: an untrusted comment, the Base64 of the
// algorithm ("Ed": the file itself is signed; "ED": its BLAKE2b-512 digest
// is), the 8-byte key id and the 64-byte signature; the trusted comment; and
// the Base64 of the global signature over the signature bytes followed by the
// trusted comment. Both signatures must hold, and the key ids must match.
//
// Threading: stateless; any thread. verify_file reads the file in chunks
// ("Ed" signatures need the whole file in memory).

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "manifest/identity.hpp"

namespace zelvane::update::minisign {

struct Signature {
  bool prehashed = true;  // "ED"
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// The signature file itself (its four lines).
core::Result<Signature> parse_signature_file(std::string_view text);
// The Base64 of a signature file, as release manifests carry it.
core::Result<Signature> decode_signature(std::string_view base64_text);

// Checks the key id, the signature over the file's bytes and the global
// signature. The error text says which failed.
core::Status verify_bytes(const manifest::MinisignKey& key, const Signature& sig, std::string_view bytes);
core::Status verify_file(const manifest::MinisignKey& key, const Signature& sig, const std::filesystem::path& file);

// The value of "name:value" in a trusted comment whose fields are separated
// by tabs or spaces ("timestamp:1700000000\tfile:x.deb\tversion:1.2.0").
std::optional<std::string> trusted_comment_field(std::string_view comment, std::string_view name);

}  // namespace zelvane::update::minisign
