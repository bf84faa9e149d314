/*
 * Gives tray tests a complete object graph in memory. TrayFixture builds the State, connects a
 * TraySubsystem to it through FakeSubsystems, and then creates the fake backend and window and
 * hands them to a TrayHost. After setup the tray code calls the fakes, tests read the recorded
 * fields, and the handlers stored in the backend let a test play the part of a user's click. The
 * order is fixed: construct the fixture, set any hooks, make the host, adjust the fakes, then set
 * up.
 */
#pragma once
// A tray without a desktop: the backend and the main window record what the
// tray asks of them, and a State on a temporary directory.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/state.hpp"
#include "tray/tray.hpp"
#include "runtime/ui.hpp"
#include "support/fake_subsystems.hpp"
#include "support/temp_dir.hpp"
#include "tray/tray_subsystem.hpp"

namespace zelvane::tray::testing {

// Holds the live state of one entry. Updates made after the build land here and not in
// FakeMenu::model, which keeps what the builder was given.
struct FakeEntry final : TrayEntry {
  std::string text;
  bool enabled = true;
  bool checked = false;
  core::Status set_text(std::string_view t) override {
    text = t;
    return {};
  }
  core::Status set_enabled(bool e) override {
    enabled = e;
    return {};
  }
  core::Status set_checked(bool c) override {
    checked = c;
    return {};
  }
};

struct FakeMenu final : TrayMenu {
  std::vector<MenuEntry> model;
  // Flat over all levels, so an entry inside a submenu such as "account:0" is found by id alone.
  std::map<std::string, std::shared_ptr<FakeEntry>> entries;
  std::shared_ptr<TrayEntry> entry(std::string_view id) const override {
    auto it = entries.find(std::string(id));
    return it == entries.end() ? nullptr : it->second;
  }
  // Throws std::out_of_range for an unknown id, where entry() returns null.
  FakeEntry& at(const std::string& id) { return *entries.at(id); }
};

struct FakeBackend final : TrayBackend {
  // Set these two after make_host() and before the call that is meant to fail.
  bool refuse_menu = false;
  bool refuse_icon = false;
  int builds = 0;
  bool icon = false;
  std::string tooltip;
  std::optional<shell::RgbaImage> image;
  int image_sets = 0;
  std::shared_ptr<FakeMenu> menu;  // the one on the icon
  // Set by each successful build, even if that menu never reaches the icon.
  std::shared_ptr<FakeMenu> last_built;
  MenuHandler on_menu;
  IconHandler on_icon;

