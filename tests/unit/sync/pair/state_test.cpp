#include "sync/pair/state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <limits>

#include "core/json.hpp"

#include "support/temp_dir.hpp"

namespace zelvane::sync {
namespace {

struct DecodeCase {
  const char* name;
  const char* bytes;
  bool readable;
};

TEST(PairStateFile, DecodeTable) {
  const DecodeCase cases[] = {
      {"minimal object", R"({"entries":{},"tree":{},"cursor":""})", true},
      {"minimal array", R"([{},{},""])", true},
      {"whitespace around", " \n{\"cursor\":\"c\",\"tree\":{},\"entries\":{}}\t", true},
      {"unknown keys skipped", R"({"entries":{},"tree":{},"cursor":"","x":[1,{"y":2}]})", true},
      {"empty object", "{}", false},
      {"tree missing", R"({"entries":{},"cursor":""})", false},
      {"cursor twice", R"({"entries":{},"tree":{},"cursor":"a","cursor":"b"})", false},
      {"wrong type", R"({"entries":{},"tree":{},"cursor":5})", false},
      {"trailing bytes", R"({"entries":{},"tree":{},"cursor":""} x)", false},
      {"not a record", R"("state")", false},
      {"array too long", R"([{},{},"",{},[],0,{},1])", false},
      {"array too short", R"([{},{}])", false},
      {"base without id", R"({"entries":{"a":{"dir":false}},"tree":{},"cursor":""})", false},
      {"base key twice", R"({"entries":{"a":{"id":"1","dir":false,"id":"2"}},"tree":{},"cursor":""})", false},
      {"path twice", R"({"entries":{"a":{"id":"1","dir":true},"a":{"id":"2","dir":true}},"tree":{},"cursor":""})",
       false},
      {"base as array", R"({"entries":{"a":["1",true]},"tree":{},"cursor":""})", true},
      {"node without name", R"({"entries":{},"tree":{"n":{"id":"n","kind":"file"}},"cursor":""})", false},
      {"negative size", R"({"entries":{"a":{"id":"1","dir":false,"size":-1}},"tree":{},"cursor":""})", false},
      {"blocked pair", R"({"entries":{},"tree":{},"cursor":"","blocked":{"a":[1,-2]}})", true},
      {"blocked short", R"({"entries":{},"tree":{},"cursor":"","blocked":{"a":[1]}})", false},
      {"blocked as object", R"({"entries":{},"tree":{},"cursor":"","blocked":{"a":{"size":1}}})", false},
      {"purge stamp too big", R"({"entries":{},"tree":{},"cursor":"","trash_purged":9223372036854775808})", false},
      {"byte-order mark", "\xEF\xBB\xBF{\"entries\":{},\"tree\":{},\"cursor\":\"\"}", false},
      {"entries as a list", R"({"entries":[],"tree":{},"cursor":""})", false},
      {"entry of the wrong type", R"({"entries":{"a":5},"tree":{},"cursor":""})", false},
      {"upload not a text", R"({"entries":{},"tree":{},"cursor":"","uploads":{"a":1}})", false},
      {"node id twice", R"({"entries":{},"tree":{"n":["n",null,"folder","r"],"n":["n",null,"folder","r"]},"cursor":""})",
       false},
      {"blocked too long", R"({"entries":{},"tree":{},"cursor":"","blocked":{"a":[1,2,3]}})", false},
      {"repeated key inside an unknown value", R"({"entries":{},"tree":{},"cursor":"","x":{"y":1,"y":2}})", false},
      {"root array with items", R"([{"a":{"id":"1","dir":true}},{"n":["n",null,"folder","r"]},"c",{"a":"/u"}])", true},
      {"invalid UTF-8 in a path", "{\"entries\":{\"\xff\":{\"id\":\"1\",\"dir\":true}},\"tree\":{},\"cursor\":\"\"}", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_pair_state(c.bytes).has_value(), c.readable) << c.name;
  }
  // Nesting beyond the reader's limit, and a repeated key in an object large
  // enough to be checked by its set of keys.
  const std::string deep = std::string(R"({"entries":{},"tree":{},"cursor":"","x":)") + std::string(600, '[') +
                           std::string(600, ']') + "}";
  EXPECT_FALSE(decode_pair_state(deep).has_value());
  std::string wide = R"({"entries":{},"tree":{},"cursor":"","x":{)";
  for (int i = 0; i < 30; ++i) wide += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  EXPECT_TRUE(decode_pair_state(wide + R"("last":0}})").has_value());
  EXPECT_FALSE(decode_pair_state(wide + R"("k3":0}})").has_value());
}

// The file as the shared JSON writer would give it, member by member.
std::string written_by_the_shared_writer(const PairState& s) {
  core::json::Value out = core::json::Value::object();
  out["entries"] = core::json::to_value(s.entries);
  out["tree"] = core::json::to_value(s.tree);
  out["cursor"] = s.cursor;
  out["uploads"] = core::json::to_value(s.uploads);
  out["pending_deletes"] = core::json::to_value(s.pending_deletes);
  out["trash_purged"] = s.trash_purged;
  core::json::Value blocked = core::json::Value::object();
  for (const auto& [path, mark] : s.blocked) blocked[path] = core::json::Value::array({mark.size, mark.mtime});
  out["blocked"] = std::move(blocked);
  return core::json::dump_compact(out);
}

TEST(PairStateFile, WrittenAsTheSharedWriterWritesAndReadBackWhole) {
  PairState s;
  const std::vector<std::string> awkward = {"",          "plain",        "quote\"back\\slash", "tab\tnew\nline",
                                            "\x01\x1f\x7f", "Eşitle/ğü",    "\xe2\x80\xa8",         "x\xff\xfey",
                                            "🐢"};
  std::int64_t i = 0;
  for (const auto& t : awkward) {
    ++i;
    s.entries[t + "/e"] = {t, i % 2 == 0, t, static_cast<std::uint64_t>(i) << 40, -i * 1000000007,
                           static_cast<std::uint64_t>(i % 3) << 60};
    s.tree["id" + t] = {t, i % 3 == 0 ? std::nullopt : std::optional<std::string>(t), i % 2 ? "folder" : t, t,
                        std::numeric_limits<std::int64_t>::min() + i, t,
                        i % 2 ? std::optional<std::string>(t) : std::nullopt, t};
    s.uploads[t] = t;
    s.pending_deletes.push_back(t);
    s.blocked[t] = {std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(i), -i};
  }
  s.cursor = "cur\"sor";
  s.trash_purged = std::numeric_limits<std::int64_t>::max();
  const std::string text = encode_pair_state(s);
  EXPECT_EQ(text, written_by_the_shared_writer(s));

  // Texts that are valid UTF-8 come back unchanged; invalid bytes were replaced.
  s.entries.erase("x\xff\xfey/e");
  s.tree.erase("idx\xff\xfey");
  s.uploads.erase("x\xff\xfey");
  s.pending_deletes.pop_back();
  s.pending_deletes.pop_back();
  s.pending_deletes.push_back("🐢");
  s.blocked.erase("x\xff\xfey");
  auto back = decode_pair_state(encode_pair_state(s));
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, s);
}

TEST(PairStateFile, DefaultsAndArrayForms) {
  auto s = decode_pair_state(
      R"({"entries":{"a":{"id":"1","dir":false}},"tree":{"n":["n",null,"folder","root"]},"cursor":"c7"})");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->entries.at("a"), (Base{"1", false, "", 0, 0}));
  EXPECT_EQ(s->tree.at("n"), (RNode{"n", std::nullopt, "folder", "root", 0, "", std::nullopt, ""}));
  EXPECT_TRUE(s->tree.at("n").is_folder());
  EXPECT_EQ(s->cursor, "c7");
  EXPECT_EQ(s->trash_purged, 0);
}

