/*
 * Tests how web data on disk is tied to origins, measured, and cut back to its bounds.
 * measure_context and ContextWeigher turn folders into a DiskUse, decide_clearings turns that into
 * a list of clearings from numbers alone, and origin_paths finds the folders of one origin. The
 * trees are built by hand under a temporary folder: some folder names spell out an origin, while
 * storage/ needs the binary record inside. Bytes depend on the file system's blocks, so they are
 * checked as lower bounds, and files as exact counts.
 */
#include "webshell/storage_bound.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <algorithm>
#include <functional>
#include <map>

#include "support/temp_dir.hpp"

namespace zelvane::webshell {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t MiB = std::uint64_t{1} << 20;

// WebKit's record for a frame of http://localhost:18802 under a top document
// of http://127.0.0.1:18801, as written in storage/<top>/<frame>/origin.
std::string origin_record() {
  // A string is a four-byte length in the machine's byte order, a byte of 1, then the characters:
  // "http" takes 4 + 1 + 4 = 9 bytes.
  auto str = [](std::string_view s) {
    std::string out(4, '\0');
    const auto n = static_cast<std::uint32_t>(s.size());
    std::memcpy(out.data(), &n, 4);
    out.push_back('\1');
    out += s;
    return out;
  };
  // A port is a byte of 1 and two bytes in the machine's order, three in all.
  auto port = [](std::uint16_t p) {
    std::string out(1, '\1');
    out.append(reinterpret_cast<const char*>(&p), 2);
    return out;
  };
  // The top document's scheme, host and port come first, so a reader has to get through three
  // fields of varying length to reach the frame's.
  return str("http") + str("127.0.0.1") + port(18801) + str("http") + str("localhost") + port(18802);
}

// Makes the missing parent folders too. With n = 0 it leaves an empty file, which the tests use
// for locks and blockers.
void write_bytes(const fs::path& p, std::size_t n) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << std::string(n, 'x');
}

TEST(StorageBound, OriginsAreReadFromUrlsFolderNamesAndRecords) {
  // URLs come out with the host in lower case, the user part dropped and the scheme's usual port
  // filled in; 99999 is no port, so that URL has no origin. Folder names split at the first and
  // the last underscore, so http_a_b_c_1 has host a_b_c and port 1, and port 0 stands for the
  // scheme's usual one.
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
  // The cut above takes exactly the last port field, 3 bytes. Here four 0xff bytes stand where the
  // first length belongs, giving 4294967295, which must be held against the bytes present before
  // anything is read.
  EXPECT_EQ(frame_origin_of_record(std::string(4, '\xff') + record), std::nullopt);
}

TEST(StorageBound, ClearingsTakeOnlyTheOriginPastItsBound) {
  const Origin own{"https", "chat.example", 443};
  const Origin foreign_a{"https", "a.example", 443};
  const Origin foreign_b{"https", "b.example", 443};
  const Origin foreign_c{"https", "c.example", 443};
  // Same scheme and host as own, but the port makes it a different origin, judged by the foreign
  // bounds.
  const Origin own_host_other_port{"https", "chat.example", 8443};
  // One file each, so these cases test the byte bounds without touching the file bounds.
  const auto bytes = [](std::uint64_t n) { return DiskSpend{n, 1}; };
  struct Case {
    const char* name;
    // Written as the origins, then the HSTS store, then the network cache; parts left out count as
    // zero.
    DiskUse use;
    // Compared as a vector, so the order of clearings matters. The two shared stores carry no
    // origin.
    std::vector<Clearing> want;
  } cases[] = {
      {"within every bound", {{{own, bytes(500 * MiB)}, {foreign_a, bytes(256 * MiB)}}, bytes(16 * MiB), bytes(512 * MiB)},
       {}},
      {"a foreign origin past its quota", {{{foreign_a, bytes(257 * MiB)}}}, {{ClearKind::Foreign, foreign_a}}},
      {"a foreign origin past its files, few bytes", {{{foreign_a, {64 * MiB, kOriginFiles + 1}}}},
       {{ClearKind::Foreign, foreign_a}}},
      {"the Tarsel page past its bound keeps cookies and local storage", {{{own, bytes(513 * MiB)}}},
       {{ClearKind::OwnAppData, own}}},
      {"the Tarsel page past its files", {{{own, {1 * MiB, kOwnOriginFiles + 1}}}}, {{ClearKind::OwnAppData, own}}},
      // Its own origin only, never the Tarsel page's data.
      {"a foreign origin on the Tarsel page's host",
       {{{own, bytes(100 * MiB)}, {own_host_other_port, bytes(300 * MiB)}}},
       {{ClearKind::Foreign, own_host_other_port}}},
      {"past the total, the largest foreign origins go first",
       {{{own, bytes(500 * MiB)}, {foreign_a, bytes(200 * MiB)}, {foreign_b, bytes(250 * MiB)},
         {foreign_c, bytes(150 * MiB)}}},
       {{ClearKind::Foreign, foreign_b}}},
      {"past the total files", {{{foreign_a, {1 * MiB, 16000}}, {foreign_b, {1 * MiB, 16000}}, {foreign_c, {1 * MiB, 16000}},
                                 {own, {1 * MiB, 30000}}}},
       {{ClearKind::Foreign, foreign_a}}},
      {"over its quota and then still past the total",
       {{{own, bytes(500 * MiB)}, {foreign_a, bytes(300 * MiB)}, {foreign_b, bytes(250 * MiB)},
         {foreign_c, bytes(250 * MiB)}}},
       {{ClearKind::Foreign, foreign_a}}},
      {"HSTS store and network cache", {{}, bytes(17 * MiB), bytes(513 * MiB)},
       {{ClearKind::Hsts, std::nullopt}, {ClearKind::NetworkCache, std::nullopt}}},
      {"network cache past its files", {{}, {}, {1 * MiB, kNetworkCacheFiles + 1}},
       {{ClearKind::NetworkCache, std::nullopt}}},
  };
  // In the case past the total, 500 + 200 + 250 + 150 = 1100 MiB; dropping the largest foreign
  // origin leaves 850, and own stays although it is bigger. In the quota case, 1300 MiB lose
  // foreign_a's 300, and the 1000 left need no second clearing. With the files, 78000 drop to
  // 62000, and the first of three equal foreign origins goes.
  for (const auto& c : cases) EXPECT_EQ(decide_clearings(c.use, own), c.want) << c.name;
  // Without a Tarsel page every origin is foreign.
  EXPECT_EQ(decide_clearings({{{own, bytes(300 * MiB)}}}, std::nullopt),
            (std::vector<Clearing>{{ClearKind::Foreign, own}}));
}

