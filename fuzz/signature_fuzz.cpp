// libFuzzer target for the update signature file (minisign) and the release
// manifest that carries it. The first byte picks the form: the signature
// file itself, its Base64 as release manifests carry it, or a whole release
// manifest. Checked properties:
//  - a file that parses is written back in its four-line form and parses
//    again to the same record;
//  - a parsed signature never verifies against a fixed key and message
//    (the verifier refuses; only a forged signature would pass);
//  - trusted_comment_field ends and returns a value without tab or space;
//  - a release taken from a manifest is newer than the running version and
//    its package URL is in serialised form (it parses again to itself).
//
// Build and run with scripts/fuzz signature [seconds] (clang 16; not part of scripts/test).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/base64.hpp"
#include "core/url.hpp"
#include "update/update_facility.hpp"
#include "update/minisign.hpp"

using namespace zelvane;
using namespace zelvane::update::minisign;

namespace {

[[noreturn]] void broken(const char* what, std::string_view a, std::string_view b = {}) {
  std::fprintf(stderr, "signature_fuzz: %s\n  <%.*s>\n  <%.*s>\n", what, static_cast<int>(a.size()), a.data(),
               static_cast<int>(b.size()), b.data());
  std::abort();
}

// CR LF line ends: the reader drops one CR before each LF, so a trusted
// comment that itself ends in CR survives the round trip only this way.
std::string as_text(const Signature& s) {
  std::string raw = s.prehashed ? "ED" : "Ed";
  raw.append(reinterpret_cast<const char*>(s.key_id.data()), s.key_id.size());
  raw.append(reinterpret_cast<const char*>(s.signature.data()), s.signature.size());
  std::string global(reinterpret_cast<const char*>(s.global_signature.data()), s.global_signature.size());
  return "untrusted comment: x\r\n" + core::base64_encode(raw) + "\r\ntrusted comment: " + s.trusted_comment +
         "\r\n" + core::base64_encode(global) + "\r\n";
}

bool same(const Signature& a, const Signature& b) {
  return a.prehashed == b.prehashed && a.key_id == b.key_id && a.signature == b.signature &&
         a.trusted_comment == b.trusted_comment && a.global_signature == b.global_signature;
}

void check(const Signature& sig, std::string_view input) {
  const std::string text = as_text(sig);
  const auto again = parse_signature_file(text);
  if (!again) broken("written signature does not parse", text, again.error().text());
  if (!same(*again, sig)) broken("signature reads back differently", input, text);

  manifest::MinisignKey key;
  key.key_id = sig.key_id;  // reach the Ed25519 checks, not only the key id test
  for (std::size_t i = 0; i < key.ed25519.size(); ++i) key.ed25519[i] = static_cast<std::uint8_t>(i * 7 + 1);
  if (verify_bytes(key, sig, "zelvane-desktop package")) broken("a fuzzed signature verified", input);

  for (const std::string_view name : {"timestamp", "file", "version", ""}) {
    const auto v = trusted_comment_field(sig.trusted_comment, name);
    if (v && (v->find('\t') != std::string::npos || v->find(' ') != std::string::npos))
      broken("comment field holds a separator", sig.trusted_comment, *v);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 2) {
    const update::UpdateTarget target{"linux", "x86_64", "1.1.12", update::InstallKind::Deb};
    const auto release = zelvane::update::read_release(rest, target);
    if (!release || !*release) return 0;
    const auto& r = **release;
    const auto newer = zelvane::update::compare_versions(r.version, target.current_version);
    if (!newer || *newer <= 0) broken("release is not newer", rest, r.version);
    const auto url = core::parse_url(r.url);
    if (!url || url->href() != r.url) broken("package URL is not serialised", rest, r.url);
    if (const auto sig = decode_signature(r.signature)) check(*sig, rest);
    return 0;
  }
  const auto sig = (data[0] & 1) ? decode_signature(rest) : parse_signature_file(rest);
  if (sig) check(*sig, rest);
  return 0;
}
