/*
 * Checks how a pair's sync state is turned into JSON text, read back and kept on disk.
 * encode_pair_state and decode_pair_state work on text alone; save_pair_state and load_pair_state
 * put a file behind them, and load answers a missing or unreadable file with an empty state.
 * PairStateFile adds a memory of the last successful save, which is handed out only while the file
 * still looks like the saved one. Helpers that rewrite and stat files let a test tell a remembered
 * state from a freshly read one. The last test covers NodeMap, which holds the state's tree.
 */
#include "sync/pair/state.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <stdexcept>

#include "core/files.hpp"
#include "core/json.hpp"

#include "support/temp_dir.hpp"

namespace zelvane::sync {
namespace {

// The name is printed when a case fails. The bytes are a C string, so an input here cannot hold a
// zero byte.
struct DecodeCase {
  const char* name;
  const char* bytes;
  bool readable;
};

TEST(PairStateFile, DecodeTable) {
  // The root may be an object or an array in member order. Entries, tree and cursor are required
  // and the other four members are optional, so an array of three items reads while one of eight
  // is one too long. A base likewise needs its id and dir, which is why ["1",true] is enough. The
  // purge stamp 9223372036854775808 is one above the largest signed 64-bit value.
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
  // The brackets balance and unknown keys are allowed, so the depth of 600 alone makes this
  // unreadable.
  EXPECT_FALSE(decode_pair_state(deep).has_value());
  // The text stays open after a trailing comma, and each check below appends one last member and
  // the two closing braces. The keys run from k0 to k29, so "last" is new while "k3" repeats one.
  std::string wide = R"({"entries":{},"tree":{},"cursor":"","x":{)";
  for (int i = 0; i < 30; ++i) wide += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  EXPECT_TRUE(decode_pair_state(wide + R"("last":0}})").has_value());
  EXPECT_FALSE(decode_pair_state(wide + R"("k3":0}})").has_value());
}

// The file as the shared JSON writer would give it, member by member.
std::string written_by_the_shared_writer(const PairState& s) {
  core::json::Value out = core::json::Value::object();
  // The assignments follow the order in which encode_pair_state writes its members. The texts are
  // compared byte for byte, so moving one of these lines breaks the comparison.
  out["entries"] = core::json::to_value(s.entries);
  // The nodes are copied into a plain map whose keys are strings of their own, in contrast to
  // NodeMap, whose keys can view the node ids.
  out["tree"] = core::json::to_value(std::map<std::string, RNode>(s.tree.begin(), s.tree.end()));
  out["cursor"] = s.cursor;
  out["uploads"] = core::json::to_value(s.uploads);
  out["pending_deletes"] = core::json::to_value(s.pending_deletes);
  out["trash_purged"] = s.trash_purged;
  core::json::Value blocked = core::json::Value::object();
  // A mark is written as a pair of numbers without names: size 12 and mtime -3 give [12,-3].
  for (const auto& [path, mark] : s.blocked) blocked[path] = core::json::Value::array({mark.size, mark.mtime});
  out["blocked"] = std::move(blocked);
  return core::json::dump_compact(out);
}

TEST(PairStateFile, WrittenAsTheSharedWriterWritesAndReadBackWhole) {
  PairState s;
  // One text for each way a string can be hard to write: empty, quotes and backslashes, named and
  // unnamed control characters, multi-byte characters, and bytes that are not valid UTF-8. Each is
  // used below as a key and as a value.
  const std::vector<std::string> awkward = {"",          "plain",        "quote\"back\\slash", "tab\tnew\nline",
                                            "\x01\x1f\x7f", "Eşitle/ğü",    "\xe2\x80\xa8",         "x\xff\xfey",
                                            "🐢"};
  std::int64_t i = 0;
  for (const auto& t : awkward) {
    ++i;
    // The numbers reach past 32 bits and the times are negative. For i = 2 the base is a folder
    // with size 2199023255552, mtime -2000000014 and ino 2305843009213693952.
    s.entries[t + "/e"] = {t, i % 2 == 0, t, static_cast<std::uint64_t>(i) << 40, -i * 1000000007,
                           static_cast<std::uint64_t>(i % 3) << 60};
    // The key has "id" in front of the node's own id, so key and id differ and both must survive.
    // The parent is null for each third text and trashed_at for each second one, which mixes null
    // and set optionals. The size starts near the lowest signed 64-bit value.
    s.tree["id" + t] = {t, i % 3 == 0 ? std::nullopt : std::optional<std::string>(t), i % 2 ? "folder" : t, t,
                        std::numeric_limits<std::int64_t>::min() + i, t,
                        i % 2 ? std::optional<std::string>(t) : std::nullopt, t};
    s.uploads[t] = t;
    s.pending_deletes.push_back(t);
    // The size lies just below the unsigned 64-bit maximum, so a writer or reader that went
    // through a signed number would change it.
    s.blocked[t] = {std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(i), -i};
  }
  s.cursor = "cur\"sor";
  s.trash_purged = std::numeric_limits<std::int64_t>::max();
  const std::string text = encode_pair_state(s);
  EXPECT_EQ(text, written_by_the_shared_writer(s));

  // Texts that are valid UTF-8 come back unchanged; invalid bytes were replaced.
  s.entries.erase("x\xff\xfey/e");
  // The tree's keys were built as "id" plus the text, hence the prefix here.
  s.tree.erase("idx\xff\xfey");
  s.uploads.erase("x\xff\xfey");
  // The invalid text is the last but one in the list. Both final items are popped and the valid
  // one is put back.
  s.pending_deletes.pop_back();
  s.pending_deletes.pop_back();
  s.pending_deletes.push_back("🐢");
  s.blocked.erase("x\xff\xfey");
  // Upload texts such as "plain" come back too: decoding takes them as they are, and the check of
  // upload locations belongs to load_pair_state.
  auto back = decode_pair_state(encode_pair_state(s));
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, s);
}

TEST(PairStateFile, DefaultsAndArrayForms) {
  // The entry names only its two required members. The node is an array that stops after id,
  // parent_id, kind and name, so its other four members must get their defaults.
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
  // The paths are inserted as b, a/c, a and must come out as a, a/c, b: the order is that of the
  // paths and not of insertion. The inode is given only here; the other two entries show that
  // unset members are still written, as zeros.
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
            R"({"entries":{"a":{"id":"1","dir":true,"sha":"","size":0,"mtime":0,"ino":0,"birth":0},)"
            R"("a/c":{"id":"2","dir":false,"sha":"","size":0,"mtime":0,"ino":0,"birth":0},)"
            R"("b":{"id":"3","dir":false,"sha":"ab","size":5,"mtime":-7,"ino":99,"birth":0}},)"
            R"("tree":{},"cursor":"c\"1","uploads":{"a/c":"/api/v1/vaulto/uploads/u1"},)"
            R"("pending_deletes":["x"],"trash_purged":-5,"blocked":{"z":[12,-3]}})");
  // Equality with the decoded result also requires that decoding succeeded.
  EXPECT_EQ(decode_pair_state(text), s);
}

