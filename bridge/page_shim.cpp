/*
 * Builds the bridge script each page runs and places it in the page's HTML. PageShimScript fills
 * the script template's placeholders with the host's base URL, session token, admitted origin and
 * WebSocket base. InjectPageShim then wraps the result in a script element and inserts it right
 * after the opening head tag, or in front of the document when there is no head. Inside the page,
 * the script sends its calls to the host's loopback server as JSON POSTs carrying the token and a
 * random page id. It runs the host's call-outs that arrive on a WebSocket or an event stream and
 * sends their results back the same way.
 */
#include "bridge/page_shim.h"

#include <algorithm>
#include <cctype>

#include "platform/text.h"

namespace Kestrane::UI {

namespace {

// Statuses are HRESULTs as signed 32-bit numbers: DISP_E_UNKNOWNNAME,
// DISP_E_EXCEPTION, DISP_E_TYPEMISMATCH, E_FAIL.
constexpr std::string_view kShim = R"SHIM((function () {
  'use strict';
  var BASE = '@BASE@', TOKEN = '@TOKEN@', WSBASE = '@WSBASE@';
  if (window.__tavrelHost) return;
  if (location.origin !== BASE && location.origin !== '@ADMIT@') return;
  window.__tavrelHost = true;
  var UNKNOWN = -2147352570, EXCEPTION = -2147352567, MISMATCH = -2147352571, FAIL = -2147467259;
  var PAGE = Math.random().toString(36).slice(2) + Date.now().toString(36);
  var byRef = new Map(), refOf = new Map(), nextRef = 1;
  var ran = new Set();
  var UI_IDS = { ui_close: 1, ui_quit: 1, ui_maximize: 1, ui_restore: 1, ui_minimize: 1, ui_menu: 1 };

  function toVariant(v) {
    if (v === undefined || v === null) return { vt: 0 };
    switch (typeof v) {
      case 'boolean': return { vt: 11, v: v };
      case 'number':
        if (Number.isInteger(v) && v >= -2147483648 && v <= 2147483647) return { vt: 3, v: v };
        return { vt: 5, v: isFinite(v) ? v : null };
      case 'string': return { vt: 8, v: v };
      case 'object': case 'function':
        var ref = refOf.get(v);
        if (!ref) { ref = nextRef++; refOf.set(v, ref); byRef.set(ref, v); }
        return { vt: 9, ref: ref };
      default: return { vt: 8, v: String(v) };
    }
  }
  function fromVariant(t) {
    if (!t) return undefined;
    switch (t.vt) {
      case 0: return undefined;
      case 11: return t.v === true || (typeof t.v === 'number' && t.v !== 0);
      case 9: return byRef.get(t.ref);
      default: return t.v;
    }
  }
  function forget(obj) { var ref = refOf.get(obj); if (ref) { refOf.delete(obj); byRef.delete(ref); } }

  function send(path, body, wait) {
    var x = new XMLHttpRequest();
    x.open('POST', BASE + path, !wait);
    x.setRequestHeader('Content-Type', 'application/json');
    x.setRequestHeader('X-Tavrel-Token', TOKEN);
    x.setRequestHeader('X-Tavrel-Page', PAGE);
    try { x.send(JSON.stringify(body)); } catch (e) { return null; }
    if (!wait) return null;
    if (x.status !== 200) return null;
    try { return JSON.parse(x.responseText); } catch (e) { return null; }
  }

  // Runs one call-out of the program, once: a call-out offered twice (on the
  // event stream and inside a callc conversation) runs the first time only.
  function run(c) {
    if (ran.has(c.id)) return { id: c.id, dup: true };
    ran.add(c.id);
    var status = 0, value;
    try {
      var args = (c.args || []).map(fromVariant), obj;
      switch (c.op) {
        case 'call':
          if (typeof window[c.name] !== 'function') { status = UNKNOWN; break; }
          value = window[c.name].apply(window, args);
          break;
        case 'set':
          if (!(c.name in window)) { status = UNKNOWN; break; }
          window[c.name] = fromVariant(c.value);
          break;
        case 'get':
          if (!(c.name in window)) { status = UNKNOWN; break; }
          value = window[c.name];
          break;
        case 'exec':
          (0, eval)(c.text);
          break;
        case 'new':
          if (!(c.name in window)) { status = UNKNOWN; break; }
          var ctor = window[c.name];
          if (typeof ctor !== 'function') { status = MISMATCH; break; }
          value = new ctor();
          if (value === null || typeof value !== 'object') { status = MISMATCH; value = undefined; }
          break;
        case 'put':
          obj = byRef.get(c.ref);
          if (!obj) { status = FAIL; break; }
          obj[c.name] = fromVariant(c.value);
          break;
        case 'invoke':
          obj = byRef.get(c.ref);
          if (!obj || typeof obj[c.name] !== 'function') { status = UNKNOWN; break; }
          value = obj[c.name].apply(obj, args);
          break;
        case 'deliver':
          obj = byRef.get(c.ref);
          if (!obj || typeof obj.call !== 'function') { status = UNKNOWN; break; }
          obj.call(obj, fromVariant(c.value));
          break;
        default:
          status = FAIL;
      }
    } catch (e) {
      status = EXCEPTION;
      value = undefined;
      if (window.console) console.error(e);
    }
    return { id: c.id, status: status, value: toVariant(value) };
  }

