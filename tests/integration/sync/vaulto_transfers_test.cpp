// Folders, moves, downloads and uploads (simple and tus) against the fake
// Vaulto.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <utility>

#include "core/base64.hpp"
#include "core/url.hpp"
#include "vaulto/node_id.hpp"
#include "sync/remote/transfers.hpp"
#include "sync/remote/own_names.hpp"
#include "vaulto_fixture.hpp"

namespace zelvane::sync {
namespace {

using testing::RecordingThrottle;
using testing::VaultoTest;

// Checks folder, move, download and upload calls by their result, by what the fake stored and by
// the requests in its journal. For an upload, new_file measures a file into an UploadRequest and
// upload_file sends it as one PUT up to kResumableChunk, or as a tus creation followed by PATCHes
// above it; an UploadSlot carries an unfinished upload from one call to the next. Tests therefore
// measure before they alter a file, and clear the journal just before the call whose requests they
// count. Content comes from the function here, whose bytes depend on their position, so that
// misplaced data shows.
std::string pattern(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 7 + i / 4096) % 61);
  return s;
}

// Adds the client's side of an upload to the base fixture: the scratch folder opened as a
// SafeRoot, and a remote folder to upload into.
class Transfers : public VaultoTest {
 protected:
  // The scratch folder belongs to the base class, so it exists by the time the SafeRoot opens it.
  Transfers() : local_root(SafeRoot::open(dir.path()).value()) { root = vaulto().add_folder(std::nullopt, "Root"); }

  // Files of the fixture's folder, read through its SafeRoot as a round does.
  UploadRequest new_file(const std::filesystem::path& path, const std::string& name) {
    UploadRequest r;
    // A plain pointer to the fixture's member, which outlives the requests made in a test body.
    r.root = &local_root;
    // Relative to the root and computed from the text alone, so links on disk are neither followed
    // nor resolved.
    r.disk_path = path.lexically_relative(dir.path()).string();
    r.name = name;
    // Digest, size, time and inode are taken now and together form the identity the upload is held
    // to. A later edit does not update them; several tests depend on that.
    r.sha256 = fake::FakeVaulto::sha256_hex(read(path));
    r.parent_id = root;
    r.size = std::filesystem::file_size(path);
    r.mtime_ns = mtime_ns(path);
    r.ino = ino_of(path);
    return r;
  }