// Truncates and writes in place, so an existing file keeps its inode. The stream is a temporary,
// closed at the end of the statement, so a load right after the call sees the bytes.
void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

TEST(PairStateFile, LoadFallsBackToEmptyAndSaveDropsUnknownKeys) {
  test::TempDir dir;
  // The "sync" folder does not exist yet; building the path creates nothing. The file is named
  // after the pair id with .json added.
  const auto path = pair_state_path(dir.path() / "sync", "0123456789ab");
  EXPECT_EQ(path.filename(), "0123456789ab.json");
  EXPECT_EQ(load_pair_state(path), PairState{});  // missing

  PairState s;
  s.cursor = "c";
  s.tree["r"] = {"r", std::nullopt, "folder", "root", 0, "", std::nullopt, "owner"};
  ASSERT_TRUE(save_pair_state(path, s).has_value());  // creates the folder
  EXPECT_EQ(load_pair_state(path), s);

  // The extra key is accepted on reading but has no place in PairState, so it cannot reach the
  // next save.
  write_file(path, R"({"entries":{},"tree":{},"cursor":"k","extra":1})");
  auto read = load_pair_state(path);
  EXPECT_EQ(read.cursor, "k");
  ASSERT_TRUE(save_pair_state(path, read).has_value());
  std::ifstream in(path);
  const std::string saved((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(saved.find("extra"), std::string::npos);

  // This is valid JSON without the three required members. Load gives the same empty state as for
  // a missing file, so a caller cannot tell the two apart from the result.
  write_file(path, "{}");
  EXPECT_EQ(load_pair_state(path), PairState{});
}

TEST(PairStateFile, StoredUploadLocationsAreCheckedLikeFreshOnes) {
  test::TempDir dir;
  const auto path = dir.path() / "p.json";
  // One location has the expected form. The others are an absolute URL, a path outside the
  // uploads, a text with line breaks and one with a non-ASCII letter. The last two are spelled
  // with JSON escapes, so the check has to look at the decoded text.
  write_file(path, R"({"entries":{},"tree":{},"cursor":"","uploads":{)"
                   R"("ok":"/api/v1/vaulto/uploads/abc",)"
                   R"("abs":"https://evil.example/api/v1/vaulto/uploads/abc",)"
                   R"("other":"/api/v1/vaulto/nodes/abc",)"
                   R"("ctl":"/api/v1/vaulto/uploads/a\r\nX: y",)"
                   R"("utf":"/api/v1/vaulto/uploads/\u00e9"}})");
  const auto s = load_pair_state(path);
  // A refused location costs only its own item; the file as a whole still loads.
  ASSERT_EQ(s.uploads.size(), 1u);
  EXPECT_EQ(s.uploads.at("ok"), "/api/v1/vaulto/uploads/abc");
}

// The form the program writes, damaged or varied one way at a time. Files in
// exactly that form take a quicker reader than the rest; both must agree.
TEST(PairStateFile, WrittenFormVariantsDecodeAsTheGeneralRulesSay) {
  // Head and tail surround the entries, so a case can vary one entry and leave the rest of the
  // text alone.
  const std::string head = R"({"entries":{)";
  const std::string tail = R"(},"tree":{},"cursor":"","uploads":{},"pending_deletes":[],"trash_purged":0,"blocked":{}})";
  // The arguments are pasted in as they stand, without escaping. The numbers are passed as text
  // for the same reason: forms such as 01, 1.0 or a lone minus could not be given as integers.
  const auto base = [](const std::string& path, const std::string& sha, const std::string& size,
                       const std::string& mtime) {
    return "\"" + path + R"(":{"id":"i","dir":false,"sha":")" + sha + R"(","size":)" + size + R"(,"mtime":)" +
           mtime + R"(,"ino":0})";
  };
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<Base> a;  // the base of path "a" when readable
  };
  const auto one = [&](const std::string& sha, const std::string& size = "1", const std::string& mtime = "2") {
    return head + base("a", sha, size, mtime) + tail;
  };
  const Base plain{"i", false, "s", 1, 2, 0};
  const auto with_sha = [](std::string sha) { return Base{"i", false, std::move(sha), 1, 2, 0}; };
  const Case cases[] = {
      {"as written", one("s"), plain},
      {"trailing whitespace", one("s") + "\n", plain},
      {"trailing bytes", one("s") + "x", std::nullopt},
      {"escapes", one(R"(q\"b\\s\/\b\f\n\r\t)"), with_sha("q\"b\\s/\b\f\n\r\t")},
      {"unicode escape", one(R"(\u00e9\u00C9\u0000)"), with_sha(std::string("\xc3\xa9\xc3\x89\0", 5))},
      {"surrogate pair", one(R"(\ud83d\udc22)"), with_sha("\xf0\x9f\x90\xa2")},
      {"lone high surrogate", one(R"(\ud83dx)"), std::nullopt},
      {"high surrogate then a non-low one", one(R"(\ud83d\u0041)"), std::nullopt},
      {"lone low surrogate", one(R"(\udc22)"), std::nullopt},
      {"short unicode escape", one(R"(\u00e)"), std::nullopt},
      {"unknown escape", one(R"(\x)"), std::nullopt},
      {"raw control byte", one("a\x01"), std::nullopt},
      {"raw UTF-8", one("\xc3\xa9\xe2\x82\xac\xf0\x9f\x90\xa2\x7f"), with_sha("\xc3\xa9\xe2\x82\xac\xf0\x9f\x90\xa2\x7f")},
      {"overlong UTF-8", one("\xc0\xaf"), std::nullopt},
      {"UTF-8 surrogate", one("\xed\xa0\x80"), std::nullopt},
      {"UTF-8 above U+10FFFF", one("\xf4\x90\x80\x80"), std::nullopt},
      {"cut UTF-8", one("\xe2\x82"), std::nullopt},
      {"stray continuation byte", one("\x80"), std::nullopt},
      {"leading zero", one("s", "01"), std::nullopt},
      {"fraction", one("s", "1.0"), std::nullopt},
      {"exponent", one("s", "1", "2e3"), std::nullopt},
      {"negative size", one("s", "-1"), std::nullopt},
      {"size beyond 64 bits", one("s", "18446744073709551616"), std::nullopt},
      {"largest size", one("s", "18446744073709551615"), Base{"i", false, "s", UINT64_MAX, 2, 0}},
      {"time beyond i64", one("s", "1", "9223372036854775808"), std::nullopt},
      {"smallest time", one("s", "1", "-9223372036854775808"), Base{"i", false, "s", 1, INT64_MIN, 0}},
      {"minus zero", one("s", "1", "-0"), Base{"i", false, "s", 1, 0, 0}},
      {"lone minus", one("s", "1", "-"), std::nullopt},
      {"paths out of order", head + base("b", "s", "1", "2") + "," + base("a", "s", "1", "2") + tail, plain},
      {"path twice", head + base("a", "s", "1", "2") + "," + base("a", "t", "1", "2") + tail, std::nullopt},
      {"path twice apart", head + base("a", "s", "1", "2") + "," + base("b", "s", "1", "2") + "," +
                               base("a", "t", "1", "2") + tail,
       std::nullopt},
      {"base key twice", head + R"("a":{"id":"i","dir":false,"sha":"s","size":1,"mtime":2,"ino":0,"ino":5})" + tail,
       std::nullopt},
      {"base without inode", head + R"("a":{"id":"i","dir":false,"sha":"s","size":1,"mtime":2})" + tail, plain},
      {"broken literal", head + R"("a":{"id":"i","dir":fals,"sha":"s","size":1,"mtime":2,"ino":0})" + tail,
       std::nullopt},
      {"node id twice", R"({"entries":{},"tree":{"n":{"id":"n","parent_id":null,"kind":"folder","name":"r","size":0,)"
                        R"("sha256":"","trashed_at":null,"role":""},"n":{"id":"n","parent_id":null,"kind":"folder",)"
                        R"("name":"r","size":0,"sha256":"","trashed_at":null,"role":""}},"cursor":"","uploads":{},)"
                        R"("pending_deletes":[],"trash_purged":0,"blocked":{}})",
       std::nullopt},
      {"upload path twice", R"({"entries":{},"tree":{},"cursor":"","uploads":{"a":"/u","a":"/v"},)"
                            R"("pending_deletes":[],"trash_purged":0,"blocked":{}})",
       std::nullopt},
      {"blocked path twice", R"({"entries":{},"tree":{},"cursor":"","uploads":{},"pending_deletes":[],)"
                             R"("trash_purged":0,"blocked":{"a":[1,2],"a":[1,2]}})",
       std::nullopt},
      {"blocked negative size", R"({"entries":{},"tree":{},"cursor":"","uploads":{},"pending_deletes":[],)"
                                R"("trash_purged":0,"blocked":{"a":[-1,2]}})",
       std::nullopt},
      {"cut short", one("s").substr(0, one("s").size() - 1), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = decode_pair_state(c.bytes);
    // This has to be fatal: a case that should read but did not would leave the next check without
    // a value to look into.
    ASSERT_EQ(got.has_value(), c.a.has_value()) << c.name;
    if (c.a) {
      EXPECT_EQ(got->entries.at("a"), *c.a) << c.name;
    }
  }
}

// Digests in the written spelling are held as bytes; every other text a file
// or a server gave must come back exactly as it was, by either reader.
TEST(PairStateFile, DigestsOfAnySpellingSurviveALoadAndSave) {
  const std::string hex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  std::string upper = hex;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string one_upper = hex;
  // Only the final digit changes, so a check that stops before the last character would take this
  // for the written spelling.
  one_upper[63] = 'F';
  // Several texts are 64 bytes long without being a lower-case digest: upper-case digits, a g,
  // spaces, a closing backslash, a two-byte letter. Length alone must not decide that a text can
  // be held as bytes. The texts of 63 and 65 digits cover the lengths next to it.
  const std::vector<std::string> shas = {
      "", hex, std::string(64, '0'), upper, one_upper, hex.substr(0, 63), hex + "0", hex.substr(0, 62) + "g0",
      std::string(64, ' '), hex.substr(0, 63) + "\\", hex.substr(0, 62) + "\xc3\xa9"};
  PairState s;
  for (std::size_t i = 0; i < shas.size(); ++i) {
    const std::string n = std::to_string(i);
    s.entries["p" + n] = {"id" + n, false, shas[i], i, 2, 3};
    // The nodes take the list from its end, so node 0 has the last text while entry 0 has the
    // first.
    s.tree["id" + n] = {"id" + n, "r", "file", "p" + n, 1, shas[shas.size() - 1 - i], std::nullopt, ""};
  }
  const std::string text = encode_pair_state(s);
  for (std::size_t i = 0; i < shas.size(); ++i) {
    const std::string n = std::to_string(i);
    EXPECT_EQ(s.entries.at("p" + n).sha.text(), shas[i]) << i;
    EXPECT_EQ(s.tree.at("id" + n).sha256.text(), shas[shas.size() - 1 - i]) << i;
    // The search is for the text as JSON, with quotes and escapes: the one that ends in a
    // backslash appears in the file with two.
    EXPECT_NE(text.find(core::json::dump_compact(core::json::Value(shas[i]))), std::string::npos) << i;
  }
  // Upper-case digits name the same bytes but are another text.
  EXPECT_NE(HexDigest(hex), HexDigest(upper));
  EXPECT_NE(HexDigest(hex), HexDigest(one_upper));
  // The second digest is built from a separate copy of the text, so equality has to come from the
  // content.
  EXPECT_EQ(HexDigest(hex), HexDigest(std::string(hex)));

  const auto fast = decode_pair_state(text);
  ASSERT_TRUE(fast.has_value());
  EXPECT_EQ(*fast, s);
  EXPECT_EQ(encode_pair_state(*fast), text);
  // Leading whitespace leaves the written form: the general reader.
  const auto general = decode_pair_state(" " + text);
  ASSERT_TRUE(general.has_value());
  EXPECT_EQ(*general, s);
  EXPECT_EQ(encode_pair_state(*general), text);

  // Through the file, as the pair loop reads and writes it.
  test::TempDir dir;
  const auto path = dir.path() / "p.json";
  ASSERT_TRUE(core::write_atomic(path, text, false));
  EXPECT_EQ(load_pair_state(path), s);
  // The file must hold the same bytes after this as before, which the read below confirms.
  ASSERT_TRUE(save_pair_state(path, load_pair_state(path)));
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
}

TEST(PairStateFile, EveryCutOfAWrittenFileIsUnreadable) {
  PairState s;
  // Each member of the state gets some content, with escapes, multi-byte letters, negative
  // numbers, and both null and set optionals, so the cuts below fall inside many kinds of token.
  s.entries["a"] = {"1", true, "", 0, 0, 0};
  s.entries["a/\xc3\xa9\t"] = {"2", false, std::string(64, 'f'), 12, -3, 7};
  s.tree["r"] = {"r", std::nullopt, "folder", "root", 0, "", std::nullopt, "editor"};
  s.tree["x"] = {"x", "r", "file", "\xf0\x9f\x90\xa2", 12, std::string(64, 'f'), "2024-01-01", ""};
  s.cursor = "c1";
  s.uploads["b"] = "/api/v1/vaulto/uploads/u";
  s.pending_deletes = {"p", "q"};
  s.trash_purged = 17;
  s.blocked["z"] = {1, -2};
  const std::string text = encode_pair_state(s);
  ASSERT_EQ(decode_pair_state(text), s);
  // Runs from the empty text to the text without its final brace. The whole text is left out,
  // since it was just shown to decode.
  for (std::size_t n = 0; n < text.size(); ++n) {
    EXPECT_FALSE(decode_pair_state(text.substr(0, n)).has_value()) << n;
  }
}

// Same length and time, other bytes: what no stat can tell from the file it
// replaces, so whichever state load gives shows where it came from.
void rewrite_in_place_keeping_time(const std::filesystem::path& p, const std::string& bytes) {
  // Fatal assertions need a function that returns void, and they leave only this helper, not the
  // test that called it.
  struct stat before{};
  ASSERT_EQ(::stat(p.c_str(), &before), 0);
  // The new bytes must be exactly as long as the old ones, or the size would give the change away.
  // The callers swap cursor c1 for c9, which keeps the length.
  ASSERT_EQ(static_cast<std::size_t>(before.st_size), bytes.size());
  // Neither O_TRUNC nor O_CREAT is given: the same inode is overwritten.
  const int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  // Writing moves the modification time, so the old times can be put back only after the write.
  const decltype(before.st_mtim) access_and_mod[] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::futimens(fd, access_and_mod), 0);
  ::close(fd);
}

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Tells whether a save replaced the file: a new file renamed over the path brings another inode,
// while a file left alone keeps its own. A failed stat gives 0.
ino_t inode_of(const std::filesystem::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// States made here differ in the cursor alone, so cursors of equal length encode to files of equal
// length, as the rewrite in place requires.
PairState with_cursor(std::string cursor) {
  PairState s;
  s.cursor = std::move(cursor);
  s.entries["a"] = {"1", false, "ab", 3, 4, 5};
  return s;
}

TEST(PairStateFile, KeptStateServesTheNextRoundOnlyWhileTheFileIsTheSavedOne) {
  test::TempDir dir;
  const auto path = dir.path() / "sync" / "p.json";
  const std::string other = encode_pair_state(with_cursor("c9"));
  // The action runs between a save of c1 and the next load. The expected state tells which source
  // load used: c1 can only come from memory, c9 only from the file.
  struct Case {
    const char* name;
    std::function<void()> meanwhile;
    PairState expected;
  };
  const Case cases[] = {
      // Indistinguishable by stat, so the kept state is taken.
      {"untouched", [&] { rewrite_in_place_keeping_time(path, other); }, with_cursor("c1")},
      {"replaced",
       [&] {
         // The new file has the same length as the saved one, so its size gives no hint that it
         // was swapped.
         write_file(dir.path() / "new", other);
         std::filesystem::rename(dir.path() / "new", path);
       },
       with_cursor("c9")},
      {"time changed", [&] {
         write_file(path, other);
         // UTIME_OMIT leaves the access time alone, and the modification time becomes 1 second and
         // 5 nanoseconds after the epoch. The inode and the size are unchanged, so load has to
         // notice the time.
         const decltype(stat::st_mtim) access_and_mod[] = {{0, UTIME_OMIT}, {1, 5}};
         ::utimensat(AT_FDCWD, path.c_str(), access_and_mod, 0);
       },
       with_cursor("c9")},
      {"removed", [&] { std::filesystem::remove(path); }, PairState{}},
  };
  for (const auto& c : cases) {
    // Each case starts without the folder and with a new keeper, so nothing carries over from the
    // case before; the save creates the folder again.
    std::filesystem::remove_all(path.parent_path());
    PairStateFile file(path);
    ASSERT_TRUE(file.save(with_cursor("c1")).has_value()) << c.name;
    c.meanwhile();
    EXPECT_EQ(file.load(), c.expected) << c.name;
  }
}

TEST(PairStateFile, NothingIsKeptWithoutASuccessfulSave) {
  test::TempDir dir;
  const auto path = dir.path() / "p.json";
  const std::string other = encode_pair_state(with_cursor("c9"));

  // A round that is not saved: the next one reads the file.
  PairStateFile file(path);
  ASSERT_TRUE(file.save(with_cursor("c1")).has_value());
  // Load hands the kept state over. Until another save succeeds the keeper has none, since the
  // caller may change what it got and then give up.
  PairState round = file.load();
  EXPECT_EQ(round.cursor, "c1");
  round.cursor = "c2";
  // By size and time this is still the saved file. If the keeper had held on to its state, the
  // next load would give c1.
  rewrite_in_place_keeping_time(path, other);
  EXPECT_EQ(file.load(), with_cursor("c9"));

  // A failed save: the next round reads the file as it was.
  std::filesystem::create_directory(core::temp_path(path));  // the write's temporary cannot be made
  // A directory occupies the temporary's name, so the save fails before the real file is touched.
  // The state c3 must not be remembered either, or the next round would work from something that
  // never reached the disk.
  EXPECT_FALSE(file.save(with_cursor("c3")).has_value());
  EXPECT_EQ(read_all(path), other);
  EXPECT_EQ(file.load(), with_cursor("c9"));
}

TEST(PairStateFile, SavingWhatTheFileHoldsLeavesItInPlace) {
  test::TempDir dir;
  const auto path = dir.path() / "p.json";
  PairStateFile file(path);
  ASSERT_TRUE(file.save(with_cursor("c1")).has_value());
  const ino_t first = inode_of(path);

  // The state loaded is the state saved, so the encoded text equals the file and there is nothing
  // to write.
  ASSERT_TRUE(file.save(file.load()).has_value());
  EXPECT_EQ(inode_of(path), first);  // not rewritten
  EXPECT_EQ(file.load(), with_cursor("c1"));  // and still kept

  // One byte more, one less, or one other: written.
  for (const char* cursor : {"c10", "c", "c2"}) {
    // Read anew in each turn, because the file to compare with is the one the previous turn left.
    const ino_t before = inode_of(path);
    ASSERT_TRUE(file.save(with_cursor(cursor)).has_value()) << cursor;
    EXPECT_NE(inode_of(path), before) << cursor;
    // Reads the disk directly, since the load that follows may answer from memory.
    EXPECT_EQ(read_all(path), encode_pair_state(with_cursor(cursor))) << cursor;
    EXPECT_EQ(file.load(), with_cursor(cursor)) << cursor;
  }

  // A file that matches the state on disk but was not written by this keeper
  // is left as well, and taken as the saved one.
  PairStateFile fresh(path);
  const ino_t before = inode_of(path);
  // This keeper has saved nothing so far, so it can only learn from the file itself that the
  // content already matches.
  ASSERT_TRUE(fresh.save(with_cursor("c2")).has_value());
  EXPECT_EQ(inode_of(path), before);
}

// Files longer than the reader's window, read from disk: the written form,
// one item too long for the window, and bytes after the end.
TEST(PairStateFile, LargeFilesLoadWholeOrNotAtAll) {
  test::TempDir dir;
  const auto path = dir.path() / "p.json";
  PairState s;
  s.cursor = "c";
  for (int i = 0; i < 30000; ++i) {
    const std::string id = "node-" + std::to_string(i);
    // The two-byte letters here and the escaped tab in the node names are repeated thousands of
    // times, so the edge of a reading window can fall inside a character or an escape. The
    // digest's letter cycles from a to f, which keeps it a valid hex digit.
    s.entries["folder/\xc3\xa9l\xc3\xa9ment-" + std::to_string(i)] = {id, false, std::string(64, 'a' + i % 6), 10,
                                                                          i, static_cast<std::uint64_t>(i)};
    s.tree[id] = {id, "root", "file", "n\t" + std::to_string(i), 10, std::string(64, 'b'), std::nullopt, ""};
  }
  s.pending_deletes = {"p"};
  // Names that hold the run where the entries end and the tree begins.
  const std::string seam = "}},\"tree\":{";
  // An entry of this name is written as },"tree":{ with one closing brace before the comma. The
  // real seam has two, one for the last entry and one for the entries object.
  s.entries["tree"] = {"t", true, "", 0, 0, 0};
  // Once written, the quotes inside this name have backslashes before them, so its bytes differ
  // from the real seam.
  s.entries["x" + seam] = {"node-1", false, std::string(64, 'c'), 1, 2, 3};
  s.tree["seam"] = {"seam", "root", "file", seam, 1, std::string(64, 'c'), std::nullopt, ""};
  ASSERT_TRUE(save_pair_state(path, s).has_value());
  // Large enough to be read in two halves side by side.
  ASSERT_GT(std::filesystem::file_size(path), 8u << 20);
  EXPECT_EQ(load_pair_state(path), s);
  // Written in pieces, byte for byte the text made whole.
  const std::string text = encode_pair_state(s);
  // Compared with == inside EXPECT_TRUE because EXPECT_EQ would print both texts, megabytes long,
  // on a mismatch.
  EXPECT_TRUE(read_all(path) == text);

  // A fault in either half makes the whole file unreadable.
  for (const std::string_view where : {"\"ino\":29999,", "\"name\":\"n\\t29999\""}) {
    // The first text occurs among the entries and the second in the tree, so each turn damages
    // another part of the file.
    std::string broken = text;
    const auto at = broken.find(where);
    ASSERT_NE(at, std::string::npos) << where;
    // Puts a semicolon in place of the colon after the key. In the first text the colon is at
    // offset 5, right after the quoted ino. The length of the file stays the same.
    broken[at + where.find(':')] = ';';
    write_file(path, broken);
    // Nothing from the undamaged part may come through: a state with entries but no tree would
    // look like a real one.
    EXPECT_EQ(load_pair_state(path), PairState{}) << where;
  }
  // A tree alone, with no entries to end before it.
  PairState tree_only = s;
  // The file now begins with {"entries":{},"tree":{ and has just one brace before the comma, so a
  // search for the two-brace seam finds nothing there.
  tree_only.entries.clear();
  ASSERT_TRUE(save_pair_state(path, tree_only).has_value());
  EXPECT_EQ(load_pair_state(path), tree_only);

  s.pending_deletes.push_back(std::string(600 * 1024, 'x'));  // one text longer than a written piece
  ASSERT_TRUE(save_pair_state(path, s).has_value());
  EXPECT_EQ(load_pair_state(path), s);
  EXPECT_TRUE(read_all(path) == encode_pair_state(s));

  // The object is complete before the added brace, so the reader has to look past the end of the
  // state to refuse the file.
  write_file(path, encode_pair_state(s) + "}");
  EXPECT_EQ(load_pair_state(path), PairState{});
}

TEST(PairStateFile, NonRegularFileReadsAsEmptyWithoutBlocking) {
  test::TempDir dir;
  const auto path = dir.path() / "p.json";
  // Nobody opens the writing end, and a plain open for reading would wait for that.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(load_pair_state(path), PairState{});  // a blocking open would hang here
  std::filesystem::remove(path);
  // A directory can be opened for reading, unlike a missing path, but it has no bytes to read as a
  // state.
  std::filesystem::create_directory(path);
  EXPECT_EQ(load_pair_state(path), PairState{});
}

// The tree's keys view the ids of its own nodes. Ids longer than a short
// string's inline room live on the heap, where a key left viewing a replaced,
// copied-from or erased id would read freed memory.
TEST(NodeMap, KeysFollowTheirNodesThroughReplaceCopyAndErase) {
  // The ids are 36 characters long. Adding i to a twelve-digit number keeps the width, so the
  // order of the texts is the order of i.
  const auto id = [](int i) { return "00000000-0000-4000-8000-" + std::to_string(100000000000 + i); };
  const auto file = [](std::string node_id, std::string name) {
    return RNode{std::move(node_id), std::string("root"), "file", std::move(name), 1, "", std::nullopt, ""};
  };
  // Held by pointer so that the map can be destroyed while its copy is still in use.
  auto tree = std::make_unique<NodeMap>();
  for (int i = 0; i < 50; ++i) tree->emplace(id(i), file(id(i), "n" + std::to_string(i)));
  (*tree)["hand-edited"] = file(id(99), "key is not the id");

  // Replaced in place: pointers to the node (the remote map holds them) stay
  // good and the key reads the new node's id.
  const RNode* before = &tree->at(id(7));
  // The node is assigned into its existing place. That destroys the old id text, so the key must
  // be pointed at the new one even though both spell the same.
  const auto [at, put] = tree->insert_or_assign(id(7), file(id(7), "renamed"));
  EXPECT_FALSE(put);
  EXPECT_EQ(&at->second, before);
  EXPECT_EQ(at->first, id(7));
  // In contrast to insert_or_assign, emplace on a key already present leaves the stored node
  // alone, so the name stays n8.
  EXPECT_FALSE(tree->emplace(id(8), file(id(8), "ignored")).second);
  EXPECT_EQ(tree->at(id(8)).name, "n8");

  // A copy outlives its source with keys of its own.
  const NodeMap copy = *tree;
  // Frees the source's nodes along with their ids. Keys in the copy that still viewed them would
  // be read after the free in the loop below.
  tree.reset();
  // The fifty numbered nodes and the one under a key of its own.
  ASSERT_EQ(copy.size(), 51u);
  std::string previous;
  for (const auto& [key, node] : copy) {
    // The hand-edited key equals no node's id, so its text has to be held apart from the node and
    // copied with the map.
    EXPECT_EQ(key, key == "hand-edited" ? "hand-edited" : node.id);
    // Keys come in strictly rising order. The empty start value is less than each of them, and the
    // previous key is kept as a string of its own.
    EXPECT_LT(previous, key);
    previous = std::string(key);
  }
  EXPECT_EQ(copy.at(id(7)).name, "renamed");
  EXPECT_EQ(copy.at("hand-edited").id, id(99));

  NodeMap left = copy;
  // The two maps hold their ids at different addresses, so equality must compare the texts.
  EXPECT_EQ(left, copy);
  EXPECT_EQ(left.erase(id(3)), 1u);
  // Erases the kind of key that has its own storage, after one that views its node's id. The
  // repeat finds nothing and reports 0, which leaves 51 - 2 = 49 nodes.
  EXPECT_EQ(left.erase("hand-edited"), 1u);
  EXPECT_EQ(left.erase("hand-edited"), 0u);
  EXPECT_FALSE(left.contains(id(3)));
  EXPECT_EQ(left.size(), 49u);
  EXPECT_NE(left, copy);
  EXPECT_THROW((void)left.at(id(3)), std::out_of_range);
}

}  // namespace
}  // namespace zelvane::sync
