#include "shell/discovery.hpp"

#include <glib.h>

#include <cstdlib>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/url.hpp"

namespace zelvane::shell {

namespace {

std::string_view trim(std::string_view s, std::string_view chars = " \t\r\n\v\f") {
  const auto b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(chars);
  return s.substr(b, e - b + 1);
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::optional<long long> parse_int(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string text(s);
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || end != text.c_str() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::string> parse_pac_location(std::string_view text) {
  const std::string_view t = trim(text);
  if (t.empty()) return std::nullopt;
  if (t.front() == '/') {
    auto url = core::file_url_from_path(std::filesystem::path(std::string(t)));
    if (!url) return std::nullopt;
    return url->href();
  }
  auto url = core::parse_url(t);
  if (!url) return std::nullopt;
  if (url->scheme != "http" && url->scheme != "https" && url->scheme != "file") return std::nullopt;
  return url->href();
}

std::optional<std::string> gsettings_get(std::string_view key) {
  const std::string k(key);
  const char* argv[] = {"gsettings", "get", "org.gnome.system.proxy", k.c_str(), nullptr};
  gchar* out = nullptr;
  gint status = 0;
  GError* error = nullptr;
  const gboolean ran = g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr,
                                    GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL), nullptr,
                                    nullptr, &out, nullptr, &status, &error);
  if (error) g_error_free(error);
  if (!ran) {
    g_free(out);
    return std::nullopt;
  }
  std::string text = out ? out : "";
  g_free(out);
  if (!g_spawn_check_wait_status(status, nullptr)) return std::nullopt;
  return std::string(trim(text, " \t\r\n\v\f'\""));
}

PacSources PacSources::from_process() {
  PacSources s;
  if (const char* v = std::getenv("XDG_CONFIG_HOME")) s.xdg_config_home = v;
  if (const char* v = std::getenv("HOME")) s.home = v;
  return s;
}

std::optional<std::string> kde_pac_candidate(std::string_view text) {
  bool in_section = false;
  std::optional<long long> type;
  std::optional<std::string> script;
  std::size_t i = 0;
  while (i <= text.size()) {
    const std::size_t j = std::min(text.find('\n', i), text.size());
    const std::string_view line = trim(text.substr(i, j - i));
    i = j + 1;
    if (line.empty()) continue;
    if (line.front() == '[') {
      in_section = line == "[Proxy Settings]";
      continue;
    }
    if (!in_section) continue;
    if (starts_with(line, "ProxyType=")) {
      type = parse_int(trim(line.substr(10))).value_or(0);
    } else if (starts_with(line, "Proxy Config Script=")) {
      script = std::string(trim(line.substr(20)));
    }
  }
  if (type == 3) return std::string(kWpadLocation);
  if (type == 2 && script && !script->empty()) return script;
  return std::nullopt;
}

std::optional<std::string> find_pac_location(const core::Managed& managed, const PacSources& sources) {
  if (managed.proxy && !managed.proxy->empty()) return std::nullopt;
  if (managed.pac_url && !trim(*managed.pac_url).empty()) return parse_pac_location(*managed.pac_url);
  if (sources.gsettings) {
    if (auto mode = sources.gsettings("mode"); mode && *mode == "auto") {
      auto url = sources.gsettings("autoconfig-url");
      return parse_pac_location(url && !url->empty() ? *url : std::string(kWpadLocation));
    }
  }
  std::filesystem::path dir;
  if (sources.xdg_config_home) {
    dir = *sources.xdg_config_home;
  } else if (sources.home) {
    dir = std::filesystem::path(*sources.home) / ".config";
  } else {
    return std::nullopt;
  }
  auto text = core::read_file(dir / "kioslaverc");
  if (!text) return std::nullopt;
  auto candidate = kde_pac_candidate(*text);
  if (!candidate) return std::nullopt;
  return parse_pac_location(*candidate);
}

std::deque<std::pair<std::string, std::string>> read_office_links(const std::filesystem::path& file) {
  std::deque<std::pair<std::string, std::string>> out;
  auto bytes = core::read_file(file);
  if (!bytes) return out;
  auto value = core::json::parse(*bytes);
  if (!value || !value->is_object()) return out;
  auto items = value->find("items");
  if (items == value->end() || !items->is_array()) return out;
  for (const auto& item : *items) {
    if (!item.is_array() || item.size() != 2 || !item[0].is_string() || !item[1].is_string()) return {};
    out.emplace_back(item[0].get<std::string>(), item[1].get<std::string>());
  }
  return out;
}

std::optional<PanelPos> read_panel_pos(const std::filesystem::path& file) {
  auto bytes = core::read_file(file);
  if (!bytes) return std::nullopt;
  auto value = core::json::parse(*bytes);
  if (!value || !value->is_object()) return std::nullopt;
  auto x = value->find("x");
  auto y = value->find("y");
  if (x == value->end() || y == value->end() || !x->is_number() || !y->is_number()) return std::nullopt;
  return PanelPos{x->get<double>(), y->get<double>()};
}

}  // namespace zelvane::shell
