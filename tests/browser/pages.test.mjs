// The real pages against the real program: the assistant on a fresh emulated
// PC serves its page (TAVREL_BROWSER=none), Debian's Chromium plays the
// customer, and a loopback bank server in node serves the check-item
// document and the installers. Each scenario starts the program once.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import {
  BANK, BANK_HOST, BAD_PIC, BankServer, CATEGORIES, GOOD_PIC, Machine, checkRows, closedPort, installerScript,
  itemDocument, compatList, launchBrowser, openPage, pageShot, sleep, startAssistant, text, until,
} from './support.mjs';

const PROBE_KEY = 'HKCU\\Software\\Kestrane\\Pagetest';
const COMPAT_KEY = 'HKCU\\Software\\Microsoft\\Internet Explorer\\BrowserEmulation\\ClearableListData';
const POLICY_KEY = 'HKCU\\Software\\Policies\\Microsoft\\Internet Explorer\\Control Panel';
const HOSTS = 'C:\\Windows\\System32\\drivers\\etc\\hosts';
const TRUSTED_SITE = 'https://ebank.bank.example';
const CONTROL_FILE = 'C:\\Vendor\\Pagetest\\secctl.dll';
const HELPER_FILE = 'C:\\Vendor\\Pagetest\\helper.dll';
const ITEM_STATE_TEXT = ['已安装最新版本', '已禁用', '有升级', '未安装'];

let browser, bank, deadPort;

before(async () => {
  browser = await launchBrowser();
  bank = new BankServer();
  await bank.listen();
  deadPort = await closedPort();
});

after(async () => {
  await browser?.close();
  bank?.close();
});

// The document of one scenario, served under its own folder so that
// relative installer addresses resolve there. `dnsIp` the addresses the bank
// publishes for its host; `urlHost` the bank service's host.
function publish(scenario, { dnsIp = '127.0.0.1', urlHost = BANK_HOST, helper = false } = {}) {
  const base = `/pagetests/${scenario}`;
  const items = [
    { attrs: { name: '网银安全控件', cls: 'ctl' }, detect: [{ dtype: 'file', text: CONTROL_FILE }],
      installer: [{ text: 'pkg/secctl_setup.exe' }] },
    { attrs: { name: 'USB Key 驱动', cls: 'key', type: 'TN_1', keyid: '2F1A0305' } },
  ];
  bank.put(`${base}/pkg/secctl_setup.exe`, installerScript([`"$TAVRELCTL" file put '${CONTROL_FILE}' --text control`]));
  if (helper) {
    items.push({ attrs: { name: '网银助手插件', cls: 'ctl' }, detect: [{ dtype: 'file', text: HELPER_FILE }],
                 installer: [{ text: 'pkg/helper_setup.exe' }] });
    // About three seconds of download, so the bar can be watched moving.
    bank.put(`${base}/pkg/helper_setup.exe`, installerScript([`"$TAVRELCTL" file put '${HELPER_FILE}' --text helper`], 320 * 1024),
             { drip: { chunks: 20, everyMs: 150 } });
  }
  bank.put(`${base}/items.xml`, itemDocument({
    groups: {
      registry: [{ text: PROBE_KEY, type: 'reg_dword', name: 'Protect', value: '1' }],
      host: [{ text: 'ebank.bank.example' }],
      cfca: [],
      dns: [{ text: BANK_HOST, ip: dnsIp }],
      url: [{ text: `http://${urlHost}/pagetests/alive` }],
      trust: [{ text: TRUSTED_SITE }],
      compatibility: [{ text: 'bank.example' }],
    },
    items,
  }), { type: 'text/xml' });
  return `${BANK}${base}/items.xml`;
}

// A machine pointed at the bank; `inOrder` lists what is already as the
// bank wants it.
function makeMachine(scenario, { inOrder = [], settings = {}, dnsIp, urlHost, helper } = {}) {
  const m = new Machine(scenario).init(bank);
  m.setting('ConfigUrl', publish(scenario, { dnsIp, urlHost, helper }));
  const all = new Set(inOrder);
  if (all.has('registry')) m.ctl('reg', 'add', PROBE_KEY, '/v', 'Protect', '/t', 'REG_DWORD', '/d', '1', '/f');
  if (all.has('cfca')) m.addCfcaCertificates();
  if (all.has('trust')) m.ctl('zone', 'map', 'trusted', TRUSTED_SITE);
  if (all.has('compatibility'))
    m.ctl('reg', 'add', COMPAT_KEY, '/v', 'UserFilter', '/t', 'REG_BINARY', '/d', compatList(['bank.example']), '/f');
  if (all.has('control')) m.ctl('file', 'put', CONTROL_FILE, '--text', 'control');
  for (const [k, v] of Object.entries(settings)) m.setting(k, v);
  return m;
}

