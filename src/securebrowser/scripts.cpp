/*
 * Holds the two page scripts as text and fills in the settings of one window. policy_script and
 * overlay_script each build a small JSON object from the window's options, and with_config puts it
 * where the script says __CFG__, so that it becomes the value of cfg. The keys written here and
 * the cfg fields read in the scripts must therefore change together. The settings are fixed once
 * the text is built, and finish_open builds both texts for each window it creates.
 */
#include "securebrowser/scripts.hpp"

#include <algorithm>

#include "core/json.hpp"
#include "securebrowser/page_checks.hpp"

namespace zelvane::securebrowser {

// Each block acts only if its cfg flag is true, and the mark on window makes a second run in the
// same document do nothing. Listeners sit on the document in the capture phase, and stop() both
// cancels the default action and keeps the event from listeners further on. Styles go through
// whenReady because the root element may not exist yet when the script runs. For uploads, a click
// is traced up through its parents to a file input, a changed file input is emptied, and
// showPicker still works for inputs of other types.
const std::string_view SECURE_POLICY_SCRIPT = R"JS((function () {
  if (window.__zelvaneSBf) return;
  window.__zelvaneSBf = 1;
  var cfg = __CFG__;
  function stop(e) { e.preventDefault(); e.stopImmediatePropagation(); }
  function addStyle(text) {
    var s = document.createElement('style');
    s.textContent = text;
    (document.head || document.documentElement).appendChild(s);
  }
  function whenReady(fn) {
    if (document.documentElement) { fn(); return; }
    document.addEventListener('readystatechange', function once() {
      document.removeEventListener('readystatechange', once, true);
      fn();
    }, true);
  }
  if (cfg.clipboard) {
    ['copy', 'cut', 'paste', 'contextmenu', 'dragstart'].forEach(function (name) {
      document.addEventListener(name, stop, true);
    });
    try {
      Object.defineProperty(navigator, 'clipboard', { get: function () { return undefined; }, configurable: false });
    } catch (e) {}
    whenReady(function () {
      addStyle('*{-webkit-user-select:none!important;user-select:none!important}' +
               'input,textarea,[contenteditable],[contenteditable] *{-webkit-user-select:text!important;user-select:text!important}');
    });
  }
  if (cfg.print) {
    window.print = function () {};
    document.addEventListener('keydown', function (e) {
      if ((e.ctrlKey || e.metaKey) && (e.key === 'p' || e.key === 'P')) stop(e);
    }, true);
    whenReady(function () { addStyle('@media print{html,body{display:none!important}}'); });
  }
  if (cfg.uploads) {
    function isFileInput(el) {
      return el && el.tagName === 'INPUT' && String(el.type).toLowerCase() === 'file';
    }
    function fileInputIn(target) {
      for (var el = target; el; el = el.parentElement) if (isFileInput(el)) return el;
      return null;
    }
    function carriesFiles(e) {
      var types = e.dataTransfer && e.dataTransfer.types;
      return !!types && Array.prototype.indexOf.call(types, 'Files') >= 0;
    }
    document.addEventListener('click', function (e) { if (fileInputIn(e.target)) stop(e); }, true);
    ['drop', 'dragover'].forEach(function (name) {
      document.addEventListener(name, function (e) { if (carriesFiles(e)) stop(e); }, true);
    });
    document.addEventListener('change', function (e) {
      if (!isFileInput(e.target)) return;
      try { e.target.value = ''; } catch (err) {}
      stop(e);
    }, true);
    var previous = HTMLInputElement.prototype.showPicker;
    HTMLInputElement.prototype.showPicker = function () {
      if (isFileInput(this)) return;
      if (previous) return previous.apply(this, arguments);
    };
    try { window.showOpenFilePicker = undefined; } catch (e) {}
    try { window.showDirectoryPicker = undefined; } catch (e) {}
  }
})();)JS";

