/*
 * Checks how the application's directories are derived from a snapshot of the environment. Because
 * resolve_app_dirs takes the values as an argument, the tests need not change the real
 * environment.
 */
#include "core/dirs.hpp"

#include <gtest/gtest.h>

namespace zelvane::core {
namespace {

TEST(AppDirs, ResolutionRules) {
  // The five env values stand in the order XDG config, XDG data, XDG runtime, HOME and the passwd
  // home.
  struct Case {
    const char* name;
    EnvSnapshot env;
    const char* config;
    const char* data;
  };
  // An XDG value counts only when absolute, so "rel/cfg" and the empty text both fall back to the
  // home directory. HOME goes before the passwd entry unless it is empty or unset.
  const Case cases[] = {
      {"xdg absolute", {"/x/cfg", "/x/data", std::nullopt, "/home/u", "/pw"}, "/x/cfg/com.zelvane.tarsel",
       "/x/data/com.zelvane.tarsel"},
      {"xdg relative ignored", {"rel/cfg", "", std::nullopt, "/home/u", "/pw"}, "/home/u/.config/com.zelvane.tarsel",
       "/home/u/.local/share/com.zelvane.tarsel"},
      {"no xdg", {std::nullopt, std::nullopt, std::nullopt, "/home/u", std::nullopt},
       "/home/u/.config/com.zelvane.tarsel", "/home/u/.local/share/com.zelvane.tarsel"},
      {"empty HOME uses passwd", {std::nullopt, std::nullopt, std::nullopt, "", "/pw"}, "/pw/.config/com.zelvane.tarsel",
       "/pw/.local/share/com.zelvane.tarsel"},
      {"xdg without any home", {"/c", "/d", std::nullopt, std::nullopt, std::nullopt}, "/c/com.zelvane.tarsel",
       "/d/com.zelvane.tarsel"},
  };
  for (const auto& c : cases) {
    auto dirs = resolve_app_dirs(c.env);
    ASSERT_TRUE(dirs) << c.name;
    EXPECT_EQ(dirs->config_dir, c.config) << c.name;
    EXPECT_EQ(dirs->data_dir, c.data) << c.name;
    EXPECT_EQ(dirs->log_dir, dirs->data_dir / "logs") << c.name;
    EXPECT_EQ(dirs->settings_path(), dirs->config_dir / "settings.json") << c.name;
  }
}

TEST(AppDirs, NoBaseDirectoryIsAnError) {
  EXPECT_FALSE(resolve_app_dirs({std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
  // The config base alone is not enough: data would need a home, and empty texts count as none.
  EXPECT_FALSE(resolve_app_dirs({"/c", std::nullopt, std::nullopt, "", ""}));  // data base missing
}

TEST(AppDirs, RuntimeDirOnlyWhenAbsolute) {
  EXPECT_EQ(resolve_app_dirs({std::nullopt, std::nullopt, "/run/user/1", "/h", std::nullopt})->runtime_dir,
            std::filesystem::path("/run/user/1/com.zelvane.tarsel"));
  // A relative runtime directory is dropped without failing the whole call, and there is no
  // fallback under the home directory.
  EXPECT_FALSE(resolve_app_dirs({std::nullopt, std::nullopt, "run", "/h", std::nullopt})->runtime_dir);
}

}  // namespace
}  // namespace zelvane::core