const notFirstStart = { IsFirstTime: false, Uchose: 0, Schose: 0, Ccloses: '0' };

async function waitForCheckAll(page, what = 'the check-all to finish') {
  await until(what, async () => (await text(page, '#check_status')) === '检测完成' &&
    (await page.evaluate(() => !window.kestrane?.state?.().checking)), 60000);
}

function assertRowsGood(rows, types) {
  for (const type of types) {
    const c = CATEGORIES.find((x) => x.type === type);
    const r = rows.categories[type];
    assert.ok(r, `row cat_${type} is there`);
    assert.equal(r.cls, 'good', `${type} is good: ${JSON.stringify(r)}`);
    assert.equal(r.text, c.good, `${type} shows its good text`);
    assert.match(r.pic ?? '', GOOD_PIC, `${type} shows the good picture`);
    assert.equal(r.repair, null, `${type} has no repair button when good`);
  }
}

function assertRowsBad(rows, types) {
  for (const type of types) {
    const c = CATEGORIES.find((x) => x.type === type);
    const r = rows.categories[type];
    assert.equal(r?.cls, 'bad', `${type} is bad: ${JSON.stringify(r)}`);
    assert.equal(r.text, c.bad, `${type} shows its bad text`);
    assert.match(r.pic ?? '', BAD_PIC, `${type} shows the bad picture`);
    assert.equal(r.repair, c.label, `${type} offers ${c.label ?? 'no'} repair`);
  }
}

// The category order of the page's runs, as the bridge saw it.
const checked = (record, via = 'async') => record.of('do_check').filter((c) => c.via === via).map((c) => c.args[0]);

