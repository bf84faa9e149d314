// Quick-reply page: takes the reply to one notification and hands it to the
// native side, which sends it in the background and closes this window.
(function () {
  "use strict";
  var L = window.ZelvaneLocal;
  var q = new URLSearchParams(location.search);
  var lang = q.get("lang") || L.lang;
  L.apply(lang);

  var $ = function (id) { return document.getElementById(id); };
  var key = q.get("key") || "";
  var title = q.get("title") || "";
  $("title").textContent = title;
  $("quote").textContent = q.get("body") || "";
  document.title = L.msg(lang, "reply") + " — " + title;

  var field = $("text");
  var send = $("send");
  var error = $("error");
  // One send at a time: Enter and the button both come through here.
  var sending = false;

  function submit() {
    if (sending) return;
    var v = L.cleanReply(field.value);
    if (v === null) {
      error.textContent = L.msg(lang, "empty");
      return;
    }
    sending = true;
    send.disabled = true;
    L.invoke("quick_reply", { key: key, text: v }).then(function () {
      /* the native side closes the window */
    }, function () {
      sending = false;
      error.textContent = L.msg(lang, "sendFailed");
      send.disabled = false;
    });
  }

  $("form").addEventListener("submit", function (e) {
    e.preventDefault();
    submit();
  });

  field.addEventListener("keydown", function (e) {
    if (e.key === "Enter" && !e.shiftKey && !e.isComposing && e.keyCode !== 229) {
      e.preventDefault();
      submit();
    } else if (e.key === "Escape") {
      e.preventDefault();
      window.close();
    }
  });

  $("cancel").addEventListener("click", function () { window.close(); });

  field.focus();
})();
