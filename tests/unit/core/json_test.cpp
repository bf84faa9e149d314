/*
 * Tests the JSON layer that maps records to and from text. Each sample record lists its members in
 * a json_fields function, and the reader and the writer both work from that list. The reader tests
 * cover accepted and refused inputs, the exact error texts with their paths, and the defaults for
 * absent members; the writer tests pin the exact output and read it back. The generic parse, which
 * has no record type to follow, is tested alongside.
 */
#include "core/json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

// A record family shaped like the settings file, declared here so that the
// reader's rules are tested without the settings module.
namespace sample {

// The two optional members accept null or may be absent; the server must be given as a text.
struct Account {
  std::string server;
  std::optional<std::string> user_id;
  std::optional<std::string> user_name;
};
inline auto json_fields(zelvane::core::json::For<Account>) {
  using namespace zelvane::core::json;
  return std::tuple{required("server", &Account::server), field("user_id", &Account::user_id),
                    field("user_name", &Account::user_name)};
}

// Two members default to true, so a reader that reset absent members to false would show up in the
// tests.
struct Notif {
  bool enabled = true;
  std::map<std::string, bool> modules;
  bool sound = true;
};
inline auto json_fields(zelvane::core::json::For<Notif>) {
  using namespace zelvane::core::json;
  return std::tuple{field("enabled", &Notif::enabled), field("modules", &Notif::modules),
                    field("sound", &Notif::sound)};
}

// id and local are required by the field list below; the other members keep their initialisers
// when the input leaves them out.
struct Pair {
  std::string id;
  std::string local;
  std::string remote_name;
  bool paused = false;
  std::vector<std::string> ignore;
};
// required and field differ when the key is absent: the first gives an error such as
// "sync.pairs[1].id: missing", the second leaves the member's default.
inline auto json_fields(zelvane::core::json::For<Pair>) {
  using namespace zelvane::core::json;
  return std::tuple{required("id", &Pair::id), required("local", &Pair::local),
                    field("remote_name", &Pair::remote_name), field("paused", &Pair::paused),
                    field("ignore", &Pair::ignore)};
}

// The integer members differ in width and sign so that the range check is tested against each
// type: bias accepts -128 to 127, up_kbps 0 to 4294967295.
struct Sync {
  std::vector<Pair> pairs;
  std::uint32_t up_kbps = 0;
  std::int8_t bias = 0;
  double ratio = 0.5;
};
inline auto json_fields(zelvane::core::json::For<Sync>) {
  using namespace zelvane::core::json;
  return std::tuple{field("pairs", &Sync::pairs), field("up_kbps", &Sync::up_kbps), field("bias", &Sync::bias),
                    field("ratio", &Sync::ratio)};
}

// Holds the widest unsigned integer, whose maximum 18446744073709551615 would lose digits if it
// passed through a double.
struct Extra {
  std::uint64_t big = 0;
};
inline auto json_fields(zelvane::core::json::For<Extra>) {
  using namespace zelvane::core::json;
  return std::tuple{field("big", &Extra::big)};
}

// The two optionals behave differently. An empty server is read from null and written as null,
// while an empty extra is left out of the output, and reading null for it is an error because a
// record is expected there.
struct Settings {
  std::optional<std::string> server;
  std::vector<Account> accounts;
  Notif notifications;
  Sync sync;
  std::optional<Extra> extra;
  bool memory_saver = false;
};
inline auto json_fields(zelvane::core::json::For<Settings>) {
  using namespace zelvane::core::json;
  return std::tuple{field("server", &Settings::server),       field("accounts", &Settings::accounts),
                    field("notifications", &Settings::notifications), field("sync", &Settings::sync),
                    field("extra", &Settings::extra),         field("memory_saver", &Settings::memory_saver)};
}

}  // namespace sample