test('a start on a machine in order: the automatic check-all finds every row good', async (t) => {
  const m = makeMachine('inorder', { inOrder: ['registry', 'cfca', 'trust', 'compatibility', 'control'],
                                     settings: { ...notFirstStart, other: 1 } });
  const run = await startAssistant(m, []);
  const p = await openPage(browser, run.address);
  try {
    const { page, record } = p;
    assert.match(new URL(page.url()).pathname, /\/res\/129$/, 'no command: page 129');
    await waitForCheckAll(page);
    const rows = await checkRows(page);
    assert.deepEqual(Object.keys(rows.categories), CATEGORIES.map((c) => c.type), 'every category has its row, in order');
    for (const c of CATEGORIES) assert.equal(rows.categories[c.type].name, c.name, `the name of ${c.type}`);
    assertRowsGood(rows, CATEGORIES.map((c) => c.type));
    assert.deepEqual(Object.keys(rows.items).sort(), ['0', '1'], 'one row an item');
    assert.equal(rows.items[0].name, '网银安全控件');
    assert.equal(rows.items[0].text, ITEM_STATE_TEXT[0], 'the installed control passed');
    assert.equal(rows.items[0].repair, null);
    assert.equal(await page.isVisible('#row_key'), true, '"other" 1: the key row is shown');
    assert.equal(await text(page, '#key_root'), '未检测', 'CFCA in order without a key');
    assert.match(await text(page, '#net_state'), /已联网/);
    assert.match(await text(page, '#public_ip'), /^IP: /);

    // The start sequence, then the run: categories in table order through
    // asyncallc, then the items by page index.
    const methods = record.methods();
    const configAt = methods.indexOf('get_config');
    assert.ok(configAt >= 0 && record.calls[configAt].via === 'async', 'get_config runs through asyncallc');
    for (const key of ['Ccloses', 'Uchose', 'Schose']) {
      const read = record.calls.findIndex((c) => c.method === 'load_settings' && c.args[0] === key);
      assert.ok(read >= 0 && read < configAt, `"${key}" is read before the configuration`);
    }
    assert.ok(record.calls.some((c) => c.method === 'load_settings' && c.args[0] === 'Ccloses' && c.args[1] === ''),
              '"Ccloses" is read as a string');
    assert.ok(methods.indexOf('get_command') < configAt, 'the command number is asked first');
    assert.ok(record.of('is_specific_key_insert').some((c) => /2F1A0305/i.test(c.args[0] ?? '')), 'the key is looked for');
    assert.deepEqual(checked(record), [...CATEGORIES.map((c) => c.type), 0, 1]);
    assert.ok(methods.indexOf('do_check') > configAt);
    assert.deepEqual(record.of('do_fix'), [], 'nothing was repaired');
    // "Uchose" 0: a silent update check; "Schose" 0: Tray with the integer 0.
    const update = record.of('check_update');
    assert.equal(update.length, 1, 'one update check');
    assert.equal(update[0].via, 'async');
    const tray = record.of('Tray');
    assert.equal(tray.length, 1, 'the start-with-Windows choice applied once');
    assert.deepEqual(tray[0].raw[1], { vt: 3, v: 0 }, 'Tray receives an integer');

    // The bar went from empty to full through the steps.
    const bar = (await page.evaluate(() => window.progressSeen)).map((s) => s[1]);
    assert.equal(bar.at(-1), 278, `the bar ends full: ${bar}`);
    assert.ok(new Set(bar.filter((w) => w > 0 && w < 278)).size >= 5, `the bar moved step by step: ${bar}`);
    // 100 × step / (10 categories + 2 items) percent of 278 px.
    for (const w of bar.filter((x) => x > 0))
      assert.ok([...Array(12)].some((_, k) => Math.abs(w - (278 * (k + 1)) / 12) <= 1.5), `${w}px is a whole step of twelve: ${bar}`);
    t.diagnostic(`check panel: ${await pageShot(page, 'checkall-in-order-96dpi')}`);
    t.diagnostic(`its item rows: ${await pageShot(page, 'checkall-in-order-items-96dpi', { scrollTo: '#item_1' })}`);
    assert.deepEqual(p.errors, [], 'no script errors');
  } finally {
    await p.close();
    const e = await run.stop();
    assert.equal(e.code, 0, `the assistant ends normally: ${run.err}`);
    m.remove();
  }
});

