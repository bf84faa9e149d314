/*
 * Checks that a call gets exactly one answer and that app URIs turn into local request paths.
 * Copies of a Responder share one answered state, so the sink runs once whether the answer comes
 * from another thread or from the loss of the last copy. A Seen records what the sink got.
 */
#include "webshell/bridge.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "webshell/app_scheme.hpp"

namespace zelvane::webshell {
namespace {

struct Seen {
  int count = 0;
  bool ok = false;
  std::string text;
};

Responder recording(Seen& seen, std::string command = "get_settings") {
  // The sink holds a reference, so the Seen must outlive each copy: the last destructor may still
  // call it.
  return Responder::to_sink(std::move(command), [&seen](bool ok, std::string text) {
    ++seen.count;
    seen.ok = ok;
    seen.text = std::move(text);
  });
}

TEST(ResponderTest, TheFirstAnswerWinsFromAnyThread) {
  Seen seen;
  {
    Responder r = recording(seen);
    Responder copy = r;
    // Joining here puts this answer before the two below, so which one wins is not a race.
    std::thread([copy] { copy.resolve(R"({"a":1})"); }).join();
    r.reject("late");
    r.resolve("null");
    EXPECT_TRUE(r.answered());
  }
  EXPECT_EQ(seen.count, 1);
  EXPECT_TRUE(seen.ok);
  EXPECT_EQ(seen.text, R"({"a":1})");
}

TEST(ResponderTest, ALastCopyDroppedUnansweredRejectsTheCall) {
  Seen seen;
  {
    Responder r = recording(seen, "pick_folder");
    Responder kept = r;
  }
  EXPECT_EQ(seen.count, 1);
  EXPECT_FALSE(seen.ok);
  EXPECT_EQ(seen.text, "Command pick_folder gave no answer");
  EXPECT_EQ(not_found_text("Get_Settings"), "Command Get_Settings not found");
}

TEST(AppSchemeTest, RequestPathKeepsPathAndQueryOfLocalhostOnly) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"app://localhost/index.html", "/index.html"},
      {"app://localhost/reply.html?key=a%20b&lang=tr", "/reply.html?key=a%20b&lang=tr"},
      {"app://localhost/about.html#top", "/about.html"},
      {"app://localhost", "/"},
      {"APP://LOCALHOST/x.js", "/x.js"},
      {"app://evil.example/index.html", std::nullopt},
      {"app://localhost:8080/index.html", std::nullopt},
      {"app://user@localhost/index.html", std::nullopt},
      {"https://localhost/index.html", std::nullopt},
      {"not a url", std::nullopt},
  };
  // Scheme and host match in either case and the fragment is cut, but a port or user part is
  // refused.
  for (const auto& [uri, want] : cases) EXPECT_EQ(app_request_path(uri), want) << uri;
}

}  // namespace
}  // namespace zelvane::webshell