  // Leaves the access time alone and splits the value into seconds and a remainder: 1,500,000,000
  // becomes 1 s and 500,000,000 ns. The value must not be negative, as utimensat takes no negative
  // nanoseconds.
  static void set_mtime_ns(const std::filesystem::path& p, std::int64_t ns) {
    const decltype(stat::st_mtim) access_and_mod[] = {{0, UTIME_OMIT}, {ns / 1'000'000'000, ns % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), access_and_mod, 0), 0);
  }

  static std::uint64_t ino_of(const std::filesystem::path& p) {
    struct stat st{};
    // Zero stands for a file that could not be examined.
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  }

  static std::string read(const std::filesystem::path& p) {
    // Binary mode keeps the bytes as they are. A file that cannot be opened reads as an empty
    // string, so a comparison with real content fails instead of throwing.
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  SafeRoot local_root;
  std::string root;
  // Default-built, for tests in which pacing plays no part.
  Throttle no_limit;
};

TEST_F(Transfers, FoldersAndMoves) {
  auto folder = create_folder(session, root, "Yeni klasör");
  ASSERT_TRUE(folder) << folder.error().text();
  EXPECT_EQ(folder->name, "Yeni klasör");
  EXPECT_EQ(folder->parent_id, root);
  EXPECT_TRUE(folder->is_folder());
  // Parsed before comparing, so the order of the keys in the body does not matter.
  EXPECT_EQ(nlohmann::json::parse(server().requests("POST", "/api/v1/vaulto/folders").back().body),
            (nlohmann::json{{"parent_id", root}, {"name", "Yeni klasör"}}));

  // The same parent and name a second time: the server's refusal arrives as its own error kind,
  // which callers can tell from other HTTP errors.
  auto clash = create_folder(session, root, "Yeni klasör");
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().kind, net::TarselError::Kind::Conflict);

  const auto file = vaulto().add_file(root, "a.txt", "a");
  // The new parent comes before the new name, and whichever is nullopt is left out of the body. A
  // rename therefore sends no parent_id, and the move below sends no name.
  auto renamed = update_remote_node(session, file, std::nullopt, std::string("b.txt"));
  ASSERT_TRUE(renamed) << renamed.error().text();
  EXPECT_EQ(renamed->name, "b.txt");
  EXPECT_EQ(server().requests("PATCH", "/api/v1/vaulto/nodes/{id}").back().body, R"({"name":"b.txt"})");

  auto moved = update_remote_node(session, file, folder->id, std::nullopt);
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(moved->parent_id, folder->id);
  // Looks at the fake's own node as well, since the returned one is just what the reply claimed.
  EXPECT_EQ(vaulto().node(file)->parent_id, folder->id);
  EXPECT_EQ(server().requests("PATCH", "/api/v1/vaulto/nodes/{id}").back().body,
            R"({"parent_id":")" + folder->id + R"("})");
}

// Each bad id is tried in each place where a call takes one: as parent, as node to change, as new
// parent, as upload target and as download source.
TEST_F(Transfers, BadIdsAreRefusedBeforeAnyRequest) {
  // Valid characters throughout, but one more than the 64 accepted at the end of this test, so the
  // length alone is at fault.
  const std::string long_id(65, 'a');
  for (const std::string& bad : {std::string(), std::string("g1"), std::string("../me"), std::string("a/b"),
                                std::string("a?b"), long_id}) {
    const auto before = server().journal().size();
    const auto path = write_file("f", "x");
    UploadRequest up = new_file(path, "f");
    up.size = 1;
    std::vector<net::TarselResult<RNode>> results;
    results.push_back(create_folder(session, bad, "x"));
    results.push_back(update_remote_node(session, bad, std::nullopt, std::string("x")));
    results.push_back(update_remote_node(session, root, bad, std::nullopt));
    up.parent_id = bad;
    UploadSlot slot;
    results.push_back(upload_file(session, up, no_limit, slot));
    // An upload names either a parent or a node; the parent is cleared so that the bad node id is
    // what gets checked.
    up.parent_id.reset();
    up.node_id = bad;
    results.push_back(upload_file(session, up, no_limit, slot));
    for (const auto& r : results) {
      ASSERT_FALSE(r) << bad;
      EXPECT_EQ(r.error().text(), "invalid: id") << bad;
    }
    auto dl = download_to_temp(session, bad, dir.path(), "", 0, no_limit);
    ASSERT_FALSE(dl);
    EXPECT_EQ(dl.error().text(), "invalid: id");
    // The journal has not grown, so the refusals came from the client and not from the server.
    EXPECT_EQ(server().journal().size(), before) << bad;
  }
  // The upper edge: 64 characters, with capital hex digits and dashes, still pass.
  EXPECT_TRUE(vaulto::check_node_id(std::string(32, 'F') + std::string(32, '-')));
}

// A name of the client's own (a node's set-aside name in a ring) never
// reaches the server by any request that names an item: refused as a clash
// before anything is sent. Only set_node_aside gives one, and it gives no
// other name.
TEST_F(Transfers, NamesOfTheClientsOwnAreRefusedBeforeAnyRequest) {
  const auto file = vaulto().add_file(root, "a.txt", "a");
  const std::string own = set_aside_name("a.txt");
  ASSERT_TRUE(is_client_own_name(own)) << own;
  // Near misses a user could have typed: no digits after the marker, seven digits, eight
  // characters ending in a G, and eight digits with nothing before the marker. They must stay
  // ordinary names.
  for (const std::string& user : {std::string("a.txt.zelvane-moving-"), std::string("a.zelvane-moving-0123456"),
                                  std::string("a.zelvane-moving-0123456G"), std::string(".zelvane-moving-01234567")}) {
    EXPECT_FALSE(is_client_own_name(user)) << user;
  }
  const auto before = server().journal().size();
  const auto path = write_file("f", "x");
  std::vector<net::TarselResult<RNode>> results;
  results.push_back(create_folder(session, root, own));
  results.push_back(update_remote_node(session, file, std::nullopt, own));
  // A move that also renames is checked as well; a valid parent does not excuse the name.
  results.push_back(update_remote_node(session, file, root, own));
  UploadSlot slot;
  UploadRequest up = new_file(path, own);
  results.push_back(upload_file(session, up, no_limit, slot));
  UploadRequest copy = new_file(path, "f");
  copy.parent_id.reset();
  copy.node_id = file;
  // The main name is fine here. The conflict name is refused too, because the server may store the
  // upload under it.
  copy.conflict_name = own;
  results.push_back(upload_file(session, copy, no_limit, slot));
  // The reverse case: this call is given an ordinary name and must turn it down.
  results.push_back(set_node_aside(session, file, std::nullopt, "b.txt"));
  for (const auto& r : results) {
    ASSERT_FALSE(r);
    // A network error would mean that a request had been tried.
    EXPECT_NE(r.error().kind, net::TarselError::Kind::Network);
  }
  EXPECT_EQ(server().journal().size(), before);
  EXPECT_EQ(vaulto().node(file)->name, "a.txt");

  auto aside = set_node_aside(session, file, std::nullopt, own);
  ASSERT_TRUE(aside) << aside.error().text();
  EXPECT_EQ(vaulto().node(file)->name, own);
  // The new name is what counts, so an ordinary rename can bring a node back from its set-aside
  // name.
  auto back = update_remote_node(session, file, std::nullopt, std::string("a.txt"));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(vaulto().node(file)->name, "a.txt");
}

TEST_F(Transfers, DownloadWritesItsOwnTemporaryFileAndPaces) {
  const std::string content = pattern(300000, 'a');
  const auto id = vaulto().add_file(root, "big.bin", content);
  const auto tmp = dir.path() / "tmp";
  std::filesystem::create_directories(tmp);
  // Stands for what an earlier run may have left under a name built from the node's id. It must be
  // neither reused nor overwritten.
  const auto leftover = tmp / (id + ".part");
  std::ofstream(leftover) << "older";

  RecordingThrottle rec;
  // A wait above zero, so that each reservation leads to a call of the sleep function, which
  // records it without delaying the test.
  rec.wait = std::chrono::milliseconds(3);
  auto first = download_to_temp(session, id, tmp, fake::FakeVaulto::sha256_hex(content),
                                static_cast<std::int64_t>(content.size()), rec.throttle());
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->sha256, fake::FakeVaulto::sha256_hex(content));
  EXPECT_EQ(read(first->path), content);
  // The reservations add up to the content's length: each body byte is paid for once.
  EXPECT_EQ(rec.total(), content.size());
  EXPECT_EQ(rec.slept.size(), rec.reserved.size());

  auto second = download_to_temp(session, id, tmp, "", 0, no_limit);  // an empty digest accepts any content
  ASSERT_TRUE(second) << second.error().text();
  // Two downloads of one node get separate paths, so the second cannot disturb the first one's
  // finished file.
  EXPECT_NE(second->path, first->path);
  EXPECT_EQ(read(first->path), content);
  EXPECT_EQ(read(leftover), "older");
}

TEST_F(Transfers, FailedDownloadsRemoveOnlyTheirOwnFile) {
  const std::string content = pattern(5000, 'k');
  const auto id = vaulto().add_file(root, "k.bin", content);
  const auto tmp = dir.path() / "tmp";
  std::filesystem::create_directories(tmp);
  std::ofstream(tmp / (id + ".part")) << "older";
  std::string upper = fake::FakeVaulto::sha256_hex(content);
  // toupper needs a value in the range of unsigned char; a plain char may be negative.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  struct Case {
    const char* what;
    // Run just before its download, so that a fault set up for a single call hits the right one.
    std::function<void()> arrange;
    std::string expected_sha;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"body cut off", [&] { server().fault("GET", "/api/v1/vaulto/nodes/{id}/content", fake::Fault::only_call(1, fake::Fault::dropped_mid_body())); },
       "", "network"},
      {"server error", [&] { server().fault("GET", "/api/v1/vaulto/nodes/{id}/content", fake::Fault::only_call(1, fake::Fault::with_status(500, "oops"))); },
       "", "http 500: oops"},
      {"digest in upper case", [] {}, upper, "invalid: indirilen içerik özeti tutmadı"},
      {"wrong digest", [] {}, std::string(64, '0'), "invalid: indirilen içerik özeti tutmadı"},
  };
  for (const auto& c : cases) {
    c.arrange();
    auto r = download_to_temp(session, id, tmp, c.expected_sha, 0, no_limit);
    ASSERT_FALSE(r) << c.what;
    // Compares the start only, as a network error goes on with details that vary.
    EXPECT_TRUE(r.error().text().starts_with(c.error)) << c.what << ": " << r.error().text();
    // The folder must hold exactly the older file: the failed download's own file is gone and the
    // stranger's is still there.
    EXPECT_EQ(files_in(tmp), std::vector<std::filesystem::path>{tmp / (id + ".part")}) << c.what;
  }
  // A well-formed id that no node has, so the refusal comes from the server and not from the id
  // check.
  auto gone = download_to_temp(session, "00ff", tmp, "", 0, no_limit);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, net::TarselError::Kind::NotFound);
  EXPECT_EQ(files_in(tmp).size(), 1u);
}

