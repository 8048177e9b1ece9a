// The page host in a real browser: the assistant program on a fresh machine
// folder serves its page without a window of its own (TAVREL_BROWSER=none),
// and Debian's Chromium, driven by playwright-core, plays the user.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { chromium } = require(path.resolve(import.meta.dirname ?? path.dirname(new URL(import.meta.url).pathname), '../../node_modules/playwright-core'));

const BIN = process.env.TAVREL_BIN_DIR;
assert.ok(BIN, 'TAVREL_BIN_DIR names the folder of the built programs');
const CHROMIUM = process.env.TAVREL_TEST_CHROMIUM || '/usr/bin/chromium';

const HERE = import.meta.dirname ?? path.dirname(new URL(import.meta.url).pathname);
const SETTINGS = 'HKCU\\Software\\Kestrane\\tavrel_assistant\\Settings';

// Starts the assistant with `args` on a machine folder of its own and waits
// for the address it prints. The machine's configuration is the sample
// document on the host's disk, so the page's start loads it without a
// network, and it neither checks for updates nor registers itself at log-on;
// a first start (nothing stored yet) runs no check-all either, so the page
// then waits for the test.
function startAssistant(args, { waitForAddress = true, settings = [] } = {}) {
  const dir = mkdtempSync(path.join(tmpdir(), 'tavrel-browser-'));
  const machine = path.join(dir, 'machine');
  const ctl = (...a) => execFileSync(path.join(BIN, 'tavrelctl'), ['--machine', machine, ...a], { encoding: 'utf8' });
  ctl('machine', 'init');
  // The sample document is unsigned: this PC takes it as an older one would.
  ctl('reg', 'add', 'HKLM\\Software\\Kestrane\\tavrel_assistant\\ConfigSignature', '/v', 'Policy', '/d', 'off', '/f', '/reg:32');
  const seed = [['ConfigUrl', 'REG_SZ', path.resolve(HERE, '../../examples/vlrb_itemV3.xml')],
                ['Uchose', 'REG_DWORD', '1'], ['Schose', 'REG_DWORD', '1'], ...settings];
  for (const [name, type, data] of seed) ctl('reg', 'add', SETTINGS, '/v', name, '/t', type, '/d', data, '/f');
  const env = { ...process.env, TAVREL_MACHINE: machine, TAVREL_BROWSER: 'none' };
  const child = spawn(path.join(BIN, 'tavrel_assistant'), args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '', err = '';
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  child.stderr.on('data', (d) => { err += d; });
  const address = new Promise((resolve, reject) => {
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/page at (\S+)/);
      if (m) resolve(m[1]);
    });
    exited.then((e) => reject(new Error(`assistant ended (${JSON.stringify(e)}) before serving: ${err}`)));
    setTimeout(() => reject(new Error('no address within 60 s: ' + err)), 60000).unref();
  });
  if (!waitForAddress) address.catch(() => {});
  return {
    child, dir, exited, address,
    output: () => out,
    debugLog: () => { try { return readFileSync(path.join(dir, 'machine', 'debug.log'), 'utf8'); } catch { return ''; } },
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      const e = await exited;
      rmSync(dir, { recursive: true, force: true });
      return e;
    },
  };
}

let browser, assistant, address, origin;

before(async () => {
  browser = await chromium.launch({ executablePath: CHROMIUM, args: process.getuid?.() === 0 ? ['--no-sandbox'] : [] });
  assistant = startAssistant(['3']);
  address = await assistant.address;
  origin = new URL(address).origin;
});

after(async () => {
  await browser?.close();
  if (assistant) {
    const e = await assistant.stop();
    assert.equal(e.code, 0, 'the assistant ends the normal way on SIGTERM');
  }
});

// The page has started once its configuration is in.
async function pageStarted(page) {
  await page.waitForFunction(() => document.getElementById('check_status')?.textContent === '获取配置成功，请开始检测',
                             null, { timeout: 30000 })
    .catch((e) => { throw new Error('the page did not finish its start: ' + e.message); });
}

// The test's own page functions, recording what the program calls.
async function recordCalls(page) {
  await page.evaluate(() => {
    window.calls = [];
    window.note = function () { calls.push({ fn: 'note', args: Array.prototype.slice.call(arguments) }); };
  });
}

// One page of the host at a time: each test opens its own and closes it.
async function openPage() {
  const page = await browser.newPage();
  await page.goto(address);
  await pageStarted(page);
  await recordCalls(page);
  return page;
}

