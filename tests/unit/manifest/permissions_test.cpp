/*
 * Tests which commands a window may call, given its label and the address of the page it shows.
 * Fixed grants come with the application context, and each configured server adds a further grant
 * at run time; check() then passes or refuses one call. The large table covers single calls, while
 * the later tests pin how many commands pass and how many grant entries exist, so a new command or
 * grant usually changes several numbers here. The context is shared by the tests, but authorities
 * are made anew because their grants add up.
 */
#include "manifest/permissions.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "manifest/identity.hpp"

namespace zelvane::manifest {
namespace {

constexpr const char* kServer = "https://tarsel.example.com";
constexpr const char* kOther = "https://other.example.org:8443";
constexpr const char* kIpv6 = "https://[2001:db8::1]:8443";
constexpr const char* kHttpLoopback = "http://127.0.0.1:8080";

// Built on first use and kept for the whole run. A failed build throws with its cause, so no test
// goes on with an unusable context, and the next call tries the build again because a static whose
// initialiser throws stays uninitialised.
const AppContext& context() {
  static const AppContext ctx = [] {
    auto c = build_app_context(embedded_pages());
    if (!c) throw std::runtime_error(c.error().message);
    return std::move(*c);
  }();
  return ctx;
}

// Starts from the fixed grants and adds the servers in the given order. ASSERT macros need a
// function returning void, so a failed grant is recorded with EXPECT and the test continues.
std::unique_ptr<PermissionAuthority> authority(std::initializer_list<const char*> servers) {
  auto a = make_permission_authority(context());
  for (const char* s : servers) EXPECT_TRUE(add_runtime_capability(*a, s)) << s;
  return a;
}

TEST(Permissions, CallCheckTable) {
  struct Case {
    const char* command;
    // Remote grants name the windows main and w*, so w1 and w9 qualify while main2 fits neither
    // pattern.
    const char* label;
    const char* url;
    std::vector<const char*> servers;  // granted in this order
    bool pass;
  };
  // Command, label and address must all fit. A refusal is easiest to read beside a passing row
  // that differs in one of them: link_session passes from main on the server's address and fails
  // from about on the same address.
  const std::vector<Case> cases = {
      // Only the per-server grant brings the session commands.
      {"link_session", "main", "app://localhost/index.html", {}, false},
      {"link_session", "main", "app://localhost/splash.html", {kServer}, true},
      {"link_session", "w2", "app://localhost/splash.html", {kServer}, true},
      {"link_session", "main", "https://tarsel.example.com/activity", {kServer}, true},
      {"link_session", "w1", "https://tarsel.example.com/x?y=1#z", {kServer}, true},
      {"link_session", "about", "https://tarsel.example.com/", {kServer}, false},
      {"link_session", "secure-browser-1", "https://tarsel.example.com/", {kServer}, false},
      {"link_session", "about", "app://localhost/about.html", {kServer}, false},
      {"sync_status", "main", "https://evil.example.com/", {kServer}, false},
      // Host and port must be the configured ones; the default port may be spelt out.
      {"link_session", "main", "https://TARSEL.Example.com/a", {kServer}, true},
      {"link_session", "main", "https://tarsel.example.com:443/a", {kServer}, true},
      {"link_session", "main", "https://tarsel.example.com:8443/a", {kServer}, false},
      {"link_session", "main", "http://tarsel.example.com/a", {kServer}, false},
      {"link_session", "main", "https://tarsel.example.com.evil.net/", {kServer}, false},
      {"link_session", "main", "https://tarsel.example.com@evil.net/", {kServer}, false},
      {"link_session", "main", "https://sub.tarsel.example.com/", {kServer}, false},
      {"link_session", "main", "https://other.example.org:8443/", {kOther}, true},
      {"link_session", "main", "https://other.example.org/", {kOther}, false},
      {"link_session", "main", "http://127.0.0.1:8080/app", {kHttpLoopback}, true},
      {"link_session", "main", "http://127.0.0.1:8081/app", {kHttpLoopback}, false},
      // IPv6 servers are granted with their literal address.
      {"link_session", "main", "https://[2001:db8::1]:8443/activity", {kIpv6}, true},
      {"link_session", "main", "https://[2001:DB8::1]:8443/", {kIpv6}, true},
      {"link_session", "main", "https://[2001:db8:0:0::1]:8443/", {kIpv6}, true},
      {"link_session", "w1", "https://[2001:db8::1]:8443", {kIpv6}, true},
      {"link_session", "main", "https://[2001:db8::1]/", {kIpv6}, false},
      {"link_session", "main", "https://[2001:db8::2]:8443/", {kIpv6}, false},
      {"notify", "main", "https://[2001:db8::1]/", {kIpv6}, true},
      // A server change withdraws nothing.
      {"link_session", "main", "https://tarsel.example.com/", {kServer, kOther}, true},
      {"link_session", "w5", "https://other.example.org:8443/", {kServer, kOther}, true},
      // The general Tarsel grants: any https host on the default port, loopback http on any port.
      {"notify", "main", "https://evil.example.com/", {}, true},
      {"set_brand", "w9", "https://evil.example.com/page", {kServer}, true},
      {"notify", "main", "https://evil.example.com:8443/", {}, false},
      {"notify", "main", "http://evil.example.com/", {}, false},
      {"notify", "main", "http://localhost:3000/", {}, true},
      {"notify", "main", "http://localhost/", {}, true},
      {"notify", "main", "http://127.0.0.1:9/", {}, true},
      {"notify", "main", "http://127.0.0.2/", {}, false},
      {"notify", "main", "http://LOCALHOST:8080/", {}, true},
      {"notify", "main", "http://[::1]:8080/", {}, false},
      {"notify", "about", "https://evil.example.com/", {}, false},
      {"notify", "main2", "https://evil.example.com/", {}, false},
      {"get_settings", "quick-reply", "https://tarsel.example.com/", {kServer}, false},
      {"get_settings", "quick-reply", "app://localhost/reply.html", {}, true},
      // Local-only commands.
      {"call_action", "call-abc", "app://localhost/call.html?id=abc", {}, true},
      {"call_action", "main", "https://tarsel.example.com/", {kServer}, false},
      {"set_server", "main", "https://tarsel.example.com/", {kServer}, false},
      {"control_stop", "control-banner", "app://localhost/control.html", {}, true},
      {"get_about", "about", "app://localhost/about.html", {}, true},
      {"get_about", "main", "https://tarsel.example.com/", {kServer}, true},
      {"get_about", "about", "https://tarsel.example.com/", {kServer}, false},
      // Only the real local origin counts as local.
      {"get_brand", "main", "app://localhost.evil/index.html", {}, false},
      {"get_brand", "main", "app://localhost:8080/index.html", {}, false},
      {"get_brand", "main", "http://localhost/index.html", {}, false},
      {"get_brand", "main", "about:blank", {}, false},
      {"get_brand", "main", "", {}, false},
      // Share panel.
      {"share_panel_open", "main", "https://tarsel.example.com/", {kServer}, true},
      {"share_panel_open", "main", "app://localhost/index.html", {}, false},
      {"share_panel_open", "share-panel", "app://localhost/share.html", {kServer}, false},
      {"share_panel_action", "share-panel", "app://localhost/share.html", {}, true},
      {"share_panel_action", "main", "app://localhost/share.html", {kServer}, false},
      {"share_panel_state", "share-panel", "https://tarsel.example.com/", {kServer}, false},
      {"plugin:window|start_dragging", "share-panel", "app://localhost/share.html", {}, true},
      {"plugin:window|start_dragging", "main", "app://localhost/index.html", {kServer}, false},
      {"plugin:window|internal_toggle_maximize", "about", "app://localhost/about.html", {}, true},
      // Shell commands: local pages only, never opener or global shortcuts.
      {"plugin:event|listen", "about", "app://localhost/about.html", {}, true},
      {"plugin:event|listen", "main", "https://tarsel.example.com/", {kServer}, false},
      {"plugin:updater|check", "main", "https://tarsel.example.com/", {kServer}, false},
      {"plugin:opener|open_url", "main", "app://localhost/index.html", {kServer}, false},
      {"plugin:global-shortcut|register", "main", "app://localhost/index.html", {kServer}, false},
      {"plugin:window|close", "main", "app://localhost/index.html", {}, false},
      {"no_such_command", "main", "app://localhost/index.html", {kServer}, false},
      {"secure_browser_open", "secure-browser-2", "app://localhost/sb.html", {kServer}, false},
      {"get_settings", "secure-browser-2", "app://localhost/sb.html", {kServer}, true},
  };
  for (const auto& c : cases) {
    // A shared authority would carry the grants of earlier rows along, and rows that expect a
    // refusal without any server, such as the first one, would depend on their position in the
    // table.
    auto a = make_permission_authority(context());
    for (const char* s : c.servers) ASSERT_TRUE(add_runtime_capability(*a, s)) << s;
    const auto r = a->check(c.command, c.label, c.url);
    EXPECT_EQ(r.has_value(), c.pass) << c.command << " in " << c.label << " from " << c.url << " with "
                                     << c.servers.size() << " server(s)";
  }
}

TEST(Permissions, RefusalNamesTheCommandAsSent) {
  auto a = authority({});
  const auto r = a->check("link_session", "main", "app://localhost/index.html");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Command link_session not allowed by ACL");
  // Command names are case-sensitive: get_settings is granted to local pages, Get_Settings is not.
  // The message keeps the caller's spelling.
  EXPECT_EQ(a->check("Get_Settings", "main", "app://localhost/").error().message,
            "Command Get_Settings not allowed by ACL");
}

// Runs check() for each command in the table, so the result is the number of table commands that
// this window may call from this page. Commands outside the table are not counted.
int count_passing(const PermissionAuthority& a, const char* label, const char* url) {
  int n = 0;
  for (const auto& cmd : a.table().commands()) n += a.check(cmd, label, url).has_value() ? 1 : 0;
  return n;
}

TEST(Permissions, WhatEachWindowAndPageMayCall) {
  const auto bare = authority({});
  const auto granted = authority({kServer});
  EXPECT_EQ(granted->table().commands().size(), 54u);
  EXPECT_EQ(count_passing(*granted, "main", "app://localhost/index.html"), 51);
  EXPECT_EQ(count_passing(*granted, "w3", "app://localhost/index.html"), 51);
  // Without the server grant a local page has 21 commands, with it 51. The 30 gained match the 30
  // new keys that the grant adds to the allow list in the idempotence test below.
  EXPECT_EQ(count_passing(*bare, "main", "app://localhost/index.html"), 21);
  // 45 is the sum of the 13 commands open to other https hosts on the default port, counted on the
  // next line, and the 32 permissions of the server grant.
  EXPECT_EQ(count_passing(*granted, "main", "https://tarsel.example.com/activity"), 45);
  EXPECT_EQ(count_passing(*granted, "main", "https://elsewhere.example.net/"), 13);
  EXPECT_EQ(count_passing(*granted, "share-panel", "app://localhost/share.html"), 13);
  // These windows keep ten commands on a local page but lose them all on the server's address,
  // because remote grants reach only main and the w windows. The page x.html need not exist, as
  // only its address is judged.
  for (const char* label : {"about", "quick-reply", "call-1", "control-banner", "secure-browser-1"}) {
    EXPECT_EQ(count_passing(*granted, label, "app://localhost/x.html"), 10) << label;
    EXPECT_EQ(count_passing(*granted, label, "https://tarsel.example.com/"), 0) << label;
  }
  // Port 444 fits neither the general https grant, which covers the default port, nor the
  // configured server, so even the 13 general commands are refused.
  EXPECT_EQ(count_passing(*granted, "main", "https://evil.example.com:444/"), 0);
}

TEST(Permissions, FixedGrantsResolveToTheExpectedAllowList) {
  const auto& grants = context().fixed_grants;
  std::size_t entries = 0;
  // The map holds one list for each key. Counting the list entries as well catches a doubled or
  // lost grant that leaves the number of keys unchanged.
  for (const auto& [key, list] : grants.allow) entries += list.size();
  EXPECT_EQ(grants.allow.size(), 148u);
  EXPECT_EQ(entries, 189u);
  // With no deny entries among the fixed grants, a refusal under them comes from the lack of a
  // matching allow entry.
  EXPECT_TRUE(grants.deny.empty());
  // local_pages comes first, then the four contexts of tarsel_pages.
  const auto& settings = grants.allow.at("get_settings");
  // The entries are read by position, so reordering the grants fails here even if the same calls
  // stay allowed. The size is asserted first because the indexing below relies on it.
  ASSERT_EQ(settings.size(), 5u);
  EXPECT_TRUE(settings[0].local);
  EXPECT_EQ(settings[0].windows, std::vector<std::string>{"*"});
  EXPECT_TRUE(settings[1].local);
  // A pattern without a port covers the default port only, while :* covers every port. That is why
  // the table refuses https on 8443 but accepts loopback http on port 9.
  EXPECT_EQ(settings[2].remote->text(), "https://*");
  EXPECT_EQ(settings[4].remote->text(), "http://127.0.0.1:*");
  EXPECT_EQ(settings[4].windows, (std::vector<std::string>{"main", "w*"}));
}

TEST(Permissions, RuntimeGrantIsIdempotentAndNamedByTheServerDigest) {
  const auto& table = *context().permission_table;
  const auto cap = table.server_capability(kServer);
  // Seven characters for the tarsel- prefix and sixteen for the digest.
  EXPECT_EQ(cap.identifier.size(), 7u + 16u);
  EXPECT_TRUE(cap.identifier.starts_with("tarsel-"));
  EXPECT_EQ(cap.remote, std::vector<std::string>{"https://tarsel.example.com/*"});
  EXPECT_EQ(cap.permissions.size(), 32u);

  auto a = authority({kServer});
  const auto once = a->snapshot();
  ASSERT_TRUE(add_runtime_capability(*a, kServer));
  const auto twice = a->snapshot();
  EXPECT_EQ(twice.allow.size(), once.allow.size());
  // The key count alone would miss a doubled entry, so the length of one command's own list is
  // compared too.
  EXPECT_EQ(twice.allow.at("link_session").size(), once.allow.at("link_session").size());
  // Commands that the fixed grants already allow gain entries in their existing lists and add no
  // key.
  EXPECT_EQ(once.allow.size(), 148u + 30u);
  // get_about has one fixed entry for local pages, and the server grant brings two more, one for
  // local pages and one for the server's address.
  EXPECT_EQ(once.allow.at("get_about").size(), 1u + 2u);
}

TEST(Permissions, AGrantThatCannotResolveAddsNothing) {
  auto a = authority({});
  // Starts from a grant that would resolve and appends one unknown permission, so the rest of it
  // is valid.
  Capability bad = context().permission_table->server_capability(kServer);
  bad.identifier = "broken";
  bad.permissions.push_back("allow-no-such-command");
  EXPECT_FALSE(a->add_capability(bad));
  // The valid permissions in the refused grant must not have taken effect either. A normal grant
  // for this server would allow link_session here, so a pass would mean that it was applied in
  // part.
  EXPECT_FALSE(a->check("link_session", "main", "app://localhost/"));
  // A server text that is not a URL must fail in the same way and leave the authority as it was.
  EXPECT_FALSE(add_runtime_capability(*a, "not a url"));
  EXPECT_FALSE(a->check("link_session", "main", "app://localhost/"));
}

}  // namespace
}  // namespace zelvane::manifest