// A body that never ends must not fill the disk: it stops at the listed size
// when the listing vouches for one, else at the cap or the free-space
// reserve, and leaves nothing behind.
TEST_F(Transfers, EndlessDownloadBodiesAreBounded) {
  const auto id = vaulto().add_file(root, "ten.txt", "0123456789");
  const std::string digest = fake::FakeVaulto::sha256_hex("0123456789");
  const auto tmp = dir.path() / "tmp";
  std::filesystem::create_directories(tmp);
  struct Case {
    const char* what;
    std::string sha;
    std::int64_t size;
    DownloadBound bound;
    std::string error;
    std::uint64_t max_taken;  // body bytes the client may take before it stops
  };
  const std::uint64_t mib = 1 << 20;
  // The listed size sets the limit only together with a digest. Without the digest, or with size
  // 0, the cap of 1 MiB applies; the last case demands 2^62 bytes of free space, which no disk
  // has, so nothing may be taken.
  const Case cases[] = {
      {"listed size and digest", digest, 10, {}, "invalid: indirilen içerik özeti tutmadı", 0},
      {"no digest: the cap", "", 10, DownloadBound{mib, 0}, "invalid: indirilen içerik boyut sınırını aştı", mib},
      {"no size: the cap", digest, 0, DownloadBound{mib, 0}, "invalid: indirilen içerik boyut sınırını aştı", mib},
      {"no room left", "", 0, DownloadBound{kDownloadCap, std::uint64_t{1} << 62},
       "invalid: indirilen içerik boyut sınırını aştı", 0},
  };
  std::size_t streams = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A stream of 1 TiB, for this one request: far more than a client without a limit could finish
    // during the test.
    server().fault("GET", "/api/v1/vaulto/nodes/{id}/content",
                   fake::Fault::only_call(1, fake::Fault::streamed(std::uint64_t{1} << 40, false)));
    auto r = download_to_temp(session, id, tmp, c.sha, c.size, no_limit, c.bound);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_TRUE(files_in(tmp).empty());
    // The fake stops writing once the client is gone; what it wrote beyond
    // what the client took sits in socket buffers, a few MiB at most.
    const auto written = server().wait_for_streams(++streams, std::chrono::seconds(60));
    ASSERT_TRUE(written);
    // The 64 MiB on top are slack for socket buffers. That is still tiny beside the 1 TiB offered,
    // so an unlimited client could not stay below it.
    EXPECT_LT(written->back(), c.max_taken + 64 * mib);
  }
  // A body of exactly the listed size is the file.
  auto ok = download_to_temp(session, id, tmp, digest, 10, no_limit);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(read(ok->path), "0123456789");
}

// Downloads run on their own handle; they must still go where the session's
// client sends everything else.
TEST_F(Transfers, DownloadTakesTheClientsProxy) {
  fake::Server proxy;
  // Answers any path with a text that differs from the node's content, so the downloaded bytes
  // tell which way the request went.
  proxy.route("GET", "**", [](const fake::Request&) { return fake::Response{200, {}, "via proxy"}; });
  net::ClientSettings settings;
  settings.user_agent = "zt-sync-test";
  settings.proxy = proxy.base_url();
  auto client = net::make_http_client(std::move(settings));
  ASSERT_TRUE(client) << client.error();
  const auto proxied = net::new_tarsel_session(tarsel.base_url(), testing::kToken, *client);
  const auto id = vaulto().add_file(root, "p.txt", "direct");
  // No digest is given, because the proxy's answer is not the node's content.
  auto r = download_to_temp(proxied, id, dir.path(), "", 0, no_limit);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(read(r->path), "via proxy");
  const auto seen = proxy.requests("GET", "**");
  ASSERT_EQ(seen.size(), 1u);
  // A client talking to an HTTP proxy sends the full URL as its request target; a direct request
  // would have carried the path alone.
  EXPECT_EQ(seen[0].target, tarsel.base_url() + "/api/v1/vaulto/nodes/" + id + "/content");
  EXPECT_EQ(seen[0].header("User-Agent"), std::string("zt-sync-test"));
  EXPECT_EQ(seen[0].bearer_token(), std::string(testing::kToken));
}

// A download gives up only after its read time-out without any byte: a
// trickle slower than a byte a second is live and completes, a pause of our
// own for the bandwidth limit is no silence of the server, and a silent
// server is left after the time-out, not after its own pause.
TEST_F(Transfers, DownloadGivesUpOnlyWhenNoByteComesForItsTimeOut) {
  using namespace std::chrono_literals;
  // Builds a session like the fixture's, except for the read time-out.
  const auto session_with_timeout = [&](std::chrono::milliseconds timeout) {
    net::ClientSettings settings;
    settings.user_agent = "zt-sync-test";
    settings.proxy = std::string();
    settings.read_timeout = timeout;
    auto client = net::make_http_client(std::move(settings));
    EXPECT_TRUE(client) << client.error();
    return net::new_tarsel_session(tarsel.base_url(), testing::kToken, *client);
  };
  const std::string content_path = "/api/v1/vaulto/nodes/{id}/content";

  const auto slow = session_with_timeout(3s);
  const std::string trickled = "abcde";
  const auto trickled_id = vaulto().add_file(root, "slow.txt", trickled);
  // Five bytes 1.1 s apart take at least 4.4 s, longer than the whole 3 s time-out, while each
  // single gap stays below it. A limit on the total time would fail here.
  auto trickle = fake::Fault::trickled(1100ms);
  trickle.trickle_head = false;
  server().fault("GET", content_path, fake::Fault::only_call(1, trickle));
  auto live = download_to_temp(slow, trickled_id, dir.path(), fake::FakeVaulto::sha256_hex(trickled), 0, no_limit);
  ASSERT_TRUE(live) << live.error().text();
  EXPECT_EQ(read(live->path), trickled);

  // The client's own pause of 3 s is longer than this time-out, so counting it as silence would
  // break the download.
  const auto quick = session_with_timeout(2s);
  // One chunk, so the pause comes last, when nothing else would restart the wait.
  const std::string paced = "paced";
  const auto paced_id = vaulto().add_file(root, "paced.txt", paced);
  bool paused = false;
  const Throttle long_pause{[](std::uint64_t) { return std::chrono::nanoseconds(3s); },
                            [&](std::chrono::nanoseconds d) {
                              // exchange returns the old value, so just the first wait really
                              // sleeps and later ones return at once.
                              if (!std::exchange(paused, true)) std::this_thread::sleep_for(d);
                            }};
  auto throttled = download_to_temp(quick, paced_id, dir.path(), fake::FakeVaulto::sha256_hex(paced), 0, long_pause);
  ASSERT_TRUE(throttled) << throttled.error().text();
  // Without this check the download could succeed simply because the pause never took place.
  EXPECT_TRUE(paused);

  server().fault("GET", content_path, fake::Fault::only_call(1, fake::Fault::delayed(120s)));
  const auto start = std::chrono::steady_clock::now();
  auto silent = download_to_temp(slow, trickled_id, dir.path(), "", 0, no_limit);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().text(), "network: timed out");
  // Lies between the 3 s limit of the session and the 120 s delay of the server, with room for a
  // slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);  // its own limit, not the server's pause
}