test('a check-all puts registry, trust and compatibility in order by itself; a declined root, one row repaired, one item installed once', async () => {
  const m = makeMachine('selfrepair', { inOrder: ['control'], settings: { ...notFirstStart, other: 0 }, helper: true });
  assert.match(m.ctl('zone', 'url', TRUSTED_SITE), /^3 internet/, 'the site is not trusted yet');
  m.ctl('zone', 'level', 'internet', 'high');
  // The user declines the CFCA root.
  const run = await startAssistant(m, ['1'], { answers: 'no' });
  const p = await openPage(browser, run.address);
  try {
    const { page, record } = p;
    // A second check-all asked for while the first runs changes nothing.
    await until('the check-all under way', () => record.of('do_check').length >= 2, 60000);
    await page.evaluate(() => window.kestrane.checkAll());
    await waitForCheckAll(page);
    assert.deepEqual(checked(record), [...CATEGORIES.map((c) => c.type), 0, 1, 2], 'one run, each step once');
    assert.equal(await page.isVisible('#row_key'), false, '"other" 0: the key row is hidden');
    let rows = await checkRows(page);
    assertRowsGood(rows, ['registry', 'trust', 'compatibility']);
    assert.deepEqual(record.of('do_fix'), [], 'no repair was asked for: the check repaired them');
    assert.match(m.ctl('reg', 'query', PROBE_KEY, '/v', 'Protect'), /Protect\s+REG_DWORD\s+0x1/);
    assert.match(m.ctl('zone', 'url', TRUSTED_SITE), /^2 trusted/, 'the site maps to Trusted sites');
    assert.match(m.ctl('reg', 'query', COMPAT_KEY, '/v', 'UserFilter'), /UserFilter\s+REG_BINARY/);

    // The row's own button: do_fix, then do_check, both through callc.
    assertRowsBad(rows, ['level', 'cfca']);
    let mark = record.length;
    await page.click('#cat_cfca td.action button.repair');
    await until('the declined import to end', async () => record.since(mark).some((c) => c.method === 'do_check' && c.args[0] === 'cfca') &&
      !(await text(page, '#check_status')).startsWith('正在'), 20000);
    assertRowsBad(await checkRows(page), ['cfca']);
    assert.doesNotMatch(m.ctl('cert', 'list', 'ROOT'), /CFCA/, 'declined: no root went in');
    assert.doesNotMatch(m.ctl('cert', 'list', 'CA'), /CFCA/, 'and the repair stopped there');
    mark = record.length;
    await page.click('#cat_level td.action button.repair');
    await until('the level row redrawn good', async () => (await checkRows(page)).categories.level.cls === 'good', 20000);
    assert.deepEqual(record.since(mark).filter((c) => ['do_fix', 'do_check'].includes(c.method)).map((c) => [c.via, c.method, c.args[0]]),
                     [['callc', 'do_fix', 'level'], ['callc', 'do_check', 'level']]);
    assert.match(m.ctl('zone', 'list'), /^zone 3 internet: current medium-high, recommended medium-high/m);

    // An item's install button, pressed again while it installs: one install.
    rows = await checkRows(page);
    assert.equal(rows.items[2].repair, '安装');
    mark = record.length;
    await page.click('#item_2 td.action button.repair');
    await page.evaluate(() => window.kestrane.installItem(2));
    await until('the install to end', async () => (await text(page, '#check_status')) === '安装成功', 30000);
    assert.deepEqual(record.since(mark).filter((c) => c.method === 'do_install').map((c) => [c.via, c.args[0]]), [['async', 2]],
                     'installed once: the item was locked');
    const after = record.since(mark).filter((c) => c.method === 'do_check');
    assert.deepEqual(after.map((c) => [c.via, c.args[0]]), [['async', 2]], 'and checked again');
    rows = await checkRows(page);
    assert.equal(rows.items[2].text, ITEM_STATE_TEXT[0]);
    assert.match(m.ctl('file', 'show', HELPER_FILE), /^exists: yes$/m);
    assert.deepEqual(p.errors, []);

    // The cable pulled, then a check-all: the message, and the program ends.
    m.ctl('net', 'off');
    mark = record.length;
    await page.click('#btn_check_all');
    const e = await until('the program to end without network', async () => (run.running() ? null : run.exited), 30000);
    assert.equal((await e).code, 0);
    assert.deepEqual(record.since(mark).filter((c) => c.method === 'messagebox').map((c) => c.args[0]), ['网络异常，请联网后启用助手！']);
    assert.deepEqual(record.since(mark).filter((c) => c.method === 'do_check'), [], 'nothing was checked');
  } finally {
    await p.close();
    await run.stop();
    m.remove();
  }
});

test('without network the start ends with the message', async () => {
  const m = makeMachine('offline', { settings: notFirstStart });
  m.ctl('net', 'off');
  const run = await startAssistant(m, []);
  const p = await openPage(browser, run.address);
  try {
    const e = await until('the program to end by itself', async () => (run.running() ? null : run.exited), 30000);
    assert.equal((await e).code, 0);
    const box = p.record.of('messagebox');
    assert.equal(box.length, 1, `one message: ${JSON.stringify(p.record.methods())}`);
    assert.equal(box[0].args[0], '网络异常，请联网后启用助手！');
    assert.match(run.err, /网络异常，请联网后启用助手！/, 'the user saw it');
    assert.equal(await text(p.page, '#net_state'), '未联网');
    assert.ok(p.record.of('shut_down').length + p.record.of('shut_downmini').length === 1, 'the page shut down');
    assert.deepEqual(p.record.of('do_check'), [], 'no check ran');
  } finally {
    await p.close();
    await run.stop();
    m.remove();
  }
});

