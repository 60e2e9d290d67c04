/*
 * Builds the JavaScript that links the page to the native side. bridgeScript fills the template's
 * three placeholders: the bound method names as a JSON array, the dispatch function's name and the
 * quoted handler name. At run time the script uses WebKit's message handler when one exists,
 * otherwise the WebView2 channel, and otherwise defines nothing. eventScript produces a call to
 * the dispatch function that the first script defines on window; the event name and its argument
 * text both go in as JSON strings, and the page parses the arguments itself.
 */
#include "shell/bridge_script.h"

#include "app/methods.h"
#include "json/json.h"

namespace zelnor::shell {
namespace {

// Messages to the native side are JSON texts:
//   {"kind":"call","method":M,"args":[...]}  WebKit answers each with the result's JSON
//                                            text or rejects it with the error's text;
//                                            over the WebView2 channel the call carries
//                                            an "id" and its answer comes back as a
//                                            message {"kind":"reply","id","ok","value"|"error"};
//   {"kind":"drag"}                          a primary-button press on a drag region;
//   {"kind":"ready"}                         the page has drawn what it shows first: its
//                                            window may come on screen.
// Over the WebView2 channel native events arrive as {"kind":"event","name","args"}.
constexpr std::string_view kScript = R"JS((() => {
  'use strict';
  if (window.zelnor) return;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  // A failure the native side has classified arrives as a JSON object text; the page gets
  // an Error with its Persian message and the kind, the core's last lines and whether a
  // restart with more rights can help. Any other text is the message itself.
  const asError = (e) => {
    const text = e && typeof e.message === 'string' ? e.message : String(e);
    let info = null;
    if (text.charAt(0) === '{') {
      try {
        const o = parse(text);
        if (o && o.zelnor_error === 1 && typeof o.message === 'string') info = o;
      } catch (_) {}
    }
    if (!info) return new Error(text);
    const err = new Error(info.message);
    if (typeof info.kind === 'string' && info.kind !== '') err.kind = info.kind;
    err.details = typeof info.details === 'string' ? info.details : '';
    err.canElevate = info.can_elevate === true;
    return err;
  };
  const subscriptions = new Map();
  const dispatch = (name, args) => {
    const set = subscriptions.get(name);
    if (!set || set.size === 0) return;
    for (const entry of [...set]) {
      try {
        entry.callback(...args);
      } catch (e) {
        console.error(e);
      }
    }
  };

  // send(message) returns a promise of the call's result; notify(message) expects none.
  let send, notify;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers[@HANDLER@];
  const channel = !handler && window.chrome && window.chrome.webview;
  if (handler) {
    const post = handler.postMessage.bind(handler);
    send = (message) => post(stringify(message)).then((text) => parse(text), (e) => { throw asError(e); });
    notify = (message) => { post(stringify(message)).catch(() => {}); };
  } else if (channel) {
    const post = channel.postMessage.bind(channel);
    const pending = new Map();
    let nextId = 1;
    channel.addEventListener('message', (e) => {
      const m = e.data;
      if (!m || typeof m !== 'object') return;
      if (m.kind === 'reply') {
        const p = pending.get(m.id);
        if (!p) return;
        pending.delete(m.id);
        if (m.ok) p.resolve(m.value);
        else p.reject(asError(String(m.error)));
      } else if (m.kind === 'event' && Array.isArray(m.args)) {
        dispatch(String(m.name), m.args);
      }
    });
    send = (message) => new Promise((resolve, reject) => {
      const id = nextId++;
      pending.set(id, { resolve, reject });
      try {
        post(stringify({ ...message, id }));
      } catch (e) {
        pending.delete(id);
        reject(asError(e));
      }
    });
    notify = (message) => { post(stringify(message)); };
  } else {
    return;
  }

  const call = (method, args) => {
    try {
      return send({ kind: 'call', method, args });
    } catch (e) {
      return Promise.reject(asError(e));
    }
  };

  const app = Object.create(null);
  for (const name of @METHODS@) app[name] = (...args) => call(name, args);

  const events = {
    on(name, callback) {
      if (typeof callback !== 'function') throw new TypeError('events.on: the callback must be a function');
      const key = String(name);
      let set = subscriptions.get(key);
      if (!set) subscriptions.set(key, (set = new Set()));
      const entry = { callback };
      set.add(entry);
      return () => { set.delete(entry); };
    },
  };

  // Called by the native side; every subscription present now gets the event.
  Object.defineProperty(window, '@DISPATCH@', {
    value: (name, argsText) => dispatch(name, parse(argsText)),
  });

  Object.defineProperty(window, 'zelnor', {
    value: Object.freeze({ App: Object.freeze(app), events: Object.freeze(events), ready: () => notify({ kind: 'ready' }) }),
    enumerable: true,
  });

  // Drag regions: the custom property is inherited, so a "no-drag" ancestor below a
  // "drag" one wins for everything inside it.
  window.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || e.detail > 1) return;
    let el = e.target;
    if (el && el.nodeType !== 1) el = el.parentElement;
    if (!el) return;
    if (getComputedStyle(el).getPropertyValue('--zelnor-drag').trim() !== 'drag') return;
    e.preventDefault();
    notify({ kind: 'drag' });
  }, true);
})();
)JS";

// Only the first occurrence is replaced, and an absent placeholder leaves the text unchanged. Each
// placeholder appears exactly once in kScript.
void replace(std::string& s, std::string_view what, std::string_view with) {
    if (auto at = s.find(what); at != std::string::npos) s.replace(at, what.size(), with);
}

}  // namespace

std::string bridgeScript() {
    // The JSON writer quotes and escapes each name. Methods A and B give ["A","B"], which is also
    // a valid JavaScript array literal, so the loop defines App.A and App.B.
    json::Writer names;
    names.beginArray();
    for (const MethodInfo& m : boundMethods()) names.string(m.name);
    names.endArray();
    std::string script(kScript);
    replace(script, "@METHODS@", names.take());
    replace(script, "@DISPATCH@", kDispatchFunction);
    // The handler name needs JavaScript quotes as an index: "zelnor" becomes
    // messageHandlers['zelnor'].
    replace(script, "@HANDLER@", std::string("'") + kBridgeHandler + "'");
    return script;
}

// The arguments stay text because the page's dispatch function parses them. For event "status"
// with argsJson [1], this yields window.__zelnorDispatch&&window.__zelnorDispatch("status","[1]");
std::string eventScript(std::string_view event, std::string_view argsJson) {
    json::Writer w;
    w.string(event);
    std::string name = w.take();
    json::Writer a;
    a.string(argsJson);
    // The && guard makes the script do nothing instead of throwing when the page has no dispatch
    // function, for example before the bridge script has run.
    return std::string("window.") + kDispatchFunction + "&&window." + kDispatchFunction + "(" + name + "," + a.take() +
           ");";
}

}  // namespace zelnor::shell