TEST_F(Transfers, SimpleUploadOfNewFilesAndVersions) {
  const auto path = write_file("a b+c.txt", "first");
  RecordingThrottle rec;
  UploadSlot slot;
  auto req = new_file(path, "a b+c.txt");
  auto node = upload_file(session, req, rec.throttle(), slot);
  ASSERT_TRUE(node) << node.error().text();
  EXPECT_EQ(node->sha256, req.sha256);
  EXPECT_EQ(node->parent_id, root);
  // One reservation for the whole body, the five bytes of "first".
  EXPECT_EQ(rec.reserved, std::vector<std::uint64_t>{5});
  const auto put = server().requests("PUT", "/api/v1/vaulto/files").back();
  // A new file is addressed by parent and name, with conflict=fail so that a taken name is
  // refused. The space and the plus in the name are encoded differently, as + and %2B.
  EXPECT_EQ(put.query, "parent=" + root + "&name=a+b%2Bc.txt&conflict=fail");
  EXPECT_EQ(put.header("Content-Type"), std::string("application/octet-stream"));
  EXPECT_EQ(vaulto().node(node->id)->content, "first");

  // Sending the same request again finds the name taken by the first upload.
  auto again = upload_file(session, req, no_limit, slot);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, net::TarselError::Kind::Conflict);

  // A new version guarded by the old digest; the server moved on, so it keeps
  // the upload under the conflict name as a node of its own.
  write_file("a b+c.txt", "second");
  UploadRequest version = new_file(path, "a b+c.txt");
  // A new version goes to an existing node, so it carries the node's id in place of a parent.
  version.parent_id.reset();
  version.node_id = node->id;
  version.if_match = fake::FakeVaulto::sha256_hex("first");
  version.conflict_name = "a b+c (çakışma).txt";
  auto v2 = upload_file(session, version, no_limit, slot);
  ASSERT_TRUE(v2) << v2.error().text();
  EXPECT_EQ(v2->id, node->id);
  EXPECT_EQ(vaulto().node(node->id)->content, "second");
  const auto put2 = server().requests("PUT", "/api/v1/vaulto/files").back();
  // If-Match holds the digest in double quotes, the form HTTP gives entity tags.
  EXPECT_EQ(put2.header("If-Match"), "\"" + *version.if_match + "\"");
  EXPECT_EQ(put2.query, "node=" + node->id + "&conflict_name=a+b%2Bc+%28%C3%A7ak%C4%B1%C5%9Fma%29.txt");

  // The server now holds "second" while the guard still names "first". The call succeeds, but the
  // node it returns has another id, so a caller learns of the conflict by comparing ids.
  auto v3 = upload_file(session, version, no_limit, slot);  // if_match is stale now
  ASSERT_TRUE(v3) << v3.error().text();
  EXPECT_NE(v3->id, node->id);
  EXPECT_EQ(v3->name, "a b+c (çakışma).txt");
  // Single-request uploads leave nothing in the slot to resume.
  EXPECT_FALSE(slot.get());
}

TEST_F(Transfers, RefusalsOfThePolicyAndTheQuota) {
  fake::VaultoKnobs k;
  k.blocked_suffixes = {".exe"};
  k.quota_bytes = 10;
  vaulto().set_knobs(k);
  struct Case {
    std::string name;
    std::size_t size;
    std::string error_start;
  };
  // Both refusals on both ways of uploading. Three bytes fit the quota of ten, so setup.exe meets
  // the policy alone; huge.exe breaks both rules and gets the policy's answer.
  for (const auto& c : std::vector<Case>{{"setup.exe", 3, "http 422: "},
                                         {"big.bin", 11, "quota"},
                                         {"huge.exe", kResumableChunk + 1, "http 422: "},
                                         {"huge.bin", kResumableChunk + 1, "quota"}}) {
    UploadSlot slot;
    auto r = upload_file(session, new_file(write_file(c.name, std::string(c.size, 'z')), c.name), no_limit, slot);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().text().starts_with(c.error_start)) << c.name << ": " << r.error().text();
    if (c.error_start != "quota") {
      // The server's own explanation has to survive in the message, not just the status.
      EXPECT_NE(r.error().message.find("/blocked"), std::string::npos) << c.name;
    }
    // A refused upload has nothing to continue, even when it was large enough for the resumable
    // way.
    EXPECT_FALSE(slot.get()) << c.name;
  }
}

TEST_F(Transfers, SizeDecidesBetweenSimpleAndResumable) {
  // Exactly the chunk size still goes as one PUT; one byte more switches to tus.
  const std::string exact = pattern(kResumableChunk, 'e');
  UploadSlot slot;
  ASSERT_TRUE(upload_file(session, new_file(write_file("exact", exact), "exact"), no_limit, slot));
  EXPECT_EQ(server().requests("PUT", "/api/v1/vaulto/files").size(), 1u);
  EXPECT_TRUE(server().requests("POST", "/api/v1/vaulto/uploads").empty());

  const std::string over = pattern(kResumableChunk + 1, 'o');
  RecordingThrottle rec;
  // The remote name differs from the one on disk, which shows that the metadata is built from the
  // request's name.
  auto req = new_file(write_file("over", over), "över");
  auto node = upload_file(session, req, rec.throttle(), slot);
  ASSERT_TRUE(node) << node.error().text();
  EXPECT_EQ(node->sha256, req.sha256);
  EXPECT_EQ(vaulto().node(node->id)->content, over);
  EXPECT_FALSE(slot.get());
  // Bandwidth is reserved chunk by chunk: a full chunk, then the single byte left over.
  EXPECT_EQ(rec.reserved, (std::vector<std::uint64_t>{kResumableChunk, 1}));

  const auto create = server().requests("POST", "/api/v1/vaulto/uploads");
  ASSERT_EQ(create.size(), 1u);
  EXPECT_EQ(create[0].header("Tus-Resumable"), std::string("1.0.0"));
  EXPECT_EQ(create[0].header("Upload-Length"), std::to_string(kResumableChunk + 1));
  // The tus form: comma-separated pairs of a key and a base64 value, which lets a non-ASCII name
  // travel in a header.
  EXPECT_EQ(create[0].header("Upload-Metadata"),
            "filename " + core::base64_encode("över") + ",parent " + core::base64_encode(root) + ",conflict " +
                core::base64_encode("fail"));
  const auto patches = server().requests("PATCH", "/api/v1/vaulto/uploads/{uid}");
  ASSERT_EQ(patches.size(), 2u);
  EXPECT_EQ(patches[0].body.size(), kResumableChunk);
  EXPECT_EQ(patches[0].header("Upload-Offset"), std::string("0"));
  // The second PATCH starts where the first one ended, at the chunk size.
  EXPECT_EQ(patches[1].header("Upload-Offset"), std::to_string(kResumableChunk));
  EXPECT_EQ(patches[1].header("Content-Type"), std::string("application/offset+octet-stream"));
  // This upload has no if_match, so the guard header is left out entirely and not sent empty.
  EXPECT_FALSE(patches[0].header("X-Vaulto-If-Match"));
}

