#include "webshell/storage_bound.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>

#include "support/temp_dir.hpp"

namespace zelvane::webshell {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t MiB = std::uint64_t{1} << 20;

// WebKit's record for a frame of http://localhost:18802 under a top document
// of http://127.0.0.1:18801, as written in storage/<top>/<frame>/origin.
std::string origin_record() {
  auto str = [](std::string_view s) {
    std::string out(4, '\0');
    const auto n = static_cast<std::uint32_t>(s.size());
    std::memcpy(out.data(), &n, 4);
    out.push_back('\1');
    out += s;
    return out;
  };
  auto port = [](std::uint16_t p) {
    std::string out(1, '\1');
    out.append(reinterpret_cast<const char*>(&p), 2);
    return out;
  };
  return str("http") + str("127.0.0.1") + port(18801) + str("http") + str("localhost") + port(18802);
}

void write_bytes(const fs::path& p, std::size_t n) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << std::string(n, 'x');
}

TEST(StorageBound, OriginsAreReadFromUrlsFolderNamesAndRecords) {
  struct Case {
    std::string_view text;
    bool folder;
    std::optional<std::string> origin;
  } cases[] = {
      {"https://Chat.Example:8443/x?y", false, "https://chat.example:8443"},
      {"http://127.0.0.1", false, "http://127.0.0.1:80"},
      {"https://user@h.example/", false, "https://h.example:443"},
      {"https://[::1]:9/", false, "https://[::1]:9"},
      {"https://h.example:99999/", false, std::nullopt},
      {"no-scheme", false, std::nullopt},
      {"http_127.0.0.1_18801", true, "http://127.0.0.1:18801"},
      {"https_chat.example_0", true, "https://chat.example:443"},
      {"http_a_b_c_1", true, "http://a_b_c:1"},
      {"salt", true, std::nullopt},
      {"ftp_h_21", true, std::nullopt},
      {"http__80", true, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto o = c.folder ? origin_of_folder_name(c.text) : origin_of_url(c.text);
    EXPECT_EQ(o ? std::optional(o->text()) : std::nullopt, c.origin) << c.text;
  }
  const auto record = origin_record();
  EXPECT_EQ(frame_origin_of_record(record)->text(), "http://localhost:18802");
  // A cut or swollen record names nobody.
  EXPECT_EQ(frame_origin_of_record(record.substr(0, record.size() - 3)), std::nullopt);
  EXPECT_EQ(frame_origin_of_record(std::string(4, '\xff') + record), std::nullopt);
}

TEST(StorageBound, ClearingsKeepEachContextWithinItsBounds) {
  const Origin own{"https", "chat.example", 443};
  const Origin foreign_a{"https", "a.example", 443};
  const Origin foreign_b{"https", "b.example", 443};
  const Origin foreign_c{"https", "c.example", 443};
  const Origin own_host_other_port{"https", "chat.example", 8443};
  struct Case {
    const char* name;
    DiskUse use;
    std::vector<Clearing> want;
  } cases[] = {
      {"within every bound", {{{own, 500 * MiB}, {foreign_a, 256 * MiB}}, 16 * MiB, 512 * MiB}, {}},
      {"a foreign origin past its quota", {{{foreign_a, 257 * MiB}}}, {{ClearKind::Foreign, "a.example"}}},
      {"the Tarsel page past its bound keeps cookies and local storage",
       {{{own, 513 * MiB}}},
       {{ClearKind::OwnAppData, "chat.example"}}},
      {"a foreign origin on the Tarsel page's host", {{{own_host_other_port, 300 * MiB}}},
       {{ClearKind::OwnAppData, "chat.example"}}},
      {"past the total, the largest foreign origins go first",
       {{{own, 500 * MiB}, {foreign_a, 200 * MiB}, {foreign_b, 250 * MiB}, {foreign_c, 150 * MiB}}},
       {{ClearKind::Foreign, "b.example"}}},
      {"over its quota and then still past the total",
       {{{own, 500 * MiB}, {foreign_a, 300 * MiB}, {foreign_b, 250 * MiB}, {foreign_c, 250 * MiB}}},
       {{ClearKind::Foreign, "a.example"}}},
      {"HSTS store and network cache", {{}, 17 * MiB, 513 * MiB}, {{ClearKind::Hsts, ""}, {ClearKind::NetworkCache, ""}}},
  };
  for (const auto& c : cases) EXPECT_EQ(decide_clearings(c.use, own), c.want) << c.name;
  // Without a Tarsel page every origin is foreign.
  EXPECT_EQ(decide_clearings({{{own, 300 * MiB}}}, std::nullopt),
            (std::vector<Clearing>{{ClearKind::Foreign, "chat.example"}}));
}

// Every place WebKit keeps an origin's data counts for that origin.
TEST(StorageBound, MeasureSumsEachOriginAcrossWebKitsFolders) {
  test::TempDir tmp;
  const auto data = tmp.path() / "data";
  const auto cache = tmp.path() / "cache";
  const auto frame = data / "storage" / "TOP" / "FRAME";
  write_bytes(frame / "IndexedDB" / "x" / "1.blob", 3000);
  fs::create_directories(frame);
  std::ofstream(frame / "origin", std::ios::binary) << origin_record();
  write_bytes(data / "storage" / "TOP" / "NOORIGIN" / "f", 999);
  write_bytes(data / "databases" / "indexeddb" / "v1" / "http_127.0.0.1_18801" / "HASH" / "2.blob", 1000);
  write_bytes(data / "databases" / "indexeddb" / "v1" / "http_127.0.0.1_18801" / "http_localhost_18802" / "H" / "3.blob",
              500);
  write_bytes(data / "localstorage" / "http_localhost_18802.localstorage-wal", 20);
  write_bytes(data / "hsts-storage.sqlite", 7);
  write_bytes(cache / "hsts-storage.sqlite-wal", 3);
  write_bytes(cache / "WebKitCache" / "Version 17" / "Blobs" / "b", 11);

  const auto use = measure_context(data, cache);
  std::map<std::string, std::uint64_t> by_origin;
  for (const auto& s : use.origins) by_origin[s.origin.text()] += s.bytes;
  const auto record_size = origin_record().size();
  EXPECT_EQ(by_origin, (std::map<std::string, std::uint64_t>{{"http://127.0.0.1:18801", 1000},
                                                             {"http://localhost:18802", 3000 + record_size + 500 + 20}}));
  EXPECT_EQ(use.hsts_bytes, 10u);
  EXPECT_EQ(use.network_cache_bytes, 11u);
  EXPECT_EQ(measure_context(tmp.path() / "none", tmp.path() / "none").origins.size(), 0u);
}

TEST(StorageBound, TempFolderLosesItsOldestFilesPastTheBound) {
  test::TempDir tmp;
  const auto now = fs::file_time_type::clock::now();
  for (int i = 0; i < 4; ++i) {
    write_bytes(tmp.path() / ("Blob-" + std::to_string(i)), 100);
    fs::last_write_time(tmp.path() / ("Blob-" + std::to_string(i)), now - std::chrono::minutes(10 - i));
  }
  write_bytes(tmp.path() / ".lock", 0);
  EXPECT_EQ(trim_temp_folder(tmp.path(), 400), 0u);
  EXPECT_EQ(trim_temp_folder(tmp.path(), 250), 200u);
  EXPECT_FALSE(fs::exists(tmp.path() / "Blob-0"));
  EXPECT_FALSE(fs::exists(tmp.path() / "Blob-1"));
  EXPECT_TRUE(fs::exists(tmp.path() / "Blob-2"));
  EXPECT_TRUE(fs::exists(tmp.path() / "Blob-3"));
  EXPECT_TRUE(fs::exists(tmp.path() / ".lock"));
}

TEST(StorageBound, QuotaIsAFractionOfTheVolume) {
  test::TempDir tmp;
  const double r = quota_ratio(kOriginQuota, tmp.path() / "not" / "made" / "yet");
  EXPECT_GT(r, 0.0);
  EXPECT_LE(r, 1.0);
  EXPECT_EQ(quota_ratio(std::uint64_t{1} << 62, tmp.path()), 1.0);
}

}  // namespace
}  // namespace zelvane::webshell
