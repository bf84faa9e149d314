#include "tray/tray_model.hpp"

#include <algorithm>
#include <charconv>

namespace zelvane::tray {
namespace {

std::string tr(core::Lang lang, std::string_view key) { return std::string(core::translate(lang, key)); }

MenuEntry plain(std::string id, std::string label, bool enabled = true) {
  return MenuEntry{std::move(id), MenuKind::Plain, std::move(label), enabled, false, {}};
}

MenuEntry separator() { return MenuEntry{{}, MenuKind::Separator, {}, true, false, {}}; }

}  // namespace

std::string account_label(const core::Account& account) {
  if (!account.org_name) {
    std::string_view server = account.server;
    constexpr std::string_view https = "https://";
    while (server.starts_with(https)) server.remove_prefix(https.size());
    return std::string(server);
  }
  if (!account.user_name) return *account.org_name;
  return *account.org_name + " \u2014 " + *account.user_name;
}

std::optional<std::uint64_t> parse_account_index(std::string_view id) {
  constexpr std::string_view prefix = "account:";
  if (!id.starts_with(prefix)) return std::nullopt;
  std::string_view digits = id.substr(prefix.size());
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t value = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::vector<MenuEntry> tray_menu_model(const TrayMenuInputs& in, const core::Managed& managed) {
  const core::TrayLocks locks = core::tray_locks(managed);
  const core::Lang l = in.lang;

  MenuEntry accounts{"accounts", MenuKind::Submenu, tr(l, "accounts"), true, false, {}};
  const std::size_t shown = std::min(in.accounts.size(), kTrayMaxAccounts);
  for (std::size_t i = 0; i < shown; ++i) {
    const core::Account& a = in.accounts[i];
    const bool current = in.current_server && a.server == *in.current_server;
    accounts.children.push_back(
        MenuEntry{"account:" + std::to_string(i), MenuKind::Check, account_label(a), !locks.account_items, current, {}});
  }
  accounts.children.push_back(separator());
  accounts.children.push_back(plain("add_account", tr(l, "add_account"), !locks.add_account));

  std::vector<MenuEntry> menu;
  menu.push_back(plain("status", in.status_text, false));
  menu.push_back(separator());
  menu.push_back(plain("show", tr(l, "show")));
  menu.push_back(plain("compose", tr(l, "compose")));
  menu.push_back(plain("chat", tr(l, "chat")));
  menu.push_back(plain("calendar", tr(l, "calendar")));
  menu.push_back(plain("open_file", tr(l, "open_file"), !locks.open_file));
  menu.push_back(plain("save_local_copy", tr(l, "save_local_copy"), !locks.save_local_copy));
  menu.push_back(separator());
  menu.push_back(plain("sync_status", in.sync_line));
  menu.push_back(plain("sync_toggle", tr(l, "sync_pause"), !locks.sync_toggle));
  menu.push_back(plain("sync_open", tr(l, "sync_open"), !locks.sync_open));
  menu.push_back(plain("desktop_settings", tr(l, "sync_settings")));
  menu.push_back(separator());
  menu.push_back(std::move(accounts));
  menu.push_back(MenuEntry{"autostart", MenuKind::Check, tr(l, "autostart"), !locks.autostart, in.autostart_on, {}});
  menu.push_back(plain("check_update", in.update.check_text, in.update.check_enabled));
  menu.push_back(plain("install_update", in.update.install_text, in.update.install_enabled));
  menu.push_back(separator());
  menu.push_back(plain("about", tr(l, "about")));
  menu.push_back(plain("logs", tr(l, "logs")));
  menu.push_back(separator());
  menu.push_back(plain("quit", tr(l, "quit")));
  return menu;
}

std::string_view tray_status_text(core::Lang lang, shell::DesktopState state, bool has_session) {
  switch (state) {
    case shell::DesktopState::Connected: return core::translate(lang, "connected");
    case shell::DesktopState::Connecting:
    case shell::DesktopState::Offline: return core::translate(lang, has_session ? "offline" : "signed_out");
    case shell::DesktopState::Idle:
    case shell::DesktopState::SignedOut: break;
  }
  return core::translate(lang, "signed_out");
}

std::string tray_sync_line(const SyncSummary& summary, core::Lang lang) {
  const auto& pairs = summary.pairs;
  auto any = [&](auto pred) { return std::any_of(pairs.begin(), pairs.end(), pred); };
  auto state_is = [](std::string_view s) { return [s](const core::PairView& p) { return p.state == s; }; };

  if (pairs.empty()) return tr(lang, "sync_none");
  if (summary.paused) return tr(lang, "sync_paused");
  if (std::all_of(pairs.begin(), pairs.end(), state_is("paused"))) return tr(lang, "sync_paused");
  if (any(state_is("waiting_decision")) || any(state_is("error"))) return tr(lang, "sync_error");
  if (any(state_is("offline")) || any(state_is("signed_out"))) return tr(lang, "offline");
  std::uint64_t pending = 0;
  for (const auto& p : pairs) pending += p.pending;
  if (any(state_is("syncing")) && pending != 0)
    return core::fill(core::translate(lang, "sync_busy"), "{n}", std::to_string(pending));
  return tr(lang, "sync_idle");
}

UpdateEntries tray_update_entries(core::Lang lang, const shell::UpdateStatus& status, bool checks_allowed,
                                  bool update_pending) {
  UpdateEntries e{tr(lang, "check_update"), checks_allowed, tr(lang, "install_update"), update_pending};
  using P = shell::UpdateStatus::Phase;
  switch (status.phase) {
    case P::Checking:
      e.check_text = tr(lang, "upd_checking");
      e.check_enabled = false;
      break;
    case P::Downloading:
      e.check_enabled = false;
      e.install_enabled = false;
      e.install_text = status.percent
                           ? core::fill(core::translate(lang, "upd_downloading_pct"), "{n}", std::to_string(*status.percent))
                           : tr(lang, "upd_downloading");
      break;
    case P::Installing:
      e.check_enabled = false;
      e.install_enabled = false;
      e.install_text = tr(lang, "upd_installing");
      break;
    default: break;
  }
  return e;
}

std::string unread_tooltip(std::string_view product_name, std::uint32_t unread, core::Lang lang) {
  std::string text(product_name);
  if (unread != 0) {
    text += " \u2014 ";
    text += std::to_string(unread);
    text += ' ';
    text += core::translate(lang, "unread");
  }
  return text;
}

bool icon_event_shows_main(const TrayIconEvent& event) {
  return event.kind == TrayIconEvent::Kind::Click && event.button == TrayIconEvent::Button::Left && event.button_up;
}

}  // namespace zelvane::tray
