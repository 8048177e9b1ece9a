// A soak through the real browser: 10,000 callc and 10,000 call-outs (one
// asyncallc task each, whose worker calls a page function) from one page of
// the assistant, with the resident memory of the program and of the browser
// sampled every second. After a warm-up of the first 1,000 of each, neither
// may grow beyond a fixed bound, and every call-out and every answer reaches
// the page exactly once, in order.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, readFileSync, readdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const HERE = import.meta.dirname ?? path.dirname(new URL(import.meta.url).pathname);
const { chromium } = require(path.resolve(HERE, '../../node_modules/playwright-core'));

const BIN = process.env.TAVREL_BIN_DIR;
assert.ok(BIN, 'TAVREL_BIN_DIR names the folder of the built programs');
const CHROMIUM = process.env.TAVREL_TEST_CHROMIUM || '/usr/bin/chromium';
const SETTINGS = 'HKCU\\Software\\Kestrane\\tavrel_assistant\\Settings';

// TAVREL_SOAK_TOTAL makes a shorter run by hand; the suite runs 10,000.
// Under the sanitizers on a busy machine 1,000 callc may take 10-30 s.
const TOTAL = Number(process.env.TAVREL_SOAK_TOTAL) || 10000;
const WARM_UP = 1000;
const BATCH = 1000;
// Growth allowed after the warm-up. The program may fill the sanitizer's
// quarantine (kept small below) and the allocator's caches; the browser
// its own caches and the renderer's heap before a collection.
const PROGRAM_GROWTH_KB = 48 * 1024;
const BROWSER_GROWTH_KB = 160 * 1024;

function rssKb(pid) {
  try {
    const m = readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmRSS:\s+(\d+)/);
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;  // the process went meanwhile
  }
}

// Every process below `root`, read from /proc (the browser's helpers and
// renderers are children of the browser playwright started from here).
function descendants(root) {
  const children = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      // The parent follows the command name, which may hold blanks.
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(name));
    } catch { /* gone */ }
  }
  const out = [];
  const todo = [root];
  while (todo.length) for (const c of children.get(todo.pop()) ?? []) { out.push(c); todo.push(c); }
  return out;
}

let browser, assistant, page;

before(async () => {
  const dir = mkdtempSync(path.join(tmpdir(), 'tavrel-soak-'));
  const machine = path.join(dir, 'machine');
  const ctl = (...a) => execFileSync(path.join(BIN, 'tavrelctl'), ['--machine', machine, ...a]);
  ctl('machine', 'init');
  // The sample document is unsigned: this PC takes it as an older one would.
  ctl('reg', 'add', 'HKLM\\Software\\Kestrane\\tavrel_assistant\\ConfigSignature', '/v', 'Policy', '/d', 'off', '/f', '/reg:32');
  // The sample document on the host's disk: the page's start loads it
  // without a network and does not end the program.
  ctl('reg', 'add', SETTINGS, '/v', 'ConfigUrl', '/t', 'REG_SZ', '/d', path.resolve(HERE, '../../examples/vlrb_itemV3.xml'), '/f');
  for (const v of ['Uchose', 'Schose']) ctl('reg', 'add', SETTINGS, '/v', v, '/t', 'REG_DWORD', '/d', '1', '/f');
  const asan = (process.env.ASAN_OPTIONS ? process.env.ASAN_OPTIONS + ':' : '') + 'quarantine_size_mb=16';
  const child = spawn(path.join(BIN, 'tavrel_assistant'), ['3'], {
    env: { ...process.env, TAVREL_MACHINE: machine, TAVREL_BROWSER: 'none', ASAN_OPTIONS: asan },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let out = '', err = '';
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  child.stderr.on('data', (d) => { err += d; });
  const address = await new Promise((resolve, reject) => {
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/page at (\S+)/);
      if (m) resolve(m[1]);
    });
    exited.then((e) => reject(new Error(`assistant ended (${JSON.stringify(e)}) before serving: ${err}`)));
    setTimeout(() => reject(new Error('no address within 60 s: ' + err)), 60000).unref();
  });
  assistant = {
    child, exited, stderr: () => err,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      const e = await exited;
      rmSync(dir, { recursive: true, force: true });
      return e;
    },
  };
  browser = await chromium.launch({ executablePath: CHROMIUM, args: process.getuid?.() === 0 ? ['--no-sandbox'] : [] });
  page = await browser.newPage();
  await page.goto(address);
  await page.waitForFunction(() => document.getElementById('check_status')?.textContent === '获取配置成功，请开始检测',
                             null, { timeout: 30000 })
    .catch((e) => { throw new Error('the page did not finish its start: ' + e.message); });
  await page.evaluate(() => {
    window.seen = [];
    window.note = function (i) { seen.push(i); return i; };
  });
});

