// A real WebKitGTK window that loads one local page from the source tree on
// app://localhost, with the program's own page API (window.__SHELL__) over a
// recording stand-in for the native bridge.
//
// The stand-in records every core.invoke call in window.__calls and answers
// from the table given to load(): {"cmd": {"ok": value}} resolves,
// {"cmd": {"err": "code"}} rejects with an Error of that message,
// {"cmd": {"pending": true}} waits until settle() is called. A command not in
// the table resolves with null. emit() delivers a named event.
// With fake timers, setTimeout/setInterval/Date.now run on a clock that only
// advance() moves; a fake AudioContext records each oscillator start.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;

namespace zelvane::test {

struct PageOptions {
  nlohmann::json answers = nlohmann::json::object();
  bool shell = true;             // install window.__SHELL__
  bool fake_timers = false;      // virtual clock for timers and Date.now
  std::vector<std::string> languages{"en"};
  bool dark = false;             // dark system theme
  int width = 800;
  int height = 600;
};

class PageFixture {
 public:
  PageFixture();
  ~PageFixture();
  PageFixture(const PageFixture&) = delete;
  PageFixture& operator=(const PageFixture&) = delete;

  // Loads app://localhost/<path_and_query> and waits until the page's scripts ran.
  void load(const std::string& path_and_query, const PageOptions& options = {});
  // Loads any address (a page a test server serves) the same way.
  void load_uri(const std::string& uri, const PageOptions& options = {});
  // Navigates the same view (history grows) and waits for the load.
  void navigate(const std::string& path_and_query);

  // Runs an expression (or statements ending in one) and returns its JSON value.
  nlohmann::json eval(const std::string& script);
  std::string text(const std::string& id);  // textContent of #id
  bool hidden(const std::string& id);       // offsetParent-free check: not rendered
  nlohmann::json calls();                   // [{cmd, args}, ...]
  std::vector<std::string> commands();      // just the names, in order
  void clear_calls();
  void settle(const std::string& cmd, bool ok, const nlohmann::json& value);
  void emit(const std::string& event, const nlohmann::json& payload);
  void advance(std::chrono::milliseconds ms);  // fake clock only
  void click(const std::string& id);
  void focus(const std::string& selector);
  // A real key press through GTK, so the engine's own default actions run.
  void key(unsigned keyval, unsigned modifiers = 0);
  bool wait_for(const std::string& condition, std::chrono::milliseconds limit = std::chrono::seconds(10));
  void pump(std::chrono::milliseconds ms);  // runs the main loop for a while
  std::string uri();
  void screenshot(const std::string& name);

 private:
  void create_view(const PageOptions& options);
  void destroy_view();
  void wait_loaded();

  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  bool load_finished_ = false;
};

}  // namespace zelvane::test