TEST_F(Transfers, NewVersionThroughTusCarriesItsGuards) {
  const auto id = vaulto().add_file(root, "v.bin", "old");
  const std::string bytes = pattern(kResumableChunk + 10, 'v');
  auto req = new_file(write_file("v.bin", bytes), "v.bin");
  req.parent_id.reset();
  req.node_id = id;
  req.if_match = fake::FakeVaulto::sha256_hex("old");
  req.conflict_name = "v (kopya).bin";
  UploadSlot slot;
  auto node = upload_file(session, req, no_limit, slot);
  ASSERT_TRUE(node) << node.error().text();
  EXPECT_EQ(node->id, id);
  EXPECT_EQ(vaulto().node(id)->content, bytes);
  // The creation names the file and the node but not the guards; those follow on the last PATCH,
  // when the version is about to be stored.
  EXPECT_EQ(server().requests("POST", "/api/v1/vaulto/uploads")[0].header("Upload-Metadata"),
            "filename " + core::base64_encode("v.bin") + ",node " + core::base64_encode(id));
  const auto last = server().requests("PATCH", "/api/v1/vaulto/uploads/{uid}").back();
  // Without the quotes that the simple upload puts around the same digest.
  EXPECT_EQ(last.header("X-Vaulto-If-Match"), *req.if_match);
  // The conflict name is sent as base64url after a "b64:" prefix, which keeps it to plain ASCII in
  // the header.
  EXPECT_EQ(last.header("X-Vaulto-Conflict-Name"), "b64:" + core::base64url_encode("v (kopya).bin"));
}

// An interrupted upload resumes where the server stands, but only for the
// very file version it was made from.
TEST_F(Transfers, InterruptedUploadResumesForTheSameFileOnly) {
  // Two full chunks and five bytes, so that failing the second PATCH leaves one stored chunk and
  // more than one part to go.
  const std::string bytes = pattern(2 * kResumableChunk + 5, 'r');
  const auto path = write_file("r.bin", bytes);
  auto req = new_file(path, "r.bin");
  PairState state;

  server().fault("PATCH", "/api/v1/vaulto/uploads/{uid}", fake::Fault::only_call(2, fake::Fault::with_status(503)));
  {
    // Scoped so that this slot is gone before the retry; what links the two attempts is the entry
    // saved in the pair's state.
    UploadSlot slot;
    auto r = upload_file(session, req, no_limit, slot);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "http 503: ");
    record_upload_url(state, "dir/r.bin", slot);
  }
  ASSERT_EQ(state.uploads.size(), 1u);
  const auto pending = pending_upload_for(state, "dir/r.bin");
  ASSERT_TRUE(pending);
  // Size, time and digest are stored with the location. They decide later whether the upload may
  // go on.
  EXPECT_EQ(pending->source, (UploadSource{req.size, req.mtime_ns, req.sha256}));

  {
    // Seeded from the saved entry, as a later round would do.
    UploadSlot slot(pending);
    server().clear_journal();
    auto r = upload_file(session, req, no_limit, slot);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(vaulto().node(r->id)->content, bytes);
    // One HEAD asks how far the server got, and the absence of a POST shows that no second upload
    // was opened.
    EXPECT_EQ(server().requests("HEAD", "/api/v1/vaulto/uploads/{uid}").size(), 1u);
    EXPECT_TRUE(server().requests("POST", "/api/v1/vaulto/uploads").empty());
    const auto patches = server().requests("PATCH", "/api/v1/vaulto/uploads/{uid}");
    ASSERT_FALSE(patches.empty());
    // Continues after the stored chunk; an offset of 0 would mean that it was sent again.
    EXPECT_EQ(patches[0].header("Upload-Offset"), std::to_string(kResumableChunk));
    // The finished upload has emptied the slot, and recording an empty slot removes the entry for
    // that path.
    record_upload_url(state, "dir/r.bin", slot);
    EXPECT_TRUE(state.uploads.empty());
  }
}

TEST_F(Transfers, StaleUnfinishedUploadsAreAbandoned) {
  struct Case {
    const char* what;
    std::string now_bytes;                    // the file as it is at the retry
    std::int64_t time_shift;                  // its time on disk against the old one's
    // Left empty, the fake reports the true length.
    std::optional<std::uint64_t> head_length;  // what the probe reports
  };
  const std::string old_bytes = pattern(kResumableChunk + 100, 'p');
  const std::vector<Case> cases = {
      {"content changed, same size and time", pattern(kResumableChunk + 100, 'q'), 0, {}},
      {"size changed", pattern(kResumableChunk + 200, 'q'), 0, {}},
      {"time changed", old_bytes, 1, {}},
      {"server holds another length", old_bytes, 0, kResumableChunk},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = "s" + std::to_string(n++) + ".bin";
    const auto path = write_file(name, old_bytes);
    // Measured while the old bytes are on disk, since its time is the reference for the retry.
    auto old_req = new_file(path, name);
    // Half an upload of the old bytes stays on the server.
    server().fault("PATCH", "/api/v1/vaulto/uploads/{uid}", fake::Fault::only_call(2, fake::Fault::with_status(503)));
    UploadSlot slot;
    ASSERT_FALSE(upload_file(session, old_req, no_limit, slot)) << c.what;
    // The retry must run undisturbed, so that its result depends on the stale slot alone.
    server().clear_faults();
    ASSERT_TRUE(slot.get()) << c.what;
    // Copied out, because the retry works on the same slot.
    const std::string stale = slot.get()->location;

    write_file(name, c.now_bytes);
    // Set after the rewrite, which would otherwise move the time. In the first case size and time
    // are equal, so the digest alone reveals the change; in the third a single nanosecond is
    // enough.
    set_mtime_ns(path, old_req.mtime_ns + c.time_shift);
    auto now = new_file(path, name);
    fake::VaultoKnobs k;
    // The last case leaves the file untouched: a server that reports another length for the upload
    // is reason enough to start again.
    k.head_upload_length = c.head_length;
    vaulto().set_knobs(k);
    server().clear_journal();
    auto r = upload_file(session, now, no_limit, slot);
    ASSERT_TRUE(r) << c.what << ": " << r.error().text();
    EXPECT_EQ(vaulto().node(r->id)->content, c.now_bytes) << c.what;
    EXPECT_EQ(server().requests("POST", "/api/v1/vaulto/uploads").size(), 1u) << c.what;
    // One new upload was opened, and no chunk may go to the old location, where it would be joined
    // to the older bytes.
    for (const auto& p : server().requests("PATCH", "/api/v1/vaulto/uploads/{uid}"))
      EXPECT_NE(p.path, stale) << c.what;
    vaulto().set_knobs({});
  }
}

