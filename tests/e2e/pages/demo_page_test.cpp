// The demo page as the fake server serves it, over a stand-in shell whose
// sync_status answers are set per case: what its sync card says of the pair.

#include <gtest/gtest.h>

#include <string>

#include "fake_tarsel/fake_tarsel.hpp"
#include "page_fixture.hpp"

namespace zelvane::test {
namespace {

using json = nlohmann::json;

constexpr const char* kFolder = "/tmp/zt-demo-page/sync-demo";

json pair(bool read_only, json changes = json::object()) {
  json p = {{"id", "0123456789ab"}, {"local", kFolder}, {"remote_name", "Demo"}, {"state", "idle"},
            {"last_sync", nullptr}, {"last_error", nullptr}, {"pending", 0}, {"conflicts", json::array()},
            {"uploaded", 0}, {"downloaded", 1}, {"pending_deletes", 0}, {"read_only", read_only},
            {"watch", "inotify"}};
  p.update(changes);
  return p;
}

class DemoPage : public ::testing::Test, public PageFixture {
 protected:
  // The page's words for its pair once it has shown a status.
  std::string sync_line(const json& pairs) {
    PageOptions o;
    o.answers["sync_status"] = {{"ok", {{"pairs", pairs}, {"paused", false}}}};
    load_uri(tarsel.base_url() + "/", o);
    EXPECT_TRUE(wait_for("document.getElementById('sync-out').textContent.indexOf('Demo') >= 0"))
        << text("sync-out");
    return text("sync-out");
  }

  fake::FakeTarsel tarsel;
  void SetUp() override { tarsel.enable_demo({.sync_folder = kFolder, .say = {}}); }
};

TEST_F(DemoPage, SaysWhenItsPairIsReadOnly) {
  struct Case {
    json pairs;
    bool says_read_only;
    std::string also;
  } cases[] = {
      {json::array({pair(true)}), true, "1 downloaded"},
      {json::array({pair(false, {{"uploaded", 2}})}), false, "2 uploaded"},
      // Another folder's read-only pair is not the demo's.
      {json::array({pair(true, {{"local", "/tmp/elsewhere"}, {"remote_name", "Other"}}), pair(false)}), false,
       "1 downloaded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pairs.dump());
    const std::string line = sync_line(c.pairs);
    EXPECT_EQ(line.find("read-only") != std::string::npos, c.says_read_only) << line;
    EXPECT_NE(line.find(c.also), std::string::npos) << line;
    EXPECT_EQ(line.find("Other"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace zelvane::test
