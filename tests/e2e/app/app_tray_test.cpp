// The real binary with the fake Tarsel as its configured server: its tray
// item registers with the panel's watcher on the program's session bus and
// carries the product's name; without any watcher the program still starts.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "core/files.hpp"
#include "fake_tarsel/fake_tarsel.hpp"
#include "support/private_bus.hpp"
#include "support/process.hpp"
#include "support/sni_watcher.hpp"
#include "support/temp_dir.hpp"

namespace zelvane {
namespace {

using namespace std::chrono_literals;

std::map<std::string, std::optional<std::string>> env_with_server(const test::TempDir& home, const test::PrivateBus& bus,
                                                                  const std::string& server) {
  const auto config = home.path() / "config";
  EXPECT_TRUE(core::write_atomic(config / "com.zelvane.tarsel" / "settings.json", "{\"server\":\"" + server + "\"}",
                                 false));
  return {{"HOME", home.path().string()},
          {"XDG_CONFIG_HOME", config.string()},
          {"XDG_DATA_HOME", (home.path() / "data").string()},
          {"DBUS_SESSION_BUS_ADDRESS", bus.address()}};
}

TEST(AppTray, ItemRegistersWithThePanelWatcher) {
  fake::FakeTarsel tarsel;
  test::TempDir home;
  test::PrivateBus bus;
  test::SniWatcher watcher(bus.address());
  ASSERT_TRUE(watcher.ready());
  test::Child app(ZT_APP_BINARY, {}, env_with_server(home, bus, tarsel.base_url()));
  ASSERT_TRUE(test::eventually([&] { return watcher.item().has_value(); }, 20s)) << app.output();
  EXPECT_EQ(test::sni_item_property(bus.address(), *watcher.item(), "Id"), "main-tray");
  EXPECT_EQ(test::sni_item_property(bus.address(), *watcher.item(), "Title"), "Zelvane Tarsel");
  EXPECT_FALSE(app.wait(200ms).has_value());
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(10s), 0) << app.output();
}

TEST(AppTray, StartsWithoutAnyWatcher) {
  fake::FakeTarsel tarsel;
  test::TempDir home;
  test::PrivateBus bus;
  test::Child app(ZT_APP_BINARY, {}, env_with_server(home, bus, tarsel.base_url()));
  // Set-up went past the tray: the deep-link entry of a later step is written,
  // and the program keeps running.
  const auto entry = home.path() / "data" / "applications" / "com.zelvane.tarsel.desktop";
  ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(entry); })) << app.output();
  EXPECT_FALSE(app.wait(1000ms).has_value()) << app.output();
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(10s), 0) << app.output();
}

}  // namespace
}  // namespace zelvane
