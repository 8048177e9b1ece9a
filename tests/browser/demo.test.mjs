// The demo end to end, as a newcomer sees it: the demo bank serves its
// document, installers and probes; a fresh emulated PC set up for it runs the
// assistant; the real page's check-all shows every row and its fix-all puts
// them in order. The screenshots of both are kept as test artefacts.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import path from 'node:path';
import {
  BIN, CATEGORIES, GOOD_PIC, Machine, checkRows, launchBrowser, openPage, pageShot, startAssistant, until, within,
} from './support.mjs';

let browser, machine, bank;

// The demo bank set up for `machine`: it prints its address last, once it answers.
async function startDemoBank(folder) {
  const child = spawn(path.join(BIN, 'tavrel_demo_bank'), ['--setup-machine', folder], { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '', err = '';
  child.stderr.on('data', (d) => { err += d; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  await within(`the demo bank's address (stderr: ${err})`, new Promise((resolve, reject) => {
    child.stdout.on('data', (d) => { out += d; if (/demo bank at http:\/\/\S+/.test(out)) resolve(); });
    exited.then((e) => reject(new Error(`the demo bank ended (${JSON.stringify(e)}): ${err}`)));
  }), 60000);
  return {
    out: () => out,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      return within('the demo bank to end on SIGTERM', exited, 20000);
    },
  };
}

before(async () => {
  browser = await launchBrowser();
  machine = new Machine('demo');
  bank = await startDemoBank(machine.folder);
  machine.checkKeySdk();
});

after(async () => {
  await browser?.close();
  await bank?.stop();
  machine?.remove();
});

test('the demo: the check-all shows every row, the fix-all puts them in order', async () => {
  // Not a first start, so the page runs its check-all by itself.
  machine.setting('IsFirstTime', false);
  const run = await startAssistant(machine, [], { answers: 'yes,yes,yes,yes,yes,yes,yes,yes' });
  const { page, errors, close } = await openPage(browser, run.address);
  try {
    await until('the automatic check-all to finish', () => page.evaluate(() => window.kestrane?.state().checkedOnce), 120000, 250);
    assert.equal(await page.textContent('#check_status'), '检测完成');
    let rows = await checkRows(page);
    assert.deepEqual(Object.keys(rows.categories), CATEGORIES.map((c) => c.type ?? c));
    for (const [type, row] of Object.entries(rows.categories)) {
      assert.match(row.cls, /\b(good|bad)\b/, `${type} shows a state`);
      assert.ok(row.pic, `${type} shows its picture`);
    }
    // The demo's PC lacks what the bank's items install and the CFCA roots.
    assert.match(rows.categories.cfca.cls, /\bbad\b/);
    assert.equal(rows.categories.cfca.repair, '导入');
    assert.ok(Object.values(rows.items).some((r) => r.text === '未安装'), 'an item to install');
    await pageShot(page, 'demo-check-all');

    await page.click('#btn_fix_all');
    await until('the fix-all to finish', async () => (await page.textContent('#check_status')) === '修复完成', 240000, 250);
    rows = await checkRows(page);
    for (const [type, row] of Object.entries(rows.categories)) {
      assert.match(row.cls, /\bgood\b/, `${type} is in order after the fix-all`);
      assert.match(row.pic, GOOD_PIC, `${type} shows the good picture`);
    }
    for (const [index, row] of Object.entries(rows.items)) {
      if (row.text === '未检测') continue;  // a key item, examined only with its key
      assert.equal(row.text, '已安装最新版本', `item ${index} (${row.name}) installed`);
    }
    await pageShot(page, 'demo-fix-all', { scrollTo: '#row_key' });
    assert.deepEqual(errors, [], 'no script errors');
  } finally {
    await close();
    await run.stop();
  }
});
