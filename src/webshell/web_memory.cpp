#include "webshell/web_memory.hpp"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "core/log.hpp"
#include "core/log_gate.hpp"
#include "core/time.hpp"
#include "webshell/web_extension/store_protocol.hpp"

namespace zelvane::webshell {
namespace {

namespace sp = store_protocol;
using namespace std::chrono_literals;

// WebKit names its web processes so; the kernel keeps 15 characters of it.
constexpr std::string_view kWebProcessName = "WebKitWebProces";
constexpr auto kWatchPace = 250ms;
// New web processes are looked for this often; each one is watched at the pace above from then on.
constexpr auto kScanPace = 2s;
constexpr auto kTotalStrikePace = 1s;

log::RecordGate& memory_gate() {
  static auto* gate = new log::RecordGate(log::Level::Warn, log::target::app, "web süreci belleği");
  return *gate;
}

// (parent, name) from /proc/<pid>/stat; the name sits in parentheses and may
// hold any character, so the fields after it are read from the last ')'.
std::optional<std::pair<pid_t, std::string>> parent_and_name(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  const auto open = line.find('(');
  const auto close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open || close + 4 >= line.size()) {
    return std::nullopt;
  }
  // ") S 1234 ..."
  const std::string_view rest(line.data() + close + 4, line.size() - close - 4);
  pid_t parent = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), parent);
  if (ec != std::errc{}) return std::nullopt;
  return std::make_pair(parent, line.substr(open + 1, close - open - 1));
}

bool is_our_web_process(pid_t pid) {
  const auto pn = parent_and_name(pid);
  return pn && pn->first == ::getpid() && pn->second == kWebProcessName;
}

std::vector<pid_t> our_web_processes() {
  std::vector<pid_t> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (const dirent* e = ::readdir(dir)) {
    pid_t pid = 0;
    const std::string_view name(e->d_name);
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc{} || end != name.data() + name.size()) continue;
    if (is_our_web_process(pid)) out.push_back(pid);
  }
  ::closedir(dir);
  return out;
}

// What the process itself wrote into memory (its anonymous resident pages):
// what a page grows, without the libraries every process shares.
std::optional<std::uint64_t> anonymous_resident(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("RssAnon:")) continue;
    std::uint64_t kib = 0;
    const auto digits = line.find_first_of("0123456789");
    if (digits == std::string::npos) return std::nullopt;
    std::from_chars(line.data() + digits, line.data() + line.size(), kib);
    return kib << 10;
  }
  return std::nullopt;  // gone, or a zombie WebKit has not reaped yet
}

void end_web_process(pid_t pid, std::uint64_t bytes, const char* why) {
  // Checked again just before: a pid is only ours while WebKit has not reaped it.
  if (!is_our_web_process(pid)) return;
  ::kill(pid, SIGKILL);
  if (memory_gate().admit(core::system_clock().steady_now())) {
    log::warn(log::target::app, "web süreci bellek sınırını aştı ({}): {} MiB, sonlandırıldı", why, bytes >> 20);
  }
}

// Reads the web processes' memory between WebKit's own measurements, which
// run on a web process's main thread and so wait for the page's task to end.
void watch_web_processes(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::vector<pid_t> known;
  auto scanned = std::chrono::steady_clock::time_point{};
  auto struck_total = std::chrono::steady_clock::time_point{};
  const std::uint64_t total_bound = web_processes_total_bound();
  while (!stop.stop_requested()) {
    const auto now = std::chrono::steady_clock::now();
    if (now - scanned >= kScanPace) {
      known = our_web_processes();
      scanned = now;
    }
    std::uint64_t total = 0;
    std::pair<pid_t, std::uint64_t> largest{0, 0};
    std::erase_if(known, [&](pid_t pid) {
      const auto bytes = anonymous_resident(pid);
      if (!bytes) return true;
      if (*bytes > kWebProcessHard) {
        end_web_process(pid, *bytes, "süreç");
        return true;
      }
      total += *bytes;
      if (*bytes > largest.second) largest = {pid, *bytes};
      return false;
    });
    if (total > total_bound && largest.first != 0 && now - struck_total >= kTotalStrikePace) {
      end_web_process(largest.first, largest.second, "tüm web süreçleri");
      struck_total = now;
    }
    std::unique_lock lock(mu);
    cv.wait_for(lock, stop, kWatchPace, [] { return false; });
  }
}

constexpr const char* kPrivateLedgerKey = "zelvane-private-store";
constexpr auto kRepeatedStrike = std::chrono::minutes(10);

struct PrivateLedger {
  std::uint64_t written = 0;
  bool clearing = false;
  std::optional<std::chrono::steady_clock::time_point> last_strike;
};

struct Strike {
  WebKitWebView* view;  // strong
  bool close;
};

