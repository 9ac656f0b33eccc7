// The indexing controls and the settings: Location and Full Refresh, the
// content refresh with its progress, the Settings dialog, the Debug button
// and the network dialog.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  isShown, openBrowser, recordTexts, rowPaths, search, seenHtml, seenTexts, sel, settle, startApp,
  tempDir, waitSeen, writeTree,
} from './harness.mjs';

const TREE = {
  'docs/alpha.txt': 'alpha text',
  'docs/beta.md': '# beta heading',
  'code/gamma.cpp': 'int gamma() { return 3; }',
  'bin/blob.bin': 'not text',
};
const TEXT_FILES = 3;

describe('indexing controls and settings', { timeout: 240000 }, () => {
  let app;
  let browser;
  let page;
  let share;
  const p = (rel) => path.join(app.root, rel);
  const readSettings = () => JSON.parse(fs.readFileSync(app.settingsFile, 'utf8'));
  const folderList = () => page.$$eval(sel.settingsFolders, (ns) => ns.map((n) => n.textContent));
  const scanBodies = [];

  before(async () => {
    app = await startApp(TREE);
    await app.waitIdle();
    browser = await openBrowser(app);
    page = browser.page;
    page.on('request', (r) => {
      if (new URL(r.url()).pathname === '/api/scan') scanBodies.push(r.postDataJSON());
    });
    share = tempDir('velk-ui-share-');
    writeTree(share, { 'team/plan.txt': 'shared plan' });
  });

  after(async () => {
    await browser?.close();
    await app?.stop();
    if (share) fs.rmSync(share, { recursive: true, force: true });
  });

  test('Full Refresh re-indexes the chosen root, shows its progress and ends at Ready', async () => {
    await page.waitForFunction(() => document.querySelector('#indexRootSelect option').value === '/');

    // Cancelling the path question starts nothing.
    let asked = [];
    page.once('dialog', (d) => { asked = [d.message(), d.defaultValue()]; d.dismiss(); });
    await page.selectOption(sel.locationSelect, 'custom');
    await settle(page);
    assert.deepEqual(asked, ['Enter directory path to index (e.g. D:\\ or C:\\Users):', app.root]);
    assert.deepEqual(scanBodies, []);
    assert.equal(await page.isEnabled(sel.fullRefresh), true);

    writeTree(app.root, { 'late/arrival.txt': 'added after start' });
    await recordTexts(page, ['btnRefresh', 'fseventsText']);
    await page.$eval(sel.locationSelect, (s) => { s.value = '/'; });
    page.once('dialog', (d) => d.accept(app.root));
    const scanned = page.waitForResponse((r) => r.url().endsWith('/api/scan'));
    await page.selectOption(sel.locationSelect, 'custom');
    await scanned;
    assert.deepEqual(scanBodies, [{ path: app.root, clear: true, index_content: false }]);

    await page.waitForFunction(() => !document.getElementById('btnRefresh').disabled);
    assert.equal(await page.textContent(sel.fullRefresh), '🔄 Full Refresh');
    assert.equal(await page.textContent(sel.statusText), 'Ready');
    const texts = await seenTexts(page, 'btnRefresh');
    assert.equal(texts[1], '🔄 Scanning...', texts.join(' | '));
    assert.ok(texts.slice(1, -1).every((s) => /^🔄 (Scanning|[\d,]+)\.\.\.$/.test(s)), texts.join(' | '));
    assert.ok((await seenHtml(page, 'btnRefresh'))[1].includes('class="refresh-icon spinning"'));
    const status = await seenTexts(page, 'fseventsText');
    assert.ok(status.every((s) => s === 'Ready' || /^Scanning \([\d,]+\)\.\.\.$/.test(s)), status.join(' | '));

    await search(page, 'arrival');
    assert.deepEqual(await rowPaths(page), [p('late/arrival.txt')]);
    const s = await app.json('/api/status');
    assert.equal(s.root_path, app.root);
    await page.waitForFunction((want) => document.getElementById('statusIndexedTotal').textContent === want,
      `${s.indexed_count} objects indexed`);
  });

  test('Refresh Content Index reaches "Done" and turns content search on', async () => {
    await app.waitIdle();
    assert.equal(await page.isChecked(sel.contentSwitch), false);
    await recordTexts(page, ['btnRefreshContent', 'statusIndexedTotal', 'fseventsText']);
    await page.click(sel.refreshContent);
    await waitSeen(page, 'btnRefreshContent', /^✅ Done: /);

    const button = await seenTexts(page, 'btnRefreshContent');
    const final = TEXT_FILES + 1; // and the file added for the Full Refresh
    assert.equal(button[1], '⚡ Indexing...', button.join(' | '));
    assert.ok((await seenHtml(page, 'btnRefreshContent'))[1].includes('class="refresh-content-icon pulsing"'));
    assert.ok(button.includes(`✅ Done: ${final} files indexed`), button.join(' | '));
    const progress = button.slice(2, button.indexOf(`✅ Done: ${final} files indexed`));
    assert.ok(progress.every((s) => /^⚡ (Preparing\.\.\.|\d+% \(\d+\/\d+\))$/.test(s)), progress.join(' | '));
    assert.ok((await seenTexts(page, 'statusIndexedTotal')).includes(`✅ Content indexed: ${final} / ${final} files (100%)`));
    assert.ok((await seenTexts(page, 'fseventsText')).includes(`✓ ${final} content files`));

    assert.equal(await page.isChecked(sel.contentSwitch), true);
    assert.equal(await page.textContent(sel.searchMode), 'Mode: File Content');
    assert.ok(browser.consoleLines.some((l) => /^log: \[btnRefreshContent Poll #1\] is_indexing=/.test(l)));

    await search(page, 'gamma');
    assert.deepEqual(await rowPaths(page), [p('code/gamma.cpp')]);
    // The label returns to idle by itself.
    await page.waitForFunction(() => document.getElementById('btnRefreshContent').textContent === '⚡ Refresh Content Index');
    assert.equal(await page.isEnabled(sel.refreshContent), true);
  });

  test('Settings: add, remove and save round-trip through the settings file', async () => {
    await app.waitIdle();
    await page.click(sel.settings);
    await page.waitForSelector(`${sel.settingsModal}.show`);
    await page.waitForSelector(sel.settingsEmpty);
    assert.equal(await page.textContent(sel.settingsEmpty),
      'No specific folders configured. (Default: all indexed files are eligible)');
    assert.equal(await page.isChecked(sel.debugCheckbox), true);

    const docs = p('docs');
    await page.fill(sel.newContentFolder, `  ${docs}  `);
    await page.click(sel.addContentFolder);
    assert.equal(await page.inputValue(sel.newContentFolder), '');
    await page.fill(sel.newContentFolder, 'C:\\Docs');
    await page.press(sel.newContentFolder, 'Enter');
    await page.fill(sel.newContentFolder, 'c:\\docs');
    await page.click(sel.addContentFolder);
    await page.fill(sel.newContentFolder, 'C:\\Docs');
    await page.click(sel.addContentFolder);
    assert.deepEqual(await folderList(), [`📁 ${docs}`, '📁 C:\\Docs', '📁 c:\\docs']);
    await page.click(sel.removeFolder(2));
    assert.deepEqual(await folderList(), [`📁 ${docs}`, '📁 C:\\Docs']);

    // The checkbox changes the header button at once, before saving.
    await page.uncheck(sel.debugCheckbox);
    assert.equal(await page.textContent(sel.debugButton), '🐛 Debug: OFF');

    const saved = page.waitForResponse((r) => r.url().endsWith('/api/settings') && r.request().method() === 'POST');
    const refreshed = page.waitForResponse((r) => r.url().endsWith('/api/refresh-content'));
    await page.click(sel.saveSettings);
    await saved;
    await refreshed;
    assert.deepEqual(readSettings(), { content_folders: [docs, 'C:\\Docs'], debug_logging: false });
    assert.equal(await isShown(page, sel.settingsModal), false);
    assert.equal(await page.textContent(sel.saveSettings), 'Save & Refresh Content');
    await app.waitIdle();

    // A fresh page reads the saved settings back.
    await page.goto(app.origin + '/');
    await page.waitForFunction(() => document.getElementById('btnToggleDebug').textContent === '🐛 Debug: OFF');
    await page.click(sel.settings);
    await page.waitForFunction(() => document.querySelectorAll('#settingsContentFoldersList .settings-folder-path').length === 2);
    assert.deepEqual(await folderList(), [`📁 ${docs}`, '📁 C:\\Docs']);
    assert.equal(await page.isChecked(sel.debugCheckbox), false);

    // Closing without saving keeps the file as it was.
    await page.click(sel.removeFolder(0));
    await page.click(sel.closeSettings);
    assert.deepEqual(readSettings(), { content_folders: [docs, 'C:\\Docs'], debug_logging: false });
  });

  test('the Debug button switches verbose logging in the service and the settings file', async () => {
    await page.waitForFunction(() => document.getElementById('btnToggleDebug').textContent === '🐛 Debug: OFF');
    const states = [
      [true, '🐛 Debug: ON', '1', 'Verbose Console Debug Logging is ON (Click to turn OFF)'],
      [false, '🐛 Debug: OFF', '0.7', 'Verbose Console Debug Logging is OFF (Click to turn ON)'],
    ];
    for (const [enabled, text, opacity, title] of states) {
      const sent = page.waitForResponse((r) => r.url().endsWith('/api/debug-log'));
      await page.click(sel.debugButton);
      assert.deepEqual(await page.$eval(sel.debugButton, (b) => [b.textContent, b.style.opacity, b.title]), [text, opacity, title]);
      assert.equal((await sent).request().postDataJSON().enabled, enabled);
      assert.deepEqual(await app.json('/api/debug-log'), { enabled });
      assert.equal(readSettings().debug_logging, enabled);
      assert.equal(await page.isChecked(sel.debugCheckbox), enabled);
    }
    // Ticked in Settings, then closed unsaved: the header says what the
    // service still has.
    await page.click(sel.settings);
    await page.check(sel.debugCheckbox);
    assert.equal(await page.textContent(sel.debugButton), '🐛 Debug: ON');
    await page.click('#btnCancelSettings');
    assert.equal(await page.textContent(sel.debugButton), '🐛 Debug: OFF');
    assert.deepEqual(await app.json('/api/debug-log'), { enabled: false });
  });

  test('the network dialog adds a share and restricts searches to it', async () => {
    await page.check(sel.contentSwitch);
    // Left from an earlier opening (the closed dialog takes no typing).
    await page.$eval('#inputNetworkPath', (i) => { i.value = 'left from before'; });
    await page.click('#btnAddNetworkDrive');
    assert.equal(await page.inputValue('#inputNetworkPath'), '');
    assert.equal(await page.isChecked('#chkNetworkIndexContent'), true, 'follows the content switch');
    await page.uncheck('#chkNetworkIndexContent');

    const before = scanBodies.length;
    await page.fill('#inputNetworkPath', '   ');
    await page.click('#btnConfirmAddNetwork');
    await settle(page);
    assert.equal(scanBodies.length, before, 'a blank path sends nothing');
    assert.equal(await isShown(page, '#networkModal'), true);

    const scoped = page.waitForRequest((r) => new URL(r.url()).searchParams.get('folder') === share);
    await page.fill('#inputNetworkPath', ` ${share} `);
    await page.click('#btnConfirmAddNetwork');
    await scoped;
    assert.deepEqual(scanBodies.slice(before), [{ path: share, clear: false, index_content: false }]);
    assert.equal(await isShown(page, '#networkModal'), false);

    await app.waitIdle();
    await page.uncheck(sel.contentSwitch);
    await search(page, 'plan');
    assert.deepEqual(await rowPaths(page), [path.join(share, 'team', 'plan.txt')]);
  });

  test('a root another client scans becomes Location, and Full Refresh scans it', async () => {
    const other = tempDir('velk-ui-other-');
    writeTree(other, { 'elsewhere.txt': 'x' });
    try {
      await app.api('/api/scan', { method: 'POST', body: JSON.stringify({ path: other, clear: true }) });
      await page.waitForFunction((root) => document.querySelector('#indexRootSelect').title.includes(root), other);
      await app.waitIdle();
      const before = scanBodies.length;
      await page.click(sel.fullRefresh);
      await page.waitForFunction(() => document.getElementById('fseventsText').textContent === 'Ready');
      assert.deepEqual(scanBodies.slice(before).map((b) => b.path), [other]);
    } finally {
      fs.rmSync(other, { recursive: true, force: true });
    }
  });

  // The secret travels in a header, never in a cookie (which the browser
  // would send to every port of this host); the page keeps it for every tab
  // of its address, and the token leaves the address bar.
  test('the page keeps its session without a cookie, for a new tab too', async () => {
    assert.equal(page.url(), app.origin + '/');
    assert.deepEqual(await browser.context.cookies(), []);
    const tab = await browser.context.newPage();
    try {
      const status = tab.waitForResponse((r) => new URL(r.url()).pathname === '/api/status');
      await tab.goto(app.origin + '/');
      assert.equal((await status).status(), 200);
      await tab.waitForFunction(() => !document.getElementById('fseventsText').textContent.startsWith('Not connected'));
    } finally {
      await tab.close();
    }
  });

  test('a service that stops answering is said so, not "Ready"', async () => {
    await app.stop();
    await page.waitForFunction(() => document.getElementById('fseventsText').textContent.startsWith('Not connected'));
    assert.equal(await page.$eval('#fseventsStatus .dot-indicator', (d) => d.classList.contains('active')), false);
  });
});
