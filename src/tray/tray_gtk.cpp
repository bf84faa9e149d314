// The tray on the real desktop: GtkMenu entries exported by the indicator
// library, icon images written as PNG files that the indicator names, and the
// main window of the window shell.
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/digest.hpp"
#include "core/dirs.hpp"
#include "core/files.hpp"
#include "webshell/appindicator.hpp"
#include "tray/brand.hpp"
#include "webshell/shell.hpp"
#include "tray/tray.hpp"
#include "runtime/ui.hpp"
#include "zelvane/version.hpp"

namespace zelvane::tray {
namespace {

// Releases a GObject on the main thread, wherever the last handle goes.
void unref_on_main(gpointer object) {
  if (!object) return;
  if (runtime::ui::is_main_thread()) {
    g_object_unref(object);
  } else {
    (void)runtime::ui::post([object] { g_object_unref(object); });
  }
}

// Where menu activations go; the icon's handler is set when the icon exists.
struct Router {
  TrayBackend::MenuHandler on_menu;
};

struct Activation {
  std::shared_ptr<Router> router;
  std::string id;
};

class GtkEntry final : public TrayEntry {
 public:
  GtkEntry(GtkMenuItem* item, gulong handler) : item_(item), handler_(handler) { g_object_ref(item_); }
  ~GtkEntry() override { unref_on_main(item_); }

  core::Status set_text(std::string_view text) override {
    const std::string copy(text);
    return runtime::ui::call([&] { gtk_menu_item_set_label(item_, copy.c_str()); });
  }
  core::Status set_enabled(bool enabled) override {
    return runtime::ui::call([&] { gtk_widget_set_sensitive(GTK_WIDGET(item_), enabled); });
  }
  core::Status set_checked(bool checked) override {
    return runtime::ui::call([&]() -> core::Status {
      if (!GTK_IS_CHECK_MENU_ITEM(item_)) return core::fail("not a check entry");
      // Setting the mark activates the item; that is no choice of the user's.
      if (handler_) g_signal_handler_block(item_, handler_);
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item_), checked);
      if (handler_) g_signal_handler_unblock(item_, handler_);
      return {};
    });
  }

 private:
  GtkMenuItem* item_;
  gulong handler_;
};

class GtkMenuHandle final : public TrayMenu {
 public:
  explicit GtkMenuHandle(GtkMenu* menu) : menu_(menu) { g_object_ref_sink(menu_); }
  ~GtkMenuHandle() override {
    GtkMenu* menu = menu_;
    entries_.clear();
    auto drop = [menu] {
      gtk_widget_destroy(GTK_WIDGET(menu));
      g_object_unref(menu);
    };
    if (runtime::ui::is_main_thread()) {
      drop();
    } else {
      (void)runtime::ui::post(drop);
    }
  }
  std::shared_ptr<TrayEntry> entry(std::string_view id) const override {
    auto it = entries_.find(std::string(id));
    return it == entries_.end() ? nullptr : it->second;
  }
  GtkMenu* menu() const { return menu_; }
  std::map<std::string, std::shared_ptr<TrayEntry>> entries_;

 private:
  GtkMenu* menu_;
};

class IndicatorBackend final : public TrayBackend {
 public:
  IndicatorBackend(const webshell::appindicator::Api& api, std::filesystem::path icon_dir)
      : api_(api), icon_dir_(std::move(icon_dir)), router_(std::make_shared<Router>()) {}
  ~IndicatorBackend() override {
    if (indicator_) g_object_unref(indicator_);
  }

  core::Result<std::shared_ptr<TrayMenu>> build_menu(const std::vector<MenuEntry>& model) override {
    auto handle = std::make_shared<GtkMenuHandle>(GTK_MENU(gtk_menu_new()));
    fill(handle->menu(), model, *handle);
    return handle;
  }

