/*
 * Checks asset sets against the files they stand for, and the lookup that answers local page
 * requests from such a set. One test decompresses every entry and compares the set with its source
 * directory as two maps from key to bytes, so an added, dropped or altered file is noticed in
 * either direction. The others damage an entry, feed request addresses to the lookup, and try sets
 * that have no index page. The source directories are read while the tests run, so the tree must
 * still be in place then.
 */
#include "manifest/assets.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace zelvane::manifest {

const AssetSet& fixture_pages();
const AssetSet& config_files();

namespace {

namespace fs = std::filesystem;

const fs::path kFixture = fs::path(ZT_FIXTURES_DIR) / "manifest" / "pages";

// Binary mode keeps line endings as stored, which matters because the bytes are compared and
// hashed. A file that cannot be opened reads as an empty string.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every file below dir that a set must hold, by key.
std::map<std::string, std::string> files_on_disk(const fs::path& dir) {
  std::map<std::string, std::string> out;
  // A missing directory counts as empty, so its set must hold no entries either.
  if (!fs::is_directory(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const auto rel = fs::relative(e.path(), dir).generic_string();
    // The first name test catches a dot at the very start, the second one in any deeper component,
    // so both .a/b and a/.b/c are left out.
    if (!e.is_regular_file() || rel.starts_with('.') || rel.find("/.") != std::string::npos) continue;
    out["/" + rel] = read(e.path());
  }
  return out;
}

// Gives the source form used in a Content Security Policy, quotes included. The length is fixed:
// 32 digest bytes become 44 Base64 characters, plus 8 for the opening part and 1 for the closing
// quote, 53 in all.
std::string csp_hash(const std::string& bytes) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
  unsigned char b64[64] = {};
  const int len = EVP_EncodeBlock(b64, md, static_cast<int>(n));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(len)) + "'";
}

TEST(Assets, EverySetHoldsExactlyItsFilesAndRoundTripsThroughBrotli) {
  struct Case {
    const char* name;
    const AssetSet& set;
    fs::path dir;
  };
  const Case cases[] = {
      {"fixture", fixture_pages(), kFixture},
      {"pages", embedded_pages(), fs::path(ZT_SOURCE_DIR) / "pages"},
      {"config", config_files(), fs::path(ZT_SOURCE_DIR) / "config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto disk = files_on_disk(c.dir);
    std::map<std::string, std::string> embedded;
    std::vector<std::string> scripts;
    for (const auto& entry : c.set.entries()) {
      auto bytes = decompress(entry);
      ASSERT_TRUE(bytes) << entry.key;
      // Compression can enlarge tiny files a little, so a few bytes of overhead are tolerated; an
      // empty file must still fit in fewer than 16.
      EXPECT_LT(entry.brotli.size(), entry.size + 16) << entry.key;
      // The hash has to be taken before the next line moves the bytes away.
      if (entry.key.ends_with(".js")) scripts.push_back(csp_hash(*bytes));
      embedded[std::string(entry.key)] = std::move(*bytes);
    }
    EXPECT_EQ(embedded, disk);
    // Only the computed hashes are sorted, so the set must deliver its digests in sorted order
    // already.
    std::sort(scripts.begin(), scripts.end());
    const std::vector<std::string> digests(c.set.script_digests().begin(), c.set.script_digests().end());
    EXPECT_EQ(digests, scripts);
    for (const auto& d : digests) EXPECT_EQ(d.size(), 53u) << d;
  }
  EXPECT_EQ(fixture_pages().script_digests().size(), 2u);
  EXPECT_EQ(fixture_pages().find(".hidden"), nullptr);
}

TEST(Assets, DamagedStreamIsAnErrorNotGarbage) {
  const auto* good = fixture_pages().find("/about.html");
  ASSERT_NE(good, nullptr);
  std::vector<unsigned char> cut(good->brotli.begin(), good->brotli.end() - 2);
  EXPECT_FALSE(decompress(AssetEntry{good->key, cut, good->content_type, good->size}));
  // The stream is intact here and only the recorded size is one too high, so the output length has
  // to be checked as well.
  EXPECT_FALSE(decompress(AssetEntry{good->key, good->brotli, good->content_type, good->size + 1}));
}

TEST(Assets, LocalSchemeLookup) {
  struct Case {
    const char* request;
    const char* key;  // nullptr: no answer
    const char* type;
  };
  // Query and fragment are dropped and percent escapes decoded. A path without an exact match may
  // gain .html or /index.html, as /about and /help show. Whatever remains, a bad escape or a
  // parent step included, is answered with /index.html.
  const Case cases[] = {
      {"app://localhost", "/index.html", "text/html"},
      {"app://localhost/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"app://localhost/about", "/about.html", "text/html"},
      {"/about/", "/about.html", "text/html"},
      {"app://localhost/reply.html?key=k1&title=Hi#frag", "/reply.html", "text/html"},
      {"/reply.html#top", "/reply.html", "text/html"},
      {"/help", "/help/index.html", "text/html"},
      {"/help/", "/help/index.html", "text/html"},
      {"/nothing-here.html", "/index.html", "text/html"},
      {"app://localhost/deep/missing/path?x=1", "/index.html", "text/html"},
      {"/two%20words.html", "/two words.html", "text/html"},
      {"/two%20words", "/two words.html", "text/html"},
      {"/%zz", "/index.html", "text/html"},
      {"/../about.html", "/index.html", "text/html"},
      {"/.hidden", "/index.html", "text/html"},
      {"/connect.js", "/connect.js", "text/javascript"},
      {"/local.css", "/local.css", "text/css"},
      {"/brand-icon.png", "/brand-icon.png", "image/png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const auto r = serve_local(fixture_pages(), c.request);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->key, c.key);
    EXPECT_EQ(r->content_type, c.type);
    // The leading slash must go: an absolute right-hand path would make the / operator discard
    // kFixture.
    EXPECT_EQ(r->bytes, read(kFixture / std::string(c.key).substr(1)));
    EXPECT_EQ(r->charset, std::string_view(c.type) == "image/png" ? "" : "utf-8");
  }
}

TEST(Assets, WithoutAConnectPageAMissingPathFails) {
  const AssetSet empty({}, {});
  EXPECT_FALSE(serve_local(empty, "app://localhost/index.html"));
  const AssetEntry only[] = {*fixture_pages().find("/about.html")};
  const AssetSet about_only(only, {});
  EXPECT_TRUE(serve_local(about_only, "/about"));
  EXPECT_FALSE(serve_local(about_only, "/reply.html"));
}

}  // namespace
}  // namespace zelvane::manifest
