// Start page: shows the brand and opens the Tarsel web application, retrying
// at growing intervals while the server cannot be reached.
(function () {
  "use strict";
  var L = window.ZelvaneLocal;
  var lang = L.lang;
  L.apply(lang);

  var $ = function (id) { return document.getElementById(id); };
  var attempt = 0;
  var timer = null;

  function errorCode(e) {
    if (e && typeof e === "object" && e.message) return String(e.message);
    return String(e);
  }

  function showLetter(box, name) {
    var trimmed = name.trim();
    box.classList.remove("zelvane");
    box.textContent = trimmed ? trimmed.charAt(0).toUpperCase() : "Z";
  }

  L.invoke("get_brand", {}).then(function (b) {
    if (!b) return;
    var name = typeof b.name === "string" ? b.name : "";
    var icon = typeof b.icon === "string" ? b.icon : "";
    if (name) {
      $("name").textContent = name;
      document.title = name;
    }
    var box = $("logo");
    if (icon) {
      var img = document.createElement("img");
      img.src = icon;
      img.alt = "";
      box.textContent = "";
      box.appendChild(img);
      box.classList.add("zelvane");
    } else if (name && name !== "Zelvane Tarsel") {
      showLetter(box, name);
    }
  }).catch(function () {});

  L.invoke("get_settings", {}).then(function (s) {
    if (s && s.locked === true) $("change").hidden = true;
  }).catch(function () {});

  function countdown(n) {
    $("retry").textContent = L.msg(lang, "retryIn", { n: n });
    if (n <= 0) {
      tryOpen();
      return;
    }
    timer = setTimeout(function () { countdown(n - 1); }, 1000);
  }

  function tryOpen() {
    if (timer !== null) {
      clearTimeout(timer);
      timer = null;
    }
    $("spinner").hidden = false;
    $("actions").hidden = true;
    $("retry").textContent = "";
    $("status").textContent = L.msg(lang, "connecting");
    L.invoke("open_tarsel", {}).then(function () {
      /* the main window is on its way to the Tarsel */
    }, function (err) {
      var code = errorCode(err);
      $("spinner").hidden = true;
      $("actions").hidden = false;
      $("status").textContent = L.msg(lang, code === "no-server" ? "noServer" : "unreachable");
      if (code === "no-server") {
        location.replace("index.html");
        return;
      }
      var wait = L.retryDelay(attempt);
      attempt += 1;
      countdown(wait);
    });
  }

  $("now").addEventListener("click", function () {
    attempt = 0;
    tryOpen();
  });

  tryOpen();
})();