DiskSpend spend_of(const std::map<std::string, DiskSpend>& by_origin, const std::string& key) {
  const auto it = by_origin.find(key);
  // A missing origin gives a zero spend, so a test fails on a count and does not read past the
  // map's end.
  return it == by_origin.end() ? DiskSpend{} : it->second;
}

std::map<std::string, DiskSpend> by_origin(const DiskUse& use) {
  std::map<std::string, DiskSpend> out;
  // Adds up, so an origin that is listed more than once in the use still gets a single total.
  for (const auto& s : use.origins) out[s.origin.text()] += s.spend;
  return out;
}

// Every place WebKit keeps an origin's data counts for that origin, by the
// files it made and the blocks they take, never by the bytes they claim.
TEST(StorageBound, MeasureCountsEachOriginsFilesAndBlocksAcrossWebKitsFolders) {
  test::TempDir tmp;
  const auto data = tmp.path() / "data";
  const auto cache = tmp.path() / "cache";
  // TOP and FRAME name no origin, so only the origin file written below ties this folder to
  // localhost.
  const auto frame = data / "storage" / "TOP" / "FRAME";
  // Tiny Blob files, as a page storing one-byte Blobs leaves them.
  for (int i = 0; i < 300; ++i) write_bytes(frame / "IndexedDB" / "x" / (std::to_string(i) + ".blob"), 1);
  std::ofstream(frame / "origin", std::ios::binary) << origin_record();
  // Without an origin file this folder belongs to nobody, which is why two origins are expected
  // and not three.
  write_bytes(data / "storage" / "TOP" / "NOORIGIN" / "f", 999);
  write_bytes(data / "databases" / "indexeddb" / "v1" / "http_127.0.0.1_18801" / "HASH" / "2.blob", 1000);
  write_bytes(data / "databases" / "indexeddb" / "v1" / "http_127.0.0.1_18801" / "http_localhost_18802" / "H" / "3.blob",
              500);
  write_bytes(data / "localstorage" / "http_localhost_18802.localstorage-wal", 20);
  // The HSTS files lie in both roots, one in data and one in cache, and are added together.
  write_bytes(data / "hsts-storage.sqlite", 7);
  write_bytes(cache / "hsts-storage.sqlite-wal", 3);
  write_bytes(cache / "WebKitCache" / "Version 17" / "Blobs" / "b", 11);

  const auto use = measure_context(data, cache);
  const auto got = by_origin(use);
  EXPECT_EQ(got.size(), 2u);
  // The frame's folder, its record, IndexedDB/, x/ and 300 Blobs; the
  // legacy folder of localhost below 127.0.0.1's, H/ and 3.blob; the
  // local storage file.
  const DiskSpend local = spend_of(got, "http://localhost:18802");
  EXPECT_EQ(local.files, 4u + 300u + 3u + 1u);
  // 300 one-byte files take at least a block each.
  EXPECT_GE(local.bytes, 300u * 512u);
  // v1/http_127.0.0.1_18801, HASH/ and 2.blob.
  EXPECT_EQ(spend_of(got, "http://127.0.0.1:18801").files, 3u);
  EXPECT_EQ(use.hsts.files, 2u);
  // Folders count as files here too: WebKitCache, Version 17, Blobs and b.
  EXPECT_EQ(use.network_cache.files, 4u);
  EXPECT_GE(use.network_cache.bytes, 512u);
  // Folders that do not exist measure as empty and are no error.
  EXPECT_EQ(measure_context(tmp.path() / "none", tmp.path() / "none").origins.size(), 0u);
}