TEST_F(Transfers, ServerTakingFewerBytesGetsTheRightOnes) {
  const std::string bytes = pattern(kResumableChunk + 3000, 'f');
  fake::VaultoKnobs k;
  // Smaller than a chunk, so the server keeps just part of the first PATCH. The next one must
  // start at the offset the server reached, not at the end of what was sent.
  k.patch_accept_limit = 3000000;
  vaulto().set_knobs(k);
  UploadSlot slot;
  auto r = upload_file(session, new_file(write_file("few.bin", bytes), "few.bin"), no_limit, slot);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(vaulto().node(r->id)->content, bytes);
}

TEST_F(Transfers, UploadThatNeverCompletes) {
  struct Case {
    const char* what;
    std::uint64_t claimed_size;  // what the caller measured
    bool omit_node;
  };
  const std::string bytes = pattern(kResumableChunk + 40, 'n');
  for (const auto& c : {Case{"no node header", kResumableChunk + 40, true}}) {
    fake::VaultoKnobs k;
    // The server takes the bytes but its answers do not say which node they became, so the upload
    // cannot count as finished.
    k.omit_node_header = c.omit_node;
    vaulto().set_knobs(k);
    server().clear_journal();
    auto req = new_file(write_file("n.bin", bytes), std::string("n-") + c.what);
    req.size = c.claimed_size;
    UploadSlot slot;
    auto r = upload_file(session, req, no_limit, slot);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().text(), "invalid: dosya kısaldı") << c.what;
    const auto last = server().requests("PATCH", "/api/v1/vaulto/uploads/{uid}").back();
    // With nothing left to read, the client's last PATCH is empty and stands at the end offset;
    // after it the upload is given up.
    EXPECT_TRUE(last.body.empty()) << c.what;
    EXPECT_EQ(last.header("Upload-Offset"), std::to_string(bytes.size())) << c.what;
    // The bytes are still on the server, so the slot keeps the upload for a later try.
    EXPECT_TRUE(slot.get()) << c.what;
  }
}

// Only the version that was hashed may travel: a file saved again, grown or
// cut while its upload waits or runs stops the upload before a byte of
// another version leaves, stores nothing, and leaves no upload to resume.
TEST_F(Transfers, AFileChangedDuringItsUploadIsNeverSpliced) {
  enum class Edit { InPlace, Atomic, Grow, Shrink };
  struct Case {
    const char* what;
    std::uint64_t size;
    Edit edit;
    std::size_t at_wait;  // the bandwidth wait during which the user saves (0: before the call)
    std::size_t patches;  // PATCHes the server gets before the upload stops
  };
  const std::uint64_t mib = 1 << 20;
  const Case cases[] = {
      {"tus, rewritten in place after the first chunk", 20 * mib, Edit::InPlace, 2, 1},
      {"tus, saved atomically after the first chunk", 20 * mib, Edit::Atomic, 2, 1},
      {"tus, grown before the last chunk", 9 * mib, Edit::Grow, 2, 1},
      {"tus, cut before the first byte", 9 * mib, Edit::Shrink, 0, 0},
      {"simple, saved atomically while waiting for bandwidth", 8 * mib, Edit::Atomic, 1, 0},
      {"simple, rewritten in place while waiting for bandwidth", 4096, Edit::InPlace, 1, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "c" + std::to_string(n++) + ".bin";
    const std::string first = pattern(c.size, 'a');
    const auto path = write_file(name, first);
    // Hashed long after it was written, as a round does: a new save moves its time.
    set_mtime_ns(path, mtime_ns(path) - 3'600'000'000'000);
    auto req = new_file(path, name);
    const auto edit = [&] {
      // The same length as the first version, so a rewrite does not give itself away by its size.
      const std::string second = pattern(c.size, 'b');
      switch (c.edit) {
        case Edit::InPlace: write_file(name, second); break;
        case Edit::Atomic:
          write_file(name + ".new", second);
          // The rename puts a different file at the path, while a handle opened earlier goes on
          // reading the old one; checking the open handle alone would miss this.
          std::filesystem::rename(dir.path() / (name + ".new"), path);
          break;
        // The bytes already there stay as they were and 1 MiB is added, so a reader that stops at
        // the old size would see no difference in them.
        case Edit::Grow: std::ofstream(path, std::ios::binary | std::ios::app) << std::string(mib, 'g'); break;
        case Edit::Shrink: std::filesystem::resize_file(path, c.size / 2); break;
      }
    };
    std::size_t waits = 0;
    // The throttle serves as a hook into the middle of an upload. It asks for 1 ns, not zero, so
    // that the sleep function gets called.
    const Throttle slow{[](std::uint64_t) { return std::chrono::nanoseconds(1); },
                        [&](std::chrono::nanoseconds) {
                          // The waits count from 1. On the tus way, wait 2 comes after the first
                          // PATCH and before the second, which is why those cases expect one
                          // PATCH.
                          if (++waits == c.at_wait) edit();
                        }};
    if (c.at_wait == 0) edit();
    server().clear_journal();
    UploadSlot slot;
    auto r = upload_file(session, req, slow, slot);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "invalid: dosya aktarım sırasında değişti");
    // The slot is emptied on purpose: resuming would join bytes of two versions.
    EXPECT_FALSE(slot.get());
    EXPECT_FALSE(vaulto().child(root, name));
    EXPECT_EQ(server().requests("PATCH", "/api/v1/vaulto/uploads/{uid}").size(), c.patches);
    EXPECT_TRUE(server().requests("PUT", "/api/v1/vaulto/files").empty());
    // When the file changed before the call, even the request that opens an upload must not be
    // sent.
    if (c.at_wait == 0) {
      EXPECT_TRUE(server().journal().empty());
    }
  }
}

