// The demo of scripts/run --demo: the page a newcomer sees in the main window
// and the one route its chat button needs. Everything else the page does goes
// through the desktop's own page commands, so the buttons show the real paths.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <utility>

#include "fake_tarsel/fake_tarsel.hpp"

namespace zelvane::fake {

namespace {

// The ids are the contract with kDemoScript, which finds its elements by them and does not test
// for a missing one: a renamed button id would throw while the script loads and leave the handlers
// after it unwired. Each button has a neighbour with the same id plus "-out" that takes its result
// text, so "sync" reports into "sync-out". The script tags stand at the end of the body because
// demo.js looks up its elements as soon as it runs.
const char* const kDemoPage = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Tarsel</title>
<style>
  :root { color-scheme: light; --ink: #1f1d2b; --muted: #5c5870; --line: #dcd8e8; --accent: #5b3fd1; }
  * { box-sizing: border-box; }
  body { margin: 0; font: 15px/1.5 system-ui, "Cantarell", "DejaVu Sans", sans-serif; color: var(--ink);
         background: #f4f2fa; }
  main { max-width: 1080px; margin: 0 auto; padding: 20px 20px 28px; }
  .cards { display: grid; grid-template-columns: repeat(auto-fit, minmax(340px, 1fr)); gap: 12px; }
  .banner { background: #fff4d6; border: 1px solid #ecd58f; border-radius: 10px; padding: 14px 16px; }
  .banner h1 { margin: 0 0 4px; font-size: 20px; }
  .banner p { margin: 4px 0; }
  .session { margin: 12px 2px 4px; color: var(--muted); }
  #status { font-weight: 600; color: var(--ink); }
  section { background: #fff; border: 1px solid var(--line); border-radius: 10px; padding: 14px 16px; }
  section h2 { margin: 0 0 4px; font-size: 16px; }
  section p { margin: 4px 0 10px; color: var(--muted); }
  button { font: inherit; font-weight: 600; color: #fff; background: var(--accent); border: 0;
           border-radius: 6px; padding: 7px 14px; cursor: pointer; }
  button:focus-visible { outline: 3px solid #b7a8f0; outline-offset: 2px; }
  button[disabled] { background: #a9a3c4; cursor: default; }
  .out { margin: 8px 0 0; min-height: 1.5em; white-space: pre-wrap; }
  .err { color: #b3261e; }
  code { font: 13px/1.4 ui-monospace, "DejaVu Sans Mono", monospace; background: #f0eef7; padding: 1px 4px;
         border-radius: 4px; white-space: nowrap; }
  footer { margin-top: 16px; color: var(--muted); font-size: 13px; }
</style>
</head>
<body>
<main>
<div class="banner">
  <h1>This is not the Tarsel</h1>
  <p>This page stands in for the Tarsel web application. It comes from the fake Tarsel server running on
  this machine (<code id="origin"></code>), and the window around it is the real desktop client.</p>
  <p>Each button below asks the client to do something through the same page commands the Tarsel uses.</p>
</div>
<p class="session">Desktop session: <span id="status">Loading</span></p>

<div class="cards">
<section>
  <h2>A test notification</h2>
  <p>The client shows a desktop notification at once, through the notification server of this session.</p>
  <button id="notify" type="button">Show a test notification</button>
  <div class="out" id="notify-out"></div>
</section>

<section>
  <h2>A chat message from another user</h2>
  <p>The fake server pushes a message from Grace over the client's live events connection, and the client turns
  it into a notification with Reply and Mark as read. Like the Tarsel, it shows none while its main window has
  the focus: after the click, switch to another window. The message goes out 5 seconds after the click, once
  this window has lost the focus.</p>
  <button id="chat" type="button">Send a chat message from Grace</button>
  <div class="out" id="chat-out"></div>
</section>

<section>
  <h2>Sync a folder</h2>
  <p id="sync-about"></p>
  <button id="sync" type="button">Sync the demo folder</button>
  <div class="out" id="sync-out"></div>
</section>

<section>
  <h2>About this client</h2>
  <p>What the client reports about itself. Its About window opens from the tray menu (About).</p>
  <button id="about" type="button">Show what the client reports</button>
  <div class="out" id="about-out"></div>
</section>
</div>

<footer>To stop the demo: Quit in the tray menu, or Ctrl+C in the terminal that started it.</footer>
</main>
<script src="/app.js"></script>
<script src="/demo.js"></script>
</body>
</html>
)HTML";

// A click on "chat" sets chatBusy, which stays set until the POST settles, so further clicks start
// no second countdown. The countdown shows 5, 4, 3, 2, 1 and then tests the focus, 5 seconds after
// the click; a window still focused waits for the blur event or the 500 ms check. The sync button
// waits on the same config promise as the page text, and counts "duplicate" and "overlap" as
// already paired. poll() never clears its polling flag, so repeated clicks still leave one status
// loop, running every 2 seconds.
const char* const kDemoScript = R"JS((function () {
  "use strict";
  function $(id) { return document.getElementById(id); }
  function say(id, text, failed) {
    var el = $(id);
    el.textContent = text;
    el.className = failed ? "out err" : "out";
  }
  function invoke(cmd, args) {
    if (!window.__SHELL__) return Promise.reject("this page is not inside the desktop client");
    return window.__SHELL__.core.invoke(cmd, args || {});
  }
  $("origin").textContent = location.origin;

  $("notify").addEventListener("click", function () {
    invoke("test_notification").then(function () {
      say("notify-out", "Shown: look for \u201cZelvane Tarsel\u201d from your notification server.");
    }, function (e) {
      say("notify-out", "The client answered: " + e +
          (String(e) === "unavailable" ? " (no notification server on the session bus)" : ""), true);
    });
  });

  var chatBusy = false;
  function postChat() {
    say("chat-out", "Sending\u2026");
    fetch("/demo/chat", {method: "POST"}).then(function (r) { return r.json(); }).then(function (a) {
      chatBusy = false;
      if (a.connections > 0) {
        say("chat-out", "Sent: Grace's message went to the client over its events connection. Look for the " +
            "notification; its Reply opens the client's quick-reply window.");
      } else {
        say("chat-out", "Sent, but the client has no events connection open yet: try again in a moment.", true);
      }
    }, function (e) {
      chatBusy = false;
      say("chat-out", "The fake server did not answer: " + e, true);
    });
  }
  $("chat").addEventListener("click", function () {
    if (chatBusy) return;
    chatBusy = true;
    var left = 5;
    (function tick() {
      if (left > 0) {
        say("chat-out", "Switch to another window now: the message goes out in " + left + " s.");
        left -= 1;
        setTimeout(tick, 1000);
      } else if (document.hasFocus()) {
        say("chat-out", "This window still has the focus, so the client would show no notification. The " +
            "message goes out as soon as you switch to another window.");
        // The blur may come before the page's focus state says so: the
        // focus is looked at again too, and the first of the two sends it.
        var sent = false;
        var once = function () {
          if (sent) return;
          sent = true;
          window.removeEventListener("blur", once);
          clearInterval(watch);
          postChat();
        };
        window.addEventListener("blur", once);
        var watch = setInterval(function () { if (!document.hasFocus()) once(); }, 500);
      } else {
        postChat();
      }
    })();
  });

  function describePair(p) {
    var parts = [p.state || "idle"];
    if (p.read_only) parts.push("read-only (your role on this Vaulto folder lets sync only bring files down: " +
                                "files put in the folder stay on this machine)");
    if (p.uploaded) parts.push(p.uploaded + " uploaded");
    if (p.downloaded) parts.push(p.downloaded + " downloaded");
    if (p.pending) parts.push(p.pending + " pending");
    if (p.conflicts && p.conflicts.length) parts.push(p.conflicts.length + " conflict copies");
    if (p.last_sync) parts.push("last round " + new Date(p.last_sync).toLocaleTimeString());
    if (p.last_error) parts.push("error: " + p.last_error);
    return p.local + " \u2194 Vaulto \u201c" + p.remote_name + "\u201d: " + parts.join(", ");
  }
  var polling = false;
  function showStatus() {
    return invoke("sync_status").then(function (s) {
      var mine = (s.pairs || []).filter(function (p) { return p.local === demo.syncFolder; });
      if (!mine.length) return false;
      say("sync-out", describePair(mine[0]) + (s.paused ? " (all sync paused)" : ""));
      return true;
    });
  }
  function poll() {
    if (polling) return;
    polling = true;
    (function again() {
      showStatus().catch(function (e) { say("sync-out", "sync_status: " + e, true); });
      setTimeout(again, 2000);
    })();
  }
  // The folder the fake server was given, and the Vaulto folder it made.
  var demo = {};
  var config = fetch("/demo/config").then(function (r) { return r.json(); });
  config.then(function (d) {
    demo = d;
    if (demo.syncFolder) {
      $("sync-about").textContent = "Pairs the folder " + demo.syncFolder + " on this machine with the folder " +
          "\u201c" + demo.remoteName + "\u201d in the fake server's Vaulto (sync_add), then shows what sync " +
          "reports (sync_status). " + demo.welcome + " comes down from the Vaulto; files you put in the folder go up.";
      showStatus().then(function (paired) { if (paired) poll(); }, function () {});
    } else {
      $("sync-about").textContent = "The fake server knows no demo folder: start it with scripts/run --demo, or " +
          "run fake-tarsel with --demo-folder DIR.";
      $("sync").disabled = true;
    }
  }, function (e) { say("sync-out", "The fake server did not answer: " + e, true); });
  $("sync").addEventListener("click", function () {
    config.then(function () {
      if (!demo.syncFolder) return;
      say("sync-out", "Asking the client\u2026");
      invoke("sync_add", {local: demo.syncFolder, remoteId: demo.remoteId, remoteName: demo.remoteName}).then(
        function () { poll(); },
        function (e) {
          if (String(e) === "duplicate" || String(e) === "overlap") return poll();
          say("sync-out", "The client answered: " + e, true);
        });
    });
  });

  $("about").addEventListener("click", function () {
    invoke("get_about").then(function (a) {
      say("about-out", "Version " + a.version + " (" + a.channel + "), connection " + a.connection +
          (a.user ? ", signed in as " + a.user : "") + ".\nIts data: " + a.data_dir);
    }, function (e) { say("about-out", "The client answered: " + e, true); });
  });
})();
)JS";

// Used both for the file put in the Vaulto folder and for the "welcome" entry of the config, so
// the page text names the file that really comes down.
constexpr const char* kWelcomeName = "Welcome.txt";
constexpr const char* kWelcomeText =
    "This file came from the fake Tarsel's Vaulto.\n"
    "Put files beside it: the client uploads them on its next round.\n";

}  // namespace

// Sets up the demo in an order that matters: the folder node comes first because its id is needed
// to add the welcome file and to fill the config, and the config must be complete before its route
// copies it as text. An empty sync_folder still registers everything; the page then finds no
// folder name, explains how to give one and disables its sync button.
void FakeTarsel::enable_demo(DemoOptions options) {
  const std::string remote_name = "Demo";
  // A role the sync round may write with: the page says files put in the
  // folder go up, and the Vaulto's default role ("owner") would keep the
  // pair read-only.
  VaultoNode folder;
  folder.kind = "folder";
  folder.name = remote_name;
  folder.role = "editor";
  // The returned id ties the welcome file and the page's sync_add call to this one folder.
  // remote_name is kept as its own string because folder is moved from here, while the name is
  // needed again for the config.
  const std::string remote_id = vaulto_->put_node(std::move(folder));
  vaulto_->add_file(remote_id, kWelcomeName, kWelcomeText);
  // The script reads these exact keys: syncFolder, remoteId and remoteName become the arguments of
  // sync_add, and welcome goes into the page text. syncFolder is also compared with the local path
  // of each pair in sync_status, so it has to be spelled as the client reports it.
  nlohmann::json config = {{"syncFolder", options.sync_folder},
                           {"remoteId", remote_id},
                           {"remoteName", remote_name},
                           {"welcome", kWelcomeName}};
  // The same page answers on both paths. It loads its scripts by absolute paths, so they resolve
  // alike from either one. The handler needs no capture because the page is a constant that lives
  // as long as the program.
  for (const char* path : {"/", "/activity"})
    server_->route("GET", path, [](const Request&) { return with_no_store(Response::html(kDemoPage)); });
  server_->route("GET", "/demo.js", [](const Request&) {
    return with_no_store(Response{200, {{"Content-Type", "text/javascript; charset=utf-8"}}, kDemoScript});
  });
  // Asked once the page's buttons are wired, so a request for it also tells
  // that the page is ready.
  server_->route("GET", "/demo/config",
                 [body = config.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace)](const Request&) {
                   return with_no_store(Response::json(200, body));
                 });
  // The thread holds a plain pointer to the server, so it has to be stopped and joined before the
  // server is destroyed. The interval is copied into the lambda, which lets the thread outlive
  // options.
  demo_pinger_ = std::jthread([server = server_.get(), every = options.ping_every](std::stop_token stop) {
    // The mutex guards no data and nothing notifies the condition variable. They serve as a sleep
    // that can be cut short: condition_variable_any has a wait that takes a stop token, so a stop
    // request wakes the thread at once and its join need not sit out the interval.
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    for (;;) {
      // The predicate is always false, so a spurious wakeup goes back to waiting, and only the end
      // of the interval or a stop request gets past this line. The first ping therefore comes one
      // full interval after the start.
      cv.wait_for(lock, stop, every, [] { return false; });
      // The wait returns false for a timeout and for a stop alike, so the token has to be asked
      // which it was. Asking before the loop below keeps a stopped thread from starting another
      // round of pings.
      if (stop.stop_requested()) return;
      // The peers are fetched anew each round, so connections opened since the last ping are
      // included, and those no longer open are skipped.
      for (const auto& peer : server->ws_peers())
        if (peer->is_open()) peer->send_ping();
    }
  });
  // A message from another user in a conversation of the demo account, as
  // the real server pushes one: on the feed and on every open WebSocket.
  auto said = std::make_shared<int>(0);
  // The count sits behind a shared pointer, so copies of the handler go on with one numbering, and
  // the lambda can raise it without being mutable. Moving say out is possible here because this is
  // the last use of options.
  server_->route("POST", "/demo/chat", [this, said, say = std::move(options.say)](const Request&) {
    const int n = ++*said;
    // The first click gives "Hi! Lunch at noon?", the second "Message 2 from Grace", so later
    // messages can be told apart.
    const std::string body = n == 1 ? "Hi! Lunch at noon?" : "Message " + std::to_string(n) + " from Grace";
    // The number also makes the id and the sequence, so the second message is "m-demo-2" with seq
    // 2. Conversation and sender stay fixed, which puts all the demo messages in one conversation.
    push_event("chat.message", {{"id", "m-demo-" + std::to_string(n)},
                                {"conversationId", "c-demo"},
                                {"seq", n},
                                {"sender", {{"id", "u-grace"}, {"name", "Grace"}}},
                                {"body", body}});
    // Counted after the push, so this is the number of connections open at that moment, not a
    // receipt from the client.
    const auto peers = server_->ws_peers();
    const auto open = std::count_if(peers.begin(), peers.end(), [](const auto& p) { return p->is_open(); });
    // The callback is optional: with an empty one the message is still pushed and answered, just
    // not reported.
    if (say)
      say("demo: chat message " + std::to_string(n) + " from Grace pushed to " + std::to_string(open) +
          " events connection(s)");
    // The page tests this number: above 0 it says that the message was sent, and 0 makes it ask
    // the user to try again in a moment.
    return Response::json(200, nlohmann::json{{"connections", open}}.dump());
  });
}

}  // namespace zelvane::fake
