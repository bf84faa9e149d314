#include "webshell/window_state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/files.hpp"
#include "support/temp_dir.hpp"

namespace zelvane::webshell {
namespace {

namespace fs = std::filesystem;

// The store is read before the first window is built: whatever stands at its
// path, the start goes on, and only a bounded regular file gives records.
TEST(WindowStateStore, OnlyABoundedRegularFileIsRead) {
  test::TempDir tmp;
  const auto file = tmp.path() / std::string(kWindowStateFile);
  const WindowGeometry g{10, 20, 800, 600, false, true, true, false};
  {
    WindowStateStore store(file);
    store.put("main", g);
    ASSERT_TRUE(store.save());
  }
  EXPECT_EQ(WindowStateStore(file).get("main"), g);

  fs::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);  // no writer: a blocking read would wait for ever
  EXPECT_EQ(WindowStateStore(file).get("main"), std::nullopt);

  fs::remove(file);
  fs::create_symlink("/dev/zero", file);  // would be read without end
  EXPECT_EQ(WindowStateStore(file).get("main"), std::nullopt);

  fs::remove(file);
  ASSERT_TRUE(core::write_atomic(file, "", false));
  fs::resize_file(file, core::kMaxSettingsFileBytes + 1);
  EXPECT_EQ(WindowStateStore(file).get("main"), std::nullopt);
}

}  // namespace
}  // namespace zelvane::webshell
