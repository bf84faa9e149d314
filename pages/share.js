// Share panel: the floating bar shown while the user shares the screen. It
// draws only what the meeting page sends and hands every choice back as a
// named action; it holds no meeting logic of its own.
(function () {
  "use strict";

  var SIZE = { fullW: 560, miniW: 236, rowH: 56, reactH: 48, peopleH: 84 };
  var REACTIONS = ["\u{1F44D}", "\u2764\uFE0F", "\u{1F44F}", "\u{1F602}", "\u{1F62E}", "\u{1F389}"];
  var PREF_KEY = "zelvane.sharePanel";
  var SVG_NS = "http://www.w3.org/2000/svg";

  function fill(s, v) {
    var text = s == null ? "" : String(s);
    return text.replace(/\{(name|n)\}/g, function (_, key) {
      var value = v ? v[key] : undefined;
      return value == null ? "" : String(value);
    });
  }

  function pad2(n) { return (n < 10 ? "0" : "") + n; }

  function formatDuration(ms) {
    var s = Math.max(0, Math.floor(ms / 1000));
    if (!isFinite(s)) s = 0;
    var h = Math.floor(s / 3600);
    var m = Math.floor((s % 3600) / 60);
    var sec = s % 60;
    return h > 0 ? h + ":" + pad2(m) + ":" + pad2(sec) : pad2(m) + ":" + pad2(sec);
  }

  function nonZeroNumber(x) { return typeof x === "number" && isFinite(x) && x !== 0; }

  function elapsed(state, now) {
    var st = state || {};
    var base = nonZeroNumber(st.elapsedMs) ? st.elapsedMs : 0;
    var sent = nonZeroNumber(st.sentAt) ? st.sentAt : now;
    return base + Math.max(0, now - sent);
  }

  function panelSize(view) {
    if (view.collapsed) return { width: SIZE.miniW, height: SIZE.rowH };
    var h = SIZE.rowH;
    if (view.tray) h += SIZE.reactH;
    if (view.people) h += SIZE.peopleH;
    return { width: SIZE.fullW, height: h };
  }

  function loadPrefs(storage) {
    try {
      var raw = storage ? storage.getItem(PREF_KEY) : null;
      var p = raw ? JSON.parse(raw) : null;
      if (!p || typeof p !== "object") return { collapsed: false, people: false };
      return { collapsed: p.collapsed === true, people: p.people === true };
    } catch (e) {
      return { collapsed: false, people: false };
    }
  }

  window.ZelvaneShare = {
    SIZE: SIZE, REACTIONS: REACTIONS, fill: fill, formatDuration: formatDuration,
    elapsed: elapsed, panelSize: panelSize, loadPrefs: loadPrefs
  };

  // --- page ---------------------------------------------------------------

  var app = document.getElementById("app");
  var icons = window.SHARE_ICONS || {};

  function storage() {
    try { return window.localStorage; } catch (e) { return null; }
  }

  var view = { collapsed: false, people: false, tray: null };
  try {
    var prefs = loadPrefs(storage());
    view.collapsed = prefs.collapsed;
    view.people = prefs.people;
  } catch (e) { /* defaults */ }
  var payload = null;

  function call(cmd, args) {
    try {
      var shell = window.__SHELL__;
      if (!shell || !shell.core) return Promise.resolve(undefined);
      return Promise.resolve(shell.core.invoke(cmd, args)).catch(function () { return undefined; });
    } catch (e) {
      return Promise.resolve(undefined);
    }
  }

  function action(name, emoji) {
    call("share_panel_action", { action: name, emoji: name === "react" ? emoji : null });
  }

  function resize() {
    var s = panelSize(view);
    call("share_panel_resize", { width: s.width, height: s.height });
  }

  function label(key) {
    var labels = payload && payload.labels;
    var v = labels && typeof labels === "object" ? labels[key] : undefined;
    return v == null ? "" : String(v);
  }

  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text != null) e.textContent = text;
    return e;
  }

  function icon(name, cls) {
    var svg = document.createElementNS(SVG_NS, "svg");
    svg.setAttribute("viewBox", "0 0 20 20");
    svg.setAttribute("width", "20");
    svg.setAttribute("height", "20");
    svg.setAttribute("fill", "currentColor");
    svg.setAttribute("aria-hidden", "true");
    if (cls) svg.setAttribute("class", cls);
    var paths = icons[name] || [];
    for (var i = 0; i < paths.length; i++) {
      var p = document.createElementNS(SVG_NS, "path");
      p.setAttribute("d", paths[i]);
      svg.appendChild(p);
    }
    return svg;
  }

  function button(opt) {
    var b = el("button", "btn" + (opt.tone ? " " + opt.tone : ""));
    b.type = "button";
    b.setAttribute("data-key", opt.key);
    b.setAttribute("aria-label", opt.name);
    b.title = opt.name;
    if (opt.pressed !== undefined) b.setAttribute("aria-pressed", opt.pressed ? "true" : "false");
    if (opt.disabled) b.disabled = true;
    if (opt.icon) b.appendChild(icon(opt.icon));
    if (opt.text) b.appendChild(el("span", "txt", opt.text));
    if (opt.badge) {
      var badge = el("span", "badge", opt.badge > 99 ? "99+" : String(opt.badge));
      badge.setAttribute("aria-hidden", "true");
      b.appendChild(badge);
    }
    b.addEventListener("click", opt.onClick);
    return b;
  }

  function setView(next) {
    view = next;
    try {
      var st = storage();
      if (st) st.setItem(PREF_KEY, JSON.stringify({ collapsed: view.collapsed, people: view.people }));
    } catch (e) { /* the choice lasts while the page lives */ }
    resize();
    render();
  }

  function withView(changes) {
    var next = { collapsed: view.collapsed, people: view.people, tray: view.tray };
    for (var k in changes) next[k] = changes[k];
    return next;
  }

  function statusArea(state) {
    var s = el("div", "status");
    s.setAttribute("data-shell-drag-region", "");
    s.title = label("drag");
    var grip = icon("grip", "grip");
    grip.setAttribute("data-shell-drag-region", "");
    s.appendChild(grip);
    var dot = el("span", "dot");
    dot.setAttribute("aria-hidden", "true");
    dot.setAttribute("data-shell-drag-region", "");
    s.appendChild(dot);
    var lines = el("div", "lines");
    lines.setAttribute("data-shell-drag-region", "");
    var l1 = el("div", "line1");
    l1.setAttribute("data-shell-drag-region", "");
    if (!view.collapsed) l1.appendChild(document.createTextNode(label("sharing") + " \u00B7 "));
    l1.appendChild(el("span", "time", formatDuration(elapsed(state, Date.now()))));
    lines.appendChild(l1);
    if (!view.collapsed) {
      var speaker = state.speaker == null ? "" : String(state.speaker);
      var l2 = el("div", "line2", speaker ? fill(label("speaking"), { name: speaker }) : label("quiet"));
      l2.setAttribute("data-shell-drag-region", "");
      l2.setAttribute("aria-live", "polite");
      lines.appendChild(l2);
    }
    s.appendChild(lines);
    return s;
  }

  function micButton(state) {
    return button({
      key: "mic",
      name: state.mic ? label("micOff") : state.canMic ? label("micOn") : label("micBlocked"),
      tone: state.mic ? "" : "off",
      pressed: !state.mic,
      disabled: !state.canMic,
      icon: state.mic ? "mic" : "micOff",
      onClick: function () { action("toggle_mic"); }
    });
  }

  function stopButton() {
    return button({
      key: "stop", name: label("stop"), tone: "danger wide", icon: "stop",
      text: view.collapsed ? "" : label("stop"),
      onClick: function () { action("stop_share"); }
    });
  }

  function reactTray(state) {
    var tray = el("div", "tray");
    tray.setAttribute("role", "group");
    tray.setAttribute("aria-label", label("reactions"));
    if (state.canReact === true) {
      REACTIONS.forEach(function (emoji, i) {
        var b = el("button", "emoji", emoji);
        b.type = "button";
        var name = label("r" + i) || emoji;
        b.setAttribute("aria-label", name);
        b.title = name;
        b.setAttribute("data-key", "r" + i);
        b.addEventListener("click", function () { action("react", emoji); });
        tray.appendChild(b);
      });
    } else {
      tray.appendChild(el("p", "note", label("reactOff")));
    }
    return tray;
  }

  function leaveTray() {
    var tray = el("div", "tray");
    tray.setAttribute("role", "group");
    tray.setAttribute("aria-label", label("leaveAsk"));
    tray.appendChild(el("span", "ask", label("leaveAsk")));
    tray.appendChild(button({
      key: "leave-yes", name: label("leaveYes"), text: label("leaveYes"), tone: "danger wide", icon: "leave",
      onClick: function () { action("leave"); }
    }));
    tray.appendChild(button({
      key: "leave-no", name: label("cancel"), text: label("cancel"), tone: "wide",
      onClick: function () { setView(withView({ tray: null })); }
    }));
    return tray;
  }

  function peopleStrip(state) {
    var ul = el("ul", "people");
    ul.setAttribute("aria-label", label("peopleShow"));
    var list = Array.isArray(state.people) ? state.people : [];
    list.forEach(function (p) {
      if (!p || typeof p !== "object") return;
      var name = p.name == null ? "" : String(p.name);
      var li = el("li", "thumb" + (p.speaking === true ? " speaking" : ""));
      li.title = name;
      var ini = el("span", "ini", p.initials ? String(p.initials) : "?");
      ini.setAttribute("aria-hidden", "true");
      li.appendChild(ini);
      li.appendChild(el("span", "name", name));
      ul.appendChild(li);
    });
    return ul;
  }

  function render() {
    var focused = document.activeElement && document.activeElement.getAttribute
      ? document.activeElement.getAttribute("data-key") : null;
    app.textContent = "";
    if (!payload || !payload.state) return;
    var state = payload.state;
    var root = document.documentElement;
    root.lang = payload.lang ? String(payload.lang) : "tr";
    root.dir = payload.rtl === true ? "rtl" : "ltr";
    document.title = label("title") || "Zelvane Tarsel";

    var bar = el("div", "bar");
    bar.setAttribute("role", "toolbar");
    bar.setAttribute("aria-label", label("title"));
    bar.appendChild(statusArea(state));

    if (view.collapsed) {
      bar.appendChild(micButton(state));
      bar.appendChild(stopButton());
      bar.appendChild(button({
        key: "expand", name: label("expand"), icon: "expand",
        onClick: function () { setView(withView({ collapsed: false, tray: null })); }
      }));
      app.appendChild(bar);
    } else {
      var unread = typeof state.unread === "number" && isFinite(state.unread) ? state.unread : 0;
      bar.appendChild(micButton(state));
      bar.appendChild(button({
        key: "cam",
        name: state.cam ? label("camOff") : state.canCam ? label("camOn") : label("camBlocked"),
        tone: state.cam ? "" : "off",
        disabled: !state.canCam,
        icon: state.cam ? "video" : "videoOff",
        onClick: function () { action("toggle_cam"); }
      }));
      bar.appendChild(button({
        key: "hand", name: state.hand ? label("handDown") : label("handUp"),
        tone: state.hand ? "hand" : "", pressed: !!state.hand, icon: state.hand ? "handOn" : "hand",
        onClick: function () { action("toggle_hand"); }
      }));
      bar.appendChild(button({
        key: "react", name: label("react"), tone: view.tray === "react" ? "active" : "",
        pressed: view.tray === "react", icon: "react",
        onClick: function () { setView(withView({ tray: view.tray === "react" ? null : "react" })); }
      }));
      bar.appendChild(button({
        key: "chat", name: unread ? fill(label("chatUnread"), { n: unread }) : label("chat"),
        icon: "chat", badge: unread,
        onClick: function () { action("open_chat"); }
      }));
      bar.appendChild(button({
        key: "people", name: view.people ? label("peopleHide") : label("peopleShow"),
        tone: view.people ? "active" : "", pressed: view.people, icon: "people",
        onClick: function () { setView(withView({ people: !view.people })); }
      }));
      bar.appendChild(button({
        key: "focus", name: label("focus"), icon: "focus",
        onClick: function () { action("focus"); }
      }));
      bar.appendChild(stopButton());
      bar.appendChild(button({
        key: "leave", name: label("leave"), tone: "danger", pressed: view.tray === "leave", icon: "leave",
        onClick: function () { setView(withView({ tray: view.tray === "leave" ? null : "leave" })); }
      }));
      bar.appendChild(button({
        key: "collapse", name: label("collapse"), icon: "collapse",
        onClick: function () { setView(withView({ collapsed: true, tray: null })); }
      }));
      app.appendChild(bar);
      if (view.tray === "react") app.appendChild(reactTray(state));
      if (view.tray === "leave") app.appendChild(leaveTray());
      if (view.people) app.appendChild(peopleStrip(state));
    }

    if (focused) {
      var target = app.querySelector('[data-key="' + focused + '"]');
      if (target && !target.disabled) target.focus();
    }
  }

  function applyPayload(value) {
    if (!value || typeof value !== "object" || !value.state) return;
    payload = value;
    render();
  }

  document.addEventListener("keydown", function (e) {
    if (e.key === "Escape" && view.tray) setView(withView({ tray: null }));
  });

  setInterval(function () {
    var t = app.querySelector(".time");
    if (t && payload && payload.state) t.textContent = formatDuration(elapsed(payload.state, Date.now()));
  }, 1000);

  var shell = window.__SHELL__;
  if (shell && shell.event) {
    try {
      Promise.resolve(shell.event.listen("zelvane://share-panel-state", function (e) {
        applyPayload(e ? e.payload : undefined);
      })).catch(function () {});
    } catch (e) { /* the state reply still draws the panel */ }
  }

  call("share_panel_state", {}).then(function (reply) {
    if (!payload) applyPayload(reply);
    resize();
  });
})();