void on_private_cleared(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Strike> strike(static_cast<Strike*>(data));
  webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, nullptr);
  auto* ledger = static_cast<PrivateLedger*>(g_object_get_data(G_OBJECT(strike->view), kPrivateLedgerKey));
  if (ledger) {
    ledger->written = 0;
    ledger->clearing = false;
  }
  // A window already closing has nothing left to show.
  if (gtk_widget_get_toplevel(GTK_WIDGET(strike->view)) != GTK_WIDGET(strike->view)) {
    if (strike->close) {
      webkit_web_view_try_close(strike->view);
    } else {
      webkit_web_view_reload(strike->view);
    }
  }
  g_object_unref(strike->view);
}

// The window's own store is what crossed the bound: it is cleared (its
// cookies kept, which hold no more than they did) and the page shown again;
// a page that fills it again within minutes has its window closed, so that
// no site keeps the program clearing and loading.
void strike_private_window(WebKitWebView* view, PrivateLedger& ledger) {
  const auto now = std::chrono::steady_clock::now();
  const bool close = ledger.last_strike && now - *ledger.last_strike < kRepeatedStrike;
  ledger.last_strike = now;
  ledger.clearing = true;
  if (memory_gate().admit(core::system_clock().steady_now())) {
    log::warn(log::target::sb, "gizli pencerenin sakladığı veri sınırı aştı: silindi, pencere {}",
              close ? "kapatılıyor" : "yeniden yükleniyor");
  }
  WebKitWebsiteDataManager* data = webkit_web_context_get_website_data_manager(webkit_web_view_get_context(view));
  const auto types = static_cast<WebKitWebsiteDataTypes>(WEBKIT_WEBSITE_DATA_ALL & ~WEBKIT_WEBSITE_DATA_COOKIES);
  webkit_website_data_manager_clear(data, types, 0, nullptr, on_private_cleared,
                                    new Strike{WEBKIT_WEB_VIEW(g_object_ref(view)), close});
}

gboolean on_private_message(WebKitWebView* view, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), sp::kSpent) != 0) return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  auto* ledger = static_cast<PrivateLedger*>(g_object_get_data(G_OBJECT(view), kPrivateLedgerKey));
  if (!ledger || !params || !g_variant_is_of_type(params, G_VARIANT_TYPE(sp::kSpentType))) return TRUE;
  guint64 bytes = 0;
  g_variant_get(params, "(t)", &bytes);
  if (ledger->clearing) return TRUE;
  ledger->written += std::min<std::uint64_t>(bytes, kPrivateWindowStore + 1);
  if (ledger->written > kPrivateWindowStore) strike_private_window(view, *ledger);
  return TRUE;
}

// WebKit frees caches from half the limit and harder from three quarters;
// a kill threshold of 0 never ends the process. Each threshold must stay
// between its neighbours as it is set, so from the top down.
WebKitMemoryPressureSettings* pressure_settings(std::uint64_t limit, double kill, double poll_seconds) {
  WebKitMemoryPressureSettings* settings = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(settings, static_cast<guint>(limit >> 20));
  webkit_memory_pressure_settings_set_kill_threshold(settings, kill);
  webkit_memory_pressure_settings_set_strict_threshold(settings, 0.75);
  webkit_memory_pressure_settings_set_conservative_threshold(settings, 0.5);
  webkit_memory_pressure_settings_set_poll_interval(settings, poll_seconds);
  return settings;
}

}  // namespace

std::uint64_t web_processes_total_bound() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return kWebProcessesTotal;
  return std::min(kWebProcessesTotal, std::uint64_t(pages) * std::uint64_t(page_size) / 2);
}

void bound_webkit_memory() {
  // Never ended: the process holds every page's stores and connections.
  WebKitMemoryPressureSettings* settings = pressure_settings(kNetworkProcessMemory, 0, 1.0);
  webkit_website_data_manager_set_memory_pressure_settings(settings);
  webkit_memory_pressure_settings_free(settings);

  static std::once_flag started;
  std::call_once(started, [] {
    // Lives as long as the program; stopped and joined as it exits.
    static std::jthread watch(watch_web_processes);
  });
}

WebKitWebContext* new_bounded_web_context(WebKitWebsiteDataManager* data) {
  WebKitMemoryPressureSettings* settings = pressure_settings(kWebProcessLimit, 1.0, 0.5);
  auto* context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                                  "memory-pressure-settings", settings, nullptr));
  webkit_memory_pressure_settings_free(settings);
  return context;
}

void bound_private_window(WebKitWebView* view) {
  g_object_set_data_full(G_OBJECT(view), kPrivateLedgerKey, new PrivateLedger(),
                         [](gpointer p) { delete static_cast<PrivateLedger*>(p); });
  g_signal_connect(view, "user-message-received", G_CALLBACK(on_private_message), nullptr);
}

}  // namespace zelvane::webshell