after(async () => {
  await browser?.close();
  if (assistant) {
    const e = await assistant.stop();
    assert.equal(e.code, 0, 'the assistant ends the normal way on SIGTERM: ' + assistant.stderr().slice(-2000));
  }
});

// `count` callc from the page: a store and a read of it, by turns.
async function callcs(count, from) {
  const wrong = await page.evaluate(([n, from]) => {
    let wrong = 0;
    for (let i = 0; i < n; i++) {
      window.external.callc('save_settings', 'soak', from + i);
      if (window.external.callc('load_settings', 'soak', -1) !== from + i) wrong++;
    }
    return wrong;
  }, [count / 2, from]);
  assert.equal(wrong, 0, 'every callc answered what was stored');
}

// `count` asyncallc tasks, each making one call-out to the page's note(i);
// resolves when every answer is in.
async function callouts(count, from) {
  const r = await page.evaluate(([n, from]) => new Promise((resolve, reject) => {
    const answers = [];
    const timer = setTimeout(() => reject(new Error(`only ${answers.length} of ${n} answers within 60 s`)), 60000);
    for (let i = from; i < from + n; i++) {
      window.external.asyncallc(function (answer) {
        answers.push(i);
        if (answers.length === n) { clearTimeout(timer); resolve({ answers }); }
      }, 'call_js', 'note', i);
    }
  }), [count, from]);
  const expected = Array.from({ length: count }, (_, k) => from + k);
  assert.deepEqual(r.answers, expected, 'each answer once, in order');
}

test('10,000 callc and 10,000 call-outs in bounded memory', { timeout: 540000 }, async () => {
  const browserPids = () => descendants(process.pid).filter((p) => p !== assistant.child.pid);
  const samples = [];
  const sample = () => samples.push({
    at: performance.now(),
    program: rssKb(assistant.child.pid),
    browser: browserPids().reduce((sum, p) => sum + rssKb(p), 0),
  });
  sample();
  const sampler = setInterval(sample, 1000);
  try {
    await callcs(WARM_UP, 0);
    await callouts(WARM_UP, 0);
    sample();
    const warm = samples[samples.length - 1];
    for (let done = WARM_UP; done < TOTAL; done += BATCH) {
      const t0 = performance.now();
      await callcs(BATCH, done);
      const t1 = performance.now();
      await callouts(BATCH, done);
      console.log(`# ${done + BATCH}: ${BATCH} callc in ${(t1 - t0).toFixed(0)} ms, ` +
                  `${BATCH} call-outs in ${(performance.now() - t1).toFixed(0)} ms`);
    }
    sample();
    const seen = await page.evaluate(() => window.seen);
    assert.equal(seen.length, TOTAL, 'every call-out reached the page once');
    assert.deepEqual(seen, Array.from({ length: TOTAL }, (_, k) => k), 'in order');
    const after = samples.slice(samples.indexOf(warm));
    const peakProgram = Math.max(...after.map((s) => s.program));
    const peakBrowser = Math.max(...after.map((s) => s.browser));
    const report = `program ${warm.program} KB after the warm-up, at most ${peakProgram} KB after; ` +
                   `browser ${warm.browser} KB, at most ${peakBrowser} KB; ${samples.length} samples`;
    console.log(report);
    assert.ok(warm.program > 0 && warm.browser > 0, 'both were sampled: ' + report);
    assert.ok(after.length >= 5, 'sampled every second: ' + report);
    assert.ok(peakProgram - warm.program <= PROGRAM_GROWTH_KB, 'the program grew: ' + report);
    assert.ok(peakBrowser - warm.browser <= BROWSER_GROWTH_KB, 'the browser grew: ' + report);
  } finally {
    clearInterval(sampler);
  }
});