test('page 131 is served and get_command answers 3 through callc', async () => {
  const page = await openPage();
  try {
    assert.equal(new URL(page.url()).pathname, '/res/131', 'the token went into a cookie');
    assert.equal(await page.evaluate(() => window.kestrane.state().command), 3, 'the page asked for its command');
    assert.equal(await page.evaluate(() => document.querySelector('.panel.current')?.id), 'hyper_link');
    assert.equal(await page.evaluate(() => window.external.callc('get_command')), 3);
    assert.equal(await page.evaluate(() => window.external.callc(28)), 3, 'a method by number');
    assert.equal(await page.evaluate(() => window.external.callc('nope')), undefined);
    assert.equal(await page.evaluate(() => window.external.getCom('Scripting.FileSystemObject')), null);
    // Values cross as the classic engine marshals them.
    const back = await page.evaluate(() => {
      window.external.callc('save_settings', 'k', 'text 中文');
      return window.external.callc('load_settings', 'k', '');
    });
    assert.equal(back, 'text 中文');
  } finally {
    await page.close();
  }
});

test('asyncallc answers through the callback, in call order', async () => {
  const page = await openPage();
  try {
    const answers = await page.evaluate(() => new Promise((resolve) => {
      const got = [];
      const cb = (i) => function (answer) { got.push([i, answer, this === cb[i]]); if (got.length === 3) resolve(got); };
      for (let i = 0; i < 3; i++) {
        cb[i] = cb(i);
        window.external.asyncallc(cb[i], 'load_settings', 'missing' + i, i * 10);
      }
    }));
    assert.deepEqual(answers, [[0, 0, true], [1, 10, true], [2, 20, true]]);
  } finally {
    await page.close();
  }
});

test('a call-out from a worker runs in the page while it sits in delay_ms', async () => {
  const page = await openPage();
  try {
    const seen = await page.evaluate(() => {
      calls.length = 0;
      const delivered = [];
      // The queue's worker first waits half a second, so its call-out comes
      // while the page's own callc sits in delay_ms.
      window.external.asyncallc(function () { delivered.push('waited'); }, 'delay_ms', 500);
      window.external.asyncallc(function () { delivered.push('noted'); }, 'call_js', 'note', 'from a worker', 7);
      window.external.callc('delay_ms', 3000);
      return { calls: calls.map((c) => [c.fn, c.args]), delivered };
    });
    assert.deepEqual(seen.calls, [['note', ['from a worker', 7, undefined]]]);
    assert.deepEqual(seen.delivered, ['waited', 'noted'], 'the answers came inside the same wait');
  } finally {
    await page.close();
  }
});

test('a call-out to a function the page does not define changes nothing', async () => {
  const page = await openPage();
  try {
    const r = await page.evaluate(() => {
      calls.length = 0;
      const a = window.external.callc('call_js', 'notDefined', 1, 2, 3);
      const b = window.external.callc('call_js', 'note', 'after');
      return { a, b, calls: calls.map((c) => c.fn) };
    });
    assert.equal(r.a, undefined);
    assert.deepEqual(r.calls, ['note'], 'the program went on');
  } finally {
    await page.close();
  }
});

test('the key filter swallows browser keys and lets Ctrl+C through', async () => {
  const page = await openPage();
  try {
    await page.evaluate(() => {
      window.keysSeen = [];
      window.marker = 'still here';
      window.addEventListener('keydown', (e) => ['Control', 'Alt', 'Shift'].includes(e.key) || keysSeen.push((e.ctrlKey ? 'Ctrl+' : '') + (e.altKey ? 'Alt+' : '') + e.key));
    });
    for (const key of ['F5', 'Escape', 'F1', 'Control+n', 'Control+p', 'Control+s', 'Control+l', 'Control+d', 'Control+o', 'Alt+ArrowLeft', 'Alt+ArrowRight'])
      await page.keyboard.press(key);
    await page.click('#tab_ukey_mgr');
    await page.click('#old_pin');
    await page.keyboard.press('Control+c');
    await page.keyboard.type('ab');
    assert.deepEqual(await page.evaluate(() => keysSeen), ['Ctrl+c', 'a', 'b']);
    assert.equal(await page.evaluate(() => window.marker), 'still here', 'F5 did not reload');
    assert.equal(await page.inputValue('#old_pin'), 'ab');
    // No context menu except on selected text.
    await page.click('#tab_nav_help');
    const menus = await page.evaluate(() => {
      const fire = () => { const e = new MouseEvent('contextmenu', { bubbles: true, cancelable: true }); document.querySelector('#help_text p').dispatchEvent(e); return e.defaultPrevented; };
      window.getSelection().removeAllRanges();
      const plain = fire();
      window.getSelection().selectAllChildren(document.querySelector('#help_text p'));
      const selected = fire();
      const drag = new DragEvent('dragstart', { bubbles: true, cancelable: true });
      document.querySelector('a.link').dispatchEvent(drag);
      return { plain, selected, linkDrag: drag.defaultPrevented };
    });
    assert.deepEqual(menus, { plain: true, selected: false, linkDrag: true });
  } finally {
    await page.close();
  }
});

