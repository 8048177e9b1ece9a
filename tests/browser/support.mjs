// What the tests of the real pages share: a fresh emulated PC made with
// tavrelctl, a loopback bank server in node that serves the check-item
// document, the installers and the probe pages, the assistant started with a
// command number and its page opened in Debian's Chromium, and a record of
// every bridge call the page makes, read off the wire.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';

const here = import.meta.dirname ?? path.dirname(new URL(import.meta.url).pathname);
const require = createRequire(import.meta.url);
export const { chromium } = require(path.resolve(here, '../../node_modules/playwright-core'));

export const BIN = process.env.TAVREL_BIN_DIR;
assert.ok(BIN, 'TAVREL_BIN_DIR names the folder of the built programs');
export const CHROMIUM = process.env.TAVREL_TEST_CHROMIUM || '/usr/bin/chromium';
export const SOURCE = path.resolve(here, '../..');
// Screenshots are kept beside the build for a person to look at.
export const ARTIFACTS = process.env.TAVREL_ARTIFACT_DIR || path.resolve(BIN, '..', 'test-artifacts');

export const SETTINGS_KEY = 'HKCU\\Software\\Kestrane\\tavrel_assistant\\Settings';
// The bank's download server and the public probe site, as the program
// names them; the machine's network map sends both to the test's server.
export const BANK_HOST = 'download.bank.example';
export const BANK = `http://${BANK_HOST}`;

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `fn` until it answers something truthy; fails naming `what` and the
// last answer when `ms` pass first.
export async function until(what, fn, ms = 20000, every = 100) {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    try {
      last = await fn();
    } catch (e) {
      last = `threw ${e.message}`;
    }
    if (last && !(typeof last === 'string' && last.startsWith('threw '))) return last;
    if (Date.now() >= end) throw new Error(`timed out after ${ms} ms waiting for ${what} (last: ${JSON.stringify(last)})`);
    await sleep(every);
  }
}