namespace {

namespace json = zelvane::core::json;
using sample::Settings;

// One input with its verdict. An error text that ends in a colon and a space is compared as a
// prefix, any other must match in full.
struct Row {
  const char* name;
  std::string input;
  const char* error;  // nullptr: accepted
};

TEST(JsonReader, FollowsTheRecordRules) {
  // Integers are judged by how they are written, not by their value: -0 is accepted, while 1.0 and
  // 1e2 are refused although they are whole numbers. 2^64 does not fit the parser's integer types
  // and arrives as a floating-point number, hence "expected an integer" instead of "out of range".
  // Duplicate keys are errors in records but not in maps, where the last value wins, nor below
  // unknown keys, which are skipped whole.
  const Row rows[] = {
      {"only a server", R"({"server":"https://a.example"})", nullptr},
      {"server null", R"({"server":null})", nullptr},
      {"unknown keys skipped", R"({"zz":{"deep":[1,{"x":null}]},"memory_saver":true})", nullptr},
      {"unknown key with a duplicate inside is skipped", R"({"zz":{"a":1,"a":2}})", nullptr},
      {"module named twice takes the last", R"({"notifications":{"modules":{"chat":true,"chat":false}}})",
       nullptr},
      {"whitespace around the value", " \n\t{}\r\n ", nullptr},
      {"u32 at its maximum", R"({"sync":{"up_kbps":4294967295}})", nullptr},
      {"negative zero is an integer", R"({"sync":{"up_kbps":-0}})", nullptr},
      {"double takes an integer", R"({"sync":{"ratio":2}})", nullptr},
      {"array form, trailing defaults", R"({"accounts":[["https://a"]]})", nullptr},
      {"array form, full", R"({"accounts":[["https://a",null,"Ann"]]})", nullptr},
      {"array form for the top record", R"([null,[],{},{"pairs":[]}])", nullptr},
      {"optional record present", R"({"extra":{"big":18446744073709551615}})", nullptr},

      {"empty file", "", "invalid JSON: empty document"},
      {"whitespace only", " \n ", "invalid JSON: empty document"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "invalid JSON: byte-order mark"},
      {"trailing garbage", "{} x", "invalid JSON: "},
      {"two values", "{}{}", "invalid JSON: "},
      {"invalid UTF-8 in a text", "{\"server\":\"a\xFF\"}", "invalid JSON: "},
      {"lone surrogate escape", R"({"server":"\ud800"})", "invalid JSON: "},
      {"comment", "{/*x*/}", "invalid JSON: "},
      {"not an object", R"("text")", "expected an object"},
      {"duplicate top-level key", R"({"server":"a","server":"b"})", "duplicate key \"server\""},
      {"duplicate key in a list element", R"({"accounts":[{"server":"a"},{"server":"a","server":"b"}]})",
       "accounts[1]: duplicate key \"server\""},
      // The enclosing objects grow after the repeated key was read.
      {"duplicate key in a nested record, keys following",
       R"({"sync":{"pairs":[{"id":"1","server":"s","local":"l","remote_id":"r","id":"2"}]},"server":null})",
       "sync.pairs[0]: duplicate key \"id\""},
      {"duplicate key in a record, many siblings following",
       R"({"accounts":[{"server":"a"},{"server":"a","server":"b"},{"server":"c"}],"notifications":{},)"
       R"("sync":{"pairs":[],"up_kbps":1,"bias":2,"ratio":3},"extra":{},"memory_saver":true})",
       "accounts[1]: duplicate key \"server\""},
      {"account without server", R"({"accounts":[{"user_id":"u"}]})", "accounts[0].server: missing"},
      {"pair without id", R"({"sync":{"pairs":[{"id":"p","local":"/a"},{"local":"/b"}]}})",
       "sync.pairs[1].id: missing"},
      {"required text null", R"({"accounts":[{"server":null}]})", "accounts[0].server: expected a text"},
      {"u32 -1", R"({"sync":{"up_kbps":-1}})", "sync.up_kbps: out of range"},
      {"u32 2^32", R"({"sync":{"up_kbps":4294967296}})", "sync.up_kbps: out of range"},
      {"u32 1.5", R"({"sync":{"up_kbps":1.5}})", "sync.up_kbps: expected an integer"},
      {"u32 1.0", R"({"sync":{"up_kbps":1.0}})", "sync.up_kbps: expected an integer"},
      {"u32 1e2", R"({"sync":{"up_kbps":1e2}})", "sync.up_kbps: expected an integer"},
      {"u32 as text", R"({"sync":{"up_kbps":"5"}})", "sync.up_kbps: expected an integer"},
      {"i8 128", R"({"sync":{"bias":128}})", "sync.bias: out of range"},
      {"i8 -129", R"({"sync":{"bias":-129}})", "sync.bias: out of range"},
      {"u64 beyond 2^64", R"({"extra":{"big":18446744073709551616}})", "extra.big: expected an integer"},
      {"text where a boolean is expected", R"({"notifications":{"modules":{"chat":"yes"}}})",
       "notifications.modules.chat: expected a boolean"},
      {"boolean null", R"({"memory_saver":null})", "memory_saver: expected a boolean"},
      {"optional record null", R"({"extra":null})", "extra: expected an object"},
      {"list null", R"({"accounts":null})", "accounts: expected a list"},
      {"array form missing a required field", R"({"accounts":[[]]})", "accounts[0].server: missing"},
      {"array form surplus element", R"({"accounts":[["https://a",null,null,"x"]]})",
       "accounts[0]: too many elements (4, at most 3)"},
      {"array form wrong type by position", R"({"accounts":[["https://a",5]]})",
       "accounts[0].user_id: expected a text or null"},
  };
  for (const Row& row : rows) {
    // Adds the row's name to any failure below, since the loop shares its checks between all rows.
    SCOPED_TRACE(row.name);
    const auto result = json::read<Settings>(row.input);
    if (row.error == nullptr) {
      EXPECT_TRUE(result.has_value()) << result.error().text();
    } else {
      // Must stop here on an unexpected success, because the lines below ask the result for its
      // error.
      ASSERT_FALSE(result.has_value());
      // Error texts reach logs: they never quote the offending bytes.
      EXPECT_EQ(result.error().text().find('\xFF'), std::string::npos);
      const std::string expected = row.error;
      // After this prefix comes the parser's own wording, which the test leaves open.
      if (expected.ends_with(": ")) {
        EXPECT_TRUE(result.error().text().starts_with(expected)) << result.error().text();
      } else {
        EXPECT_EQ(result.error().text(), expected);
      }
    }
  }
}

TEST(JsonReader, FillsValuesAndDefaults) {
  // Mixes the two record forms in one list: the first account is an array, the second an object,
  // and extra is the array form with a single element. "mail" appears twice in the map, and the
  // later true must win.
  const auto s = json::read<Settings>(R"({
    "server": "https://a.example",
    "accounts": [["https://b", null, "Bö"], {"server": "https://c", "user_id": "7"}],
    "notifications": {"enabled": false, "modules": {"mail": false, "chat": true, "mail": true}},
    "sync": {"pairs": [{"id": "p1", "local": "/home/u/V", "ignore": ["*.tmp"]}], "up_kbps": 300, "bias": -5},
    "extra": [42]
  })");
  ASSERT_TRUE(s.has_value()) << s.error().text();
  EXPECT_EQ(s->server, "https://a.example");
  ASSERT_EQ(s->accounts.size(), 2u);
  EXPECT_EQ(s->accounts[0].server, "https://b");
  // An explicit null leaves the optional empty, just as an absent member would.
  EXPECT_EQ(s->accounts[0].user_id, std::nullopt);
  EXPECT_EQ(s->accounts[0].user_name, "Bö");
  EXPECT_EQ(s->accounts[1].user_id, "7");
  EXPECT_FALSE(s->notifications.enabled);
  EXPECT_TRUE(s->notifications.sound);  // absent: the record's default
  EXPECT_EQ(s->notifications.modules, (std::map<std::string, bool>{{"chat", true}, {"mail", true}}));
  ASSERT_EQ(s->sync.pairs.size(), 1u);
  // remote_name is absent from the input, so the empty text comes from the record's initialiser.
  EXPECT_EQ(s->sync.pairs[0].remote_name, "");
  EXPECT_EQ(s->sync.pairs[0].ignore, std::vector<std::string>{"*.tmp"});
  EXPECT_EQ(s->sync.up_kbps, 300u);
  EXPECT_EQ(s->sync.bias, -5);
  EXPECT_EQ(s->sync.ratio, 0.5);
  ASSERT_TRUE(s->extra.has_value());
  EXPECT_EQ(s->extra->big, 42u);
  EXPECT_FALSE(s->memory_saver);

  // The smallest useful input: whole nested records that are absent must still come out with their
  // own defaults, not zeroed.
  const auto only_server = json::read<Settings>(R"({"server":"https://x"})");
  ASSERT_TRUE(only_server.has_value());
  EXPECT_TRUE(only_server->accounts.empty());
  EXPECT_TRUE(only_server->notifications.enabled);
  EXPECT_TRUE(only_server->notifications.sound);
  EXPECT_FALSE(only_server->extra.has_value());
}

TEST(JsonReader, MapNamedTwiceKeepsOnlyTheLastRecord) {
  using Accounts = std::map<std::string, sample::Account>;
  struct Case {
    const char* input;
    const char* error;  // nullptr: accepted
  };
  // An error inside a map value lives and dies with that value. In the first case the faulty "x"
  // is replaced by a later good one and its error goes too. In the second the faulty value is the
  // later one, so it stays. In the third replacing "x" must not wipe out the error that belongs to
  // "y".
  const Case cases[] = {
      // The dropped first value's repeated key no longer counts.
      {R"({"x":{"server":"a","server":"b"},"x":{"server":"c"},"y":{"server":"d"}})", nullptr},
      {R"({"x":{"server":"c"},"x":{"server":"a","server":"b"},"y":{"server":"d"}})",
       "x: duplicate key \"server\""},
      {R"({"x":{"server":"c"},"y":{"server":"a","server":"b"},"x":{"server":"d"}})",
       "y: duplicate key \"server\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const auto result = json::read<Accounts>(c.input);
    if (c.error == nullptr) {
      ASSERT_TRUE(result.has_value()) << result.error().text();
      // "c" is the later of the two values, which proves that the first was replaced and not
      // merged or kept.
      EXPECT_EQ(result->at("x").server, "c");
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().text(), c.error);
    }
  }
}

TEST(JsonReader, ReadsFromParsedValues) {
  // Other subsystems parse server answers first and pick records out of them.
  const auto answer = json::parse(R"({"items":[{"server":"https://a","user_id":"1"}],"next":null})");
  ASSERT_TRUE(answer.has_value()) << answer.error().text();
  // Reads a list from the middle of a larger answer; the members around it, such as "next", play
  // no part.
  const auto accounts = json::from_value<std::vector<sample::Account>>(answer->at("items"));
  ASSERT_TRUE(accounts.has_value()) << accounts.error().text();
  EXPECT_EQ(accounts->at(0).user_id, "1");

  const auto bad = json::from_value<std::vector<sample::Account>>(nlohmann::json::parse(R"([{}])"));
  ASSERT_FALSE(bad.has_value());
  // The path starts at the value handed in, so there is no name before the index.
  EXPECT_EQ(bad.error().text(), "[0].server: missing");

  // The generic parse refuses duplicates at any depth, with the path.
  const auto dup = json::parse(R"({"a":[1,{"b":{"c":1,"c":2}}]})");
  // Stricter than reading a record: there, a repeated key below an unknown member is skipped, but
  // here no record says what is unknown, so each object is checked.
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().text(), "a[1].b: duplicate key \"c\"");

  // Large objects switch to a hash set for the duplicate check.
  std::string big = "{";
  // Writes the keys k0 to k99, each followed by a comma; the line below repeats k57 as member 101
  // and closes the object. The repeat lies far from the first k57, so a check of neighbours alone
  // would miss it.
  for (int i = 0; i < 100; ++i) big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  big += "\"k57\":0}";
  EXPECT_EQ(json::parse(big).error().text(), "duplicate key \"k57\"");

  // One level more than the limit must be refused. The 100 levels tried below must pass, so
  // kMaxDepth cannot be lowered under 100 without failing here.
  std::string deep(json::kMaxDepth + 1, '[');
  deep += std::string(json::kMaxDepth + 1, ']');
  ASSERT_FALSE(json::parse(deep).has_value());
  EXPECT_TRUE(json::parse(std::string(100, '[') + std::string(100, ']')).has_value());
}

TEST(JsonWriter, WritesThePrettyFormExactly) {
  Settings s;
  // The name holds a non-ASCII letter, quotes and a line break: the letter must be written as it
  // is, the other two as escapes.
  s.accounts.push_back({"https://a.example", std::nullopt, "Zoë \"Z\"\n"});
  // Given out of order on purpose of the check: the map sorts by byte value, so "Zed" with its
  // capital comes before "chat" and "tasks".
  s.notifications.modules = {{"tasks", false}, {"chat", true}, {"Zed", true}};
  s.sync.pairs.push_back({"p1", "/home/u/Vaulto", "", true, {}});
  // The largest 32-bit value would come out as -1 if it passed through a signed type of the same
  // width.
  s.sync.up_kbps = 4294967295u;
  s.sync.ratio = 1.5;
  // Members follow the order of json_fields and not the alphabet, with two spaces per level. The
  // unset server appears as null, the unset extra is absent, and an empty list stays on one line
  // as [].
  const std::string expected = R"({
  "server": null,
  "accounts": [
    {
      "server": "https://a.example",
      "user_id": null,
      "user_name": "Zoë \"Z\"\n"
    }
  ],
  "notifications": {
    "enabled": true,
    "modules": {
      "Zed": true,
      "chat": true,
      "tasks": false
    },
    "sound": true
  },
  "sync": {
    "pairs": [
      {
        "id": "p1",
        "local": "/home/u/Vaulto",
        "remote_name": "",
        "paused": true,
        "ignore": []
      }
    ],
    "up_kbps": 4294967295,
    "bias": 0,
    "ratio": 1.5
  },
  "memory_saver": false
})";
  const std::string text = json::write_pretty(s);
  EXPECT_EQ(text, expected);

  const auto back = json::read<Settings>(text);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  // The sample records define no equality, so the round trip is checked by writing the read value
  // again and comparing the texts.
  EXPECT_EQ(json::write_pretty(*back), expected);

  // The compact form has no spaces or line breaks but keeps the same member order, and an empty
  // map is still written.
  EXPECT_EQ(json::write_compact(sample::Notif{}), R"({"enabled":true,"modules":{},"sound":true})");
}

TEST(JsonWriter, ReplacesInvalidUtf8InsteadOfThrowing) {
  // FF can never occur in UTF-8, so the text is broken in the middle, with good letters on both
  // sides that must survive.
  sample::Account a{"https://a", std::string("x\xFFy"), std::nullopt};
  std::string text;
  // The JSON library's dump throws on invalid UTF-8 by default, so the writer has to ask for
  // replacement. The bad byte becomes EF BF BD, the encoding of U+FFFD.
  ASSERT_NO_THROW(text = json::write_compact(a));
  EXPECT_EQ(text, "{\"server\":\"https://a\",\"user_id\":\"x\xEF\xBF\xBDy\",\"user_name\":null}");
  // C3 begins a two-byte sequence that never ends. A text cut off like this must give one
  // replacement character too, and the plain value writer must follow the same rule as the record
  // writer.
  ASSERT_NO_THROW(text = json::dump_pretty(json::Value(std::string("\xC3"))));
  EXPECT_EQ(text, "\"\xEF\xBF\xBD\"");
}

}  // namespace
