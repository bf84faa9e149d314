// Connect page: asks for the organisation's server address and hands it to
// the native side, which checks, probes and saves it.
(function () {
  "use strict";

  var MESSAGES = {
    tr: {
      title: "Zelvane Tarsel'a bağlan",
      intro: "Kuruluşunuzun Zelvane Tarsel adresini girin. Yöneticiniz bu adresi size iletmiş olmalı.",
      server: "Sunucu adresi",
      connect: "Bağlan",
      connecting: "Bağlanılıyor…",
      hint: "HTTPS zorunludur. Adres kurumsal yönetimle önceden tanımlanmışsa bu ekran gösterilmez.",
      empty: "Sunucu adresini girin.",
      invalid: "Adres geçersiz.",
      "https-required": "Güvenli bağlantı (HTTPS) zorunlu.",
      unreachable: "Sunucuya ulaşılamadı. Adresi ve ağ bağlantınızı denetleyin.",
      locked: "Sunucu adresi kuruluşunuz tarafından yönetiliyor.",
      version: "Sürüm"
    },
    en: {
      title: "Connect to Zelvane Tarsel",
      intro: "Enter your organization's Zelvane Tarsel address. Your administrator should have sent it to you.",
      server: "Server address",
      connect: "Connect",
      connecting: "Connecting…",
      hint: "HTTPS is required. If the address is preset by your organization, this screen is skipped.",
      empty: "Enter the server address.",
      invalid: "Invalid address.",
      "https-required": "A secure (HTTPS) connection is required.",
      unreachable: "The server could not be reached. Check the address and your network.",
      locked: "The server address is managed by your organization.",
      version: "Version"
    },
    de: {
      title: "Mit Zelvane Tarsel verbinden",
      intro: "Geben Sie die Zelvane-Tarsel-Adresse Ihrer Organisation ein. Ihr Administrator sollte sie Ihnen mitgeteilt haben.",
      server: "Serveradresse",
      connect: "Verbinden",
      connecting: "Verbinde…",
      hint: "HTTPS ist erforderlich. Ist die Adresse von Ihrer Organisation vorgegeben, entfällt dieser Bildschirm.",
      empty: "Geben Sie die Serveradresse ein.",
      invalid: "Ungültige Adresse.",
      "https-required": "Eine sichere Verbindung (HTTPS) ist erforderlich.",
      unreachable: "Der Server ist nicht erreichbar. Prüfen Sie Adresse und Netzwerk.",
      locked: "Die Serveradresse wird von Ihrer Organisation verwaltet.",
      version: "Version"
    },
    ar: {
      title: "الاتصال بـ Zelvane Tarsel",
      intro: "أدخل عنوان Zelvane Tarsel الخاص بمؤسستك. يُفترض أن يكون المسؤول قد أرسله إليك.",
      server: "عنوان الخادم",
      connect: "اتصال",
      connecting: "جارٍ الاتصال…",
      hint: "HTTPS مطلوب. إذا كان العنوان محددًا مسبقًا من مؤسستك فلن تظهر هذه الشاشة.",
      empty: "أدخل عنوان الخادم.",
      invalid: "العنوان غير صالح.",
      "https-required": "يلزم اتصال آمن (HTTPS).",
      unreachable: "تعذّر الوصول إلى الخادم. تحقق من العنوان والشبكة.",
      locked: "عنوان الخادم تديره مؤسستك.",
      version: "الإصدار"
    }
  };

  var has = function (o, k) { return Object.prototype.hasOwnProperty.call(o, k); };

  function pickLang(tags) {
    var list = tags || [];
    for (var i = 0; i < list.length; i++) {
      var code = String(list[i] || "").slice(0, 2).toLowerCase();
      if (has(MESSAGES, code)) return code;
    }
    return "en";
  }

  function precheck(value) {
    var v = String(value == null ? "" : value).trim();
    if (!v) return "empty";
    var m = /^([a-z][a-z0-9+.\-]*):\/\//i.exec(v);
    if (m && !/^https?$/i.test(m[1])) return "invalid";
    if (/\s/.test(v)) return "invalid";
    return "";
  }

  function messageFor(lang, code) {
    var cat = has(MESSAGES, lang) ? MESSAGES[lang] : MESSAGES.en;
    return has(cat, code) ? cat[code] : cat.invalid;
  }

  function errorCode(e) {
    if (e && typeof e === "object" && e.message) return String(e.message);
    return String(e);
  }

  // Exposed for tests of the page's own rules; nothing on the page reads it.
  window.ZelvaneConnect = { MESSAGES: MESSAGES, pickLang: pickLang, precheck: precheck, messageFor: messageFor };

  var tags = navigator.languages ? navigator.languages : [navigator.language];
  var lang = pickLang(tags);
  var root = document.documentElement;
  root.lang = lang;
  root.dir = lang === "ar" ? "rtl" : "ltr";
  var nodes = document.querySelectorAll("[data-i18n]");
  for (var i = 0; i < nodes.length; i++) nodes[i].textContent = MESSAGES[lang][nodes[i].getAttribute("data-i18n")];

  var shell = window.__SHELL__;
  var invoke = shell && shell.core ? function (cmd, args) { return shell.core.invoke(cmd, args); } : null;

  var form = document.getElementById("connect");
  var field = document.getElementById("server");
  var error = document.getElementById("error");
  var button = document.getElementById("submit");
  var version = document.getElementById("version");
  var adding = /[?&]add=1/.test(location.search);

  if (invoke) {
    Promise.resolve()
      .then(function () { return invoke("get_settings", {}); })
      .then(function (s) {
        if (!s) return;
        if (s.version) version.textContent = MESSAGES[lang].version + " " + s.version;
        if (s.server && !adding) field.value = s.server;
        if (s.locked === true) {
          field.disabled = true;
          error.textContent = MESSAGES[lang].locked;
        }
      })
      .catch(function () {});
  }

  function fail(code) {
    error.textContent = messageFor(lang, code);
    button.disabled = false;
    button.textContent = MESSAGES[lang].connect;
  }

  form.addEventListener("submit", function (e) {
    e.preventDefault();
    var objection = precheck(field.value);
    if (objection) {
      error.textContent = messageFor(lang, objection);
      return;
    }
    error.textContent = "";
    button.disabled = true;
    button.textContent = MESSAGES[lang].connecting;
    if (!invoke) {
      fail("unreachable");
      return;
    }
    Promise.resolve()
      .then(function () { return invoke("set_server", { url: field.value }); })
      .then(function () { /* the main window moves on to the Tarsel */ }, function (err) { fail(errorCode(err)); });
  });

  field.focus();
})();