test('a fix-all repairs hosts, cfca, level and home page and installs an item with a moving bar; never dns or url', async (t) => {
  const m = makeMachine('fixall', {
    inOrder: ['registry', 'trust', 'compatibility', 'control'], settings: notFirstStart,
    dnsIp: '10.20.30.40', urlHost: 'dead.bank.example', helper: true,
  });
  m.ctl('net', 'map', 'dead.bank.example', `127.0.0.1:${deadPort}`);
  m.ctl('file', 'put', HOSTS, '--text', '127.0.0.1 localhost\r\n10.1.2.3 ebank.bank.example\r\n');
  m.ctl('zone', 'level', 'internet', 'high');
  m.ctl('reg', 'add', POLICY_KEY, '/v', 'HomePage', '/t', 'REG_DWORD', '/d', '1', '/f');
  // Both CFCA roots are confirmed by the user.
  const run = await startAssistant(m, ['1'], { answers: 'yes,yes' });
  // At 144 DPI: the check panel with results, as a high-density screen shows it.
  const p = await openPage(browser, run.address, { scale: 1.5 });
  try {
    const { page, record } = p;
    await waitForCheckAll(page);
    let rows = await checkRows(page);
    assertRowsBad(rows, ['host', 'cfca', 'dns', 'url', 'level', 'home_page']);
    assertRowsGood(rows, ['registry', 'connection', 'trust', 'compatibility']);
    assert.equal(rows.items[2]?.text, ITEM_STATE_TEXT[3], 'the helper is not installed');
    assert.equal(await text(page, '#key_root'), '未注册', 'the key panel\'s root row follows the cfca result');
    assert.equal(rows.items[2].repair, '安装');
    t.diagnostic(`after the check-all: ${await pageShot(page, 'checkall-faults-144dpi')}`);
    t.diagnostic(`its item rows: ${await pageShot(page, 'checkall-faults-items-144dpi', { scrollTo: '#item_2' })}`);

    const mark = record.length;
    const before = await page.evaluate(() => window.progressSeen.length);
    await page.click('#btn_fix_all');
    // A picture of the bar half way through the download.
    const midway = await until('the download half way', () => page.evaluate(() => {
      const w = parseFloat(document.getElementById('progress_fill').style.width);
      return w > 278 * 0.3 && w < 278 * 0.8 ? w : null;
    }), 60000, 50);
    t.diagnostic(`downloading (${midway}px): ${await pageShot(page, 'fixall-downloading-144dpi')}`);
    await until('the fix-all to finish', async () => (await text(page, '#check_status')) === '修复完成' &&
      (await page.evaluate(() => !window.kestrane?.state?.().fixing)), 60000);

    const fixes = record.since(mark).filter((c) => c.method === 'do_fix');
    const fixedTypes = fixes.filter((c) => typeof c.args[0] === 'string').map((c) => c.args[0]);
    assert.deepEqual(fixedTypes, ['host', 'cfca', 'level', 'home_page'], 'the failed categories in order, never dns or url');
    for (const type of fixedTypes) {
      const fix = record.since(mark).findIndex((c) => c.method === 'do_fix' && c.args[0] === type);
      const recheck = record.since(mark).findIndex((c, i) => i > fix && c.method === 'do_check' && c.args[0] === type);
      assert.ok(recheck > fix, `${type} is checked again after its repair`);
      assert.equal(record.since(mark)[fix].via, 'callc');
    }
    const installs = record.since(mark).filter((c) => c.method === 'do_install');
    assert.ok(installs.some((c) => c.args[0] === 2 && c.via === 'async'), `the helper is installed through asyncallc: ${JSON.stringify(installs)}`);

    rows = await checkRows(page);
    assertRowsGood(rows, ['host', 'cfca', 'level', 'home_page']);
    assertRowsBad(rows, ['dns', 'url']);
    assert.equal(await text(page, '#key_root'), '未检测', 'the roots are in; without a key nothing more is known');
    assert.equal(rows.items[2].text, ITEM_STATE_TEXT[0], 'the helper is installed');
    assert.equal(rows.items[2].repair, null);

    // The bar during the download: it moved forward in several steps over
    // the download's seconds and ended full with its note.
    const seen = (await page.evaluate(() => window.progressSeen)).slice(before);
    const download = seen.filter(([, , note]) => note === '正在下载文件');
    const widths = download.map((s) => s[1]);
    assert.ok(new Set(widths.filter((w) => w > 0 && w < 278)).size >= 4, `the bar moved while downloading: ${JSON.stringify(seen)}`);
    assert.deepEqual(widths, [...widths].sort((a, b) => a - b), 'never backwards while downloading');
    assert.ok(download.at(-1)[0] - download[0][0] >= 1000, 'it moved over the download, not at once');
    assert.ok(seen.some(([, w, note]) => w === 278 && note === '下载完成'), `full with "下载完成": ${JSON.stringify(seen.slice(-3))}`);
    assert.ok(['安装成功', '修复完成'].includes(await text(page, '#check_status')));

    // What changed on the PC.
    const hostsFile = m.ctl('file', 'show', HOSTS).match(/^host path: (.*)$/m)[1];
    // The repair's pattern takes the line break of the last line with it.
    assert.equal(readFileSync(hostsFile, 'utf8'), '127.0.0.1 localhost', 'the redirection is gone, the rest kept');
    const roots = m.ctl('cert', 'list', 'ROOT');
    assert.match(roots, /CFCA Root CA/, 'the root went in with the user\'s yes');
    assert.match(roots, /CFCA CS CA/);
    assert.match(m.ctl('reg', 'query', POLICY_KEY, '/v', 'HomePage'), /HomePage\s+REG_DWORD\s+0x0/);
    assert.match(m.ctl('zone', 'list'), /^zone 3 internet: current medium-high, recommended medium-high/m);
    assert.match(m.ctl('file', 'show', HELPER_FILE), /^exists: yes$/m, 'the installer ran');
    assert.ok(bank.paths().includes('/pagetests/fixall/pkg/helper_setup.exe'));
    t.diagnostic(`after the fix-all: ${await pageShot(page, 'fixall-done-144dpi')}`);
    t.diagnostic(`its item rows: ${await pageShot(page, 'fixall-done-items-144dpi', { scrollTo: '#item_2' })}`);
    assert.deepEqual(p.errors, []);
  } finally {
    await p.close();
    await run.stop();
    m.remove();
  }
});