// At rest the weigher walks nothing; a change is weighed in its own folder
// alone, and what it made or removed counts at once.
TEST(StorageBound, WeigherWalksOnlyWhatChanged) {
  test::TempDir tmp;
  const auto data = tmp.path() / "data";
  const auto cache = tmp.path() / "cache";
  const auto frame = data / "storage" / "TOP" / "FRAME";
  write_bytes(frame / "IndexedDB" / "x" / "1.blob", 10);
  std::ofstream(frame / "origin", std::ios::binary) << origin_record();
  const auto legacy = data / "databases" / "indexeddb" / "v1" / "http_127.0.0.1_18801";
  write_bytes(legacy / "db" / "IndexedDB.sqlite3", 10);
  write_bytes(cache / "WebKitCache" / "Version 17" / "Records" / "r", 10);

  ContextWeigher weigher(data, cache);
  const auto first = weigher.weigh();
  // The first weighing has nothing to compare with, so it walks all three: the frame, the legacy
  // origin folder and the network cache.
  EXPECT_EQ(weigher.walked(), 3u);
  EXPECT_EQ(by_origin(first), by_origin(measure_context(data, cache)));

  // The steps build on each other and share one weigher. Appending to a store changes no folder's
  // list of entries, so it has to be noticed from the file itself. A removed folder costs no walk,
  // as its share can simply be dropped.
  struct Step {
    const char* name;
    std::function<void()> change;
    std::size_t walked;
  } steps[] = {
      {"at rest", [] {}, 0},
      {"a store grows in place", [&] { std::ofstream(legacy / "db" / "IndexedDB.sqlite3", std::ios::app) << std::string(9000, 'y'); }, 1},
      {"Blobs are added", [&] { for (int i = 0; i < 50; ++i) write_bytes(frame / "IndexedDB" / "x" / (std::to_string(i) + "b"), 1); }, 1},
      {"a new origin's folder", [&] {
         write_bytes(data / "databases" / "indexeddb" / "v1" / "https_new.example_0" / "db" / "f", 5);
       }, 1},
      {"an origin's folder removed", [&] { fs::remove_all(legacy); }, 0},
      {"the network cache", [&] { write_bytes(cache / "WebKitCache" / "Version 17" / "Records" / "s", 10); }, 1},
  };
  for (const auto& step : steps) {
    step.change();
    const auto use = weigher.weigh();
    EXPECT_EQ(weigher.walked(), step.walked) << step.name;
    // The full measurement is the reference: the saved walks must not change the totals.
    EXPECT_EQ(by_origin(use), by_origin(measure_context(data, cache))) << step.name;
    EXPECT_EQ(use.network_cache, measure_context(data, cache).network_cache) << step.name;
  }
}

// Clearing one origin alone removes its folders only, not those of another
// port on its host.
TEST(StorageBound, AnOriginsOwnFoldersAreFoundWithoutItsNeighbours) {
  test::TempDir tmp;
  const auto data = tmp.path() / "data";
  const auto cache = tmp.path() / "cache";
  const auto frame = data / "storage" / "TOP" / "FRAME";
  write_bytes(frame / "IndexedDB" / "x" / "1.blob", 10);
  std::ofstream(frame / "origin", std::ios::binary) << origin_record();  // localhost:18802
  const auto v1 = data / "databases" / "indexeddb" / "v1";
  write_bytes(v1 / "http_localhost_18802" / "db" / "f", 1);
  write_bytes(v1 / "http_localhost_18803" / "db" / "f", 1);
  // The origin's data below another origin's folder must be found too, without naming the folder
  // around it.
  write_bytes(v1 / "http_127.0.0.1_18801" / "http_localhost_18802" / "db" / "f", 1);
  write_bytes(data / "localstorage" / "http_localhost_18802.localstorage", 1);
  write_bytes(data / "localstorage" / "http_localhost_18803.localstorage", 1);

  auto paths = origin_paths(data, cache, {"http", "localhost", 18802});
  // Sorted so that the test does not depend on the order in which the folders are found.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<fs::path>{v1 / "http_127.0.0.1_18801" / "http_localhost_18802",
                                          v1 / "http_localhost_18802",
                                          data / "localstorage" / "http_localhost_18802.localstorage", frame}));
}

