// The page host's own window: the assistant starts Chromium itself, on a
// virtual X display with a window manager, and drives it over the DevTools
// pipe. The start page comes from the "ResUrl" setting and is served by this
// test, so the page can be told what to do; what the window does is read from
// the X server, as the user would see it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { screenshot } from './screenshot.mjs';

const BIN = process.env.TAVREL_BIN_DIR;
assert.ok(BIN, 'TAVREL_BIN_DIR names the folder of the built programs');
const CHROMIUM = process.env.TAVREL_TEST_CHROMIUM || '/usr/bin/chromium';
const SCREEN = { w: 1280, h: 800 };

const ARTIFACTS = path.resolve(BIN, '..', 'test-artifacts');

// What scripts/bootstrap installs for these tests. Without them the tests are
// skipped with the reason, except in CI, where the bootstrap ran and a missing
// tool is a fault of the set-up that must not pass as green.
const tools = ['Xvfb', 'openbox', 'xprop', 'xwininfo', 'xdotool', 'wmctrl', 'xwd'];
const missing = tools.filter((t) => spawnSync('sh', ['-c', `command -v ${t}`]).status !== 0);
if (!existsSync(CHROMIUM)) missing.push(CHROMIUM);
const missingReason = missing.length ? `needs ${missing.join(', ')} (scripts/bootstrap installs them)` : '';
const skip = missingReason || false;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(what, fn, ms = 15000) {
  const end = Date.now() + ms;
  let last;
  while (Date.now() < end) {
    last = await fn();
    if (last) return last;
    await sleep(100);
  }
  throw new Error(`timed out waiting for ${what} (last: ${JSON.stringify(last)})`);
}

let display, xvfb, wm;
const x = (cmd, args) => {
  const r = spawnSync(cmd, args, { env: { ...process.env, DISPLAY: display }, encoding: 'utf8' });
  return r.status === 0 ? r.stdout : '';
};

// The page's remote control: the page long-polls /next for a step, runs it
// and posts what it saw to /done.
class PageServer {
  constructor() {
    this.steps = [];
    this.waiting = null;
    this.results = [];
    this.resolvers = [];
    this.loads = [];
    this.loadWaiters = [];
    this.server = http.createServer((req, res) => this.handle(req, res));
  }
  async listen() {
    await new Promise((r) => this.server.listen(0, '127.0.0.1', r));
    this.origin = `http://127.0.0.1:${this.server.address().port}`;
  }
  handle(req, res) {
    const url = new URL(req.url, this.origin);
    if (url.pathname === '/start.html' || url.pathname === '/other.html') {
      res.setHeader('content-type', 'text/html; charset=utf-8');
      res.end(pageHtml(url.pathname === '/start.html' ? 'Window test' : 'Other origin'));
    } else if (url.pathname === '/next') {
      res.setHeader('content-type', 'application/json');
      if (this.steps.length) {
        res.end(JSON.stringify(this.steps.shift()));
      } else {
        this.waiting = res;
        res.on('close', () => { if (this.waiting === res) this.waiting = null; });
      }
    } else if (url.pathname === '/done' || url.pathname === '/loaded') {
      // A step's result, or the greeting of a page that just loaded.
      const [queue, waiting] = url.pathname === '/done' ? [this.results, this.resolvers] : [this.loads, this.loadWaiters];
      let body = '';
      req.on('data', (d) => { body += d; });
      req.on('end', () => {
        res.end('ok');
        const r = JSON.parse(body);
        const next = waiting.shift();
        if (next) next(r); else queue.push(r);
      });
    } else {
      res.statusCode = 404;
      res.end();
    }
  }
  // What the page posts next: a step's result, or (`loaded`) a page's greeting.
  next(what = 'its greeting', loaded = false) {
    const [queue, waiting] = loaded ? [this.loads, this.loadWaiters] : [this.results, this.resolvers];
    const result = new Promise((resolve) => {
      const r = queue.shift();
      if (r) resolve(r); else waiting.push(resolve);
    });
    return Promise.race([result, sleep(30000).then(() => { throw new Error(`the page did not post ${what}`); })]);
  }
  // Runs one step in the page and answers what it posted.
  run(step, ...args) {
    const result = this.next(step);
    const s = { step, args };
    if (this.waiting) {
      this.waiting.setHeader('content-type', 'application/json');
      this.waiting.end(JSON.stringify(s));
      this.waiting = null;
    } else {
      this.steps.push(s);
    }
    return result;
  }
  close() { this.waiting?.end('{}'); this.server.closeAllConnections?.(); this.server.close(); }
}

