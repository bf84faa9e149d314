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
// The fastest a page writes new memory (a script filling fresh arrays on one
// core): the watch looks again before a process could cross a bound at it.
constexpr std::uint64_t kFastestGrowth = std::uint64_t{4} << 30;  // per second
// The pace between those: near a bound as fast as reading a few numbers
// allows, at rest about once a second.
constexpr auto kFastestLook = 25ms;
constexpr auto kSlowestLook = 1000ms;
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

// The program's children as its threads list them (each thread lists the
// children it started): a few small files, where walking /proc would read
// one per process of the machine.
std::vector<pid_t> our_children() {
  std::vector<pid_t> out;
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return out;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/children");
    pid_t pid = 0;
    while (in >> pid) out.push_back(pid);
  }
  ::closedir(dir);
  return out;
}

// What a process itself wrote into memory (its anonymous resident pages,
// resident less file-backed and shared): what a page grows, without the
// libraries every process maps. /proc/<pid>/statm is one line the kernel
// fills from counters, without walking the process's mappings.
std::optional<std::uint64_t> anonymous_resident(const std::string& statm) {
  std::ifstream in(statm);
  std::uint64_t size = 0, resident = 0, shared = 0;
  if (!(in >> size >> resident >> shared)) return std::nullopt;  // gone, or a zombie WebKit has not reaped yet
  static const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  return (resident > shared ? resident - shared : 0) * page;
}

void end_web_process(pid_t pid, std::uint64_t bytes, const char* why) {
  // Checked again just before: a pid is only ours while WebKit has not reaped it.
  if (!is_our_web_process(pid)) return;
  ::kill(pid, SIGKILL);
  if (memory_gate().admit(core::system_clock().steady_now())) {
    log::warn(log::target::app, "web süreci bellek sınırını aştı ({}): {} MiB, sonlandırıldı", why, bytes >> 20);
  }
}

// The program's child processes, as last listed.
struct Child {
  bool web = false;    // a web process: the only kind ever ended
  bool named = false;  // its name is its program's: it has run exec
  std::string statm;   // its /proc/<pid>/statm
};

// Brings the list up to date: children gone are dropped, new ones named.
// A child just forked still bears the program's own name until it runs its
// own: it is named again at each look until then.
void list_children(std::map<pid_t, Child>& children, const std::string& own_name) {
  const auto now = our_children();
  std::erase_if(children, [&](const auto& c) { return std::find(now.begin(), now.end(), c.first) == now.end(); });
  for (const pid_t pid : now) {
    auto& child = children[pid];
    if (child.named) continue;
    const auto pn = parent_and_name(pid);
    child.named = pn && pn->second != own_name;
    child.web = pn && pn->second == kWebProcessName;
    if (child.statm.empty()) child.statm = "/proc/" + std::to_string(pid) + "/statm";
  }
}

// One look at every process of the program: ends a web process past its own
// bound, and the largest when all together pass theirs. Returns how close
// the nearest bound is.
std::uint64_t look_at_processes(std::map<pid_t, Child>& children, std::uint64_t total_bound,
                                std::chrono::steady_clock::time_point now,
                                std::chrono::steady_clock::time_point& struck_total) {
  std::uint64_t total = anonymous_resident("/proc/self/statm").value_or(0);
  std::pair<pid_t, std::uint64_t> largest{0, 0};
  std::erase_if(children, [&](auto& c) {
    const auto bytes = anonymous_resident(c.second.statm);
    if (!bytes) return true;
    if (c.second.web && *bytes > kWebProcessHard) {
      end_web_process(c.first, *bytes, "süreç");
      return true;
    }
    total += *bytes;
    if (c.second.web && *bytes > largest.second) largest = {c.first, *bytes};
    return false;
  });
  if (total > total_bound && largest.first != 0 && now - struck_total >= kTotalStrikePace) {
    end_web_process(largest.first, largest.second, "programın tüm süreçleri");
    children.erase(largest.first);
    struck_total = now;
    return 0;
  }
  const std::uint64_t to_own = kWebProcessHard - std::min(kWebProcessHard, largest.second);
  const std::uint64_t to_total = total_bound - std::min(total_bound, total);
  return std::min(to_own, to_total);
}

// The next look comes before the nearest bound could be crossed at the
// fastest a page grows: seldom at rest, often only while a process nears one.
std::chrono::milliseconds next_look(std::uint64_t headroom) {
  const auto ms = std::chrono::milliseconds(headroom * 1000 / kFastestGrowth);
  return std::clamp<std::chrono::milliseconds>(ms, kFastestLook, kSlowestLook);
}

// Reads the processes' memory on a thread of its own: WebKit's own
// measurement runs on a web process's main thread, waits for the page's task
// to end and walks every mapping of the process.
void watch_processes(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::map<pid_t, Child> children;
  auto struck_total = std::chrono::steady_clock::time_point{};
  const std::uint64_t total_bound = program_processes_total_bound();
  const std::string own_name = parent_and_name(::getpid()).value_or(std::make_pair(0, std::string())).second;
  while (!stop.stop_requested()) {
    const auto now = std::chrono::steady_clock::now();
    // Listed at every look (a few small files): a new web process is watched
    // from the first look after it started.
    list_children(children, own_name);
    const auto headroom = look_at_processes(children, total_bound, now, struck_total);
    std::unique_lock lock(mu);
    cv.wait_for(lock, stop, next_look(headroom), [] { return false; });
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

// How often WebKit measures a process for its cache freeing: its own
// default. Each measurement walks every mapping of the process
// (/proc/self/smaps), which a faster pace pays for at rest in every process.
constexpr double kPressurePoll = 30.0;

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

std::uint64_t program_processes_total_bound() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return kProgramProcessesTotal;
  return std::min(kProgramProcessesTotal, std::uint64_t(pages) * std::uint64_t(page_size) / 2);
}

void bound_webkit_memory() {
  // Never ended: the process holds every page's stores and connections.
  WebKitMemoryPressureSettings* settings = pressure_settings(kNetworkProcessMemory, 0, kPressurePoll);
  webkit_website_data_manager_set_memory_pressure_settings(settings);
  webkit_memory_pressure_settings_free(settings);

  static std::once_flag started;
  std::call_once(started, [] {
    // Lives as long as the program; stopped and joined as it exits.
    static std::jthread watch(watch_processes);
  });
}

WebKitWebContext* new_bounded_web_context(WebKitWebsiteDataManager* data) {
  // Never ended by WebKit: the watch above ends a web process past its bound.
  WebKitMemoryPressureSettings* settings = pressure_settings(kWebProcessHard, 0, kPressurePoll);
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
