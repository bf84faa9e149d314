#include "windows/command_bounds.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "manifest/assets.hpp"
#include "manifest/identity.hpp"
#include "manifest/permissions.hpp"

namespace zelvane::windows {
namespace {

constexpr const char* kServer = "https://tarsel.example.com";

const manifest::AppContext& context() {
  static const manifest::AppContext ctx = [] {
    auto c = manifest::build_app_context(manifest::embedded_pages());
    if (!c) throw std::runtime_error(c.error().message);
    return std::move(*c);
  }();
  return ctx;
}

// Who the permission tables let call the command, in the letters of the
// table: L local pages, T any Tarsel page, S the server's pages, P the share
// panel.
std::string callers_of(const std::string& command) {
  auto fixed = manifest::make_permission_authority(context());
  auto with_server = manifest::make_permission_authority(context());
  EXPECT_TRUE(manifest::add_runtime_capability(*with_server, kServer));
  const bool local = bool(fixed->check(command, "about", "app://localhost/about.html"));
  const bool tarsel = bool(fixed->check(command, "main", "https://elsewhere.example/app"));
  const bool server = !tarsel && bool(with_server->check(command, "w2", std::string(kServer) + "/app"));
  const bool panel = !local && bool(fixed->check(command, "share-panel", "app://localhost/share.html"));
  std::string out;
  for (auto [granted, letter] : {std::pair{local, "L"}, {tarsel, "T"}, {server, "S"}, {panel, "P"}}) {
    if (!granted) continue;
    if (!out.empty()) out += ",";
    out += letter;
  }
  return out;
}

// Every command the manifest grants has its row, with the callers the
// manifest gives it; a command added later fails here until it has one.
TEST(CommandBounds, EveryGrantedCommandHasItsRowWithItsCallers) {
  const auto& commands = context().permission_table->commands();
  ASSERT_FALSE(commands.empty());
  for (const auto& command : commands) {
    const CommandBound* row = find_command_bound(command);
    ASSERT_NE(row, nullptr) << command << " has no row: say what it can make the desktop do and what bounds it";
    EXPECT_EQ(row->callers, callers_of(command)) << command;
  }
  const std::set<std::string> granted(commands.begin(), commands.end());
  for (const auto& row : command_bounds()) {
    EXPECT_TRUE(granted.contains(std::string(row.command))) << row.command << " is no command of the manifest";
  }
  EXPECT_EQ(command_bounds().size(), granted.size());
}

// A row whose command reaches the desktop names its bound; one that reaches
// nothing names none, so the bound column never pretends.
TEST(CommandBounds, EveryEffectHasABound) {
  for (const auto& row : command_bounds()) {
    EXPECT_FALSE(row.what.empty()) << row.command;
    EXPECT_EQ(row.effects == effect::nothing, row.bound.empty()) << row.command;
  }
}

}  // namespace
}  // namespace zelvane::windows
