// Incoming-call page: who is calling, and Answer, Answer with video or
// Decline. Every text arrives in the query; the choice goes to call_action.
(function () {
  "use strict";
  var q = new URLSearchParams(location.search);
  var get = function (name) { return q.get(name) || ""; };
  var $ = function (id) { return document.getElementById(id); };

  var id = get("id");
  var caller = get("caller");
  var video = get("video") === "1";
  var lang = get("lang") || "tr";

  document.documentElement.lang = lang;
  if (lang === "ar") document.documentElement.dir = "rtl";

  $("caller").textContent = caller;
  var trimmed = caller.trim();
  // The first whole character, so that a name starting with an emoji or a
  // supplementary-plane letter never shows half a surrogate pair.
  var first = trimmed ? String.fromCodePoint(trimmed.codePointAt(0)) : "";
  $("avatar").textContent = first ? first.toUpperCase() : "?";

  var incoming = get("l_incoming");
  $("kind").textContent = incoming;
  document.title = (incoming || "Zelvane Tarsel") + " — " + caller;

  $("answer").textContent = get("l_answer") || "Yanıtla";
  $("decline").textContent = get("l_decline") || "Reddet";
  if (video) {
    $("video").hidden = false;
    $("video").textContent = get("l_video") || "Görüntülü";
  }

  function act(action) {
    var shell = window.__SHELL__;
    if (!shell || !shell.core) return;
    try {
      Promise.resolve(shell.core.invoke("call_action", { callId: id, action: action })).catch(function () {});
    } catch (e) { /* the window stays; the user may try again */ }
  }

  $("answer").addEventListener("click", function () { act("answer"); });
  $("video").addEventListener("click", function () { act("answer-video"); });
  $("decline").addEventListener("click", function () { act("decline"); });

  // One key press, one action: Enter on a focused button is left to the
  // engine, which activates that button; a held key repeats nothing.
  document.addEventListener("keydown", function (e) {
    if (e.repeat) {
      if (e.key === "Enter" || e.key === "Escape") e.preventDefault();
      return;
    }
    if (e.key === "Escape") {
      e.preventDefault();
      act("decline");
    } else if (e.key === "Enter") {
      var t = e.target;
      if (t && t.tagName === "BUTTON") return;
      e.preventDefault();
      act("answer");
    }
  });

  $("answer").focus();

  if (get("ring") === "1") startRing();

  function startRing() {
    var ctx = null;
    var timer = null;
    try {
      var Ctor = window.AudioContext || window.webkitAudioContext;
      ctx = new Ctor();
      var burst = function () {
        var t0 = ctx.currentTime;
        [0, 0.45].forEach(function (o) {
          var g = ctx.createGain();
          g.gain.setValueAtTime(0, t0 + o);
          g.gain.linearRampToValueAtTime(0.18, t0 + o + 0.02);
          g.gain.setValueAtTime(0.18, t0 + o + 0.35);
          g.gain.linearRampToValueAtTime(0, t0 + o + 0.4);
          g.connect(ctx.destination);
          [440, 480].forEach(function (f) {
            var osc = ctx.createOscillator();
            osc.frequency.value = f;
            osc.connect(g);
            osc.start(t0 + o);
            osc.stop(t0 + o + 0.4);
          });
        });
      };
      // The stop is scheduled first so that it wins over a burst due at the
      // same moment: nothing starts at or after 60 s.
      setTimeout(function () { clearInterval(timer); }, 60000);
      burst();
      timer = setInterval(function () {
        try { burst(); } catch (e) { /* silence */ }
      }, 3000);
      window.addEventListener("beforeunload", function () {
        clearInterval(timer);
        try { ctx.close(); } catch (e) { /* already gone */ }
      });
    } catch (e) {
      if (timer !== null) clearInterval(timer);
    }
  }
})();
