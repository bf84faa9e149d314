// The page API that the shell injects into every frame before the page's own
// scripts: window.__SHELL__ over the frame's native bridge, the delivery of
// named events, and window dragging from marked regions.
//
// The shell defines window.__zelvaneBridge first: invoke(cmd, argsJson)
// resolves with the reply's JSON text or rejects with the error text, and
// drag(kind) moves ("move") or toggles maximisation ("toggle-maximize") of the
// frame's window. Every call is checked natively against the window label and
// the frame's URL; nothing here decides what a page may do.
(function () {
  'use strict';
  var bridge = window.__zelvaneBridge;
  if (!bridge || window.__SHELL__) return;

  function invoke(cmd, args) {
    var text;
    try {
      text = JSON.stringify(args === undefined || args === null ? {} : args);
    } catch (e) {
      return Promise.reject(String((e && e.message) || e));
    }
    return Promise.resolve(bridge.invoke(String(cmd), text)).then(function (reply) {
      return reply === undefined || reply === null || reply === '' ? null : JSON.parse(reply);
    });
  }

  // Event name -> set of handlers. Listening is a native call too, so a page
  // without the event grant never receives anything.
  var listeners = new Map();

  function listen(name, handler) {
    if (typeof handler !== 'function') return Promise.reject('handler must be a function');
    name = String(name);
    return invoke('plugin:event|listen', { event: name }).then(function () {
      var set = listeners.get(name);
      if (!set) {
        set = new Set();
        listeners.set(name, set);
      }
      var entry = function (ev) { handler(ev); };
      set.add(entry);
      var done = false;
      return function unlisten() {
        if (done) return;
        done = true;
        set.delete(entry);
        if (set.size === 0 && listeners.get(name) === set) {
          listeners.delete(name);
          invoke('plugin:event|unlisten', { event: name }).catch(function () {});
        }
      };
    });
  }

  function deliver(name, payloadJson) {
    var set = listeners.get(String(name));
    if (!set) return;
    var payload = null;
    if (payloadJson !== undefined && payloadJson !== null && payloadJson !== '') {
      try {
        payload = JSON.parse(payloadJson);
      } catch (e) {
        return;
      }
    }
    Array.from(set).forEach(function (h) {
      try {
        h({ event: String(name), payload: payload });
      } catch (e) {
        // One failing handler must not starve the others; report it as uncaught.
        setTimeout(function () { throw e; });
      }
    });
  }

  Object.defineProperty(window, '__zelvaneBridgeEvent', { value: deliver, writable: false, configurable: false });
  var api = {};
  Object.defineProperty(api, 'core', { value: Object.freeze({ invoke: invoke }), enumerable: true });
  Object.defineProperty(api, 'event', { value: Object.freeze({ listen: listen }), enumerable: true });
  Object.defineProperty(window, '__SHELL__', { value: api, writable: false, configurable: false });

  // Drag regions. A press on a marked element moves the window (one click) or
  // toggles maximisation (double click). "deep" lets descendants start it too,
  // "false" stops the search, and any clickable element on the way blocks it
  // so that buttons and fields inside a title bar keep working.
  var ATTR = 'data-shell-drag-region';
  var CLICKABLE_TAGS = { A: 1, BUTTON: 1, INPUT: 1, SELECT: 1, TEXTAREA: 1, LABEL: 1, SUMMARY: 1, OPTION: 1 };
  var CLICKABLE_ROLES = {
    button: 1, link: 1, checkbox: 1, radio: 1, switch: 1, tab: 1, menuitem: 1, menuitemcheckbox: 1,
    menuitemradio: 1, option: 1, textbox: 1, searchbox: 1, combobox: 1, slider: 1, spinbutton: 1,
    listbox: 1, treeitem: 1, gridcell: 1, scrollbar: 1
  };

  function clickable(el) {
    if (CLICKABLE_TAGS[el.tagName]) return el.tagName !== 'A' || el.hasAttribute('href');
    if (el.isContentEditable) return true;
    var tab = el.getAttribute('tabindex');
    if (tab !== null && parseInt(tab, 10) >= 0) return true;
    var role = el.getAttribute('role');
    return !!role && CLICKABLE_ROLES[role.trim().toLowerCase()] === 1;
  }

  function dragKind(e) {
    if (e.button !== 0 || (e.detail !== 1 && e.detail !== 2)) return null;
    var path = typeof e.composedPath === 'function' ? e.composedPath() : [];
    for (var i = 0; i < path.length; i++) {
      var el = path[i];
      if (!el || el.nodeType !== 1) continue;
      var v = el.getAttribute(ATTR);
      if (v === null) {
        if (clickable(el)) return null;
        continue;
      }
      if (v === 'false') return null;
      if (v === 'deep' || ((v === '' || v === 'true') && el === e.target)) {
        return e.detail === 2 ? 'toggle-maximize' : 'move';
      }
    }
    return null;
  }

  document.addEventListener('mousedown', function (e) {
    var kind = dragKind(e);
    if (!kind || typeof bridge.drag !== 'function') return;
    e.preventDefault();
    try {
      var r = bridge.drag(kind);
      if (r && typeof r.catch === 'function') r.catch(function () {});
    } catch (err) {
      // A refused drag leaves the window where it is.
    }
  });
})();
