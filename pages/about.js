// About page: what the program is and how it is connected, plus the log
// folder and the update check with a live status line.
(function () {
  "use strict";
  var L = window.ZelvaneLocal;
  var lang = L.lang;
  L.apply(lang);

  var $ = function (id) { return document.getElementById(id); };
  var button = $("update");
  var line = $("update-status");

  function show(id, value) {
    var v = value == null ? "" : String(value);
    $(id).textContent = v === "" ? "—" : v;
  }

  function showStatus(s) {
    if (!s) return;
    var text = L.updateText(lang, s);
    line.textContent = text;
    line.hidden = text === "";
    button.disabled = L.updateBusy(s);
  }

  function fill(a) {
    if (!a) return;
    var brand = a.brand || {};
    show("version", a.version);
    show("platform", (a.platform == null ? "" : a.platform) + " / " + (a.arch == null ? "" : a.arch));
    show("channel", a.channel);
    show("server", brand.server);
    show("user", a.user);
    show("connection", a.connection == null || a.connection === "" ? "" : L.msg(lang, "state_" + a.connection));
    show("data", a.data_dir);
    $("managed").hidden = a.managed !== true;
    button.hidden = a.self_update !== true;
    if (a.self_update === true) showStatus(a.update);
    if (typeof brand.name === "string" && brand.name) {
      $("name").textContent = brand.name;
      document.title = brand.name;
    }
    if (typeof brand.icon === "string" && brand.icon) {
      var img = document.createElement("img");
      img.src = brand.icon;
      img.alt = "";
      $("logo").textContent = "";
      $("logo").appendChild(img);
      $("logo").classList.add("zelvane");
    }
  }

  L.invoke("get_about", {}).then(fill).catch(function () {});

  $("logs").addEventListener("click", function () {
    L.invoke("open_log_folder", {}).catch(function () {});
  });

  L.listen("zelvane://update", function (payload) {
    // Events follow the flow only while the button is offered at all.
    if (!button.hidden) showStatus(payload);
  });

  button.addEventListener("click", function () {
    if (button.disabled) return;
    showStatus({ phase: "checking" });
    L.invoke("check_update", {}).then(function (value) {
      showStatus(L.checkResultState(null, value));
    }, function (err) {
      var code = err && typeof err === "object" && err.message ? err.message : err;
      var s = L.checkResultState(code, null);
      if (s) {
        showStatus(s);
        return;
      }
      return L.invoke("get_about", {}).then(function (a) { showStatus(a && a.update); });
    }).catch(function () {
      button.disabled = false;
    });
  });

  document.addEventListener("keydown", function (e) {
    if (e.key === "Escape") window.close();
  });
})();