  function converse(r) {
    while (r && r.calls) r = send('/bridge/callc/continue', { conv: r.conv, results: r.calls.map(run) }, true);
    return r && r.final ? fromVariant(r.final) : undefined;
  }

  // A task goes on the open socket, which keeps the order of the page's
  // tasks; without one, as a synchronous request, for the same reason.
  var sock = null;
  function post(queued, args) {
    var task = { queued: queued, args: args.map(toVariant) };
    if (sock && sock.readyState === 1) sock.send(JSON.stringify({ async: task }));
    else send('/bridge/async', task, true);
  }

  var external = {
    callc: function (m, a1, a2, a3, a4) {
      return converse(send('/bridge/callc', { args: [m, a1, a2, a3, a4].map(toVariant) }, true));
    },
    asyncallc: function (cb, m, a1, a2, a3, a4) { post(true, [cb, m, a1, a2, a3, a4]); },
    asyncalld: function (cb, m, a1, a2, a3, a4) { post(false, [cb, m, a1, a2, a3, a4]); },
    getCom: function (name) { return null; }
  };
  try { Object.defineProperty(window, 'external', { value: external, configurable: true, writable: false }); }
  catch (e) { window.external = external; }

  // Call-outs made while no callc is open come on the stream: a WebSocket
  // when the host offers one (a message costs far less than a request), else
  // server-sent events answered by requests.
  function handle(data, reply) {
    var c;
    try { c = JSON.parse(data); } catch (x) { return; }
    if (c.op === 'release') { var o = byRef.get(c.ref); if (o) forget(o); return; }
    var r = run(c);
    // No need to hold the page: the program waits for the result, not the page for the program.
    if (!r.dup) reply(r);
  }
  function postReply(r) { send('/bridge/reply', { results: [r] }, false); }
  function connectEvents() {
    var es = new EventSource(BASE + '/bridge/events?t=' + TOKEN + '&p=' + PAGE);
    es.onmessage = function (e) { handle(e.data, postReply); };
    es.onerror = function () {
      if (es.readyState === 2) setTimeout(connect, 300);  // refused: another page drives the host
    };
  }
  function connect() {
    if (!WSBASE || typeof WebSocket !== 'function') return connectEvents();
    var ws, opened = false;
    try { ws = new WebSocket(WSBASE + '/bridge/ws?t=' + TOKEN + '&p=' + PAGE); } catch (e) { return connectEvents(); }
    ws.onopen = function () { opened = true; sock = ws; };
    ws.onmessage = function (e) {
      handle(e.data, function (r) {
        if (ws.readyState === 1) ws.send(JSON.stringify({ results: [r] })); else postReply(r);
      });
    };
    // Refused before it opened: the event stream decides; closed later: try again.
    ws.onclose = function () {
      if (sock === ws) sock = null;
      if (!opened) connectEvents(); else setTimeout(connect, 300);
    };
  }
  connect();
  window.addEventListener('pagehide', function () {
    navigator.sendBeacon(BASE + '/bridge/bye?t=' + TOKEN + '&p=' + PAGE, '');
  });

  function norm(url) {
    var i = url.lastIndexOf('#');
    if (i >= 0) url = url.slice(0, i);
    url = url.toLowerCase();
    return url.replace(/\/+$/, '');
  }
  function report(what, body) { send(what, body, false); }

  // Keys the host swallows before the browser sees them.
  window.addEventListener('keydown', function (e) {
    var k = e.keyCode;
    var ctrlKey = e.ctrlKey && !e.altKey && 'DLNOPS'.indexOf(String.fromCharCode(k)) >= 0;
    if (k === 27 || k === 112 || k === 116 || (e.altKey && (k === 37 || k === 39)) || ctrlKey) {
      e.preventDefault();
      e.stopImmediatePropagation();
    }
  }, true);
  window.addEventListener('contextmenu', function (e) {
    if (String(window.getSelection()) === '') e.preventDefault();
  }, true);
  window.addEventListener('dragstart', function (e) {
    if (e.target && e.target.closest && e.target.closest('a')) e.preventDefault();
  }, true);
  window.addEventListener('dragover', function (e) { e.preventDefault(); }, true);
  window.addEventListener('drop', function (e) { e.preventDefault(); }, true);

  // Navigation guard: a link to the page that is shown does not reload it.
  window.addEventListener('click', function (e) {
    var a = e.target && e.target.closest && e.target.closest('a[href]');
    if (!a || e.defaultPrevented) return;
    var href = a.href;
    report('/bridge/nav', { phase: 'before', url: href });
    if (norm(href) === norm(location.href)) e.preventDefault();
  }, true);

