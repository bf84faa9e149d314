// The command table, argument decoding with its exact error texts, and the
// dispatch rules that need no window (hidden window checks are covered by the
// gui tests).

#include <gtest/gtest.h>

#include <set>

#include "shell/dispatcher.hpp"

namespace zelvane::shell {
namespace {

// done tells a command that never answered from one that answered with an error, since ok is false
// in both cases.
struct Answer {
  bool done = false;
  bool ok = false;
  std::string text;
};

// Keeps a reference to the Answer, so that must outlive the responder and whatever call still
// holds it.
webshell::Responder sink(const std::string& cmd, Answer& a) {
  return webshell::Responder::to_sink(cmd, [&a](bool ok, std::string text) {
    a.done = true;
    a.ok = ok;
    a.text = std::move(text);
  });
}

// Comparing the set with the table size catches a repeated name. A command added, removed or moved
// to another thread kind must change these counts too.
TEST(CommandTable, HasFiftyFourDistinctCommandsWithTheirTaskSplit) {
  std::set<std::string_view> names;
  int tasks = 0;
  for (const auto& def : command_table()) {
    names.insert(def.name);
    if (def.runs == RunsOn::Task) ++tasks;
  }
  EXPECT_EQ(command_table().size(), 54u);
  EXPECT_EQ(names.size(), 54u);
  EXPECT_EQ(tasks, 13);
  // Names are matched by exact case.
  EXPECT_EQ(find_command("Get_Settings"), nullptr);
}

struct DecodeCase {
  const char* command;
  const char* args;
  const char* error;  // nullptr: accepted
};

// The error texts are compared whole, so a change of wording fails here. Unknown keys such as
// extra are ignored, and orgName may be absent or null, while null for the required text is
// refused. The u32 limit is exact: 4294967295 passes, 4294967296 does not. A bad list element is
// reported under the list's name, so the 1 in ["a",1] is an error of ignore.
TEST(DecodeArgs, Table) {
  const DecodeCase cases[] = {
      {"notify", R"({"title":"t"})",
       "invalid args `body` for command `notify`: command notify missing required key body"},
      {"notify", R"({"title":"t","body":"b","extra":1})", nullptr},
      {"set_badge", R"({"count":-1})",
       "invalid args `count` for command `set_badge`: invalid value: integer `-1`, expected u32"},
      {"set_badge", R"({"count":2.5})",
       "invalid args `count` for command `set_badge`: invalid type: floating point `2.5`, expected u32"},
      {"set_badge", R"({"count":4294967295})", nullptr},
      {"set_badge", R"({"count":4294967296})",
       "invalid args `count` for command `set_badge`: invalid value: integer `4294967296`, expected u32"},
      {"link_session", R"({"token":"x","userId":"u"})", nullptr},
      {"link_session", R"({"token":"x","userId":"u","orgName":null})", nullptr},
      {"link_session", R"({"token":"x"})",
       "invalid args `userId` for command `link_session`: command link_session missing required key userId"},
      {"quick_reply", R"({"key":"k","text":null})",
       "invalid args `text` for command `quick_reply`: invalid type: null, expected a string"},
      {"set_meeting_active", R"({"active":"yes"})",
       "invalid args `active` for command `set_meeting_active`: invalid type: string \"yes\", expected a boolean"},
      {"sync_add", R"({"local":"l","remoteId":"r","remoteName":"n","ignore":["a",1]})",
       "invalid args `ignore` for command `sync_add`: invalid type: integer `1`, expected a string"},
      {"sync_add", R"({"local":"l","remoteId":"r","remoteName":"n","ignore":[]})", nullptr},
      {"show_call_window", R"({"info":[1]})",
       "invalid args `info` for command `show_call_window`: invalid type: sequence, expected a map"},
      {"share_panel_resize", R"({"width":1,"height":"2"})",
       "invalid args `height` for command `share_panel_resize`: invalid type: string \"2\", expected f64"},
      // The first failing argument in table order wins.
      {"notify", R"({})", "invalid args `title` for command `notify`: command notify missing required key title"},
      {"get_settings", "not json", nullptr},
  };
  for (const auto& c : cases) {
    // Every row shares the checks below, so the trace says which command and arguments failed.
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    const CommandDef* def = find_command(c.command);
    ASSERT_NE(def, nullptr);
    auto r = decode_args(*def, c.args);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, c.error);
    } else {
      EXPECT_TRUE(r.has_value()) << r.error().message;
    }
  }
}

