#include "update/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <fstream>
#include <vector>

#include "core/base64.hpp"

namespace zelvane::update::minisign {

namespace {

bool sodium_ready() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

}  // namespace

core::Result<Signature> parse_signature_file(std::string_view text) {
  if (!sodium_ready()) return core::fail("crypto library unavailable");
  const auto lines = split_lines(text);
  if (lines.size() != 4) return core::fail("signature is not four lines");
  if (!lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return core::fail("signature comments are malformed");
  const auto raw = core::base64_decode(lines[1]);
  if (!raw || raw->size() != 74) return core::fail("signature line is malformed");
  Signature sig;
  if (raw->substr(0, 2) == "ED") sig.prehashed = true;
  else if (raw->substr(0, 2) == "Ed") sig.prehashed = false;
  else return core::fail("unknown signature algorithm");
  std::copy_n(raw->begin() + 2, 8, sig.key_id.begin());
  std::copy_n(raw->begin() + 10, 64, sig.signature.begin());
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  const auto global = core::base64_decode(lines[3]);
  if (!global || global->size() != 64) return core::fail("global signature is malformed");
  std::copy_n(global->begin(), 64, sig.global_signature.begin());
  return sig;
}

core::Result<Signature> decode_signature(std::string_view base64_text) {
  const auto text = core::base64_decode(base64_text);
  if (!text) return core::fail("signature is not Base64");
  return parse_signature_file(*text);
}

namespace {

core::Status check(const manifest::MinisignKey& key, const Signature& sig, const unsigned char* msg,
                   std::size_t len) {
  if (!sodium_ready()) return core::fail("crypto library unavailable");
  if (sig.key_id != key.key_id) return core::fail("signed with another key");
  if (crypto_sign_verify_detached(sig.signature.data(), msg, len, key.ed25519.data()) != 0)
    return core::fail("signature does not match the package");
  std::string global(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  global += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(), reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), key.ed25519.data()) != 0)
    return core::fail("trusted comment signature does not match");
  return {};
}

}  // namespace

core::Status verify_bytes(const manifest::MinisignKey& key, const Signature& sig, std::string_view bytes) {
  if (!sodium_ready()) return core::fail("crypto library unavailable");
  if (!sig.prehashed)
    return check(key, sig, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  unsigned char digest[crypto_generichash_BYTES_MAX];
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                     nullptr, 0);
  return check(key, sig, digest, sizeof digest);
}

core::Status verify_file(const manifest::MinisignKey& key, const Signature& sig, const std::filesystem::path& file) {
  if (!sodium_ready()) return core::fail("crypto library unavailable");
  std::ifstream in(file, std::ios::binary);
  if (!in) return core::fail("package cannot be read");
  std::vector<char> buf(1 << 16);
  if (!sig.prehashed) {
    std::string all;
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0)
      all.append(buf.data(), static_cast<std::size_t>(in.gcount()));
    if (in.bad()) return core::fail("package cannot be read");
    return verify_bytes(key, sig, all);
  }
  crypto_generichash_state st;
  crypto_generichash_init(&st, nullptr, 0, crypto_generichash_BYTES_MAX);
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0)
    crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(buf.data()),
                              static_cast<unsigned long long>(in.gcount()));
  if (in.bad()) return core::fail("package cannot be read");
  unsigned char digest[crypto_generichash_BYTES_MAX];
  crypto_generichash_final(&st, digest, sizeof digest);
  return check(key, sig, digest, sizeof digest);
}

std::optional<std::string> trusted_comment_field(std::string_view comment, std::string_view name) {
  std::size_t i = 0;
  while (i < comment.size()) {
    while (i < comment.size() && (comment[i] == '\t' || comment[i] == ' ')) ++i;
    std::size_t j = i;
    while (j < comment.size() && comment[j] != '\t' && comment[j] != ' ') ++j;
    const std::string_view token = comment.substr(i, j - i);
    if (token.size() > name.size() && token.starts_with(name) && token[name.size()] == ':')
      return std::string(token.substr(name.size() + 1));
    i = j;
  }
  return std::nullopt;
}

}  // namespace zelvane::update::minisign