function pageHtml(title) {
  return `<!doctype html><html><head><title>${title}</title>
<style>body{margin:0;font:14px sans-serif}#ui_title{height:32px;background:#236;color:#fff;user-select:none}
#ui_title span{display:inline-block;width:32px;text-align:center}</style></head>
<body><div id="ui_title">title<span id="ui_maximize">M</span><span id="ui_restore">R</span><span id="ui_minimize">_</span></div>
<div id="box" style="width:480px;height:300px">box</div>
<script>
var steps = {
  hello: function () {
    var ext = window.external;
    var r = { bridge: !!(ext && typeof ext.callc === 'function'), origin: location.origin };
    if (r.bridge) r.command = ext.callc('get_command');
    return r;
  },
  callc: function (args) { return { value: window.external.callc.apply(null, args) }; },
  click: function (args) { document.getElementById(args[0]).click(); return { clicked: args[0] }; },
  height: function (args) { document.getElementById('box').style.height = args[0] + 'px'; return {}; },
  size: function () {
    return { body: [document.body.scrollWidth, document.body.scrollHeight],
             inner: [innerWidth, innerHeight], outer: [outerWidth, outerHeight] };
  },
  // Where the page's top-left corner is on the screen, from the last real
  // pointer move; and an element's box in the page.
  offset: function () { return { offset: offset }; },
  rect: function (args) { var r = document.getElementById(args[0]).getBoundingClientRect(); return { x: r.x, y: r.y, w: r.width, h: r.height }; },
  go: function (args) { setTimeout(function () { location.href = args[0]; }, 50); return { going: args[0] }; },
  // The keys and presses that reached the page's own listeners, in order.
  seen: function () { return { seen: seen }; }
};
var offset = null, seen = [];
window.addEventListener('keydown', function (e) { seen.push('keydown ' + e.key); });
window.addEventListener('mousedown', function (e) { seen.push('mousedown ' + e.target.id); });
window.addEventListener('mouseup', function (e) { seen.push('mouseup ' + e.target.id); });
window.addEventListener('mousemove', function (e) { offset = [e.screenX - e.clientX, e.screenY - e.clientY]; }, true);
function loop() {
  fetch('/next').then(function (r) { return r.json(); }).then(function (s) {
    if (!s.step) return;
    var out;
    try { out = steps[s.step](s.args || []); } catch (e) { out = { error: String(e) }; }
    // After 'go' the page is leaving: it asks for no further step.
    var again = s.step === 'go' ? function () {} : loop;
    fetch('/done', { method: 'POST', body: JSON.stringify(out) }).then(again, again);
  }, function () { setTimeout(loop, 200); });
}
window.addEventListener('load', function () {
  fetch('/loaded', { method: 'POST', body: JSON.stringify(steps.hello()) }).then(loop);
});
</script></body></html>`;
}

// The assistant's window as the X server has it.
function windowId(title) {
  const ids = x('xdotool', ['search', '--name', `^${title}`]).trim().split('\n').filter(Boolean);
  return ids.length ? ids[ids.length - 1] : '';
}
// The browser's own window (the page and whatever the browser draws around
// it) on the screen, as the X server has it.
function geometry(id) {
  const info = x('xwininfo', ['-id', id]);
  if (!info) return null;
  const num = (name) => Number((info.match(new RegExp(`${name}:\\s+(-?\\d+)`)) || [])[1]);
  return { left: num('Absolute upper-left X'), top: num('Absolute upper-left Y'), w: num('Width'), h: num('Height') };
}
// The same with the frame the window manager put around it: the whole window
// as the user sees it.
function framed(id) {
  const g = geometry(id);
  if (!g) return null;
  const extents = x('xprop', ['-id', id, '_NET_FRAME_EXTENTS']).match(/=\s*(\d+),\s*(\d+),\s*(\d+),\s*(\d+)/);
  const [l, r, t, b] = extents ? extents.slice(1).map(Number) : [0, 0, 0, 0];
  return { left: g.left - l, top: g.top - t, w: g.w + l + r, h: g.h + t + b };
}
function states(id) {
  const s = x('xprop', ['-id', id, '_NET_WM_STATE', 'WM_STATE']);
  return {
    hidden: /_NET_WM_STATE_HIDDEN/.test(s) || /window state: Iconic/.test(s),
    maximized: /_NET_WM_STATE_MAXIMIZED_VERT/.test(s) && /_NET_WM_STATE_MAXIMIZED_HORZ/.test(s),
  };
}