  // Element events, after the page's own handlers, in order.
  window.addEventListener('click', function (e) {
    var id = e.target && e.target.id;
    if (id && UI_IDS[id]) send('/bridge/ui', { id: id, event: 'click' }, true);
  }, false);

  // A press on the title strip (or on a child without an id) drags the window.
  window.addEventListener('mousedown', function (e) {
    var t = e.target;
    if (e.button !== 0 || !t || !t.closest || !t.closest('#ui_title')) return;
    if (t.id !== 'ui_title' && t.id !== '') return;
    var x = e.screenX, y = e.screenY;
    function move(m) {
      if (m.screenX === x && m.screenY === y) return;
      report('/bridge/move', { dx: m.screenX - x, dy: m.screenY - y });
      x = m.screenX; y = m.screenY;
    }
    function up() { window.removeEventListener('mousemove', move, true); window.removeEventListener('mouseup', up, true); }
    window.addEventListener('mousemove', move, true);
    window.addEventListener('mouseup', up, true);
  }, false);

  function size() {
    if (!document.body) return;
    report('/bridge/size', { w: document.body.scrollWidth, h: document.body.scrollHeight,
                             sw: screen.availWidth, sh: screen.availHeight,
                             fw: Math.max(0, window.outerWidth - window.innerWidth),
                             fh: Math.max(0, window.outerHeight - window.innerHeight),
                             ow: window.outerWidth, oh: window.outerHeight });
  }
  window.addEventListener('resize', size);
  window.addEventListener('load', function () {
    size();
    if (window.ResizeObserver && document.body) new ResizeObserver(size).observe(document.body);
    report('/bridge/nav', { phase: 'complete', url: location.href });
  });
})();
)SHIM";

// Replaces every occurrence of `from` in `s`, left to right. The search resumes just past the
// inserted text, so text brought in by `to` is never searched again: with from "@A@" and to
// "x@A@", the loop still ends after one pass over the string.
void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  // For s "a@T@b@T@", from "@T@" and to "xy", the first match at 1 gives "axyb@T@". The next
  // search starts at 3 and finds 4, giving "axybxy".
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

}  // namespace

// The template sets window.__tavrelHost, so a second copy on the same page does nothing. It also
// stops unless the page's origin is the base or the admitted one. Values cross as objects with a
// vt code: null and undefined as 0, booleans as 11, integers in the signed 32-bit range as 3, and
// other numbers as 5, with infinities and NaN sent as null. Strings go as 8. Objects and functions
// go as 9 with a ref number, kept in two maps until the host sends a release.
std::string PageShimScript(std::string_view base, std::string_view token,
                           std::string_view admittedOrigin, std::string_view socketBase) {
  // Call-outs offered during a callc are answered in the continue requests of that conversation
  // until a reply carries no calls. A call-out id that already ran comes back marked dup instead
  // of running again, and a dup offered on the stream gets no reply there.
  std::string s(kShim);
  // An empty socketBase leaves WSBASE empty, which makes the script use EventSource only. With one
  // set, it tries the WebSocket first and falls back to events when the socket closes before it
  // ever opened.
  ReplaceAll(s, "@WSBASE@", socketBase);
  ReplaceAll(s, "@BASE@", base);
  // The token travels as the X-Tavrel-Token header of each request and as the t query parameter of
  // the event, socket and goodbye addresses.
  ReplaceAll(s, "@TOKEN@", token);
  ReplaceAll(s, "@ADMIT@", admittedOrigin.empty() ? base : admittedOrigin);
  return s;
}

// Matching is case-insensitive through an ASCII-lowered copy, and positions found in it are used
// on the original. The lowering must therefore keep every byte where it was.
std::string InjectPageShim(std::string_view html, std::string_view shimScript) {
  const std::string lower = Platform::AsciiLower(html);
  std::string tag = "<script>" + std::string(shimScript) + "</script>";
  size_t at = std::string::npos;
  // Only a real head tag counts: "<head" must be followed by '>' or whitespace, so "<header>" is
  // passed over and the search goes on.
  for (size_t p = lower.find("<head"); p != std::string::npos; p = lower.find("<head", p + 1)) {
    char next = p + 5 < lower.size() ? lower[p + 5] : '\0';
    if (next == '>' || next == ' ' || next == '\t' || next == '\n' || next == '\r') {
      size_t close = lower.find('>', p);
      // The insertion point is just past the tag's closing '>'. For "<HTML><Head lang=en><title>",
      // the match is at 6 and the '>' at 19, so the script goes in at 20, before <title>. An
      // accepted tag with no '>' ends the search without a position.
      if (close != std::string::npos) at = close + 1;
      break;
    }
  }
  std::string out(html);
  // Without a head position, the shim goes in front of the whole document, so it still runs before
  // anything the page contains.
  if (at == std::string::npos) return tag + out;
  out.insert(at, tag);
  return out;
}

}  // namespace Kestrane::UI