test('a link to the shown page does not reload it; another page loads and drives the host', async () => {
  const page = await openPage();
  try {
    // Links of the test's own, over the title strip.
    await page.evaluate(() => {
      window.marker = 'kept';
      const bar = document.createElement('div');
      bar.style.cssText = 'position:fixed;left:0;top:0;z-index:9;background:#fff';
      bar.innerHTML = '<a id="self" href="131#top">This page</a> <a id="same" href="131">Again</a> <a id="other" href="132">Next page</a>';
      document.body.appendChild(bar);
    });
    await page.click('#same');
    await page.click('#self');
    await page.waitForTimeout(300);
    assert.equal(await page.evaluate(() => window.marker), 'kept');
    await page.click('#other');
    await page.waitForURL(/\/res\/132$/);
    await pageStarted(page);
    assert.equal(await page.evaluate(() => document.querySelector('.panel.current')?.id), 'Setup');
    assert.equal(await page.evaluate(() => window.external.callc('get_command')), 3);
    const log = assistant.debugLog();
    assert.match(log, /_OnBeforeNavigate2 http:\/\/127\.0\.0\.1:\d+\/res\/132/);
    assert.match(log, /_onNavagateComplete http:\/\/127\.0\.0\.1:\d+\/res\/132/);
  } finally {
    await page.close();
  }
});

test('requests without the token are refused, and a second tab does not drive the host', async () => {
  const page = await openPage();
  const second = await browser.newPage();
  try {
    const statuses = await page.evaluate(async () => {
      const post = (headers) => fetch('/bridge/callc', { method: 'POST', headers, body: JSON.stringify({ args: [{ vt: 8, v: 'save_settings' }, { vt: 8, v: 'stolen' }, { vt: 3, v: 1 }] }) }).then((r) => r.status);
      return [await post({ 'X-Tavrel-Page': 'x' }), await post({ 'X-Tavrel-Page': 'x', 'X-Tavrel-Token': 'wrong' })];
    });
    assert.deepEqual(statuses, [403, 403]);
    const bare = await fetch(origin + '/res/131');
    assert.equal(bare.status, 403);
    assert.equal(await page.evaluate(() => window.external.callc('load_settings', 'stolen', -1)), -1);

    await second.goto(address);
    assert.equal(await second.evaluate(() => window.external.callc('get_command')), undefined, 'refused while the first page lives');
    assert.equal(await page.evaluate(() => window.external.callc('get_command')), 3);
  } finally {
    await second.close();
    await page.close();
  }
});

test('"abc" serves page 129; two arguments end at once', async () => {
  const abc = startAssistant(['abc']);
  try {
    const url = await abc.address;
    assert.match(url, /\/res\/129\?t=/);
    const page = await browser.newPage();
    await page.goto(url);
    await pageStarted(page);
    assert.equal(await page.evaluate(() => document.body.dataset.page), '129');
    assert.equal(await page.evaluate(() => document.querySelector('.panel.current')?.id), 'checkIndex');
    assert.equal(await page.evaluate(() => window.kestrane.state().command), 0);
    await page.close();
  } finally {
    assert.equal((await abc.stop()).code, 0);
  }
  const two = startAssistant(['1', '2'], { waitForAddress: false });
  const e = await two.exited;
  assert.equal(e.code, 0);
  assert.doesNotMatch(two.output(), /page at/);
  await two.stop();
});

test('the close button shuts down first, then ui_quit ends the program', async () => {
  // "1": the close button leaves the tray program running.
  const own = startAssistant(['2'], { settings: [['Ccloses', 'REG_SZ', '1']] });
  const url = await own.address;
  const page = await browser.newPage();
  await page.goto(url);
  await pageStarted(page);
  await page.click('#ui_quit').catch(() => {});
  const e = await own.exited;
  assert.equal(e.code, 0);
  await page.close().catch(() => {});
  // shut_downmini ran before the quit: it started the tray program with 0 last.
  let started = [];
  try {
    started = readFileSync(path.join(own.dir, 'machine', 'state', 'standins.log'), 'utf8')
      .split('\n').filter(Boolean).map((l) => JSON.parse(l));
  } catch { /* no log: nothing was started */ }
  // The stand-in ends by itself at once; its number may be another
  // process's by now, so it is never killed by it.
  assert.deepEqual(started.map((s) => [s.program, s.args.at(-1)]), [['ostsystray', '0']]);
  await own.stop();
});
