// Shared script of the start, About and quick-reply pages: the text catalogue,
// the language rule, the update texts and a thin wrapper over the page API.
(function () {
  "use strict";

  var LOCAL_MESSAGES = {
    tr: {
      connecting: "Bağlanılıyor…",
      unreachable: "Sunucuya ulaşılamıyor.",
      retryIn: "{n} sn sonra yeniden denenecek.",
      retryNow: "Şimdi dene",
      changeServer: "Sunucuyu değiştir",
      noServer: "Sunucu seçilmedi.",
      about: "Hakkında",
      version: "Sürüm",
      platform: "Platform",
      channel: "Güncelleme kanalı",
      server: "Sunucu",
      user: "Kullanıcı",
      connection: "Bildirim bağlantısı",
      managed: "Ayarlar kuruluşunuz tarafından yönetiliyor.",
      openLogs: "Günlük klasörünü aç",
      checkUpdate: "Güncellemeleri denetle",
      licenses: "Zelvane Tarsel masaüstü; açık kaynak bileşenler MIT, Apache-2.0, BSD, ISC ve MPL-2.0 lisanslarıyla.",
      dataDir: "Veri klasörü",
      state_connected: "Bağlı",
      state_connecting: "Bağlanıyor",
      state_offline: "Bağlantı yok — yeniden deneniyor",
      state_signed_out: "Oturum kapalı",
      state_idle: "Kapalı",
      reply: "Yanıtla",
      send: "Gönder",
      cancel: "Vazgeç",
      replyHint: "Enter gönderir, Shift+Enter yeni satır.",
      sendFailed: "Gönderilemedi. Yeniden deneyin.",
      empty: "Yanıt boş olamaz.",
      updChecking: "Denetleniyor…",
      updCurrent: "Zelvane Tarsel güncel.",
      updAvailable: "Yeni sürüm {version} hazır.",
      updManaged: "Güncellemeler kuruluşunuz tarafından yönetiliyor.",
      updFailed: "Güncelleme denetlenemedi.",
      updInstallFailed: "Güncelleme yüklenemedi.",
      updErr_no_server: "Önce oturum açın.",
      updErr_network: "Sunucuya ulaşılamıyor.",
      updErr_server: "Sunucu geçerli bir güncelleme yanıtı vermedi.",
      updErr_signature: "Paket imzası doğrulanamadı.",
      updErr_other: "Ayrıntılar günlük klasöründe.",
      updDownloading: "İndiriliyor…",
      updDownloadingPct: "İndiriliyor… %{n}",
      updInstalling: "Yükleniyor; uygulama yeniden başlayacak…"
    },
    en: {
      connecting: "Connecting…",
      unreachable: "The server cannot be reached.",
      retryIn: "Retrying in {n} s.",
      retryNow: "Try now",
      changeServer: "Change server",
      noServer: "No server selected.",
      about: "About",
      version: "Version",
      platform: "Platform",
      channel: "Update channel",
      server: "Server",
      user: "User",
      connection: "Notification connection",
      managed: "Settings are managed by your organization.",
      openLogs: "Open log folder",
      checkUpdate: "Check for updates",
      licenses: "Zelvane Tarsel desktop; open-source components under MIT, Apache-2.0, BSD, ISC and MPL-2.0 licenses.",
      dataDir: "Data folder",
      state_connected: "Connected",
      state_connecting: "Connecting",
      state_offline: "Offline — retrying",
      state_signed_out: "Signed out",
      state_idle: "Off",
      reply: "Reply",
      send: "Send",
      cancel: "Cancel",
      replyHint: "Enter sends, Shift+Enter adds a line.",
      sendFailed: "Could not send. Try again.",
      empty: "The reply cannot be empty.",
      updChecking: "Checking…",
      updCurrent: "Zelvane Tarsel is up to date.",
      updAvailable: "New version {version} is ready.",
      updManaged: "Updates are managed by your organization.",
      updFailed: "Could not check for updates.",
      updInstallFailed: "The update could not be installed.",
      updErr_no_server: "Sign in first.",
      updErr_network: "The server cannot be reached.",
      updErr_server: "The server did not return a valid update response.",
      updErr_signature: "The package signature could not be verified.",
      updErr_other: "Details are in the log folder.",
      updDownloading: "Downloading…",
      updDownloadingPct: "Downloading… {n}%",
      updInstalling: "Installing; the app will restart…"
    },
    de: {
      connecting: "Verbinde…",
      unreachable: "Der Server ist nicht erreichbar.",
      retryIn: "Neuer Versuch in {n} s.",
      retryNow: "Jetzt versuchen",
      changeServer: "Server ändern",
      noServer: "Kein Server ausgewählt.",
      about: "Über",
      version: "Version",
      platform: "Plattform",
      channel: "Update-Kanal",
      server: "Server",
      user: "Benutzer",
      connection: "Benachrichtigungsverbindung",
      managed: "Die Einstellungen werden von Ihrer Organisation verwaltet.",
      openLogs: "Protokollordner öffnen",
      checkUpdate: "Nach Updates suchen",
      licenses: "Zelvane Tarsel Desktop; Open-Source-Komponenten unter MIT-, Apache-2.0-, BSD-, ISC- und MPL-2.0-Lizenzen.",
      dataDir: "Datenordner",
      state_connected: "Verbunden",
      state_connecting: "Verbinde",
      state_offline: "Offline — neuer Versuch läuft",
      state_signed_out: "Abgemeldet",
      state_idle: "Aus",
      reply: "Antworten",
      send: "Senden",
      cancel: "Abbrechen",
      replyHint: "Enter sendet, Umschalt+Enter fügt eine Zeile ein.",
      sendFailed: "Senden fehlgeschlagen. Erneut versuchen.",
      empty: "Die Antwort darf nicht leer sein.",
      updChecking: "Wird geprüft…",
      updCurrent: "Zelvane Tarsel ist aktuell.",
      updAvailable: "Neue Version {version} ist bereit.",
      updManaged: "Updates werden von Ihrer Organisation verwaltet.",
      updFailed: "Suche nach Updates fehlgeschlagen.",
      updInstallFailed: "Das Update konnte nicht installiert werden.",
      updErr_no_server: "Melden Sie sich zuerst an.",
      updErr_network: "Der Server ist nicht erreichbar.",
      updErr_server: "Der Server hat keine gültige Update-Antwort geliefert.",
      updErr_signature: "Die Paketsignatur konnte nicht überprüft werden.",
      updErr_other: "Details stehen im Protokollordner.",
      updDownloading: "Wird heruntergeladen…",
      updDownloadingPct: "Wird heruntergeladen… {n} %",
      updInstalling: "Wird installiert; die App startet neu…"
    },
    ar: {
      connecting: "جارٍ الاتصال…",
      unreachable: "تعذّر الوصول إلى الخادم.",
      retryIn: "إعادة المحاولة بعد {n} ث.",
      retryNow: "حاول الآن",
      changeServer: "تغيير الخادم",
      noServer: "لم يتم اختيار خادم.",
      about: "حول",
      version: "الإصدار",
      platform: "المنصة",
      channel: "قناة التحديث",
      server: "الخادم",
      user: "المستخدم",
      connection: "اتصال الإشعارات",
      managed: "تُدار الإعدادات من قِبل مؤسستك.",
      openLogs: "فتح مجلد السجلات",
      checkUpdate: "التحقق من التحديثات",
      licenses: "Zelvane Tarsel لسطح المكتب؛ مكوّنات مفتوحة المصدر بتراخيص MIT وApache-2.0 وBSD وISC وMPL-2.0.",
      dataDir: "مجلد البيانات",
      state_connected: "متصل",
      state_connecting: "جارٍ الاتصال",
      state_offline: "غير متصل — جارٍ إعادة المحاولة",
      state_signed_out: "تم تسجيل الخروج",
      state_idle: "متوقف",
      reply: "رد",
      send: "إرسال",
      cancel: "إلغاء",
      replyHint: "Enter للإرسال، Shift+Enter لسطر جديد.",
      sendFailed: "تعذّر الإرسال. حاول مجددًا.",
      empty: "لا يمكن أن يكون الرد فارغًا.",
      updChecking: "جارٍ التحقق…",
      updCurrent: "Zelvane Tarsel محدَّث.",
      updAvailable: "الإصدار الجديد {version} جاهز.",
      updManaged: "تُدار التحديثات من قِبل مؤسستك.",
      updFailed: "تعذّر التحقق من التحديثات.",
      updInstallFailed: "تعذّر تثبيت التحديث.",
      updErr_no_server: "سجّل الدخول أولًا.",
      updErr_network: "تعذّر الوصول إلى الخادم.",
      updErr_server: "لم يُرجع الخادم استجابة تحديث صالحة.",
      updErr_signature: "تعذّر التحقق من توقيع الحزمة.",
      updErr_other: "التفاصيل في مجلد السجلات.",
      updDownloading: "جارٍ التنزيل…",
      updDownloadingPct: "جارٍ التنزيل… {n}٪",
      updInstalling: "جارٍ التثبيت؛ سيُعاد تشغيل التطبيق…"
    }
  };

  var has = function (o, k) { return Object.prototype.hasOwnProperty.call(o, k); };

  function localLang(tags) {
    var list = tags || [];
    for (var i = 0; i < list.length; i++) {
      var code = String(list[i] || "").slice(0, 2).toLowerCase();
      if (has(LOCAL_MESSAGES, code)) return code;
    }
    return "en";
  }

  function msg(lang, key, vars) {
    var cat = has(LOCAL_MESSAGES, lang) ? LOCAL_MESSAGES[lang] : LOCAL_MESSAGES.en;
    var text = has(cat, key) ? cat[key] : (has(LOCAL_MESSAGES.en, key) ? LOCAL_MESSAGES.en[key] : String(key));
    if (vars) {
      Object.keys(vars).forEach(function (name) {
        // A function replacement keeps "$" in the value literal.
        var value = String(vars[name]);
        text = text.replace("{" + name + "}", function () { return value; });
      });
    }
    return text;
  }

  function retryDelay(attempt) {
    return Math.min(30, 5 * Math.pow(2, Math.max(0, attempt)));
  }

  var REPLY_LIMIT = 4000;

  function cleanReply(text) {
    var v = String(text == null ? "" : text).trim();
    if (!v) return null;
    if (v.length <= REPLY_LIMIT) return v;
    var cut = v.slice(0, REPLY_LIMIT);
    // Never leave half a surrogate pair at the end of the cut.
    var last = cut.charCodeAt(cut.length - 1);
    if (last >= 0xd800 && last <= 0xdbff) cut = cut.slice(0, -1);
    return cut;
  }

  function reasonText(lang, reason) {
    var key = "updErr_" + reason;
    return msg(lang, has(LOCAL_MESSAGES.en, key) ? key : "updErr_other");
  }

  function updateText(lang, s) {
    if (!s || !s.phase) return "";
    switch (s.phase) {
      case "checking": return msg(lang, "updChecking");
      case "up_to_date": return msg(lang, "updCurrent");
      case "available": return msg(lang, "updAvailable", { version: s.version == null ? "" : s.version });
      case "managed": return msg(lang, "updManaged");
      case "failed": return msg(lang, "updFailed") + " " + reasonText(lang, s.reason);
      case "downloading":
        return typeof s.percent === "number" ? msg(lang, "updDownloadingPct", { n: s.percent }) : msg(lang, "updDownloading");
      case "installing": return msg(lang, "updInstalling");
      case "install_failed": return msg(lang, "updInstallFailed") + " " + reasonText(lang, s.reason);
      default: return "";
    }
  }

  function updateBusy(s) {
    return !!s && (s.phase === "checking" || s.phase === "downloading" || s.phase === "installing");
  }

  function checkResultState(err, value) {
    if (err !== undefined && err !== null) {
      var code = String(err);
      if (code === "busy") return null;
      if (code === "managed") return { phase: "managed" };
      return { phase: "failed", reason: code };
    }
    if (value && value.version) return { phase: "available", version: value.version };
    return { phase: "up_to_date" };
  }

  function invoke(cmd, args) {
    var shell = window.__SHELL__;
    if (!shell || !shell.core) return Promise.reject(new Error("no-shell"));
    return shell.core.invoke(cmd, args);
  }

  function listen(event, cb) {
    var shell = window.__SHELL__;
    if (!shell || !shell.event) return;
    try {
      Promise.resolve(shell.event.listen(event, function (e) { cb(e ? e.payload : undefined); }))
        .catch(function () {});
    } catch (e) { /* a refused subscription leaves the page without updates */ }
  }

  function apply(lang) {
    var root = document.documentElement;
    root.lang = lang;
    root.dir = lang === "ar" ? "rtl" : "ltr";
    var nodes = document.querySelectorAll("[data-i18n]");
    for (var i = 0; i < nodes.length; i++) nodes[i].textContent = msg(lang, nodes[i].getAttribute("data-i18n"));
  }

  var tags = navigator.languages ? navigator.languages : [navigator.language];

  window.ZelvaneLocal = {
    lang: localLang(tags),
    messages: LOCAL_MESSAGES,
    localLang: localLang,
    msg: msg,
    retryDelay: retryDelay,
    cleanReply: cleanReply,
    updateText: updateText,
    updateBusy: updateBusy,
    checkResultState: checkResultState,
    invoke: invoke,
    listen: listen,
    apply: apply
  };
})();
