/*
 * Picks the interface language from the environment and serves the program's fixed texts in it.
 * choose_lang reduces four locale variables to one Lang, translate finds a key's row through a
 * sorted index and returns the column for that Lang, and fill puts values in place of the markers
 * a text carries. The table and its index are constants settled while compiling, so lookups need
 * no set-up call, lock or allocation. The environment is read only in LangEnv::from_process; the
 * choose_lang overload that takes a LangEnv works on the values it is given.
 */
#include "core/i18n.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "core/dirs.hpp"
#include "core/text.hpp"

namespace zelvane::core {

namespace {

// Columns: Turkish, English, German, Arabic. Texts are exact, including their
// final punctuation; placeholders stay literal for the caller to fill.
constexpr TranslationRow kTable[] = {
    // Tray menu.
    {"show", {"Zelvane Tarsel'ı göster", "Show Zelvane Tarsel", "Zelvane Tarsel anzeigen", "إظهار Zelvane Tarsel"}},
    {"compose", {"Yeni ileti", "New message", "Neue Nachricht", "رسالة جديدة"}},
    {"chat", {"Sohbet", "Chat", "Chat", "الدردشة"}},
    {"calendar", {"Takvim", "Calendar", "Kalender", "التقويم"}},
    {"accounts", {"Hesaplar", "Accounts", "Konten", "الحسابات"}},
    {"add_account", {"Hesap ekle…", "Add account…", "Konto hinzufügen…", "إضافة حساب…"}},
    {"open_file", {"Dosya aç…", "Open file…", "Datei öffnen…", "فتح ملف…"}},
    {"save_local_copy", {"Yerel kopyayı kaydet…", "Save a local copy…", "Lokale Kopie speichern…", "حفظ نسخة محلية…"}},
    {"sync_open", {"Eşitleme klasörünü aç", "Open sync folder", "Sync-Ordner öffnen", "فتح مجلد المزامنة"}},
    {"sync_pause", {"Eşitlemeyi duraklat", "Pause sync", "Synchronisierung pausieren", "إيقاف المزامنة مؤقتًا"}},
    {"sync_resume", {"Eşitlemeyi sürdür", "Resume sync", "Synchronisierung fortsetzen", "استئناف المزامنة"}},
    {"sync_settings", {"Masaüstü ayarları…", "Desktop settings…", "Desktop-Einstellungen…", "إعدادات سطح المكتب…"}},
    {"check_update", {"Güncellemeleri denetle", "Check for updates", "Nach Updates suchen", "التحقق من التحديثات"}},
    {"install_update", {"Güncellemeyi yükle ve yeniden başlat", "Install update and restart", "Update installieren und neu starten", "تثبيت التحديث وإعادة التشغيل"}},
    {"autostart", {"Oturum açılınca başlat", "Start at login", "Bei Anmeldung starten", "التشغيل عند تسجيل الدخول"}},
    {"logs", {"Günlük klasörünü aç", "Open log folder", "Protokollordner öffnen", "فتح مجلد السجلات"}},
    {"about", {"Hakkında", "About", "Über", "حول"}},
    {"quit", {"Çık", "Quit", "Beenden", "خروج"}},
    // Tray status line, sync line and tooltip.
    {"connected", {"Bağlı — bildirimler açık", "Connected — notifications on", "Verbunden — Benachrichtigungen an", "متصل — الإشعارات مفعّلة"}},
    {"offline", {"Bağlantı yok — yeniden deneniyor", "Offline — retrying", "Offline — neuer Versuch läuft", "غير متصل — جارٍ إعادة المحاولة"}},
    {"signed_out", {"Oturum kapalı — bildirimler için oturum açın", "Signed out — sign in to get notifications", "Abgemeldet — für Benachrichtigungen anmelden", "تم تسجيل الخروج — سجّل الدخول لتلقي الإشعارات"}},
    {"sync_busy", {"Eşitleniyor: {n} öğe", "Syncing: {n} items", "Synchronisiere: {n} Elemente", "جارٍ المزامنة: {n} عنصر"}},
    {"sync_idle", {"Eşitleme güncel", "Sync up to date", "Synchronisierung aktuell", "المزامنة محدّثة"}},
    {"sync_none", {"Eşitleme klasörü yok", "No sync folder", "Kein Sync-Ordner", "لا يوجد مجلد مزامنة"}},
    {"sync_error", {"Eşitleme sorunu — ayrıntılar için açın", "Sync problem — open for details", "Synchronisierungsproblem — für Details öffnen", "مشكلة في المزامنة — افتح للتفاصيل"}},
    {"sync_paused", {"Eşitleme duraklatıldı", "Sync paused", "Synchronisierung pausiert", "المزامنة متوقفة مؤقتًا"}},
    {"unread", {"okunmamış", "unread", "ungelesen", "غير مقروءة"}},
    // Update flow: dialog, tray item, notice.
    {"no_update", {"Zelvane Tarsel güncel", "Zelvane Tarsel is up to date", "Zelvane Tarsel ist aktuell", "Zelvane Tarsel محدَّث"}},
    {"upd_available", {"Yeni sürüm {version} hazır", "New version {version} is ready", "Neue Version {version} ist bereit", "الإصدار الجديد {version} جاهز"}},
    {"upd_installed", {"Yüklü sürüm: {version}", "Installed version: {version}", "Installierte Version: {version}", "الإصدار المثبت: {version}"}},
    {"upd_server", {"Denetlenen sunucu: {server}", "Server checked: {server}", "Geprüfter Server: {server}", "الخادم الذي تم التحقق منه: {server}"}},
    {"upd_managed", {"Güncellemeler kuruluşunuz tarafından yönetiliyor", "Updates are managed by your organization", "Updates werden von Ihrer Organisation verwaltet", "تُدار التحديثات من قِبل مؤسستك"}},
    {"upd_managed_body", {"Bu bilgisayarda uygulama içi güncelleme BT yöneticiniz tarafından kapatıldı. Yeni sürümler kuruluşunuzun dağıtım aracıyla yüklenir; sorularınız için BT yöneticinize başvurun.", "In-app updates were turned off on this computer by your IT administrator. New versions are installed through your organization's deployment tool; contact your IT administrator with questions.", "Updates in der App wurden auf diesem Computer von Ihrer IT-Abteilung deaktiviert. Neue Versionen werden über das Verteilungstool Ihrer Organisation installiert; wenden Sie sich bei Fragen an Ihre IT-Abteilung.", "عطّل مسؤول تقنية المعلومات التحديثات داخل التطبيق على هذا الكمبيوتر. تُثبَّت الإصدارات الجديدة عبر أداة النشر في مؤسستك؛ تواصل مع مسؤول تقنية المعلومات إن كانت لديك أسئلة."}},
    {"upd_failed", {"Güncelleme denetlenemedi", "Could not check for updates", "Suche nach Updates fehlgeschlagen", "تعذّر التحقق من التحديثات"}},
    {"upd_ok", {"Tamam", "OK", "OK", "حسنًا"}},
    {"upd_close", {"Kapat", "Close", "Schließen", "إغلاق"}},
    {"upd_later", {"Sonra", "Later", "Später", "لاحقًا"}},
    {"upd_retry", {"Tekrar dene", "Try again", "Erneut versuchen", "إعادة المحاولة"}},
    {"upd_install_now", {"Şimdi yükle ve yeniden başlat", "Install now and restart", "Jetzt installieren und neu starten", "التثبيت الآن وإعادة التشغيل"}},
    {"upd_checking", {"Denetleniyor…", "Checking…", "Wird geprüft…", "جارٍ التحقق…"}},
    {"upd_downloading", {"İndiriliyor…", "Downloading…", "Wird heruntergeladen…", "جارٍ التنزيل…"}},
    {"upd_downloading_pct", {"İndiriliyor… %{n}", "Downloading… {n}%", "Wird heruntergeladen… {n} %", "جارٍ التنزيل… {n}٪"}},
    {"upd_installing", {"Yükleniyor…", "Installing…", "Wird installiert…", "جارٍ التثبيت…"}},
    {"upd_install_failed", {"Güncelleme yüklenemedi", "The update could not be installed", "Das Update konnte nicht installiert werden", "تعذّر تثبيت التحديث"}},
    {"upd_err_network", {"{server} sunucusuna ulaşılamadı. Ağ bağlantınızı denetleyip yeniden deneyin.", "Could not reach {server}. Check your network connection and try again.", "{server} ist nicht erreichbar. Prüfen Sie Ihre Netzwerkverbindung und versuchen Sie es erneut.", "تعذّر الوصول إلى {server}. تحقّق من اتصال الشبكة وحاول مجددًا."}},
    {"upd_err_no_server", {"Henüz bir sunucuya bağlanılmadı. Önce Zelvane Tarsel'da oturum açın.", "No server is connected yet. Sign in to Zelvane Tarsel first.", "Noch kein Server verbunden. Melden Sie sich zuerst bei Zelvane Tarsel an.", "لم يتم الاتصال بأي خادم بعد. سجّل الدخول إلى Zelvane Tarsel أولًا."}},
    {"upd_err_server", {"Sunucu geçerli bir güncelleme yanıtı vermedi. Yöneticiniz Tarsel'daki masaüstü paketlerini denetleyebilir.", "The server did not return a valid update response. Your administrator can check the desktop packages on the Tarsel.", "Der Server hat keine gültige Update-Antwort geliefert. Ihr Administrator kann die Desktop-Pakete auf dem Tarsel prüfen.", "لم يُرجع الخادم استجابة تحديث صالحة. يمكن لمسؤولك التحقق من حزم سطح المكتب على Tarsel."}},
    {"upd_err_signature", {"Güncelleme paketinin imzası doğrulanamadı; güvenliğiniz için yüklenmedi.", "The update package signature could not be verified; it was not installed for your safety.", "Die Signatur des Update-Pakets konnte nicht überprüft werden; es wurde zu Ihrer Sicherheit nicht installiert.", "تعذّر التحقق من توقيع حزمة التحديث؛ لم تُثبَّت حفاظًا على أمانك."}},
    {"upd_err_other", {"Beklenmeyen bir hata oluştu. Ayrıntılar günlük klasöründe.", "An unexpected error occurred. Details are in the log folder.", "Ein unerwarteter Fehler ist aufgetreten. Details stehen im Protokollordner.", "حدث خطأ غير متوقع. التفاصيل في مجلد السجلات."}},
    {"update_ready", {"Güncelleme hazır", "Update ready", "Update bereit", "التحديث جاهز"}},
    {"update_body", {"Yüklemek için tepsi menüsünü kullanın.", "Use the tray menu to install it.", "Über das Tray-Menü installieren.", "استخدم قائمة الدرج لتثبيته."}},
    // Main window.
    {"still_running", {"Zelvane Tarsel arka planda çalışıyor", "Zelvane Tarsel keeps running in the background", "Zelvane Tarsel läuft im Hintergrund weiter", "يستمر Zelvane Tarsel في العمل في الخلفية"}},
    {"still_running_body", {"Yeni iletiler için bildirim almaya devam edeceksiniz.", "You will keep getting notifications for new messages.", "Sie erhalten weiterhin Benachrichtigungen.", "ستواصل تلقي الإشعارات للرسائل الجديدة."}},
    // Notifications, calls and quick reply.
    {"act_open", {"Aç", "Open", "Öffnen", "فتح"}},
    {"act_join", {"Katıl", "Join", "Beitreten", "انضمام"}},
    {"act_reply", {"Yanıtla", "Reply", "Antworten", "رد"}},
    {"act_send", {"Gönder", "Send", "Senden", "إرسال"}},
    {"act_read", {"Okundu", "Mark read", "Gelesen", "تمت القراءة"}},
    {"act_review", {"İncele", "Review", "Prüfen", "مراجعة"}},
    {"act_snooze", {"10 dk ertele", "Snooze 10 min", "10 Min. schlummern", "تأجيل 10 دقائق"}},
    {"reply_placeholder", {"Yanıt yazın…", "Write a reply…", "Antwort schreiben…", "اكتب ردًا…"}},
    {"new_message", {"Yeni ileti", "New message", "Neue Nachricht", "رسالة جديدة"}},
    {"missed_call", {"Cevapsız arama", "Missed call", "Verpasster Anruf", "مكالمة فائتة"}},
    {"missed_calls_body", {"cevapsız arama", "missed calls", "verpasste Anrufe", "مكالمات فائتة"}},
    {"more_notifications", {"yeni bildirim", "more notifications", "weitere Benachrichtigungen", "إشعارات أخرى"}},
    {"session_expired", {"Oturumunuzun süresi doldu", "Your session expired", "Ihre Sitzung ist abgelaufen", "انتهت صلاحية جلستك"}},
    {"session_expired_body", {"Bildirimler ve eşitleme için Zelvane Tarsel'da yeniden oturum açın.", "Sign in to Zelvane Tarsel again for notifications and sync.", "Melden Sie sich erneut bei Zelvane Tarsel an, um Benachrichtigungen und Synchronisierung zu erhalten.", "سجّل الدخول إلى Zelvane Tarsel مجددًا لتلقي الإشعارات والمزامنة."}},
    {"reply_failed", {"Yanıt gönderilemedi", "Reply could not be sent", "Antwort konnte nicht gesendet werden", "تعذّر إرسال الرد"}},
    {"incoming_audio", {"Gelen sesli arama", "Incoming voice call", "Eingehender Anruf", "مكالمة صوتية واردة"}},
    {"incoming_video", {"Gelen görüntülü arama", "Incoming video call", "Eingehender Videoanruf", "مكالمة فيديو واردة"}},
    {"incoming_meeting", {"Toplantıya çağrı", "Meeting call", "Anruf zur Besprechung", "دعوة إلى اجتماع"}},
    {"answer", {"Yanıtla", "Answer", "Annehmen", "رد"}},
    {"answer_video", {"Görüntülü yanıtla", "Answer with video", "Mit Video annehmen", "الرد بالفيديو"}},
    {"decline", {"Reddet", "Decline", "Ablehnen", "رفض"}},
    // Folder sync.
    {"sync_conflict", {"Eşitleme çakışması", "Sync conflict", "Synchronisierungskonflikt", "تعارض في المزامنة"}},
    {"sync_conflict_body", {"İki kopya da saklandı: {name}", "Both copies were kept: {name}", "Beide Kopien wurden behalten: {name}", "تم الاحتفاظ بالنسختين: {name}"}},
    {"sync_mass_delete", {"Çok sayıda dosya silindi — eşitleme duraklatıldı", "Many files were deleted — sync paused", "Viele Dateien gelöscht — Synchronisierung pausiert", "تم حذف ملفات كثيرة — أُوقفت المزامنة"}},
    {"sync_mass_delete_body", {"Silmeyi onaylamak ya da geri almak için masaüstü ayarlarını açın.", "Open desktop settings to confirm or undo the deletion.", "Öffnen Sie die Desktop-Einstellungen, um das Löschen zu bestätigen oder rückgängig zu machen.", "افتح إعدادات سطح المكتب لتأكيد الحذف أو التراجع عنه."}},
    {"sync_root_missing", {"Eşitleme klasörü bulunamadı — duraklatıldı", "Sync folder not found — paused", "Sync-Ordner nicht gefunden — pausiert", "مجلد المزامنة غير موجود — متوقف"}},
    {"conflict_suffix", {"çakışan kopya", "conflicted copy", "Konfliktkopie", "نسخة متعارضة"}},
    // Office documents and downloads.
    {"sign_in_first", {"Dosyayı açmak için önce oturum açın", "Sign in first to open the file", "Melden Sie sich zuerst an, um die Datei zu öffnen", "سجّل الدخول أولًا لفتح الملف"}},
    {"file_uploading", {"Dosya Vaulto'a yükleniyor…", "Uploading file to Vaulto…", "Datei wird in Vaulto hochgeladen…", "جارٍ رفع الملف إلى Vaulto…"}},
    {"opened_folder", {"Masaüstünden açılanlar", "Opened from desktop", "Vom Desktop geöffnet", "مفتوح من سطح المكتب"}},
    {"file_open_failed", {"Dosya açılamadı", "The file could not be opened", "Die Datei konnte nicht geöffnet werden", "تعذّر فتح الملف"}},
    {"file_too_large", {"Dosya çok büyük", "The file is too large", "Die Datei ist zu groß", "الملف كبير جدًا"}},
    {"file_unsupported", {"Bu dosya türü desteklenmiyor", "This file type is not supported", "Dieser Dateityp wird nicht unterstützt", "نوع الملف هذا غير مدعوم"}},
    {"saved_local", {"Yerel kopya kaydedildi", "Local copy saved", "Lokale Kopie gespeichert", "تم حفظ النسخة المحلية"}},
    {"downloaded", {"İndirildi", "Downloaded", "Heruntergeladen", "تم التنزيل"}},
    {"download_failed", {"İndirilemedi", "Download failed", "Download fehlgeschlagen", "فشل التنزيل"}},
    {"download_no_space",
     {"İndirme durduruldu: disk neredeyse dolu", "Download stopped: the disk is almost full",
      "Download angehalten: der Datenträger ist fast voll", "توقف التنزيل: القرص ممتلئ تقريبًا"}},
    {"download_refused", {"İndirme başlatılmadı: sayfa kısa sürede çok fazla indirme istedi", "Download not started: the page asked for too many downloads in a short time", "Download nicht gestartet: Die Seite hat in kurzer Zeit zu viele Downloads angefordert", "لم يبدأ التنزيل: طلبت الصفحة عددًا كبيرًا من التنزيلات في وقت قصير"}},
    // Windows.
    {"window_limit", {"En fazla {n} ek pencere açık olabilir. Yenisine yer açmak için birini kapatın.", "At most {n} extra windows can be open. Close one to make room for another.", "Es können höchstens {n} zusätzliche Fenster geöffnet sein. Schließen Sie eines, um Platz für ein weiteres zu schaffen.", "يمكن فتح {n} نافذة إضافية كحد أقصى. أغلق إحداها لإفساح المجال لنافذة أخرى."}},
    // Remote control.
    {"control_title", {"Uzaktan denetim", "Remote control", "Fernsteuerung", "التحكم عن بُعد"}},
    {"control_request", {"{name} ekranınızın denetimini istiyor. İzin verirseniz farenizi ve klavyenizi kullanabilir. İstediğiniz an şeritteki Durdur düğmesiyle ya da {hotkey} kısayoluyla geri alabilirsiniz.", "{name} is requesting control of your screen. If you allow it, they can use your mouse and keyboard. Take it back at any time with Stop on the banner or the {hotkey} shortcut.", "{name} möchte Ihren Bildschirm steuern. Wenn Sie zustimmen, kann diese Person Maus und Tastatur verwenden. Sie können die Steuerung jederzeit über „Beenden“ im Banner oder mit {hotkey} zurücknehmen.", "يطلب {name} التحكم في شاشتك. إذا سمحت بذلك، فيمكنه استخدام الماوس ولوحة المفاتيح. يمكنك استعادة التحكم في أي وقت بزر الإيقاف في الشريط أو بالاختصار {hotkey}."}},
    {"control_give", {"{name} ekranınızın denetimini alacak: fareniz ve klavyeniz onun hareketlerini izleyecek. İstediğiniz an şeritteki Durdur düğmesiyle ya da {hotkey} kısayoluyla geri alabilirsiniz.", "{name} will take control of your screen: your mouse and keyboard will follow their actions. Take it back at any time with Stop on the banner or the {hotkey} shortcut.", "{name} übernimmt die Steuerung Ihres Bildschirms: Maus und Tastatur folgen dessen Eingaben. Sie können sie jederzeit über „Beenden“ im Banner oder mit {hotkey} zurücknehmen.", "سيتحكم {name} في شاشتك: سيتبع الماوس ولوحة المفاتيح إجراءاته. يمكنك استعادة التحكم في أي وقت بزر الإيقاف في الشريط أو بالاختصار {hotkey}."}},
    {"control_allow", {"Denetimi ver", "Give control", "Steuerung übergeben", "منح التحكم"}},
    {"control_deny", {"Reddet", "Deny", "Ablehnen", "رفض"}},
    {"control_banner", {"{name} ekranınızı denetliyor", "{name} is controlling your screen", "{name} steuert Ihren Bildschirm", "{name} يتحكم في شاشتك"}},
    {"control_stop", {"Durdur", "Stop", "Beenden", "إيقاف"}},
    // Secure browser.
    {"sb_title", {"Güvenli Tarayıcı", "Secure Browser", "Sicherer Browser", "المتصفح الآمن"}},
    {"sb_back", {"Geri", "Back", "Zurück", "رجوع"}},
    {"sb_forward", {"İleri", "Forward", "Vorwärts", "تقدّم"}},
    {"sb_reload", {"Yenile", "Reload", "Neu laden", "إعادة التحميل"}},
    {"sb_checking", {"Erişim denetleniyor…", "Checking access…", "Zugriff wird geprüft…", "جارٍ التحقق من الوصول…"}},
    {"sb_address", {"Adres girin", "Enter address", "Adresse eingeben", "أدخل العنوان"}},
};

// Taken from the table itself, so adding a row resizes the index and the checks below with no
// count to keep in step.
constexpr std::size_t kRows = std::size(kTable);

// Row indices sorted by key, built at compile time, so a lookup is a binary
// search over constant data.
constexpr std::array<std::uint8_t, kRows> make_index() {
  // Holds row numbers rather than rows, so the table can stay grouped by subject while lookups see
  // it in key order. For example, "about" is row 16 and sorts first, "accounts" is row 4 and comes
  // next, so the finished index begins 16, 4.
  std::array<std::uint8_t, kRows> idx{};
  for (std::size_t i = 0; i < kRows; ++i) idx[i] = static_cast<std::uint8_t>(i);
  // translate searches with this same ordering. Changing one comparison without the other, say to
  // ignore case, would make the binary search miss keys that exist.
  std::sort(idx.begin(), idx.end(), [](std::uint8_t a, std::uint8_t b) { return kTable[a].key < kTable[b].key; });
  return idx;
}

// Being a constant, it is ready before any static object is constructed, so even such a
// constructor can call translate.
constexpr auto kIndex = make_index();

// Sorting puts equal keys side by side, so comparing neighbours is enough to find a repeat
// anywhere in the table. Without this check a repeated key would compile, and translate would only
// ever return one of its rows.
constexpr bool keys_unique() {
  for (std::size_t i = 1; i < kRows; ++i)
    if (kTable[kIndex[i - 1]].key == kTable[kIndex[i]].key) return false;
  return true;
}
static_assert(keys_unique(), "every translation key appears once");
// With 300 rows the cast in make_index would turn row 256 into 0, and the last 44 rows could not
// be reached. Growing past the limit means widening the element type in make_index and in both
// comparison lambdas together.
static_assert(kRows < 256, "the index uses one byte per row");

// Works on ASCII alone and, unlike std::tolower, ignores the process locale, so the result is the
// same under a Turkish one. 'T' is 84; less 65 plus 97 gives 116, which is 't'. Bytes of a
// multi-byte character pass through unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// The reverse of the prefix match in choose_lang: "tr", "de" and "ar" map back to the same Lang
// there, and "en" reaches English as the fallback. The views point at string literals and never
// expire.
std::string_view lang_code(Lang lang) noexcept {
  switch (lang) {
    case Lang::Tr: return "tr";
    case Lang::En: return "en";
    case Lang::De: return "de";
    case Lang::Ar: return "ar";
  }
  // Reached only by a value outside the cases above, such as an integer cast to Lang; it gets
  // English, the same fallback as in choose_lang.
  return "en";
}

// The view points at constant data, so a caller may keep it without copying. No text in the table
// is empty, so an empty result means that the key or the language is unknown. Markers such as {n}
// are still in the text, for fill to replace.
std::string_view translate(Lang lang, std::string_view key) noexcept {
  // The enumerator's number is the column, so the order of Lang must match the order of the texts
  // in each row. Reordering either one alone shows texts in the wrong language with no compile
  // error.
  const auto col = static_cast<std::size_t>(lang);
  // Guards the array access below against a number cast to Lang; a negative one becomes a huge
  // size_t and is caught as well.
  if (col >= kLangCount) return {};
  // Each step goes from an index entry to its row's key, at most seven steps for the present 105
  // rows. The result is the first key not less than the wanted one, which is not yet a match.
  auto it = std::lower_bound(kIndex.begin(), kIndex.end(), key,
                             [](std::uint8_t row, std::string_view k) { return kTable[row].key < k; });
  // The end test comes first because the iterator cannot be dereferenced there: "zoom" sorts after
  // the last key, "window_limit". "answer_vide" stops at "answer_video", and the key comparison
  // turns that near miss into an empty result.
  if (it == kIndex.end() || kTable[*it].key != key) return {};
  return kTable[*it].texts[col];
}

// Rows come in the order they are written above, not in key order.
std::span<const TranslationRow> translation_table() noexcept { return std::span<const TranslationRow>(kTable); }

// Copies the variables as they are, with unset and empty still distinct; choose_lang decides
// between them. getenv must not run while another thread changes the environment, so the same
// holds for this call.
LangEnv LangEnv::from_process() {
  LangEnv env;
  env.language = getenv_opt("LANGUAGE");
  env.lc_all = getenv_opt("LC_ALL");
  env.lc_messages = getenv_opt("LC_MESSAGES");
  env.lang = getenv_opt("LANG");
  return env;
}

// The first usable variable decides alone, in the order LANGUAGE, LC_ALL, LC_MESSAGES, LANG. A
// language without texts does not pass the choice on: LANGUAGE=fr with LANG=de_DE.UTF-8 gives
// English, not German.
Lang choose_lang(const LangEnv& env) {
  // An empty value, or one that is_valid_utf8 turns down, is treated as unset, so the next
  // variable gets its turn.
  auto usable = [](const std::optional<std::string>& v) { return v && !v->empty() && is_valid_utf8(*v); };
  // Views the strings inside env, which outlive this call; stays unset when no variable is usable.
  std::optional<std::string_view> first;
  if (usable(env.language)) {
    // The first entry before any colon, even when it is empty.
    std::string_view all = *env.language;
    // LANGUAGE may list several languages and only the first counts: "de:tr" gives "de". Without a
    // colon, find returns npos and substr takes the whole value. ":de" gives an empty entry, which
    // ends as English rather than moving on to "de" or to LC_ALL.
    first = all.substr(0, all.find(':'));
  } else if (usable(env.lc_all)) {
    first = *env.lc_all;
  } else if (usable(env.lc_messages)) {
    first = *env.lc_messages;
  } else if (usable(env.lang)) {
    first = *env.lang;
  }
  // Protects the two character reads below. "C" has one character and gives English here;
  // "C.UTF-8" is long enough, yields "c." and gets English from the last return.
  if (!first || first->size() < 2) return Lang::En;
  // Region and encoding play no part, and neither does case: "DE_at.UTF-8" becomes "de". The array
  // has no final zero, so the view made from it needs its length stated.
  const char two[2] = {ascii_lower((*first)[0]), ascii_lower((*first)[1])};
  const std::string_view prefix(two, 2);
  if (prefix == "tr") return Lang::Tr;
  if (prefix == "de") return Lang::De;
  if (prefix == "ar") return Lang::Ar;
  // English needs no test of its own: "en" lands here along with the languages the table lacks.
  return Lang::En;
}

// The temporary snapshot lives until the inner call returns, and the result is a plain value, so
// no view into it survives. Nothing is cached: each call reads the environment again.
Lang choose_lang() { return choose_lang(LangEnv::from_process()); }

// Replaces every occurrence, left to right. fill("Syncing: {n} items", "{n}", "3") finds the
// marker at 9, appends "Syncing: " and "3", continues at 12 and ends with " items". A text with
// two different markers, such as control_request with {name} and {hotkey}, takes one call for
// each, and the second call also searches what the first inserted.
std::string fill(std::string_view text, std::string_view placeholder, std::string_view value) {
  std::string out;
  // An empty placeholder would match at pos without ever moving it on, and the loop would never
  // end.
  if (placeholder.empty()) return std::string(text);
  std::size_t pos = 0;
  while (true) {
    const auto hit = text.find(placeholder, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(value);
    // Continues after the marker in the source text, not in out, so an inserted value that itself
    // contains the placeholder is not expanded again within this call.
    pos = hit + placeholder.size();
  }
  // Adds the tail after the last hit, or the whole text if there was none. When a marker closes
  // the text, pos equals its size, for which substr gives an empty view rather than throwing.
  out.append(text.substr(pos));
  return out;
}

}  // namespace zelvane::core