TEST(PairStateFile, EncodesInFileOrder) {
  PairState s;
  s.entries["b"] = {"3", false, "ab", 5, -7, 99};
  s.entries["a/c"] = {"2", false, "", 0, 0};
  s.entries["a"] = {"1", true, "", 0, 0};
  s.cursor = "c\"1";
  s.uploads["a/c"] = "/api/v1/vaulto/uploads/u1";
  s.pending_deletes = {"x"};
  s.trash_purged = -5;
  s.blocked["z"] = {12, -3};
  const std::string text = encode_pair_state(s);
  EXPECT_EQ(text,
            R"({"entries":{"a":{"id":"1","dir":true,"sha":"","size":0,"mtime":0,"ino":0},)"
            R"("a/c":{"id":"2","dir":false,"sha":"","size":0,"mtime":0,"ino":0},)"
            R"("b":{"id":"3","dir":false,"sha":"ab","size":5,"mtime":-7,"ino":99}},)"
            R"("tree":{},"cursor":"c\"1","uploads":{"a/c":"/api/v1/vaulto/uploads/u1"},)"
            R"("pending_deletes":["x"],"trash_purged":-5,"blocked":{"z":[12,-3]}})");
  EXPECT_EQ(decode_pair_state(text), s);
}

void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

TEST(PairStateFile, LoadFallsBackToEmptyAndSaveDropsUnknownKeys) {
  test::TempDir dir;
  const auto path = pair_state_path(dir.path() / "sync", "0123456789ab");
  EXPECT_EQ(path.filename(), "0123456789ab.json");
  EXPECT_EQ(load_pair_state(path), PairState{});  // missing

  PairState s;
  s.cursor = "c";
  s.tree["r"] = {"r", std::nullopt, "folder", "root", 0, "", std::nullopt, "owner"};
  ASSERT_TRUE(save_pair_state(path, s).has_value());  // creates the folder
  EXPECT_EQ(load_pair_state(path), s);

  write_file(path, R"({"entries":{},"tree":{},"cursor":"k","extra":1})");
  auto read = load_pair_state(path);
  EXPECT_EQ(read.cursor, "k");
  ASSERT_TRUE(save_pair_state(path, read).has_value());
  std::ifstream in(path);
  const std::string saved((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(saved.find("extra"), std::string::npos);

  write_file(path, "{}");
  EXPECT_EQ(load_pair_state(path), PairState{});
}

TEST(PairStateFile, StoredUploadLocationsAreCheckedLikeFreshOnes) {
  test::TempDir dir;
  const auto path = dir.path() / "p.json";
  write_file(path, R"({"entries":{},"tree":{},"cursor":"","uploads":{)"
                   R"("ok":"/api/v1/vaulto/uploads/abc",)"
                   R"("abs":"https://evil.example/api/v1/vaulto/uploads/abc",)"
                   R"("other":"/api/v1/vaulto/nodes/abc",)"
                   R"("ctl":"/api/v1/vaulto/uploads/a\r\nX: y",)"
                   R"("utf":"/api/v1/vaulto/uploads/\u00e9"}})");
  const auto s = load_pair_state(path);
  ASSERT_EQ(s.uploads.size(), 1u);
  EXPECT_EQ(s.uploads.at("ok"), "/api/v1/vaulto/uploads/abc");
}

TEST(PairStateFile, NonRegularFileReadsAsEmptyWithoutBlocking) {
  test::TempDir dir;
  const auto path = dir.path() / "p.json";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(load_pair_state(path), PairState{});  // a blocking open would hang here
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  EXPECT_EQ(load_pair_state(path), PairState{});
}

}  // namespace
}  // namespace zelvane::sync