  core::Status create_icon(IconSetup setup) override {
    if (indicator_) return core::fail("tray icon exists: " + setup.id);
    router_->on_menu = std::move(setup.on_menu);
    // The library reports no clicks on the icon itself (the desktop opens the
    // menu), so setup.on_icon has nothing to receive here.
    indicator_ = api_.new_indicator(setup.id.c_str(), "com.zelvane.tarsel",
                                    static_cast<int>(webshell::appindicator::Category::Communications));
    if (!indicator_) return core::fail("the tray icon could not be created");
    id_ = setup.id;
    api_.set_title(indicator_, setup.tooltip.c_str());
    if (setup.image) (void)set_image(id_, *setup.image);
    if (setup.menu) (void)set_menu(id_, setup.menu);
    api_.set_status(indicator_, static_cast<int>(webshell::appindicator::Status::Active));
    return {};
  }

  bool has_icon(std::string_view id) const override { return indicator_ && id == id_; }

  core::Status set_menu(std::string_view id, std::shared_ptr<TrayMenu> menu) override {
    if (!has_icon(id)) return core::fail("no tray icon");
    auto* handle = dynamic_cast<GtkMenuHandle*>(menu.get());
    if (!handle) return core::fail("foreign menu");
    api_.set_menu(indicator_, handle->menu());
    menu_ = std::move(menu);  // the indicator does not keep the old one alive for us
    return {};
  }

  core::Status set_tooltip(std::string_view id, std::string_view text) override {
    if (!has_icon(id)) return core::fail("no tray icon");
    // StatusNotifierItem hosts show the title where a tooltip would be.
    const std::string copy(text);
    api_.set_title(indicator_, copy.c_str());
    return {};
  }

  core::Status set_image(std::string_view id, const shell::RgbaImage& image) override {
    if (!has_icon(id)) return core::fail("no tray icon");
    // The unread dot comes and goes with a page's badge, and the brand with
    // each of its loads: the image shown already is not set again.
    if (shown_ && shown_->width == image.width && shown_->height == image.height && shown_->pixels == image.pixels)
      return {};
    // The indicator names icons rather than carrying pixels: each image goes
    // to a file in the icon directory named by its content, as hosts cache
    // by name; an image shown before and still kept is not written again.
    auto png = encode_png(image);
    if (!png) return std::unexpected(png.error());
    const std::string name = "zelvane-tray-" + core::sha256_hex(*png).substr(0, 16);
    const auto path = icon_dir_ / (name + ".png");
    if (auto st = core::write_file_if_changed(path, *png, false); !st) return std::unexpected(st.error());
    api_.set_icon_theme_path(indicator_, icon_dir_.c_str());
    api_.set_icon_full(indicator_, name.c_str(), "Zelvane Tarsel");
    shown_ = image;
    // Keep the previous file a while for hosts still loading it.
    std::erase(kept_, name);
    kept_.push_back(name);
    while (kept_.size() > 2) {
      std::error_code ec;
      std::filesystem::remove(icon_dir_ / (kept_.front() + ".png"), ec);
      kept_.erase(kept_.begin());
    }
    return {};
  }

 private:
  static void on_activate(GtkMenuItem*, gpointer data) {
    auto* a = static_cast<Activation*>(data);
    if (a->router->on_menu) a->router->on_menu(a->id);
  }
  static void free_activation(gpointer data, GClosure*) { delete static_cast<Activation*>(data); }