// Races `promise` against a deadline that fails naming `what`.
export function within(what, promise, ms = 20000) {
  let timer;
  const deadline = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out after ${ms} ms waiting for ${what}`)), ms);
  });
  return Promise.race([promise, deadline]).finally(() => clearTimeout(timer));
}

export function launchBrowser() {
  return chromium.launch({ executablePath: CHROMIUM, args: process.getuid?.() === 0 ? ['--no-sandbox'] : [] });
}

// An installer, package or library of the emulated PC: a shell script that
// changes the PC through this build's tavrelctl (as the C++ tests' installer
// scripts do). `padding` bytes after its end make a download that takes a
// while; the shell never reads them.
export function installerScript(lines, padding = 0) {
  const ctl = path.join(BIN, 'tavrelctl').replace(/'/g, "'\\''");
  let text = '#!/bin/sh\nset -e\n' + `TAVRELCTL='${ctl}'\n` +
    'case "$PROCESSOR_ARCHITECTURE" in x86) REGVIEW=/reg:32 ;; *) REGVIEW=/reg:64 ;; esac\n' +
    lines.join('\n') + '\nexit 0\n';
  while (padding > 0) {
    const line = '#' + 'x'.repeat(Math.min(padding, 1000) - 1) + '\n';
    text += line.slice(0, padding);
    padding -= line.length;
  }
  return text;
}

// A compatibility-view list ("UserFilter") holding `sites`, as hexadecimal
// text for `reg add /t REG_BINARY`.
export function compatList(sites) {
  const words = (...w) => { const b = Buffer.alloc(4 * w.length); w.forEach((v, i) => b.writeUInt32LE(v >>> 0, 4 * i)); return b; };
  const entries = sites.map((s) => {
    const name = Buffer.from(s, 'utf16le');
    const len = Buffer.alloc(2);
    len.writeUInt16LE(s.length);
    return Buffer.concat([words(12, 0, 0x01ce1a48, 1), len, name]);
  });
  const size = entries.reduce((n, e) => n + e.length, 0);
  return Buffer.concat([words(0x1f41, 0xbaad0853, sites.length, 12 + size, 1, sites.length), ...entries]).toString('hex');
}

const xmlText = (s) => String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
const attrs = (a) => Object.entries(a ?? {}).map(([k, v]) => ` ${k}="${xmlText(v)}"`).join('');
const element = (name, a, text) => `<${name}${attrs(a)}>${xmlText(text)}</${name}>`;

// The check-item document: `groups` maps a type keyword to its entries
// ({text, ...attributes}; a group with no entries is written empty), `items`
// are {attrs, detect: [...], installer: [...]} with entries alike.
export function itemDocument({ groups = {}, items = [], data = {} }) {
  const entry = (name) => (e) => { const { text = '', ...a } = e; return element(name, a, text); };
  let xml = '<?xml version="1.0" encoding="utf-8"?>\n<checkitems>\n';
  for (const [type, entries] of Object.entries(groups))
    xml += `  <config type="${type}">${entries.map(entry('entry')).join('')}</config>\n`;
  for (const [name, value] of Object.entries(data)) xml += `  ${element('data', { name }, value)}\n`;
  for (const item of items) {
    xml += `  <item${attrs(item.attrs)}>` + (item.detect ?? []).map(entry('detect')).join('') +
      (item.installer ?? []).map(entry('installer')).join('') + '</item>\n';
  }
  return xml + '</checkitems>\n';
}

// The bank's download server and the public probe site in one: documents and
// installers by path (an installer may drip out slowly), anything else a
// small page. Every request is recorded.
export class BankServer {
  constructor() {
    this.files = new Map();
    this.requests = [];
    this.server = http.createServer((req, res) => this.handle(req, res));
  }
  async listen() {
    await new Promise((r) => this.server.listen(0, '127.0.0.1', r));
    this.port = this.server.address().port;
    this.target = `127.0.0.1:${this.port}`;
  }
  // `drip`: {chunks, everyMs} sends the body in that many pieces.
  put(urlPath, body, { type = 'application/octet-stream', drip } = {}) {
    this.files.set(urlPath, { body: Buffer.from(body), type, drip });
  }
  handle(req, res) {
    const url = new URL(req.url, `http://${req.headers.host ?? 'x'}`);
    this.requests.push({ method: req.method, host: req.headers.host, path: url.pathname });
    const f = this.files.get(url.pathname);
    if (!f) {
      res.setHeader('content-type', 'text/html; charset=utf-8');
      res.end('<html><body>ok</body></html>');
      return;
    }
    res.setHeader('content-type', f.type);
    res.setHeader('content-length', f.body.length);
    if (!f.drip || req.method === 'HEAD') {
      res.end(req.method === 'HEAD' ? undefined : f.body);
      return;
    }
    const piece = Math.ceil(f.body.length / f.drip.chunks);
    let at = 0;
    const send = () => {
      if (res.destroyed) return;
      const next = Math.min(f.body.length, at + piece);
      res.write(f.body.subarray(at, next));
      at = next;
      if (at >= f.body.length) res.end();
      else setTimeout(send, f.drip.everyMs);
    };
    send();
  }
  // The paths asked for, in order.
  paths() { return this.requests.map((r) => r.path); }
  close() { this.server.closeAllConnections?.(); this.server.close(); }
}

// A port on which nothing listens: a site that does not answer.
export async function closedPort() {
  const s = http.createServer();
  await new Promise((r) => s.listen(0, '127.0.0.1', r));
  const port = s.address().port;
  await new Promise((r) => s.close(r));
  return port;
}

