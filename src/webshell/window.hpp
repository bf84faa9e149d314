#pragma once
// One labelled top-level window holding one web view.
//
// Threading: main thread only. A Window belongs to the Shell; a pointer to it
// is valid until the window is destroyed (closed by the user or by close()),
// so callers look windows up by label rather than keep pointers.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "webshell/process_revival.hpp"

struct _GtkWindow;
struct _WebKitWebView;
struct _WebKitSettings;

namespace zelvane::webshell {

// A navigation waiting for its answer (WebViewHandlers::navigation_async).
struct NavigationRequest {
  std::string url;
  // The user's own act (a click, a key) started it; a script's click on a
  // link, in the page or in one of its frames, is not.
  bool from_user = false;
  // WebKit does not say which frame a navigation loads in. True only when it
  // surely is the main frame: the user clicked a link of the top document
  // that the top document follows itself, and WebKit asks about that link's
  // address. False says nothing either way.
  bool main_frame = false;
  // A server redirect of a navigation already under way.
  bool redirect = false;
  // Loading `url` anew starts the same navigation: a GET that is not a step
  // through the history, so no form body or history position would be lost.
  bool replayable = false;
  // A step through the history (back, forward) or a reload that moves the
  // main document to `url`: the address is one of the window's own history
  // entries, or the page being reloaded, and never a frame's.
  bool history_main = false;
};

// What the shell spends of the desktop on a page's behalf (Shell::Config::spend).
enum class Spend { Download, Print };

// The answer to a waiting navigation.
enum class NavigationAnswer {
  Load,  // it loads where WebKit routes it
  Stop,  // it does not happen
  // It goes ahead but its request goes nowhere, whichever frame loads it, and
  // that frame keeps its document; when it is the main frame's,
  // navigation_refused hears of it (by_user false).
  StopWhereItLands,
};

// How a download ended. NoSpace: it was stopped before the disk it writes to
// kept less than core::kFreeSpaceFloor free, and its partial file removed.
enum class DownloadEnd { Done, Failed, NoSpace };

// Per-view handlers, called on the main thread from WebKit's signals; each
// may be empty. They must answer at once and never wait on anything.
struct WebViewHandlers {
  // Whether a navigation may load in the view; no side effects. Asked for the
  // main frame and for sub-frames alike.
  std::function<bool(const std::string& url)> navigation;
  // Instead of `navigation`: the navigation waits for its answer. answer must
  // run on the main thread, at most once; a navigation never answered is
  // stopped when answer is dropped.
  std::function<void(const NavigationRequest& request, std::function<void(NavigationAnswer)> answer)>
      navigation_async;
  // A main-frame navigation that `navigation` refused (or navigation_async
  // answered with StopWhereItLands) was stopped: what the
  // program does instead (the system browser, a deep link). by_user: a
  // user's gesture (a click, a key) started it, and is the first thing that
  // act asked for: one act counts for one effect. A sub-frame of another origin
  // loads web addresses as in a browser and never gets here with them; any
  // frame's refused address of another scheme (a deep link) does.
  std::function<void(const std::string& url, bool by_user)> navigation_refused;
  // A page asked for a new window; the shell never creates one itself.
  std::function<void(const std::string& url)> new_window;
  // A page load started (finished false) or finished (true). A start names
  // the address being loaded, also when the page itself left (a link, a
  // script, a form); a server redirect is reported as a start at the
  // address redirected to.
  std::function<void(const std::string& url, bool finished)> page_load;
  // A page's first content arrived and replaced the previous page.
  std::function<void(const std::string& url)> page_committed;
  // A download needs a destination: the full path, or none to keep WebKit's.
  std::function<std::optional<std::string>(const std::string& url, const std::string& suggested_name)>
      download_destination;
  // A download is about to start: false cancels it before anything is
  // written. Those it lets go, the shell bounds further when nobody asked.
  std::function<bool(const std::string& url)> download_requested;
  // A download was cancelled before anything was written: nobody asked for
  // it, or the user's acts were spent. by_user: the user's act led to it.
  std::function<void(const std::string& url, bool by_user)> download_refused;
  // A download ended: its final path when known, and how it ended.
  std::function<void(const std::string& url, const std::optional<std::string>& path, DownloadEnd end)>
      download_finished;
};

struct UserScript {
  std::string source;
  bool all_frames = true;  // false: the top frame only
  // Runs in the program's own script world, apart from the page's: the page
  // can neither see nor call what it defines, and only such a script may
  // name an address the user typed (webkit.messageHandlers.zelvaneAddress
  // .postMessage(url)) just before it moves the top document there.
  bool own_world = false;
};

// A view kept apart from the program's own pages: a web context of its own
// without the page API (no window.__SHELL__), serving only `local_pages` of
// the app scheme, with its own data folder (or none), HTTP proxy and scripts
// that run at document start before any page script. Developer tools are off.
struct IsolatedView {
  std::filesystem::path data_dir{};  // views naming the same folder and proxy share one context
  bool ephemeral = false;            // nothing written to disk; a context of its own
  std::string http_proxy{};          // "http://127.0.0.1:<port>"; empty: the desktop's proxy
  // Answered when the proxy (and only the proxy) asks for credentials.
  std::string proxy_username{};
  std::string proxy_password{};
  std::vector<UserScript> scripts{};
  std::vector<std::string> local_pages{};  // app scheme paths it may load, "/sb.html"
  // Sets what the view's WebKit may do on its own, before the view is built.
  std::function<void(_WebKitSettings*)> settings{};
};

struct WindowOptions {
  std::string label{};
  std::string title{};
  int width = 800;
  int height = 600;
  int min_width = 0;  // 0: no minimum
  int min_height = 0;
  std::string url{};  // loaded at once when not empty
  // The view stays unmapped while `url` loads and shows when the view moves
  // on to another page, 300 ms after `url` finished, or 2 s after creation,
  // whichever comes first. For a first page that soon hands over to another:
  // its first paint then does not hold up the next page's request, and WebKit
  // shows it while the next page loads.
  bool view_after_first_page = false;
  bool visible = true;
  bool resizable = true;
  bool decorated = true;
  bool always_on_top = false;
  bool all_workspaces = false;
  // The user's act opened the window for `url`: the first download it
  // starts, before any page shows in it, is the user's as the act was.
  bool opened_by_user = false;
  bool dialog = false;    // a small dialog-like window: no minimise or maximise buttons
  bool centered = false;  // centred on the screen
  std::optional<std::pair<int, int>> position{};  // logical; none: the window manager places it
  WebViewHandlers handlers{};
  std::optional<IsolatedView> isolated{};
};

class Shell;

class Window {
 public:
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
  ~Window();