// A small file read once for its hash and its body: the bytes are the
// version its identity names, or none at all; once read they are what the
// upload sends, even if the file changes afterwards (its new time makes the
// next round send the new version).
TEST_F(Transfers, ABodyReadOnceIsTheVersionOfItsIdentity) {
  enum class Edit { None, InPlace, Atomic, Grow, Shrink };
  const struct {
    const char* what;
    Edit edit;
  } cases[] = {{"unchanged", Edit::None},
               {"rewritten in place while waiting for bandwidth", Edit::InPlace},
               {"saved atomically while waiting for bandwidth", Edit::Atomic},
               {"grown while waiting for bandwidth", Edit::Grow},
               {"cut while waiting for bandwidth", Edit::Shrink}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "r" + std::to_string(n++) + ".bin";
    const std::string first = pattern(5000, 'a');
    const auto path = write_file(name, first);
    // One hour back, so the edits below, which take the current time, cannot end up with the same
    // time stamp.
    set_mtime_ns(path, mtime_ns(path) - 3'600'000'000'000);
    const auto req = new_file(path, name);
    const auto edit = [&] {
      const std::string second = pattern(5000, 'b');
      switch (c.edit) {
        case Edit::None: break;
        case Edit::InPlace: write_file(name, second); break;
        case Edit::Atomic:
          write_file(name + ".new", second);
          std::filesystem::rename(dir.path() / (name + ".new"), path);
          break;
        case Edit::Grow: std::ofstream(path, std::ios::binary | std::ios::app) << "g"; break;
        // One byte less; growing by one byte is the opposite case. The smallest change of size has
        // to be noticed.
        case Edit::Shrink: std::filesystem::resize_file(path, 4999); break;
      }
    };
    RecordingThrottle rec;
    // The edit happens during the wait for bandwidth, after the request was measured and before
    // the body is handed over.
    const Throttle editing{[](std::uint64_t) { return std::chrono::nanoseconds(1); },
                           [&](std::chrono::nanoseconds) { edit(); }};
    auto body = read_upload_body(req, editing);
    if (c.edit != Edit::None) {
      ASSERT_FALSE(body);
      // Callers ask this function and do not compare texts; it separates a changed file from other
      // read errors.
      EXPECT_TRUE(is_source_changed(body.error()));
      continue;
    }
    ASSERT_TRUE(body) << body.error().text();
    EXPECT_EQ(*body, first);
    // Saved over once read: the upload still sends what was read, once, with
    // no second wait for bandwidth.
    write_file(name, pattern(5000, 'c'));
    UploadRequest with_body = req;
    // Moved out, so the local result must not be used for its content after this line.
    with_body.body = std::move(*body);
    server().clear_journal();
    UploadSlot slot;
    auto node = upload_file(session, with_body, rec.throttle(), slot);
    ASSERT_TRUE(node) << node.error().text();
    EXPECT_EQ(vaulto().node(node->id)->content, first);
    EXPECT_EQ(node->sha256, req.sha256);
    // The read has already waited for these bytes; a second reservation would charge them twice.
    EXPECT_TRUE(rec.reserved.empty());
    EXPECT_EQ(server().journal().size(), 1u);
  }
  // Above one request's size the file goes the resumable way, read in chunks.
  UploadRequest large = new_file(write_file("large.bin", "x"), "large.bin");
  // The size in the request is raised; the file on disk still holds a single byte.
  large.size = kResumableChunk + 1;
  EXPECT_FALSE(read_upload_body(large, no_limit));
}

// A small file grown or replaced by a huge one between the walk and its
// single read: the read holds no more than the walk's size and one byte,
// and the upload waits for a later round. The read runs in a child whose
// address space could not take the new file's size.
TEST_F(Transfers, ASingleReadHoldsNoMoreThanTheWalkSaw) {
  constexpr std::uint64_t kWalked = 64 * 1024;
  const struct {
    const char* what;
    bool swap;              // a new file renamed over it; else the same file grown in place
    std::uint64_t now_size;  // sparse: no disk is needed for it
  } cases[] = {{"swapped for a 1 GiB file", true, std::uint64_t{1} << 30},
               {"swapped for a 2 GiB file", true, std::uint64_t{2} << 30},
               {"grown in place to 256 MiB", false, std::uint64_t{256} << 20}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "g" + std::to_string(n++) + ".bin";
    const auto path = write_file(name, pattern(kWalked, 'w'));
    set_mtime_ns(path, mtime_ns(path) - 3'600'000'000'000);
    auto req = new_file(path, name);
    // A swap prepares the new file under another name first; growing works on the path itself.
    const auto grown = c.swap ? dir.path() / (name + ".new") : path;
    {
      // Opened without O_TRUNC, so in the grown case the 64 KiB that were measured stay in place
      // unchanged.
      const int fd = ::open(grown.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      // Extending a file this way leaves a hole, so gigabytes of length cost hardly any disk
      // space.
      ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(c.now_size)), 0);
      ::close(fd);
    }
    if (c.swap) std::filesystem::rename(grown, path);

    // The address-space limit lasts as long as the process, so it is set in a child and the test
    // runner keeps its own.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::uint64_t vm_kb = 0;
      std::ifstream status("/proc/self/status");
      // VmSize is the address space in use now, in kB, as Linux reports it.
      for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmSize:")) vm_kb = std::stoull(line.substr(7));
      // Current use plus 48 MiB. With 100,000 kB in use that is 102,400,000 + 50,331,648 =
      // 152,731,648 bytes: enough for a 64 KiB read, far too little for the smallest new size of
      // 256 MiB.
      const rlimit room{(vm_kb << 10) + (std::uint64_t{48} << 20), RLIM_INFINITY};
      // Without a working limit the check would prove nothing, so this ends with a code of its
      // own.
      if (vm_kb == 0 || ::setrlimit(RLIMIT_AS, &room) != 0) ::_exit(3);
      try {
        // The child leaves through _exit, which runs no destructors or exit handlers; the
        // fixture's server and folder belong to the parent.
        const auto body = read_upload_body(req, no_limit);
        ::_exit(body ? 1 : is_source_changed(body.error()) ? 0 : 2);
      } catch (...) {
        ::_exit(4);  // never back into the test runner's copy
      }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child killed by a signal has no exit code, so this is settled before the code is read.
    ASSERT_TRUE(WIFEXITED(status)) << "the read died of signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "1: read as if unchanged, 2: another error, 3: no limit set, 4: the read ran out of memory";

    server().clear_journal();
    UploadSlot slot;
    // The same request once more in the parent and without a prepared body: the change is noticed
    // before any request goes out.
    auto r = upload_file(session, req, no_limit, slot);
    ASSERT_FALSE(r);
    EXPECT_TRUE(is_source_changed(r.error())) << r.error().text();
    EXPECT_TRUE(server().journal().empty());
    EXPECT_FALSE(slot.get());
    // Removes the huge file before the next round creates its own.
    std::filesystem::remove(path);
  }
}