// A fresh emulated PC in a folder of its own, driven through tavrelctl.
export class Machine {
  constructor(name = 'pc') {
    this.dir = mkdtempSync(path.join(tmpdir(), `tavrel-pages-${name}-`));
    this.folder = path.join(this.dir, 'machine');
  }
  ctl(...args) {
    const r = spawnSync(path.join(BIN, 'tavrelctl'), ['--machine', this.folder, ...args],
                        { env: cleanEnv(), encoding: 'utf8', timeout: 60000 });
    assert.equal(r.status, 0, `tavrelctl ${args.join(' ')}: ${r.signal ? `killed by ${r.signal} ` : ''}${r.stderr}${r.error ?? ''}`);
    return r.stdout;
  }
  // The machine as every scenario needs it: made, and its network map
  // sending the bank and the public site to `bank`.
  init(bank, profile) {
    this.ctl('machine', 'init', ...(profile ? ['--profile', profile] : []));
    // The scenarios' documents are unsigned: this PC takes them as an older one would.
    this.ctl('reg', 'add', 'HKLM\\Software\\Kestrane\\tavrel_assistant\\ConfigSignature', '/v', 'Policy', '/d', 'off', '/f', '/reg:32');
    this.ctl('net', 'map', 'bank', bank.target);
    this.ctl('net', 'map', 'public', bank.target);
    this.checkKeySdk();
    return this;
  }
  // The machine's program folder links the key-assist library and the token
  // maker's SDK library from the build; without them every start shows the
  // missing library box first and the scenarios' scripted answers would go
  // to it.
  checkKeySdk() {
    for (const lib of ['libkeyassist2k.so', 'libVAV_EV_ERE.so'])
      assert.ok(existsSync(path.join(BIN, lib)), `${lib} is built in ${BIN}`);
  }
  // A setting of the program: integers as REG_DWORD, booleans as -1 or 0
  // (as the program stores them), strings as REG_SZ.
  setting(name, value) {
    const [type, data] = typeof value === 'string' ? ['REG_SZ', value]
      : ['REG_DWORD', String(typeof value === 'boolean' ? (value ? 0xffffffff : 0) : value >>> 0)];
    this.ctl('reg', 'add', SETTINGS_KEY, '/v', name, '/t', type, '/d', data, '/f');
  }
  // A setting as stored: {type, data} from reg query, or null when missing.
  readSetting(name) {
    const r = spawnSync(path.join(BIN, 'tavrelctl'), ['--machine', this.folder, 'reg', 'query', SETTINGS_KEY, '/v', name],
                        { env: cleanEnv(), encoding: 'utf8' });
    const m = r.status === 0 && r.stdout.match(new RegExp(`^\\s*${name}\\s+(REG_\\w+)\\s+(.*)$`, 'm'));
    return m ? { type: m[1], data: m[2].trim() } : null;
  }
  // The seven CFCA authority certificates the program carries, put into the
  // user's stores as an administrator's tool would.
  addCfcaCertificates() {
    const roots = ['cfca_root_ca.der', 'cfca_cs_ca.der'];
    for (const f of ['cfca_root_ca.der', 'cfca_policy_ca.der', 'cfca_operation_ca.der', 'cfca_operation_ca1.der',
                     'cfca_operation_ca2.der', 'cfca_cs_oca11.der', 'cfca_cs_ca.der'])
      this.ctl('cert', 'add', roots.includes(f) ? 'ROOT' : 'CA', path.join(SOURCE, 'resources', 'cfca', f));
  }
  // The key's token: the test token module over SoftHSM2 under the module
  // name the first key model loads (from the program folder), a token with
  // the user PIN `pin`, and the library's configuration naming the module in
  // the folder the assistant is started in. Answers the environment and the
  // folder to start the assistant with.
  installToken(pin = '123456') {
    const module = path.join(BIN, 'libVLRBP11V211.so');
    assert.ok(existsSync(module), `${module} is built (target tavrel_test_token)`);
    const info = this.ctl('machine', 'info');
    const program = info.match(/^program folder: (.*)$/m)[1];
    const at = this.ctl('file', 'show', `${program}\\libVLRBP11V211.so`).match(/^host path: (.*)$/m)[1];
    mkdirSync(path.dirname(at), { recursive: true });
    if (!existsSync(at)) symlinkSync(module, at);
    const hsm = path.join(this.dir, 'softhsm');
    mkdirSync(path.join(hsm, 'tokens'), { recursive: true });
    const conf = path.join(hsm, 'softhsm2.conf');
    writeFileSync(conf, `directories.tokendir = ${hsm}/tokens\nobjectstore.backend = file\nlog.level = ERROR\nslots.removable = false\n`);
    const r = spawnSync('softhsm2-util', ['--init-token', '--free', '--label', 'Tavrel Key', '--pin', pin, '--so-pin', '87654321'],
                        { env: { ...process.env, SOFTHSM2_CONF: conf }, encoding: 'utf8' });
    assert.equal(r.status, 0, `softhsm2-util: ${r.stdout}${r.stderr}${r.error ?? ''}`);
    const cwd = path.join(this.dir, 'cwd');
    mkdirSync(cwd, { recursive: true });
    writeFileSync(path.join(cwd, 'BankP11Cfg.ini'), '[Assist]\r\nP11Name=VLRBP11V211.dll\r\n');
    return { env: { SOFTHSM2_CONF: conf }, cwd };
  }
  file(relative) { return path.join(this.folder, relative); }
  debugLog() { try { return readFileSync(this.file('debug.log'), 'utf8'); } catch { return ''; } }
  // The programs the assistant started as stand-ins (the tray program...),
  // from their log. They end by themselves at once, so nobody kills them by
  // a number that may belong to another process by then.
  started() {
    try {
      return readFileSync(this.file('state/standins.log'), 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
    } catch {
      return [];  // nothing was started
    }
  }
  remove() { rmSync(this.dir, { recursive: true, force: true }); }
}

// The environment of every program the tests start: no display, so dialogs
// go to the console (stderr) unless answers are scripted.
function cleanEnv(extra = {}) {
  const env = { ...process.env, TAVREL_BROWSER: 'none', ...extra };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  delete env.TAVREL_DIALOG_ANSWERS;
  return env;
}

// Starts the assistant on `machine` with `args` (the command number) and
// answers when it printed its page's address. `answers` ("yes,no") script its
// dialogs; without them its dialogs are printed on stderr and take their
// default answer.
export async function startAssistant(machine, args, { answers, env: extra = {}, cwd } = {}) {
  const env = cleanEnv({ TAVREL_MACHINE: machine.folder, ...extra });
  if (answers !== undefined) env.TAVREL_DIALOG_ANSWERS = answers;
  const child = spawn(path.join(BIN, 'tavrel_assistant'), args, { env, cwd, stdio: ['ignore', 'pipe', 'pipe'] });
  const run = { child, out: '', err: '' };
  run.exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  child.stdout.on('data', (d) => { run.out += d; });
  child.stderr.on('data', (d) => { run.err += d; });
  run.running = () => child.exitCode === null && child.signalCode === null;
  run.stop = async () => {
    if (run.running()) child.kill('SIGTERM');
    return within('the assistant to end on SIGTERM', run.exited, 30000);
  };
  run.address = await within(`the page's address from the assistant (stderr: ${run.err})`, new Promise((resolve, reject) => {
    const look = () => { const m = run.out.match(/page at (\S+)/); if (m) resolve(m[1]); };
    child.stdout.on('data', look);
    run.exited.then((e) => reject(new Error(`the assistant ended (${JSON.stringify(e)}) before serving: ${run.err}`)));
  }), 60000);
  return run;
}

// What the page asks of the program, in order: callc requests and the tasks
// of asyncallc/asyncalld, read from the page's requests and its socket.
// Each call is {via: 'callc'|'async', method, args}, values plain.
export class BridgeRecord {
  constructor(page) {
    this.calls = [];
    const plain = (v) => (v && typeof v === 'object' && 'vt' in v ? (v.vt === 9 ? { ref: v.ref } : v.v) : v);
    const note = (via, args) => {
      if (!Array.isArray(args)) return;
      const a = args.map(plain);
      if (via === 'async') a.shift();  // the callback
      const [method, ...rest] = a;
      while (rest.length && rest.at(-1) === undefined) rest.pop();
      this.calls.push({ via, method, args: rest, raw: args, at: Date.now() });
    };
    page.on('request', (req) => {
      if (req.method() !== 'POST') return;
      const p = new URL(req.url()).pathname;
      if (p !== '/bridge/callc' && p !== '/bridge/async') return;
      let body;
      try { body = JSON.parse(req.postData() ?? ''); } catch { return; }
      note(p === '/bridge/callc' ? 'callc' : 'async', body.args);
    });
    page.on('websocket', (ws) => ws.on('framesent', (f) => {
      let m;
      try { m = JSON.parse(f.payload); } catch { return; }
      if (m && m.async) note('async', m.async.args);
    }));
  }
  // Calls of `method` (and first argument `first` when given).
  of(method, first) {
    return this.calls.filter((c) => c.method === method && (first === undefined || c.args[0] === first));
  }
  methods() { return this.calls.map((c) => c.method); }
  since(mark) { return this.calls.slice(mark); }
  get length() { return this.calls.length; }
}

// Opens the assistant's page in a context of its own (`scale` 1 for 96 DPI,
// 1.5 for 144) with the bridge recorded from the first request on.
export async function openPage(browser, address, { scale = 1 } = {}) {
  const context = await browser.newContext({ viewport: { width: 1000, height: 700 }, deviceScaleFactor: scale });
  await context.addInitScript(watchProgress);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  const record = new BridgeRecord(page);
  await page.goto(address);
  return { context, page, record, errors, close: () => context.close().catch(() => {}) };
}

// Every change of the progress bar, as the page makes it: a watcher set up
// before the page's own scripts run, so the automatic check-all is seen from
// its first step. window.progressSeen holds [ms, width px, note text].
function watchProgress() {
  window.progressSeen = [];
  document.addEventListener('DOMContentLoaded', () => {
    const fill = document.getElementById('progress_fill');
    const note = document.getElementById('progress_note');
    if (!fill) return;
    let last = '';
    const look = () => {
      // The width the page set, not one a transition is passing through.
      const w = /px$/.test(fill.style.width) ? parseFloat(fill.style.width) : parseFloat(getComputedStyle(fill).width) || 0;
      const n = note ? note.textContent.trim() : '';
      const key = w + '|' + n;
      if (key !== last) window.progressSeen.push([Date.now(), w, n]);
      last = key;
    };
    look();
    const o = new MutationObserver(look);
    o.observe(fill, { attributes: true });
    if (note) o.observe(note, { childList: true, characterData: true, subtree: true });
  });
}

// A screenshot of the page as the host window shows it: the viewport takes
// the document's own size first (the host sizes its window to the body).
export async function pageShot(page, name, { scrollTo } = {}) {
  // Measured in a small viewport, so the size is the content's, not the window's.
  await page.setViewportSize({ width: 320, height: 200 });
  const size = await page.evaluate(() => [Math.max(document.documentElement.scrollWidth, document.body.scrollWidth),
                                          Math.max(document.documentElement.scrollHeight, document.body.scrollHeight)]);
  await page.setViewportSize({ width: Math.min(size[0], 1600), height: Math.min(size[1], 1400) });
  // A row further down a scrolled list, brought into sight first.
  if (scrollTo) await page.locator(scrollTo).scrollIntoViewIfNeeded({ timeout: 5000 });
  const file = path.join(ARTIFACTS, 'pages', `${name}.png`);
  mkdirSync(path.dirname(file), { recursive: true });
  await page.screenshot({ path: file });
  return file;
}

// The page's view of the check panel: every category row and item row with
// its class, state text, picture and repair label.
export function checkRows(page) {
  return page.evaluate(() => {
    const row = (tr) => tr && {
      cls: tr.className,
      name: tr.querySelector('td.name')?.textContent.trim(),
      text: tr.querySelector('td.state span.text')?.textContent.trim(),
      pic: tr.querySelector('td.state img.pic')?.getAttribute('src'),
      repair: tr.querySelector('td.action button.repair')?.textContent.trim() ?? null,
    };
    const out = { categories: {}, items: {} };
    for (const tr of document.querySelectorAll('tr[id^="cat_"]')) out.categories[tr.id.slice(4)] = row(tr);
    for (const tr of document.querySelectorAll('tr[id^="item_"]')) out.items[tr.id.slice(5)] = row(tr);
    return out;
  });
}

export const text = (page, selector) => page.evaluate((s) => document.querySelector(s)?.textContent.trim() ?? null, selector);

// The fixed categories in the page's order, with their texts.
export const CATEGORIES = [
  ['registry', '注册表', '正常', '异常', '修复'],
  ['host', 'HOST文件', '正常', '异常', '修复'],
  ['cfca', 'CFCA根证书', '正常', '异常', '导入'],
  ['connection', '网络连接', '已联网', '未联网', null],
  ['dns', 'DNS解析', '正常', '异常', null],
  ['url', '网银服务', '正常', '异常', null],
  ['level', '浏览器安全级别', '正常', '异常', '默认'],
  ['trust', '网银可信站点加入状态', '正常', '异常', '加入'],
  ['home_page', 'ie 首页', '未锁定', '已锁定', '解锁'],
  ['compatibility', '兼容性视图', '正常', '异常', '修复'],
].map(([type, name, good, bad, label]) => ({ type, name, good, bad, label }));
export const GOOD_PIC = /images\/p1-8\.gif$/i;
export const BAD_PIC = /images\/p1-6\.gif$/i;
