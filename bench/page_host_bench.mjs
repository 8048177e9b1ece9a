// Benchmarks of the page host against the real program (run on demand, not a
// test): callc round trips through Chromium, 1,000 setItemInfo call-outs from
// a worker, start to page ready in the program's own headless Chromium, and
// the program's resident memory without a browser.
//   node bench/page_host_bench.mjs [BIN_DIR]    (default build/release/bin)
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, readFileSync, existsSync } from 'node:fs';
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
await page.waitForFunction(() => document.getElementById('command')?.textContent !== '');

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

console.log(`resident memory of the assistant (no browser): ${(rssKb(a.child.pid) / 1024).toFixed(1)} MB (goal < 30 MB)`);
await browser.close();
await a.stop();