const std::string_view SECURE_OVERLAY_SCRIPT = R"JS((function () {
  if (window.top !== window || window.__zelvaneSBm) return;
  window.__zelvaneSBm = 1;
  var cfg = __CFG__;
  function build() {
    var host = document.createElement('zelvane-secure-browser');
    host.setAttribute('style', 'all:initial!important;position:fixed!important;inset:0!important;' +
                      'pointer-events:none!important;z-index:2147483647!important;display:block!important');
    var root = host.attachShadow({ mode: 'closed' });
    var style = document.createElement('style');
    style.textContent =
      '.wm{position:absolute;inset:-50%;display:flex;flex-wrap:wrap;row-gap:150px;column-gap:220px;' +
      'transform:rotate(-30deg);overflow:hidden;pointer-events:none}' +
      '.wm span{font:500 14px system-ui,sans-serif;color:rgba(0,0,0,.09);text-shadow:0 0 1px rgba(255,255,255,.12);' +
      'white-space:nowrap;user-select:none;-webkit-user-select:none}' +
      '.bar{position:absolute;bottom:12px;inset-inline-end:12px;display:flex;gap:4px;align-items:center;' +
      'background:rgba(32,33,36,.88);border-radius:18px;padding:4px 6px;box-shadow:0 2px 8px rgba(0,0,0,.3);' +
      'font:13px system-ui,sans-serif;pointer-events:auto}' +
      '.bar button{width:26px;height:26px;border-radius:50%;border:0;background:transparent;color:#fff;' +
      'font-size:16px;line-height:26px;padding:0;cursor:pointer}' +
      '.bar button:hover{background:rgba(255,255,255,.15)}' +
      '.bar input{width:280px;max-width:50vw;color:#fff;background:rgba(255,255,255,.15);border:0;' +
      'border-radius:12px;padding:4px 10px;font:inherit;outline:none}';
    root.appendChild(style);
    var wm = null;
    if (cfg.watermark) {
      wm = document.createElement('div');
      wm.className = 'wm';
      wm.setAttribute('aria-hidden', 'true');
      for (var i = 0; i < 120; i++) {
        var span = document.createElement('span');
        span.textContent = cfg.watermark;
        wm.appendChild(span);
      }
      root.insertBefore(wm, root.firstChild);
    }
    var bar = document.createElement('div');
    bar.className = 'bar';
    var field = document.createElement('input');
    function destination() {
      var text = field.value.trim();
      if (!text) return '';
      return /^https?:\/\//i.test(text) ? text : 'https://' + text;
    }
    function button(glyph, label, action) {
      var b = document.createElement('button');
      b.type = 'button';
      b.textContent = glyph;
      b.title = label;
      b.setAttribute('aria-label', label);
      b.addEventListener('click', function (e) { e.stopPropagation(); action(); });
      bar.appendChild(b);
    }
    button('\u2039', cfg.l[0], function () { history.back(); });
    button('\u203A', cfg.l[1], function () { history.forward(); });
    button('\u21BB', cfg.l[2], function () { location.reload(); });
    button('\u2316', cfg.l[3], function () {
      if (field.hidden) {
        field.hidden = false;
        field.value = location.href;
        field.focus();
        field.select();
      } else {
        field.hidden = true;
      }
    });
    field.type = 'url';
    field.hidden = true;
    field.placeholder = cfg.l[3];
    field.setAttribute('aria-label', cfg.l[3]);
    ['keydown', 'keyup', 'keypress'].forEach(function (name) {
      field.addEventListener(name, function (e) { e.stopPropagation(); });
    });
    field.addEventListener('keydown', function (e) {
      if (e.key === 'Enter') {
        var text = destination();
        if (!text) return;
        var to;
        try { to = new URL(text).href; } catch (err) { return; }
        // Runs in the program's own script world: only from here does the
        // window learn that the user typed this address, just before going.
        try { window.webkit.messageHandlers.zelvaneAddress.postMessage(to); } catch (err) {}
        location.assign(to);
      } else if (e.key === 'Escape') {
        field.hidden = true;
      }
    });
    bar.appendChild(field);
    root.appendChild(bar);
    var html = document.documentElement;
    html.appendChild(host);
    new MutationObserver(function () {
      if (host.parentNode !== html) html.appendChild(host);
    }).observe(html, { childList: true });
    if (wm) {
      new MutationObserver(function () {
        if (root.firstChild !== wm) root.insertBefore(wm, root.firstChild);
      }).observe(root, { childList: true });
    }
  }
  if (document.body) build(); else document.addEventListener('DOMContentLoaded', build, { once: true });
  if (cfg.timeoutMs > 0) {
    var last = Date.now();
    ['mousemove', 'mousedown', 'keydown', 'wheel', 'scroll', 'touchstart'].forEach(function (name) {
      window.addEventListener(name, function () { last = Date.now(); }, { capture: true, passive: true });
    });
    setInterval(function () {
      if (Date.now() - last > cfg.timeoutMs) location.replace(cfg.lockUrl);
    }, 15000);
  }
})();)JS";

namespace {

// Writes the JSON bare, without quotes around it, so the script reads it as an object literal:
// "var cfg = {...};". Text before, between and after the markers is copied unchanged.
std::string with_config(std::string_view script, const core::json::Value& config) {
  const std::string json = core::json::dump_compact(config);
  std::string out;
  out.reserve(script.size() + json.size());
  std::size_t pos = 0;
  for (;;) {
    // The search runs over the script and not over the output, so a watermark that itself contains
    // the marker is left as it is.
    auto at = script.find("__CFG__", pos);
    if (at == std::string_view::npos) break;
    out.append(script.substr(pos, at - pos)).append(json);
    // Seven is the length of the marker; it must change if the marker does.
    pos = at + 7;
  }
  out.append(script.substr(pos));
  return out;
}

}  // namespace

// With all three flags false the script still runs but installs no listeners and no styles.
std::string policy_script(const Dlp& dlp) {
  core::json::Value cfg = core::json::Value::object();
  cfg["clipboard"] = dlp.disable_clipboard;
  cfg["print"] = dlp.disable_print;
  cfg["uploads"] = dlp.block_uploads;
  return with_config(SECURE_POLICY_SCRIPT, cfg);
}

std::string overlay_script(const OpenArgs& args, const std::array<std::string, 4>& labels) {
  core::json::Value cfg = core::json::Value::object();
  // An empty string is false in the script, so no watermark layer is built and the toolbar appears
  // alone.
  cfg["watermark"] = args.dlp.watermark ? clean_watermark(args.watermark_text) : std::string();
  // Minutes become milliseconds, capped at one day: 15 gives 900000, and 2000 is cut to 1440 and
  // gives 86400000. Zero stays zero, which the script takes as no inactivity lock. The cast comes
  // before the multiplication, so the product is worked out in 64 bits.
  cfg["timeoutMs"] = std::uint64_t(std::min<std::uint32_t>(args.dlp.session_timeout_min, 1440)) * 60000;
  // The state "locked" is what on_page_load looks for: once this page commits, it closes the
  // window. Another word here would leave the window open on the status page.
  cfg["lockUrl"] = secure_browser_info_url("locked", "", "timeout");
  // The script picks labels by position, so the order must stay back, forward, reload, address.
  // The last one serves both the address button and its field.
  cfg["l"] = core::json::Value::array({labels[0], labels[1], labels[2], labels[3]});
  return with_config(SECURE_OVERLAY_SCRIPT, cfg);
}

}  // namespace zelvane::securebrowser
