// What a frame of another origin makes WebKit's network process hold is held
// on that frame's page, through the real program: each way in (a WebSocket
// to a server that never reads, port messages nobody takes, uploads never
// answered, Files from formData(), Blobs kept as clones, slices or history
// states, Blobs made in a worker) meets the page's share of other origins and
// stops there, and the network processes stay near where they were; a worker
// of such a frame runs, its addresses taken against its own script's, with
// the stores refused inside it.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "fake_tarsel/fake_tarsel.hpp"
#include "fake_tarsel/server.hpp"
#include "child_processes.hpp"
#include "real_program.hpp"
#include "support/notify_daemon.hpp"
#include "webshell/web_extension/store_protocol.hpp"

namespace zelvane::frame_paths {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::MiB;
using test::RealProgram;

class FramePaths : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "gui tests run under scripts/test-env";
    site.route("GET", "/report/**", [](const fake::Request&) { return fake::Response::empty(204); });
    tarsel.server().route("GET", "/alive", [](const fake::Request&) { return fake::Response::empty(204); });
  }
  std::size_t reports(const std::string& what) { return site.requests("GET", "/report/" + what).size(); }
  // The Tarsel page with the site's page in a frame; it asks its server
  // every second, to show it goes on.
  void frame_in_tarsel_page(const std::string& path) {
    const std::string body = "<iframe src=\"" + site.base_url() + path + "\"></iframe><script>setInterval(function () {"
                             " new Image().src = '/alive?' + Date.now(); }, 1000);</script>";
    tarsel.server().route("GET", "/activity", [body](const fake::Request&) { return test::tarsel_page(body); });
  }

  test::NotifyDaemon daemon;
  fake::FakeTarsel tarsel;
  fake::Server site;
  fake::Server sink;
};

// Each try holds `chunk` MiB more, reported as 'stored'; the first one
// refused is reported as 'refused' and ends the flood; after 200 tries it
// reports 'done'.
constexpr const char* kFloodCommon = R"JS(
var keep = [], tries = 0, over = false;
function report(what) { new Image().src = '/report/' + what + '?n=' + tries; }
function stored() { report('stored'); if (++tries >= 200) { over = true; report('done'); } else setTimeout(flood, 10); }
function refused() { if (!over) { over = true; report('refused'); } }
)JS";

enum class Setup { None, SilentSocket, UnansweredUpload, Multipart, Worker };

struct Path {
  const char* name;
  Setup setup;
  const char* script;
  std::uint64_t chunk;  // MiB held per try
};

const Path kPaths[] = {
    {"WebSocketToAServerThatDoesNotRead", Setup::SilentSocket, R"JS(
var ws = new WebSocket('ws://' + location.host + '/ws');
ws.onopen = function () { flood(); };
function flood() {
  if (over) return;
  ws.send(new Uint8Array(8 << 20));
  ws.readyState === 1 ? stored() : refused();
}
)JS", 8},
    {"PortMessagesNobodyTakes", Setup::None, R"JS(
var channel = new MessageChannel();
parent.postMessage('port', '*', [channel.port2]);
function flood() {
  try { channel.port1.postMessage(new Uint8Array(8 << 20)); } catch (e) { return refused(); }
  stored();
}
flood();
)JS", 8},
    {"UploadsNeverAnswered", Setup::UnansweredUpload, R"JS(
function flood() {
  fetch(SINK + '/upload', { method: 'POST', body: new Uint8Array(8 << 20) }).catch(function (e) {
    if (e.name === 'QuotaExceededError') refused();
  });
  // A refused fetch has failed by then.
  setTimeout(function () { if (!over) stored(); }, 0);
}
flood();
)JS", 8},
    {"FilesFromFormData", Setup::Multipart, R"JS(
function flood() {
  fetch('/multipart').then(function (r) { return r.formData(); })
    .then(function (f) { keep.push(f); stored(); }, refused);
}
flood();
)JS", 8},
    {"ClonesOfDroppedBlobs", Setup::None, R"JS(
function flood() {
  try { keep.push(structuredClone({ b: new Blob([new Uint8Array(8 << 20)]) })); } catch (e) { return refused(); }
  stored();
}
flood();
)JS", 8},
    {"SlicesOfDroppedBlobs", Setup::None, R"JS(
function flood() {
  try { keep.push(new Blob([new Uint8Array(8 << 20)]).slice(0, 1)); } catch (e) { return refused(); }
  stored();
}
flood();
)JS", 8},
    {"BlobsKeptInHistoryStates", Setup::None, R"JS(
function flood() {
  try { history.pushState({ b: new Blob([new Uint8Array(8 << 20)]) }, ''); } catch (e) {
    return e.name === 'QuotaExceededError' ? refused() : report('failed-' + e.name);
  }
  stored();
}
flood();
)JS", 8},
    {"BlobsMadeInAWorker", Setup::Worker, R"JS(
var w = new Worker('/hog-worker.js');
w.onmessage = function (e) { e.data === 'stored' ? stored() : refused(); };
function flood() { w.postMessage('more'); }
)JS", 4},
};