test('command 2: no automatic check-all; fix-all asks for a check first; key plugged; settings; PIN change; close', async (t) => {
  const m = makeMachine('command2', { inOrder: ['registry', 'cfca', 'trust', 'compatibility', 'control'],
                                      settings: { IsFirstTime: false, Uchose: 1, Schose: 1, Ccloses: '0' } });
  const token = m.installToken('123456');
  const run = await startAssistant(m, ['2'], token);
  const p = await openPage(browser, run.address);
  try {
    const { page, record } = p;
    assert.match(new URL(page.url()).pathname, /\/res\/130$/);
    assert.equal(await page.isVisible('#ukey_mgr'), true, 'the key manager comes first');
    await until('the configuration', async () => (await text(page, '#check_status')) === '获取配置成功，请开始检测', 60000);
    await sleep(1500);
    assert.deepEqual(record.of('do_check'), [], 'no automatic check-all');
    assert.deepEqual(record.of('check_update'), [], '"Uchose" 1: no update check at start');
    assert.deepEqual(record.of('Tray'), [], '"Schose" 1: Tray is not called at start');
    for (const id of ['key_plugged', 'key_cert_registered', 'key_cert_date', 'key_serial', 'key_locked'])
      assert.equal(await text(page, `#${id}`), '未检测', `#${id} before any key`);

    // Fix-all before any check-all.
    await page.click('#tab_checkIndex');

    // The progress bar as the program drives it: setProgress(status,
    // progress, index) through a call-out, clamped, with the note of each kind.
    const full = 278;
    for (const [args, width, note] of [
      [[true, 40, 3], 0.4 * full, '正在下载文件'],
      [[true, 100, 3], full, '下载完成'],
      [[false, 40, 3], full, '下载失败'],
      [[true, 40, -1], 0.4 * full, '正在更新助手'],
      [[true, 100, -1], full, '文件下载完成'],
      [[true, 150], full, null],
      [[true, -5], 0, null],
    ]) {
      const drawn = await page.evaluate((a) => {
        const note = document.getElementById('progress_note');
        note.textContent = 'before';
        window.external.callc('call_js', 'setProgress', ...a);
        return [parseFloat(document.getElementById('progress_fill').style.width), note.textContent.trim()];
      }, args);
      assert.ok(Math.abs(drawn[0] - width) <= 1, `setProgress(${args}) draws ${width}px: ${drawn}`);
      assert.equal(drawn[1], note ?? 'before', `setProgress(${args}) ${note ? `says "${note}"` : 'leaves the note'}`);
    }

    await page.click('#btn_fix_all');
    await until('the refusal', () => record.of('messagebox').find((c) => c.args[0] === '请您先进行检测'), 10000);
    assert.deepEqual(record.of('do_fix'), []);

    // The key comes: the panel is filled from the key's report.
    await page.click('#tab_ukey_mgr');
    const infoBefore = record.of('update_key_info').length;
    m.ctl('usb', 'plug', '2F1A:0305');
    await until('the key panel to update', async () => record.of('update_key_info').length > infoBefore &&
      (await text(page, '#key_plugged')) !== '未检测', 20000);
    assert.equal(record.of('update_key_info').at(-1).args[0], 'TN_1');
    // The panel shows what the key reports (parsed as data, never run).
    const report = JSON.parse(await page.evaluate(() => window.external.callc('update_key_info', 'TN_1')));
    assert.equal(report.plugged, 'true');
    const serial = report.details.find((d) => d.key === 'serial number').value;
    assert.match(serial, /^[0-9a-f]{8,}$/i);
    await until('the serial number on the panel', async () => (await text(page, '#key_serial'))?.includes(serial), 5000);
    assert.match(await text(page, '#key_locked'), /未锁定/, 'not locked');
    t.diagnostic(`key panel: ${await pageShot(page, 'key-plugged-96dpi')}`);

    // PIN change: 6 to 10 characters; an 8-character PIN goes whole.
    await page.fill('#old_pin', '123456');
    await page.fill('#new_pin', '12345');
    await page.fill('#new_pin2', '12345');
    await page.click('#btn_change_pin');
    await until('the refusal of a 5-character PIN', async () => (await text(page, '#pin_msg')) || null, 5000);
    assert.deepEqual(record.of('change_pin'), [], 'a 5-character PIN never reaches the key');
    // Nor can an eleventh character be typed.
    await page.fill('#new_pin', '');
    await page.type('#new_pin', '12345678901');
    assert.equal(await page.inputValue('#new_pin'), '1234567890', 'the field holds ten characters at most');
    await page.fill('#old_pin', '123456');
    await page.fill('#new_pin', '13572468');
    await page.fill('#new_pin2', '13572468');
    await page.click('#btn_change_pin');
    const change = await until('change_pin', () => record.of('change_pin')[0], 10000);
    assert.deepEqual(change.args, ['TN_1', '123456', '13572468'], 'the key model and both PINs, whole');
    const outcome = await until('the outcome of the PIN change', async () => {
      const t = await text(page, '#pin_msg');
      return t && !t.includes('请稍候') ? t : null;
    }, 20000);
    t.diagnostic(`PIN change: ${outcome}`);
    // The token took all eight characters: the PIN cut to six is refused,
    // the whole one opens it (and is set back).
    assert.deepEqual(await page.evaluate(() => [window.external.callc('change_pin', 'TN_1', '135724', '123456'),
                                               window.external.callc('change_pin', 'TN_1', '13572468', '123456')]), [0, 1]);

    // The key goes: the panel no longer shows it.
    const pluggedText = await text(page, '#key_plugged');
    m.ctl('usb', 'unplug', '2F1A:0305');
    await until('the key panel to show the key gone', async () => (await text(page, '#key_plugged')) !== pluggedText &&
      !(await text(page, '#key_serial'))?.includes(serial), 20000);

    // Settings: "Ccloses" a string, "Schose" and "Uchose" integers, Tray an integer.
    await page.click('#tab_Setup');
    const choose = async (sel, value) => {
      const other = value === '1' ? '0' : '1';
      if ((await page.inputValue(sel)) === value) await page.selectOption(sel, other);
      await page.selectOption(sel, value);
    };
    await choose('#sel_close', '0');
    assert.deepEqual(m.readSetting('Ccloses'), { type: 'REG_SZ', data: '0' });
    await choose('#sel_start', '1');
    assert.deepEqual(m.readSetting('Schose'), { type: 'REG_DWORD', data: '0x1' });
    assert.deepEqual(record.of('Tray').at(-1).raw[1], { vt: 3, v: 1 }, 'Tray receives the integer 1');
    await choose('#sel_start', '0');
    assert.deepEqual(m.readSetting('Schose'), { type: 'REG_DWORD', data: '0x0' });
    assert.deepEqual(record.of('Tray').at(-1).raw[1], { vt: 3, v: 0 });
    await choose('#sel_update', '1');
    assert.deepEqual(m.readSetting('Uchose'), { type: 'REG_DWORD', data: '0x1' });
    await choose('#sel_update', '0');
    assert.deepEqual(m.readSetting('Uchose'), { type: 'REG_DWORD', data: '0x0' });
    await choose('#sel_close', '1');
    assert.deepEqual(m.readSetting('Ccloses'), { type: 'REG_SZ', data: '1' });

    assert.deepEqual(p.errors, [], 'no script errors');
    // Close with "Ccloses" 1: shut_downmini, the tray program, the end.
    await page.click('#ui_quit').catch(() => {});
    const e = await until('the program to end after the close button', async () => (run.running() ? null : run.exited), 20000);
    assert.equal((await e).code, 0);
    assert.equal(record.of('shut_downmini').length, 1, `closed to the tray: ${JSON.stringify(record.methods().slice(-5))}`);
    const started = m.started();
    assert.deepEqual(started.map((s) => [s.program, s.args.at(-1)]), [['ostsystray', '0']]);
  } finally {
    await p.close();
    await run.stop();
    m.remove();
  }
});