// A run killed while a neighbour's folders stood aside for a host clearing
// loses nothing of the neighbour's: the next start puts them back, over
// whatever WebKit made at their places since, and lifts the holds it left.
TEST(StorageBound, WhatAKilledClearingLeftAsideIsPutBackAtStart) {
  test::TempDir tmp;
  const auto data = tmp.path() / "data";
  const auto cache = tmp.path() / "cache";
  const auto v1 = data / "databases" / "indexeddb" / "v1";
  write_bytes(v1 / "http_localhost_18803.zelvane-aside" / "db" / "kept", 3);
  write_bytes(data / "localstorage" / "http_localhost_18803.localstorage.zelvane-aside", 2);
  write_bytes(v1 / "http_localhost_18804" / "db" / "new", 1);
  write_bytes(v1 / "http_localhost_18804.zelvane-aside" / "db" / "old", 4);
  // An empty plain file where the origin's folder would stand. It has nothing to put back, so the
  // sweep just removes it.
  write_bytes(v1 / "http_localhost_18802", 0);  // a hold's blocker

  sweep_left_behind(data, cache);

  EXPECT_EQ(fs::file_size(v1 / "http_localhost_18803" / "db" / "kept"), 3u);
  EXPECT_EQ(fs::file_size(data / "localstorage" / "http_localhost_18803.localstorage"), 2u);
  EXPECT_EQ(fs::file_size(v1 / "http_localhost_18804" / "db" / "old"), 4u);
  // The folder set aside replaces the newer one whole; the two are not merged.
  EXPECT_FALSE(fs::exists(v1 / "http_localhost_18804" / "db" / "new"));
  EXPECT_FALSE(fs::exists(v1 / "http_localhost_18802"));
  for (const auto& e : fs::recursive_directory_iterator(data)) {
    EXPECT_FALSE(e.path().filename().string().ends_with(".zelvane-aside")) << e.path();
  }
}

TEST(StorageBound, TempFolderLosesItsOldestFilesPastTheBound) {
  test::TempDir tmp;
  const auto now = fs::file_time_type::clock::now();
  for (int i = 0; i < 4; ++i) {
    write_bytes(tmp.path() / ("Blob-" + std::to_string(i)), 100);
    // Set by hand, since files written this quickly could get equal times. Blob-0 is 10 minutes
    // old and Blob-3 is 7.
    fs::last_write_time(tmp.path() / ("Blob-" + std::to_string(i)), now - std::chrono::minutes(10 - i));
  }
  write_bytes(tmp.path() / ".lock", 0);
  // Four Blobs and the lock make five files, exactly the bound, so nothing goes.
  EXPECT_EQ(trim_temp_folder(tmp.path(), {1 * MiB, 5}), DiskSpend{});
  // Past the files: the two oldest go.
  EXPECT_EQ(trim_temp_folder(tmp.path(), {1 * MiB, 3}).files, 2u);
  EXPECT_FALSE(fs::exists(tmp.path() / "Blob-0"));
  EXPECT_FALSE(fs::exists(tmp.path() / "Blob-1"));
  EXPECT_TRUE(fs::exists(tmp.path() / "Blob-2"));
  EXPECT_TRUE(fs::exists(tmp.path() / "Blob-3"));
  // The lock counts towards the bound but is not removed: 5 files with a bound of 3 cost two
  // Blobs, leaving two and the lock.
  EXPECT_TRUE(fs::exists(tmp.path() / ".lock"));
  // Past the blocks: a hundred bytes take a block, so all go but the lock.
  EXPECT_EQ(trim_temp_folder(tmp.path(), {1, 100}).files, 2u);
  EXPECT_TRUE(fs::exists(tmp.path() / ".lock"));
}

TEST(StorageBound, QuotaIsAFractionOfTheVolume) {
  test::TempDir tmp;
  // The folder need not exist yet for its volume to be measured.
  const double r = quota_ratio(kOriginQuota, tmp.path() / "not" / "made" / "yet");
  EXPECT_GT(r, 0.0);
  EXPECT_LE(r, 1.0);
  // 2^62 bytes is more than the volume holds, so the ratio is capped at one.
  EXPECT_EQ(quota_ratio(std::uint64_t{1} << 62, tmp.path()), 1.0);
}

}  // namespace
}  // namespace zelvane::webshell
