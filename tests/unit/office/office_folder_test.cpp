// The folder for imported documents, as the settings page chooses it.

#include <gtest/gtest.h>

#include <string>

#include "core/files.hpp"
#include "core/settings.hpp"
#include "office/office_subsystem.hpp"
#include "shell/state.hpp"
#include "support/temp_dir.hpp"

namespace zelvane::office {
namespace {

// Checks how set_office_folder changes the office preferences, both in the in-memory settings
// snapshot and in settings.json read back from disk. The fixture gives each test its own temporary
// directory and a State whose settings path lies inside it, so prefs() and stored() look at two
// sides of the same write. dir must stay declared before state: members are built in that order,
// and the State needs the path.
class OfficeFolder : public ::testing::Test {
 protected:
  static shell::State::Init init(const std::filesystem::path& folder) {
    shell::State::Init i;
    i.settings_path = folder / "settings.json";
    return i;
  }
  OfficeFolder() : state(init(dir.path())) {}
  core::OfficePrefs prefs() { return state.settings.snapshot().office; }
  core::OfficePrefs stored() {
    auto s = core::read_settings(core::read_file(dir.path() / "settings.json").value_or(""));
    return s ? s->office : core::OfficePrefs{};
  }
  test::TempDir dir;
  shell::State state;
};

TEST_F(OfficeFolder, StoresTheIdAndTheNameCutTo255Characters) {
  std::string name;
  for (int i = 0; i < 300; ++i) name += "\xC3\x9C";  // Ü, two bytes each
  ASSERT_TRUE(set_office_folder(state, "0A1b-2c", name));
  EXPECT_EQ(prefs().folder_id, "0A1b-2c");
  // The cut counts characters, not bytes: 300 letters become 255, which take 510 bytes. A cut at
  // 255 bytes would split a letter.
  EXPECT_EQ(prefs().folder_name->size(), 255u * 2);
  EXPECT_EQ(stored().folder_id, "0A1b-2c");
  EXPECT_EQ(stored().folder_name, prefs().folder_name);
}

TEST_F(OfficeFolder, EmptyOrAbsentIdClearsItAndABadOneChangesNothing) {
  ASSERT_TRUE(set_office_folder(state, "abc", "Docs"));
  // 65 characters is one more than the longest id accepted below. The other three each hold a
  // character outside hex digits and the hyphen.
  for (const std::string& bad : {std::string(65, 'a'), std::string("0g"), std::string("a_b"), std::string("../x")}) {
    auto r = set_office_folder(state, bad, "Other");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), "invalid");
    EXPECT_EQ(prefs().folder_id, "abc");
    EXPECT_EQ(prefs().folder_name, "Docs");
  }
  ASSERT_TRUE(set_office_folder(state, std::string(64, 'F'), std::nullopt));
  EXPECT_EQ(prefs().folder_id, std::string(64, 'F'));
  EXPECT_FALSE(prefs().folder_name);
  // An empty id counts as no id, even when a name comes with it.
  ASSERT_TRUE(set_office_folder(state, "", "Kept name"));
  EXPECT_FALSE(prefs().folder_id);
  EXPECT_FALSE(stored().folder_id);
  ASSERT_TRUE(set_office_folder(state, std::nullopt, std::nullopt));
  EXPECT_FALSE(prefs().folder_name);
}

}  // namespace
}  // namespace zelvane::office