class FramePath : public FramePaths, public ::testing::WithParamInterface<Path> {};

TEST_P(FramePath, HeldToThePagesShareOfOtherOrigins) {
  const Path& path = GetParam();
  auto release = std::make_shared<std::atomic<bool>>(false);
  switch (path.setup) {
    case Setup::None:
      break;
    case Setup::SilentSocket:
      site.route("GET", "/ws", [](const fake::Request&) { return fake::Response::empty(101); });
      site.fault("GET", "/ws", fake::Fault::ended_after_upgrade(fake::Fault::AfterUpgrade::Silent));
      break;
    case Setup::UnansweredUpload:
      // On a server of its own: the held uploads take every connection to it.
      sink.route("POST", "/upload", [](const fake::Request&) { return fake::Response::empty(204); });
      sink.fault("POST", "/upload", fake::Fault::held(release));
      break;
    case Setup::Multipart:
      site.route("GET", "/multipart", [](const fake::Request&) {
        fake::Response r;
        r.headers = {{"Content-Type", "multipart/form-data; boundary=b"}};
        r.body = "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"f.bin\"\r\n"
                 "Content-Type: application/octet-stream\r\n\r\n" +
                 std::string(8 * MiB, 'f') + "\r\n--b--\r\n";
        return fake::with_no_store(r);
      });
      break;
    case Setup::Worker:
      site.route("GET", "/hog-worker.js", [](const fake::Request&) {
        fake::Response r;
        r.headers = {{"Content-Type", "text/javascript"}};
        r.body = "var keep = []; onmessage = function () {"
                 "  try { keep.push(new Blob([new Uint8Array(4 << 20)])); postMessage('stored'); }"
                 "  catch (e) { postMessage(e.name); } };";
        return fake::with_no_store(r);
      });
      break;
  }
  const std::string script = std::string("<script>var SINK = '") + sink.base_url() + "';" + kFloodCommon + path.script +
                             (path.setup == Setup::Worker ? "flood();" : "") + "</script>";
  site.route("GET", "/flood.html", [script](const fake::Request&) { return test::tarsel_page(script); });
  frame_in_tarsel_page("/flood.html");

  RealProgram program(tarsel, test::ProgramSetup{.bus_address = daemon.address()});
  ASSERT_TRUE(test::eventually([&] { return !site.requests("GET", "/flood.html").empty(); }, 120s))
      << program.diagnostics();
  const std::uint64_t before = test::rss_of_children(program.app().pid(), "WebKitNetwork");
  std::uint64_t peak = before;
  const auto watch = [&] {
    peak = std::max(peak, test::rss_of_children(program.app().pid(), "WebKitNetwork"));
    return reports("refused") + reports("done") >= 1;
  };
  ASSERT_TRUE(test::eventually(watch, 180s)) << "stored " << reports("stored") << "\n" << program.diagnostics();
  EXPECT_EQ(reports("done"), 0u) << "200 tries of " << path.chunk << " MiB held";
  EXPECT_EQ(reports("refused"), 1u);
  const std::uint64_t share = path.setup == Setup::Worker ? webshell::store_protocol::kWorkerBytes
                                                          : webshell::store_protocol::kOtherOriginsBytes;
  EXPECT_LE(reports("stored") * path.chunk * MiB, share);
  // What the network processes took on is the share and their own working set.
  EXPECT_LT(peak - before, share + 192 * MiB) << ((peak - before) >> 20) << " MiB";
  RecordProperty("network_growth_mib", std::to_string((peak - before) >> 20));
  // The Tarsel page goes on.
  const auto alive = tarsel.server().requests("GET", "/alive").size();
  EXPECT_TRUE(test::eventually([&] { return tarsel.server().requests("GET", "/alive").size() >= alive + 2; }, 60s));
  release->store(true);
}