TEST(DecodeArgs, ValuesReachTheBody) {
  auto r = decode_args(*find_command("link_session"), R"({"token":"t","userId":"u","orgName":null})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->str("token"), "t");
  // An explicit null reads as no value, not as an empty string.
  EXPECT_EQ(r->opt_str("orgName"), std::nullopt);
  auto b = decode_args(*find_command("set_badge"), R"({"count":4294967295})");
  ASSERT_TRUE(b);
  // The largest u32 does not fit a signed 32-bit integer, so this shows that the value arrives
  // unsigned and whole.
  EXPECT_EQ(b->u32("count"), 4294967295u);
}

TEST(Dispatcher, UnknownNameIsLeftToTheShell) {
  CommandDispatcher d;
  Answer a;
  // false means the dispatcher did not take the call. A name it knows returns true even when the
  // answer is an error, as the tests below show.
  EXPECT_FALSE(d.invoke(webshell::PageCall{"Get_Settings", "{}", {}}, sink("Get_Settings", a)));
}

TEST(Dispatcher, MainBodyAnswersCompactJsonAndArgumentErrorsStopIt) {
  CommandDispatcher d;
  int ran = 0;
  ASSERT_TRUE(d.register_body("notify", [&](const Call& call) -> Outcome {
    ++ran;
    return core::json::Value{{"t", call.args.str("title")}, {"n", nullptr}};
  }));
  Answer ok;
  EXPECT_TRUE(d.invoke(webshell::PageCall{"notify", R"({"title":"a","body":"b"})", {"main", "app://localhost/", true}},
                       sink("notify", ok)));
  EXPECT_TRUE(ok.done && ok.ok);
  // Members keep the order the body wrote them in: sorted by name, n would come before t.
  EXPECT_EQ(ok.text, R"({"t":"a","n":null})");
  Answer bad;
  EXPECT_TRUE(d.invoke(webshell::PageCall{"notify", R"({"title":"a"})", {}}, sink("notify", bad)));
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.text, "invalid args `body` for command `notify`: command notify missing required key body");
  // Still 1 after two calls: the missing body argument was answered before the registered function
  // could run.
  EXPECT_EQ(ran, 1);
}

TEST(Dispatcher, BodyErrorTextPassesUnchanged) {
  CommandDispatcher d;
  ASSERT_TRUE(d.register_body("os_idle_seconds", [](const Call&) -> Outcome { return core::fail("forbidden"); }));
  Answer a;
  d.invoke(webshell::PageCall{"os_idle_seconds", "{}", {}}, sink("os_idle_seconds", a));
  EXPECT_FALSE(a.ok);
  // No command name or prefix is added, so a page can compare the text with the bare code.
  EXPECT_EQ(a.text, "forbidden");
}

TEST(Dispatcher, MissingBodyIsAnErrorNeverASuccess) {
  CommandDispatcher d;
  Answer a;
  // The name is in the table but nothing is registered for it, so the call is taken and answered
  // with an error.
  EXPECT_TRUE(d.invoke(webshell::PageCall{"get_brand", "{}", {}}, sink("get_brand", a)));
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text, "Command get_brand is not available");
}

TEST(Dispatcher, HiddenWindowMissingFailsBeforeArguments) {
  CommandDispatcher d;  // no shell: no calling window can be found
  Answer a;
  // The arguments lack active as well, so the error text shows that the window is looked up before
  // they are decoded.
  d.invoke(webshell::PageCall{"set_meeting_active", "{}", {"gone", "app://localhost/", true}}, sink("set_meeting_active", a));
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text, "current webview is not a WebviewWindow");
}

TEST(Dispatcher, ListenAndUnlistenAnswerNull) {
  CommandDispatcher d;
  // Both answer without a registered body, and JSON null counts as a success.
  for (const char* cmd : {"plugin:event|listen", "plugin:event|unlisten"}) {
    Answer a;
    EXPECT_TRUE(d.invoke(webshell::PageCall{cmd, R"({"event":"zelvane://update"})", {}}, sink(cmd, a)));
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.text, "null");
  }
}

// A body can be registered only for a name in the table, and only once, so a misspelt or doubled
// registration shows in the return value.
TEST(Dispatcher, RegistrationRejectsUnknownAndRepeatedNames) {
  CommandDispatcher d;
  auto body = [](const Call&) -> Outcome { return core::json::Value(); };
  EXPECT_FALSE(d.register_body("no_such_command", body));
  EXPECT_TRUE(d.register_body("sync_now", body));
  EXPECT_FALSE(d.register_body("sync_now", body));
}

}  // namespace
}  // namespace zelvane::shell