  const std::string& label() const noexcept { return label_; }
  _GtkWindow* gtk_window() const noexcept { return window_; }
  _WebKitWebView* web_view() const noexcept { return view_; }

  void show();
  void focus();  // shows, unminimises and raises
  void hide();
  void close();  // destroys the window; the Shell forgets it
  bool is_visible() const;
  bool is_maximized() const;
  bool is_active() const;  // has the keyboard focus
  // The keyboard focus as the display server holds it: unlike is_active it
  // stays while a key grab is held, as during a global shortcut's press.
  bool has_input_focus() const;
  void toggle_maximize();

  void set_title(std::string_view title);
  std::string title() const;
  void set_size(int width, int height);
  std::pair<int, int> size() const;
  void set_min_size(int width, int height);

  void load_url(std::string_view url);
  std::string url() const;  // the web view's current URI, empty before the first load
  // Stops the load in progress; the page shown before it stays.
  void stop_loading();
  // Inside a page_load handler for a start: whether a user's gesture (a
  // click, a key) started the load; a server redirect keeps the answer of
  // the load it continues. Inside a new_window handler: whether one asked
  // for the window. False for what a script did on its own, for a
  // frame's navigation of the top window unless the user acted in it, and
  // for all but the first of what one act of the user's asked for.
  bool started_by_user() const noexcept { return by_user_; }

  // Starts a window move from the last primary-button press in this window;
  // false when there was none to start from.
  bool begin_move_drag();

 private:
  friend class Shell;
  friend struct ShellAccess;
  struct Press {
    bool valid = false;
    int button = 0;
    int root_x = 0;
    int root_y = 0;
    std::uint32_t time = 0;
  };
  Window(std::string label, _GtkWindow* window, _WebKitWebView* view);

  std::string label_;
  _GtkWindow* window_ = nullptr;
  _WebKitWebView* view_ = nullptr;
  Press last_press_;
  WebViewHandlers handlers_;
  bool by_user_ = false;
  // When the user pressed a button or a key in the view, while no effect on
  // the desktop has used that act yet: one act counts for one effect, however
  // many a page's handler of it asks for, and only for a short while.
  std::optional<std::chrono::steady_clock::time_point> act_;
  // Addresses the user's acts sent navigations to, oldest first: a download
  // one of them becomes is the user's.
  std::deque<std::string> user_urls_;
  // The page shown started a download, or asked for printing, on its own.
  bool page_download_ = false;
  bool page_print_ = false;
  // Opened by the user's act for a download that has not started yet.
  bool first_download_by_user_ = false;
  // When the window last loaded its page again after its web process ended.
  ProcessRevival revival_;
  bool destroyed_ = false;
};

}  // namespace zelvane::webshell