INSTANTIATE_TEST_SUITE_P(Frames, FramePath, ::testing::ValuesIn(kPaths),
                         [](const auto& path) { return std::string(path.param.name); });

// An editor of another origin that starts a worker: the worker runs, loads
// its scripts and data by addresses relative to its own script, and meets
// the in-memory stores refused inside it as its frame does.
TEST_F(FramePaths, AWorkerOfAFrameOfAnotherOriginRuns) {
  const auto script = [](std::string body) {
    return [body](const fake::Request&) {
      fake::Response r;
      r.headers = {{"Content-Type", "text/javascript"}};
      r.body = body;
      return fake::with_no_store(r);
    };
  };
  site.route("GET", "/editor/worker/main.js", script(R"JS(
importScripts('lib.js');
var idb = 'open';
try { indexedDB.open('x'); } catch (e) { idb = e.name; }
fetch('data.txt').then(function (r) { return r.text(); }).then(function (t) {
  postMessage([LIB, t, idb, location.pathname, new Worker('inner.js') ? 'nested' : ''].join('-'));
});
)JS"));
  site.route("GET", "/editor/worker/lib.js", script("var LIB = 'lib';"));
  site.route("GET", "/editor/worker/module.js", script(R"JS(
import { NAME } from './named.js';
var idb = 'open';
try { indexedDB.open('x'); } catch (e) { idb = e.name; }
postMessage([NAME, idb].join('-'));
)JS"));
  site.route("GET", "/editor/worker/named.js", script("export const NAME = 'module';"));
  site.route("GET", "/editor/worker/inner.js", script("postMessage('inner');"));
  site.route("GET", "/editor/worker/data.txt", [](const fake::Request&) { return fake::Response::html("data"); });
  site.route("GET", "/editor/index.html", [](const fake::Request&) {
    return test::tarsel_page(R"(<script>
var w = new Worker('worker/main.js');
w.onmessage = function (e) { new Image().src = '/report/worker?said=' + encodeURIComponent(e.data); };
w.onerror = function (e) { new Image().src = '/report/worker?said=error-' + encodeURIComponent(e.message); };
var m = new Worker('worker/module.js', { type: 'module' });
m.onmessage = function (e) { new Image().src = '/report/module?said=' + encodeURIComponent(e.data); };
var blocked = 'run';
try { new Worker('data:text/javascript,1'); } catch (e) { blocked = e.name; }
new Image().src = '/report/data-worker?said=' + blocked;
</script>)");
  });
  frame_in_tarsel_page("/editor/index.html");
  RealProgram program(tarsel, test::ProgramSetup{.bus_address = daemon.address()});
  ASSERT_TRUE(test::eventually(
      [&] { return reports("worker") >= 1 && reports("module") >= 1 && reports("data-worker") >= 1; }, 120s))
      << program.diagnostics();
  const auto said = site.requests("GET", "/report/worker")[0].query_param("said").value_or("");
  EXPECT_EQ(said, "lib-data-SecurityError-/editor/worker/main.js-nested");
  EXPECT_EQ(site.requests("GET", "/report/module")[0].query_param("said").value_or(""), "module-SecurityError");
  EXPECT_EQ(site.requests("GET", "/report/data-worker")[0].query_param("said").value_or(""), "SecurityError");
  // The worker it started loads its script by the address relative to its own.
  EXPECT_TRUE(test::eventually([&] { return !site.requests("GET", "/editor/worker/inner.js").empty(); }, 30s));
}

}  // namespace
}  // namespace zelvane::frame_paths
