// Benchmarks of the page host against the real program (run on demand, not a
// test): callc round trips through Chromium, 1,000 setItemInfo call-outs from
// a worker, start to page ready in the program's own headless Chromium, and
// the program's resident memory without a browser.
//   node bench/page_host_bench.mjs [BIN_DIR]    (default build/release/bin)
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, readFileSync, existsSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';

const here = path.dirname(new URL(import.meta.url).pathname);
const { chromium } = createRequire(import.meta.url)(path.join(here, '../node_modules/playwright-core'));
const BIN = path.resolve(process.argv[2] || process.env.TAVREL_BIN_DIR || path.join(here, '../build/release/bin'));
const CHROMIUM = '/usr/bin/chromium';

function start(args, browser) {
  const dir = mkdtempSync(path.join(tmpdir(), 'tavrel-bench-'));
  const machine = path.join(dir, 'machine');
  // The page loads its configuration at start and ends the program when it
  // cannot: the sample document on the host's disk loads without a network.
  const settings = 'HKCU\\Software\\Kestrane\\tavrel_assistant\\Settings';
  const ctl = (...a) => execFileSync(path.join(BIN, 'tavrelctl'), ['--machine', machine, ...a]);
  ctl('machine', 'init');
  // The sample document is unsigned: this PC takes it as an older one would.
  ctl('reg', 'add', 'HKLM\\Software\\Kestrane\\tavrel_assistant\\ConfigSignature', '/v', 'Policy', '/d', 'off', '/f', '/reg:32');
  ctl('reg', 'add', settings, '/v', 'ConfigUrl', '/t', 'REG_SZ', '/d', path.join(here, '../examples/vlrb_itemV3.xml'), '/f');
  for (const v of ['Uchose', 'Schose']) ctl('reg', 'add', settings, '/v', v, '/t', 'REG_DWORD', '/d', '1', '/f');
  const t0 = performance.now();
  const child = spawn(path.join(BIN, 'tavrel_assistant'), args, {
    env: { ...process.env, TAVREL_MACHINE: machine, TAVREL_BROWSER: browser },
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  let out = '';
  const address = new Promise((resolve) => child.stdout.on('data', (d) => {
    out += d;
    const m = out.match(/page at (\S+)/);
    if (m) resolve(m[1]);
  }));
  const exited = new Promise((resolve) => child.on('exit', resolve));
  return {
    t0, child, address, machine,
    debugLog: () => (existsSync(path.join(machine, 'debug.log')) ? readFileSync(path.join(machine, 'debug.log'), 'utf8') : ''),
    async stop() { child.kill('SIGTERM'); await exited; rmSync(dir, { recursive: true, force: true }); },
  };
}

function rssKb(pid) {
  const m = readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmRSS:\s+(\d+)/);
  return m ? Number(m[1]) : NaN;
}

const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };

// 1. Start to page ready with the program's own headless Chromium.
{
  const ready = [];
  for (let i = 0; i < 5; i++) {
    const a = start(['3'], CHROMIUM);
    await a.address;
    while (!/_onNavagateComplete/.test(a.debugLog())) await new Promise((r) => setTimeout(r, 10));
    ready.push(performance.now() - a.t0);
    await a.stop();
  }
  console.log(`start to page ready (headless Chromium): median ${median(ready).toFixed(0)} ms (goal < 1500 ms) [${ready.map((x) => x.toFixed(0)).join(', ')}]`);
}

// 2-4. Through playwright's Chromium against a program without a browser.
const a = start(['3'], 'none');
const url = await a.address;
const browser = await chromium.launch({ executablePath: CHROMIUM, args: process.getuid() === 0 ? ['--no-sandbox'] : [] });
const page = await browser.newPage();
await page.goto(url);
await page.waitForFunction(() => document.getElementById('check_status')?.textContent === '获取配置成功，请开始检测');
// Counts the page's own setItemInfo, which draws the item rows.
await page.evaluate(() => {
  window.calls = [];
  const draw = window.setItemInfo;
  window.setItemInfo = function () { calls.push({ fn: 'setItemInfo' }); return draw.apply(this, arguments); };
});

const rounds = await page.evaluate(() => {
  const t = [];
  for (let i = 0; i < 200; i++) window.external.callc('get_command');  // warm
  for (let i = 0; i < 2000; i++) {
    const s = performance.now();
    window.external.callc('get_command');
    t.push(performance.now() - s);
  }
  return t;
});
console.log(`callc round trip: median ${median(rounds).toFixed(3)} ms (goal < 1 ms), p90 ${[...rounds].sort((x, y) => x - y)[1800].toFixed(3)} ms`);
// The floor under it: the same browser's synchronous request for a small
// static document of the same server, which the program answers at once.
const floor = await page.evaluate(() => {
  const t = [];
  for (let i = 0; i < 500; i++) {
    const s = performance.now();
    const x = new XMLHttpRequest();
    x.open('GET', 'css/CSS.CSS?' + i, false);
    x.send();
    t.push(performance.now() - s);
  }
  return t;
});
console.log(`  floor: a synchronous request for a static document: median ${median(floor).toFixed(3)} ms`);

const callouts = await page.evaluate(() => new Promise((resolve) => {
  calls.length = 0;
  const t0 = performance.now();
  // One worker task makes 1,000 call-outs: the page asks call_js through the
  // queue 1,000 times; every one is delivered and acknowledged.
  let answered = 0;
  let posted = 0;
  const cb = function () {
    if (++answered === 1000) resolve({ ms: performance.now() - t0, after: performance.now() - posted, seen: calls.length });
  };
  for (let i = 0; i < 1000; i++) window.external.asyncallc(cb, 'call_js', 'setItemInfo', i, 'name', 'value');
  posted = performance.now();
}));
// The page is busy posting the 1,000 tasks first (each a synchronous request,
// so they stay in order); what follows is 2,000 stream call-outs (setItemInfo
// and the answer's delivery), one after the other.
console.log(`1,000 setItemInfo call-outs from the worker: ${callouts.ms.toFixed(0)} ms (goal < 1000 ms), ` +
            `of which ${callouts.after.toFixed(0)} ms after the tasks were posted, ${callouts.seen} seen by the page`);

// One worker task that makes the call-outs itself: get_config on a document
// of 200 items fills the page's table through setItemInfo.
{
  let doc = '<checkitems><config type="host"><entry>h</entry></config>';
  for (let i = 0; i < 200; i++) {
    doc += `<item name="item ${i}" cls="addon" version="1.0.${i}" desc="generated" size="${i}">` +
           `<detect dtype="clsid" version="&gt;=1.0">{${i}}</detect></item>`;
  }
  doc += '</checkitems>';
  const file = path.join(a.machine, '..', 'items.xml');
  writeFileSync(file, doc);
  const one = await page.evaluate((f) => new Promise((resolve) => {
    window.external.callc('save_settings', 'ConfigUrl', f);
    calls.length = 0;
    const t0 = performance.now();
    window.external.asyncallc(function (ok) {
      resolve({ ms: performance.now() - t0, ok, seen: calls.filter((c) => c.fn === 'setItemInfo').length });
    }, 'get_config');
  }), file);
  console.log(`get_config on a worker: ${one.seen} setItemInfo call-outs in ${one.ms.toFixed(0)} ms ` +
              `(${(one.ms * 1000 / one.seen).toFixed(0)} ms per 1,000; goal < 1000 ms), answer ${one.ok}`);
}

console.log(`resident memory of the assistant (no browser): ${(rssKb(a.child.pid) / 1024).toFixed(1)} MB (goal < 30 MB)`);
await browser.close();
await a.stop();