TEST_F(Transfers, ProbeRefusedStartsOverAtZero) {
  const std::string bytes = pattern(kResumableChunk + 7, 'z');
  auto req = new_file(write_file("z.bin", bytes), "z.bin");
  // The first chunk is stored and the second fails, so the slot holds a half-finished upload.
  server().fault("PATCH", "/api/v1/vaulto/uploads/{uid}", fake::Fault::only_call(2, fake::Fault::with_status(503)));
  UploadSlot slot;
  ASSERT_FALSE(upload_file(session, req, no_limit, slot));
  const auto first = slot.get();
  ASSERT_TRUE(first);
  vaulto().forget_uploads();  // the probe now answers 404
  server().clear_journal();
  // Takes the same slot again. The refused probe does not fail the call; the upload starts afresh
  // with one POST.
  auto r = upload_file(session, req, no_limit, slot);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(vaulto().node(r->id)->content, bytes);
  EXPECT_EQ(server().requests("POST", "/api/v1/vaulto/uploads").size(), 1u);
  // The first PATCH begins at 0, although the slot's earlier upload had already got one chunk
  // further.
  EXPECT_EQ(server().requests("PATCH", "/api/v1/vaulto/uploads/{uid}")[0].header("Upload-Offset"), std::string("0"));
}

TEST_F(Transfers, BogusLocationsAreNeverFollowed) {
  const std::string bytes = pattern(kResumableChunk + 1, 'l');
  const auto path = write_file("l.bin", bytes);
  // Another host and port, a path outside the uploads, a location without an id, and two that
  // contain dot segments.
  for (const std::string& loc : {std::string("http://127.0.0.1:1/api/v1/vaulto/uploads/x"),
                                std::string("/api/v1/vaulto/other/1"), std::string("/api/v1/vaulto/uploads/"),
                                std::string("/api/v1/vaulto/uploads/../../me"),
                                std::string("/api/v1/vaulto/uploads/a/./b")}) {
    fake::VaultoKnobs k;
    // Sets the location the fake returns when an upload is created, so the creation itself
    // succeeds and the refusal comes right after it.
    k.upload_location = loc;
    vaulto().set_knobs(k);
    server().clear_journal();
    UploadSlot slot;
    auto r = upload_file(session, new_file(path, "l.bin"), no_limit, slot);
    ASSERT_FALSE(r) << loc;
    EXPECT_EQ(r.error().text(), "invalid: location") << loc;
    // The refused location is not kept, so a later round cannot pick it up either.
    EXPECT_FALSE(slot.get()) << loc;
    EXPECT_TRUE(server().requests("PATCH", "/**").empty()) << loc;
  }
}

TEST_F(Transfers, ALinkSwappedInAfterTheScanNeverUploadsAFileOutsideTheFolder) {
  test::TempDir outside;
  const std::string small = "secret", large = pattern(kResumableChunk + 1, 's');
  std::ofstream(outside.path() / "small", std::ios::binary) << small;
  std::ofstream(outside.path() / "large", std::ios::binary) << large;
  struct Case {
    const char* what;
    std::string disk_path;  // what the scan saw
    std::filesystem::path link, target;
    // A reference to one of the two strings above, which live until the end of the test.
    const std::string& bytes;
  };
  // In the second case the folder is swapped, not the file: "sub" becomes a link, and "sub/small"
  // then leads to the file of that name outside.
  const Case cases[] = {
      {"file", "f.txt", dir.path() / "f.txt", outside.path() / "small", small},
      {"folder above", "sub/small", dir.path() / "sub", outside.path(), small},
      {"large file (tus)", "g.bin", dir.path() / "g.bin", outside.path() / "large", large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Measured as a regular file, then replaced by a link before the upload.
    std::filesystem::create_directories((dir.path() / c.disk_path).parent_path());
    // Written with the same bytes as the outside file, so neither size nor digest tells the two
    // apart.
    auto req = new_file(write_file(c.disk_path, c.bytes), "x");
    std::filesystem::remove_all(c.link);
    std::filesystem::create_symlink(c.target, c.link);
    server().clear_journal();
    UploadSlot slot;
    auto r = upload_file(session, req, no_limit, slot);
    ASSERT_FALSE(r);
    // The refusal counts as invalid input and is not mistaken for a network or server error.
    EXPECT_EQ(r.error().kind, net::TarselError::Kind::Invalid) << r.error().text();
    EXPECT_TRUE(server().journal().empty()) << "a request was sent for " << c.disk_path;
    EXPECT_FALSE(slot.get());
    // Removes the link itself; its target stays.
    std::filesystem::remove(c.link);
  }
  // A last look over the nodes in the fake, whatever their names, for the small file's content.
  for (const auto& n : vaulto().nodes()) EXPECT_NE(n.content, small) << n.name;
}

// The stored text is the location, then "#", then size, time and digest separated by colons. The
// time may be negative, that is, before 1970.
TEST(PendingUploads, StoredFormRoundTripsAndRefusesOthers) {
  const PendingUpload p{"/api/v1/vaulto/uploads/abc", {12, -5, std::string(64, 'e')}};
  EXPECT_EQ(decode_pending_upload(encode_pending_upload(p)), p);
  const std::string hex(64, 'e');
  // Besides the bare location: a missing digest, a digest in capitals, a size that is not a
  // number, a location outside the uploads, and ".." in place of an id.
  for (const std::string& bad :
       std::vector<std::string>{"/api/v1/vaulto/uploads/abc",  // an older bare location: start afresh
        "/api/v1/vaulto/uploads/abc#12:-5",
                                "/api/v1/vaulto/uploads/abc#12:-5:" + std::string(64, 'E'),
                                "/api/v1/vaulto/uploads/abc#x:1:" + hex, "/elsewhere/abc#12:1:" + hex,
                                "/api/v1/vaulto/uploads/..#12:1:" + hex})
    EXPECT_FALSE(decode_pending_upload(bad)) << bad;

  PairState state;
  // Even an entry that cannot be decoded is cleared once an empty slot is recorded for its path.
  state.uploads["a"] = "x";
  UploadSlot empty;
  record_upload_url(state, "a", empty);
  EXPECT_TRUE(state.uploads.empty());
}

// A leading plus is allowed, and the largest 64-bit value passes while one more is refused instead
// of wrapping round to 0.
TEST(HeaderNumbers, Forms) {
  EXPECT_EQ(parse_header_number("+16777216"), 16777216u);
  EXPECT_EQ(parse_header_number("18446744073709551615"), UINT64_MAX);
  // The whole text must be digits: a trailing space, a hex prefix or a byte above ASCII after a
  // valid digit makes the number invalid.
  for (const char* bad : {"", "+", "-1", "1 ", "0x10", "18446744073709551616", "1\x80"})
    EXPECT_FALSE(parse_header_number(bad)) << bad;
}

}  // namespace
}  // namespace zelvane::sync