  void fill(GtkMenu* menu, const std::vector<MenuEntry>& model, GtkMenuHandle& handle) {
    for (const auto& e : model) {
      GtkWidget* item = nullptr;
      switch (e.kind) {
        case MenuKind::Separator: item = gtk_separator_menu_item_new(); break;
        case MenuKind::Check:
          item = gtk_check_menu_item_new_with_label(e.label.c_str());
          gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), e.checked);
          break;
        case MenuKind::Plain:
        case MenuKind::Submenu: item = gtk_menu_item_new_with_label(e.label.c_str()); break;
      }
      gtk_widget_set_sensitive(item, e.enabled);
      gulong handler = 0;
      if (e.kind == MenuKind::Submenu) {
        GtkWidget* sub = gtk_menu_new();
        fill(GTK_MENU(sub), e.children, handle);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), sub);
      } else if (e.kind != MenuKind::Separator) {
        handler = g_signal_connect_data(item, "activate", G_CALLBACK(on_activate), new Activation{router_, e.id},
                                        free_activation, GConnectFlags(0));
      }
      gtk_widget_show(item);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
      if (!e.id.empty()) handle.entries_[e.id] = std::make_shared<GtkEntry>(GTK_MENU_ITEM(item), handler);
    }
  }

  webshell::appindicator::Api api_;
  std::filesystem::path icon_dir_;
  std::shared_ptr<Router> router_;
  webshell::appindicator::Indicator* indicator_ = nullptr;
  std::string id_;
  std::shared_ptr<TrayMenu> menu_;
  std::optional<shell::RgbaImage> shown_;
  std::vector<std::string> kept_;  // icon files on disk, the shown one last
};

GdkPixbuf* pixbuf_of(const shell::RgbaImage& image) {
  if (image.width == 0 || image.height == 0 || image.pixels.size() / 4 / image.width < image.height) return nullptr;
  GBytes* bytes = g_bytes_new(image.pixels.data(), std::size_t(image.width) * image.height * 4);
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(image.width),
                                                int(image.height), int(image.width) * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

class ShellMainWindow final : public MainWindowPort {
 public:
  explicit ShellMainWindow(shell::State& state) : state_(state) {}
  ~ShellMainWindow() override {
    if (bus_) g_object_unref(bus_);
  }

  bool exists() const override { return main() != nullptr; }

  core::Status set_title(std::string_view title) override {
    webshell::Window* w = main();
    if (!w) return core::fail("no main window");
    w->set_title(title);
    return {};
  }

  // The launcher badge of the desktop's dock: the LauncherEntry signal that
  // docks and panels listen for, naming our desktop file.
  core::Status set_badge(std::optional<std::uint32_t> count) override {
    if (!bus_) bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus_) return core::fail("no session bus");
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(count.value_or(0)));
    g_variant_builder_add(&props, "{sv}", "count-visible", g_variant_new_boolean(count.has_value()));
    const std::string app_uri = std::string("application://") + kAppId + ".desktop";
    GError* error = nullptr;
    g_dbus_connection_emit_signal(bus_, nullptr, "/com/zelvane/tarsel/launcher", "com.canonical.Unity.LauncherEntry",
                                  "Update", g_variant_new("(sa{sv})", app_uri.c_str(), &props), &error);
    if (error) {
      core::Error e(error->message);
      g_error_free(error);
      return std::unexpected(e);
    }
    return {};
  }

  core::Status set_icon(const shell::RgbaImage& image) override {
    webshell::Window* w = main();
    if (!w) return core::fail("no main window");
    GdkPixbuf* pixbuf = pixbuf_of(image);
    if (!pixbuf) return core::fail("bad icon");
    gtk_window_set_icon(w->gtk_window(), pixbuf);
    g_object_unref(pixbuf);
    return {};
  }

 private:
  webshell::Window* main() const { return state_.shell ? state_.shell->find("main") : nullptr; }
  shell::State& state_;
  GDBusConnection* bus_ = nullptr;
};

std::filesystem::path icon_dir_for(const shell::State& state) {
  auto dirs = core::resolve_app_dirs(core::EnvSnapshot::from_process());
  if (dirs && dirs->runtime_dir) return *dirs->runtime_dir / "tray";
  return state.data_dir / "tray";
}

}  // namespace

core::Result<std::shared_ptr<TrayHost>> make_desktop_tray(shell::State& state, TrayActions actions) {
  const auto& api = webshell::appindicator::load();
  if (!api) return std::unexpected(api.error());
  auto backend = std::make_unique<IndicatorBackend>(*api, icon_dir_for(state));
  return std::make_shared<TrayHost>(std::move(backend), std::make_unique<ShellMainWindow>(state), std::move(actions));
}

}  // namespace zelvane::tray