let site, other, machineDir, assistant, exited, stderr = '';

before(async () => {
  if (skip) return;
  // A display of its own: Xvfb names the first free one on fd 3.
  xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${SCREEN.w}x${SCREEN.h}x24`, '-nolisten', 'tcp', '-noreset'],
               { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  display = ':' + (await new Promise((resolve, reject) => {
    let n = '';
    xvfb.stdio[3].on('data', (d) => { n += d; if (n.includes('\n')) resolve(n.trim()); });
    xvfb.on('exit', () => reject(new Error('Xvfb ended')));
  }));
  wm = spawn('openbox', [], { env: { ...process.env, DISPLAY: display }, stdio: 'ignore' });
  await until('the window manager', () => /Openbox/.test(x('wmctrl', ['-m'])));

  site = new PageServer();
  other = new PageServer();
  await site.listen();
  await other.listen();

  machineDir = mkdtempSync(path.join(tmpdir(), 'tavrel-window-'));
  const env = { ...process.env, TAVREL_MACHINE: path.join(machineDir, 'machine'), DISPLAY: display,
                TAVREL_BROWSER: CHROMIUM };
  delete env.WAYLAND_DISPLAY;
  const ctl = (...args) => {
    const r = spawnSync(path.join(BIN, 'tavrelctl'), args, { env, encoding: 'utf8' });
    assert.equal(r.status, 0, `tavrelctl ${args.join(' ')}: ${r.stderr}`);
  };
  ctl('machine', 'init');
  ctl('reg', 'add', 'HKCU\\Software\\Kestrane\\tavrel_assistant\\Settings', '/v', 'ResUrl', '/d', `${site.origin}/start.html`);
  assistant = spawn(path.join(BIN, 'tavrel_assistant'), ['3'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  assistant.stderr.on('data', (d) => { stderr += d; });
  assistant.stdout.resume();
  exited = new Promise((resolve) => assistant.on('exit', (code, signal) => resolve({ code, signal })));
});

after(async () => {
  if (assistant && assistant.exitCode === null && assistant.signalCode === null) {
    assistant.kill('SIGTERM');
    await exited;
  }
  site?.close();
  other?.close();
  wm?.kill();
  xvfb?.kill();
  if (machineDir) rmSync(machineDir, { recursive: true, force: true });
});

test('the display, the window manager, the X tools and the browser are there', (t) => {
  if (!missing.length) return;
  if (process.env.CI === 'true') assert.fail(`${missingReason}: the bootstrap ran in CI, so the window tests cannot be skipped`);
  t.skip(missingReason);
});

// The tests below are steps of one window's life, in order.
let win;

test('the "ResUrl" start page gets the bridge through the DevTools pipe', { skip }, async () => {
  // The page posts its greeting by itself once loaded.
  const first = await site.next('its greeting', true).catch((e) => assert.fail(`${e.message} (assistant: ${stderr})`));
  assert.equal(first.origin, site.origin);
  assert.equal(first.bridge, true, 'window.external is the host\'s');
  assert.equal(first.command, 3, 'get_command answers through callc');
  win = await until('the window on the display', () => windowId('Window test'));
});

test('the window takes the page\'s size and is centred on the screen', { skip }, async () => {
  const s = await site.run('size');
  const frameH = s.outer[1] - s.inner[1];
  let g = await until('the window sized to the page', () => {
    const now = geometry(win);
    return now && now.h === s.body[1] + frameH ? now : null;
  });
  assert.ok(Math.abs(g.left - Math.round((SCREEN.w - g.w) / 2)) <= 1, `centred across: ${JSON.stringify(g)}`);
  assert.ok(Math.abs(g.top - Math.round((SCREEN.h - g.h) / 2)) <= 1, `centred down: ${JSON.stringify(g)}`);

  // The body grows: the window follows (sizing mode 1), and is not centred again.
  await site.run('height', 420);
  g = await until('the window grown with the page', () => {
    const now = geometry(win);
    return now && now.h === 32 + 420 + frameH ? now : null;
  });
  assert.ok(Math.abs(g.top - Math.round((SCREEN.h - (32 + 300 + frameH)) / 2)) <= 1, 'it kept its place');
});

test('the window shows the page alone in the window manager\'s frame: no tabs, toolbar or infobar', { skip }, async (t) => {
  const s = await site.run('size');
  const f = framed(win);
  assert.ok(f && f.w > 0 && f.h > 0, `the window's place on the screen: ${JSON.stringify(f)}`);
  const file = screenshot(display, f, path.join(ARTIFACTS, 'window.png'));
  t.diagnostic(`the window with its frame: ${file}`);
  const [wider, taller] = [f.w - s.inner[0], f.h - s.inner[1]];
  assert.ok(wider <= 12 && taller <= 40,
            `the window with its frame (${f.w}x${f.h}) is ${wider} px wider and ${taller} px taller than the ` +
            `page's viewport (${s.inner.join('x')}): something besides the page is shown (see ${file})`);
});