  static void add(FakeMenu& m, const std::vector<MenuEntry>& model) {
    for (const auto& e : model) {
      // Entries without an id, such as separators, get no handle, but their children are still
      // visited.
      if (!e.id.empty()) {
        auto fe = std::make_shared<FakeEntry>();
        fe->text = e.label;
        fe->enabled = e.enabled;
        fe->checked = e.checked;
        m.entries[e.id] = fe;
      }
      add(m, e.children);
    }
  }
  core::Result<std::shared_ptr<TrayMenu>> build_menu(const std::vector<MenuEntry>& model) override {
    // Refusing before the counter moves means builds counts only successful builds and last_built
    // keeps the previous menu.
    if (refuse_menu) return core::fail("refused");
    ++builds;
    auto m = std::make_shared<FakeMenu>();
    m->model = model;
    add(*m, model);
    last_built = m;
    return m;
  }
  core::Status create_icon(IconSetup setup) override {
    // Returns before anything is recorded, so a refused icon leaves no tooltip, menu or handlers
    // behind.
    if (refuse_icon) return core::fail("no tray");
    icon = true;
    tooltip = setup.tooltip;
    if (setup.image) {
      image = setup.image;
      ++image_sets;
    }
    // The cast is unchecked. It holds because build_menu above makes every menu in these tests,
    // and it makes only FakeMenu objects.
    menu = std::static_pointer_cast<FakeMenu>(setup.menu);
    on_menu = setup.on_menu;
    on_icon = setup.on_icon;
    return {};
  }
  // The one method that checks the id; the setters below accept any.
  bool has_icon(std::string_view id) const override { return icon && id == kTrayIconId; }
  core::Status set_menu(std::string_view, std::shared_ptr<TrayMenu> m) override {
    menu = std::static_pointer_cast<FakeMenu>(m);
    return {};
  }
  core::Status set_tooltip(std::string_view, std::string_view text) override {
    tooltip = text;
    return {};
  }
  core::Status set_image(std::string_view, const shell::RgbaImage& img) override {
    image = img;
    ++image_sets;
    return {};
  }
};

struct FakeWindow final : MainWindowPort {
  bool present = true;
  std::string title;
  std::optional<std::uint32_t> badge;
  // Counts calls, so a repeated badge with the same value can be told from no call at all.
  int badge_sets = 0;
  std::optional<shell::RgbaImage> icon;
  bool exists() const override { return present; }
  core::Status set_title(std::string_view t) override {
    title = t;
    return {};
  }
  core::Status set_badge(std::optional<std::uint32_t> c) override {
    badge = c;
    ++badge_sets;
    return {};
  }
  core::Status set_icon(const shell::RgbaImage& img) override {
    icon = img;
    return {};
  }
};

struct FakeAutostart final : core::AutostartFacility {
  bool on = false;
  // Counts calls, not transitions: enabling twice gives 2.
  int changes = 0;
  core::Status enable() override {
    on = true;
    ++changes;
    return {};
  }
  core::Status disable() override {
    on = false;
    ++changes;
    return {};
  }
  core::Result<bool> is_enabled() override { return on; }
};

// A State on a temporary directory with a fake tray installed.
struct TrayFixture {
  // Members are destroyed in reverse order, so the directory outlives the state whose files are in
  // it, and the state outlives the subsystem that refers to it.
  test::TempDir dir;
  test::FakeSubsystems subsystems;
  std::unique_ptr<shell::State> state;
  std::unique_ptr<TraySubsystem> tray_api;
  // These two do not own anything. They are null until make_host() and valid only while the host
  // it created is alive.
  FakeBackend* backend = nullptr;
  FakeWindow* window = nullptr;
  std::shared_ptr<FakeAutostart> autostart = std::make_shared<FakeAutostart>();
  std::shared_ptr<TrayHost> host;

  explicit TrayFixture(core::Settings settings = {}, core::Managed managed = {}, core::Lang lang = core::Lang::En) {
    // The UI runtime is shared by the whole process, so each fixture resets it before initialising
    // it again.
    runtime::ui::reset_for_tests();
    runtime::ui::init();
    shell::State::Init init;
    init.settings = std::move(settings);
    init.managed = std::move(managed);
    init.settings_path = dir.path() / "config" / "settings.json";
    init.data_dir = dir.path() / "data";
    init.log_dir = dir.path() / "data" / "logs";
    init.lang = lang;
    state = std::make_unique<shell::State>(std::move(init));
    tray_api = std::make_unique<TraySubsystem>(*state, std::nullopt, nullptr);
    subsystems.connect(*state, {.tray = tray_api.get()});
  }

  // Makes the host with these actions; the autostart facility is the fake.
  void make_host(TrayActions actions = {}) {
    auto b = std::make_unique<FakeBackend>();
    auto w = std::make_unique<FakeWindow>();
    // Taken before the moves below, which empty both unique pointers.
    backend = b.get();
    window = w.get();
    // A facility supplied by the test wins over the fake.
    if (!actions.autostart) actions.autostart = autostart;
    host = std::make_shared<TrayHost>(std::move(b), std::move(w), std::move(actions));
  }

  // The short way for tests with nothing to adjust. A test that must change a fake or the host
  // first calls make_host() and then tray_api->setup(host) itself.
  core::Status setup(TrayActions actions = {}) {
    make_host(std::move(actions));
    return tray_api->setup(host);
  }
};

}  // namespace zelvane::tray::testing
