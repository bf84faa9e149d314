// Secure-browser status page: why a secure-browser window does not (yet) show
// the requested site. Everything comes in the query; no native call.
(function () {
  "use strict";

  var MESSAGES = {
    tr: {
      blocked: "Bu site engellendi",
      blockedBody: "Kuruluşunuzun güvenli tarama politikası bu adrese erişime izin vermiyor.",
      gateway: "Bu site yalnızca kurumsal ağ geçidi üzerinden açılabilir.",
      checking: "Erişim denetleniyor…",
      unavailable: "Erişim doğrulanamadı",
      unavailableBody: "Zelvane Tarsel şu an yanıt vermiyor. Bağlantınızı denetleyip yeniden deneyin.",
      locked: "Oturum kapandı",
      lockedBody: "Hareketsizlik nedeniyle güvenli tarayıcı oturumu sona erdi.",
      back: "Geri dön"
    },
    en: {
      blocked: "This site is blocked",
      blockedBody: "Your organization's secure browsing policy does not allow access to this address.",
      gateway: "This site can only be opened through the corporate gateway.",
      checking: "Checking access…",
      unavailable: "Access could not be verified",
      unavailableBody: "Zelvane Tarsel is not responding. Check your connection and try again.",
      locked: "Session ended",
      lockedBody: "The secure browser session ended due to inactivity.",
      back: "Go back"
    },
    de: {
      blocked: "Diese Website ist gesperrt",
      blockedBody: "Die Richtlinie Ihrer Organisation für sicheres Surfen erlaubt keinen Zugriff auf diese Adresse.",
      gateway: "Diese Website kann nur über das Unternehmens-Gateway geöffnet werden.",
      checking: "Zugriff wird geprüft…",
      unavailable: "Zugriff konnte nicht geprüft werden",
      unavailableBody: "Zelvane Tarsel antwortet nicht. Prüfen Sie Ihre Verbindung und versuchen Sie es erneut.",
      locked: "Sitzung beendet",
      lockedBody: "Die Sitzung des sicheren Browsers wurde wegen Inaktivität beendet.",
      back: "Zurück"
    },
    ar: {
      blocked: "تم حظر هذا الموقع",
      blockedBody: "لا تسمح سياسة التصفح الآمن في مؤسستك بالوصول إلى هذا العنوان.",
      gateway: "لا يمكن فتح هذا الموقع إلا عبر بوابة المؤسسة.",
      checking: "جارٍ التحقق من الوصول…",
      unavailable: "تعذّر التحقق من الوصول",
      unavailableBody: "لا يستجيب Zelvane Tarsel حاليًا. تحقّق من اتصالك وحاول مرة أخرى.",
      locked: "انتهت الجلسة",
      lockedBody: "انتهت جلسة المتصفح الآمن بسبب عدم النشاط.",
      back: "رجوع"
    }
  };

  var $ = function (id) { return document.getElementById(id); };
  var code = String(navigator.language || "en").slice(0, 2).toLowerCase();
  var lang = Object.prototype.hasOwnProperty.call(MESSAGES, code) ? code : "en";
  var t = MESSAGES[lang];
  document.documentElement.lang = lang;
  document.documentElement.dir = lang === "ar" ? "rtl" : "ltr";

  var q = new URLSearchParams(location.search);
  var state = q.get("state") || "blocked";
  var reason = q.get("reason") || "";
  var host = (q.get("host") || "").slice(0, 253);

  $("host").textContent = host;
  var back = $("back");
  back.textContent = t.back;
  back.addEventListener("click", function () { history.back(); });

  var title;
  var body = "";
  var showBack = false;
  if (state === "checking") {
    $("spin").hidden = false;
    title = t.checking;
  } else if (state === "unavailable") {
    title = t.unavailable;
    body = t.unavailableBody;
    showBack = true;
  } else if (state === "locked") {
    title = t.locked;
    body = t.lockedBody;
  } else {
    title = t.blocked;
    body = reason === "gateway_required" ? t.gateway : t.blockedBody;
    showBack = history.length >= 2;
  }
  $("title").textContent = title;
  $("body").textContent = body;
  $("body").hidden = body === "";
  back.hidden = !showBack;
  document.title = title;
})();