// Each variant as the customer sees it, at 96 and at 144 DPI. A first start
// with the key plugged: the page stores the customer's first choices.
const VARIANTS = [[129, 'checkIndex'], [130, 'ukey_mgr'], [131, 'hyper_link'], [132, 'Setup'], [133, 'nav_help']];
for (const [scale, dpi] of [[1, 96], [1.5, 144]]) {
  test(`the five page variants at ${dpi} DPI`, async (t) => {
    const m = makeMachine(`variants${dpi}`, { inOrder: ['registry', 'cfca', 'trust', 'compatibility', 'control'] });
    m.ctl('usb', 'plug', '2F1A:0305');
    const run = await startAssistant(m, ['2']);
    const p = await openPage(browser, run.address, { scale });
    try {
      const { page } = p;
      await until('the configuration', async () => (await text(page, '#check_status')) === '获取配置成功，请开始检测', 60000);
      if (dpi === 96) {
        await until('the first choices stored', () => m.readSetting('IsFirstTime'), 10000);
        assert.deepEqual(m.readSetting('IsFirstTime'), { type: 'REG_DWORD', data: '0x0' });
        assert.deepEqual(m.readSetting('Schose'), { type: 'REG_DWORD', data: '0x0' });
        assert.deepEqual(m.readSetting('Ccloses'), { type: 'REG_SZ', data: '1' });
        assert.deepEqual(m.readSetting('Uchose'), { type: 'REG_DWORD', data: '0x0' });
      }
      const origin = new URL(page.url()).origin;
      for (const [number, panel] of VARIANTS) {
        await page.goto(`${origin}/res/${number}`);
        await until(`page ${number} to load its configuration`,
                    async () => (await text(page, '#check_status')) === '获取配置成功，请开始检测', 60000);
        const scripts = await page.evaluate(() => [...document.scripts].map((s) => s.getAttribute('src') ?? ''));
        const shown = await page.evaluate(() => ['checkIndex', 'ukey_mgr', 'hyper_link', 'Setup', 'nav_help']
          .filter((id) => { const e = document.getElementById(id); return e && e.offsetParent !== null; }));
        assert.deepEqual(shown, [panel], `page ${number} shows ${panel} alone`);
        assert.equal(scripts.some((s) => /(^|\/)IE6PNG\.JS$/i.test(s)), number !== 129, `page ${number} and IE6PNG.JS: ${scripts}`);
        // Every picture the page shows loaded.
        const broken = await page.evaluate(() => [...document.images].filter((i) => i.offsetParent !== null && !(i.complete && i.naturalWidth > 0)).map((i) => i.src));
        assert.deepEqual(broken, [], `page ${number} shows no broken picture`);
        t.diagnostic(`page ${number}: ${await pageShot(page, `page-${number}-${dpi}dpi`)}`);
      }
      assert.deepEqual(p.errors, []);
    } finally {
      await p.close();
      await run.stop();
      m.remove();
    }
  });
}
