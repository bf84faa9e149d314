// Remote-control banner: tells the user that someone controls this desktop
// and offers Stop. Every text arrives in the query.
(function () {
  "use strict";
  var q = new URLSearchParams(location.search);
  var get = function (name) { return q.get(name) || ""; };
  var lang = get("lang") || "tr";
  document.documentElement.lang = lang;
  if (lang === "ar") document.documentElement.dir = "rtl";

  var text = get("text");
  document.getElementById("text").textContent = text;
  document.getElementById("key").textContent = get("hotkey");
  document.title = text || "Zelvane Tarsel";

  var stop = document.getElementById("stop");
  stop.textContent = get("stop") || "Durdur";
  stop.addEventListener("click", function () {
    var shell = window.__SHELL__;
    if (!shell || !shell.core) return;
    try {
      Promise.resolve(shell.core.invoke("control_stop", {})).catch(function () {});
    } catch (e) { /* the shortcut still ends the session */ }
  });
})();