test('the browser keeps its sandbox unless the program runs as root', { skip }, () => {
  const tasks = readdirSync(`/proc/${assistant.pid}/task`);
  const children = tasks.flatMap((t) => readFileSync(`/proc/${assistant.pid}/task/${t}/children`, 'utf8').trim().split(/\s+/))
    .filter(Boolean);
  const browser = children.map((pid) => readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0'))
    .find((args) => args.includes('--remote-debugging-pipe'));
  assert.ok(browser, `the browser is a child of the program (children: ${children.join(' ')})`);
  assert.equal(browser.includes('--no-sandbox'), process.getuid() === 0, `run as uid ${process.getuid()}: ${browser.join(' ')}`);
});

test('a drag on the title strip moves the window; a press on a child with an id does not', { skip }, async () => {
  const before = geometry(win);
  // A real pointer through the X server; the page maps its corner to the screen.
  x('xdotool', ['mousemove', String(before.left + before.w / 2), String(before.top + before.h / 2)]);
  const { offset } = await until('a pointer move seen by the page', async () => {
    const r = await site.run('offset');
    return r.offset ? r : null;
  });
  const drag = async (px, py) => {
    x('xdotool', ['mousemove', String(px), String(py)]);
    await sleep(100);
    x('xdotool', ['mousedown', '1']);
    for (let i = 1; i <= 5; i++) {
      x('xdotool', ['mousemove', String(px + 12 * i), String(py + 8 * i)]);
      await sleep(80);
    }
    x('xdotool', ['mouseup', '1']);
  };
  await drag(offset[0] + 8, offset[1] + 10);  // on the strip's own text
  const moved = await until('the window moved', () => {
    const now = geometry(win);
    return now && now.left === before.left + 60 && now.top === before.top + 40 ? now : null;
  });
  assert.equal(moved.w, before.w, 'not resized');

  // The pointer leaves the button before it is released: no click either.
  const r = await site.run('rect', 'ui_restore');
  const { offset: o2 } = await until('the page\'s corner after the move', async () => {
    x('xdotool', ['mousemove', String(moved.left + moved.w / 2), String(moved.top + moved.h / 2 + 1)]);
    const p = await site.run('offset');
    return p.offset && p.offset[0] === offset[0] + 60 ? p : null;
  });
  const earlier = (await site.run('seen')).seen.length;
  await drag(o2[0] + r.x + r.w / 2, o2[1] + r.y + r.h / 2);
  // The page has had the press and the release before the window is looked at.
  await until('the press on ui_restore and its release, seen by the page', async () => {
    const seen = (await site.run('seen')).seen.slice(earlier);
    const down = seen.indexOf('mousedown ui_restore');
    return down >= 0 && seen.slice(down + 1).some((e) => e.startsWith('mouseup')) ? seen : null;
  });
  const still = geometry(win);
  assert.deepEqual([still.left, still.top], [moved.left, moved.top], 'a press on ui_restore does not drag');
  // A move the host made late would show now: a drag on the strip takes the
  // window by its own length, no more.
  await drag(o2[0] + 8, o2[1] + 10);
  await until('the window moved by the drag on the strip alone', () => {
    const now = geometry(win);
    return now && now.left === moved.left + 60 && now.top === moved.top + 40 ? now : null;
  }).catch((e) => assert.fail(`${e.message}; the window is at ${JSON.stringify(geometry(win))}, was at ${JSON.stringify(moved)}`));
});

test('minimize_window minimises; ui_maximize and ui_restore show the window maximised and back', { skip }, async () => {
  const normal = geometry(win);
  assert.deepEqual(await site.run('callc', 'minimize_window'), {}, 'minimize_window answers nothing');
  await until('the window minimised', () => states(win).hidden);

  await site.run('click', 'ui_maximize');
  await until('the window maximised', () => { const st = states(win); return st.maximized && !st.hidden; });
  const big = geometry(win);
  assert.ok(big.w >= SCREEN.w - 2 && big.h >= SCREEN.h - 40, `maximised over the screen: ${JSON.stringify(big)}`);

  await site.run('click', 'ui_restore');
  await until('the window restored', () => { const st = states(win); return !st.maximized && !st.hidden; });
  const back = await until('its old size again', () => {
    const now = geometry(win);
    return now && now.w === normal.w && now.h === normal.h ? now : null;
  }, 5000).catch(() => geometry(win));
  assert.deepEqual([back.w, back.h], [normal.w, normal.h]);
  assert.deepEqual([back.left, back.top], [normal.left, normal.top]);
});

test('a page of another origin gets no bridge; the start page\'s origin gets it back', { skip }, async () => {
  await site.run('go', `${other.origin}/other.html`);
  const seen = await other.next('its greeting', true);
  assert.equal(seen.origin, other.origin);
  assert.equal(seen.bridge, false, 'the shim stays out of a page the host did not admit');

  const g = geometry(win);
  await other.run('go', `${site.origin}/start.html`);
  const back = await site.next('its greeting', true);
  assert.equal(back.bridge, true);
  assert.equal(back.command, 3);
  // The host has dealt with the new document once it sized the window to it
  // (its box is back to 300 px) and then served a call of the page.
  const s = await site.run('size');
  await until('the window sized to the new document', () => {
    const now = geometry(win);
    return now && now.h === s.body[1] + s.outer[1] - s.inner[1] ? now : null;
  });
  assert.deepEqual(await site.run('callc', 'get_command'), { value: 3 });
  const now = geometry(win);
  assert.deepEqual([now.left, now.top], [g.left, g.top], 'centred only after the first document');
});

test('real keys: F5, Ctrl+N, Ctrl+P, Alt+Left, Escape... reload nothing and open no window', { skip }, async () => {
  const g = geometry(win);
  x('xdotool', ['mousemove', String(g.left + g.w / 2), String(g.top + g.h / 2)]);
  x('xdotool', ['click', '1']);
  const windowsBefore = x('wmctrl', ['-l']).split('\n').filter(Boolean).length;
  const marks = async () => (await site.run('seen')).seen.filter((e) => e === 'keydown x').length;
  let expected = await marks();
  for (const key of ['F5', 'ctrl+n', 'ctrl+p', 'alt+Left', 'Escape', 'ctrl+l', 'ctrl+s', 'ctrl+o']) {
    // Each key, then one the page sees: the browser takes keys in order, so
    // once the page has the second the first has been dealt with.
    x('xdotool', ['key', key, 'x']);
    expected++;
    await until(`the page seeing the key pressed after ${key}`, async () => (await marks()) >= expected);
  }
  // A reload would have posted the greeting again; going back, the other page its own.
  assert.equal(site.loads.length, 0, 'the page was not loaded again');
  assert.equal(other.loads.length, 0, 'the page did not go back');
  const r = await site.run('hello');
  assert.equal(r.origin, site.origin);
  assert.equal(x('wmctrl', ['-l']).split('\n').filter(Boolean).length, windowsBefore, 'no new window or dialog');
});

test('closing the window ends the program and its browser profile goes', { skip }, async () => {
  x('wmctrl', ['-i', '-c', win]);
  const e = await Promise.race([exited, sleep(20000).then(() => null)]);
  assert.ok(e, 'the program ended after its window closed');
  assert.equal(e.code, 0);
  const browserDir = path.join(machineDir, 'machine', 'browser');
  const left = existsSync(browserDir) ? readdirSync(browserDir).filter((n) => n.startsWith('profile-')) : [];
  assert.deepEqual(left, [], 'the per-process profile folder was removed');
  assert.equal(windowId('Window test'), '', 'no window is left');
});
