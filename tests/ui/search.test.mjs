// The search view: first load, the query field's debounce and late answers,
// how rows are drawn, content search, selection and the context menu, and
// the scope controls.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  isShown, openBrowser, rowPaths, search, searchRequests, sel, settle, startApp,
} from './harness.mjs';

const WEIRD = `<img src=x onerror=alert(1)> & "q" 'x'.txt`;
const TREE = {
  'docs/quarterly report.pdf': 'x'.repeat(1536),
  'docs/notes.txt': 'the quick brown fox jumps over the lazy dog',
  'docs/markup.txt': 'before <script>alert(1)</script> & "quoted" after',
  'projects/alpha/main.cpp': 'int main() { return 0; }',
  'projects/beta/': null,
  'sizes/size-0.bin': '',
  'sizes/size-1.bin': 'x',
  'sizes/size-1023.bin': 'x'.repeat(1023),
  'sizes/size-1024.bin': 'x'.repeat(1024),
  'sizes/size-1048575.bin': 'x'.repeat(1048575),
  [`weird/${WEIRD}`]: 'weird',
  'photo.png': 'png',
  'archive.zip': 'zip',
  'README': 'plain',
  'debug.log': 'excluded by the page',
  'scratch.tmp': 'excluded by the page',
};
// 2024-03-05 14:07:09 UTC, shown in UTC whatever the browser's time zone.
const MODIFIED = Date.UTC(2024, 2, 5, 14, 7, 9) / 1000;

function prepare(root) {
  fs.utimesSync(path.join(root, 'docs/quarterly report.pdf'), MODIFIED, MODIFIED);
  // Sparse: three gibibytes of metadata, no disk space.
  fs.closeSync(fs.openSync(path.join(root, 'sizes/size-3g.bin'), 'w'));
  fs.truncateSync(path.join(root, 'sizes/size-3g.bin'), 3 * 1024 ** 3);
}

describe('search view', { timeout: 180000 }, () => {
  let app;
  let browser;
  let page;
  const p = (rel) => path.join(app.root, rel);
  const cellTexts = (rel) => page.$$eval(`${sel.row(p(rel))} td`, (tds) => tds.map((td) => td.textContent));

  before(async () => {
    app = await startApp(TREE, { prepare });
    await app.waitIdle();
    browser = await openBrowser(app);
    page = browser.page;
  });

  after(async () => {
    await browser?.close();
    await app?.stop();
  });

  test('first load lists the indexed entries with the match and index counts', async () => {
    await page.waitForSelector(sel.loadingCell, { state: 'detached' });
    const shown = await rowPaths(page);
    const expected = Object.keys(TREE).filter((k) => !/\.(log|tmp)$/.test(k)).map((k) => p(k.replace(/\/$/, '')));
    for (const e of expected) assert.ok(shown.includes(e), `${e} missing from the first page`);
    assert.ok(!shown.includes(p('debug.log')) && !shown.includes(p('scratch.tmp')), 'tmp and log files are left out');
    assert.equal(await page.textContent(sel.matchCount), `${shown.length} matches`);
    assert.match(await page.textContent(sel.querySpeed), /^\d+\.\d ms$/);
    const indexed = (await app.json('/api/status')).indexed_count;
    await page.waitForFunction((want) => document.getElementById('statusIndexedTotal').textContent === want,
      `${indexed} objects indexed`);
  });

  test('rows show icons, types, sizes and UTC dates', async () => {
    await search(page, 'size-');
    const sizes = [
      ['sizes/size-0.bin', '-'],
      ['sizes/size-1.bin', '1 B'],
      ['sizes/size-1023.bin', '1023 B'],
      ['sizes/size-1024.bin', '1 KB'],
      ['sizes/size-1048575.bin', '1024 KB'],
      ['sizes/size-3g.bin', '3 GB'],
    ];
    for (const [rel, want] of sizes) assert.equal((await cellTexts(rel))[2], want, rel);

    await search(page, 'quarterly');
    assert.equal(await page.textContent(sel.matchCount), '1 match');
    const [name, type, size, modified, , fullPath] = await cellTexts('docs/quarterly report.pdf');
    assert.deepEqual([name, type, size, modified, fullPath],
      ['📕quarterly report.pdf', 'PDF File', '1.5 KB', '2024-03-05 14:07:09', p('docs/quarterly report.pdf')]);
    assert.equal(await page.getAttribute(`${sel.row(p('docs/quarterly report.pdf'))} td.col-path`, 'title'),
      p('docs/quarterly report.pdf'));

    await search(page, '');
    const kinds = [
      ['docs', '📁', 'Folder', '-'],
      ['photo.png', '🖼️', 'PNG File', '3 B'],
      ['archive.zip', '📦', 'ZIP File', '3 B'],
      ['projects/alpha/main.cpp', '💻', 'CPP File', '24 B'],
      ['README', '📄', 'File', '5 B'],
    ];
    for (const [rel, icon, kind, size] of kinds) {
      const row = sel.row(p(rel));
      assert.equal(await page.textContent(`${row} .file-icon`), icon, rel);
      assert.deepEqual((await cellTexts(rel)).slice(1, 3), [kind, size], rel);
      assert.equal(await page.getAttribute(row, 'data-dir'), rel === 'docs' ? 'true' : 'false');
    }

    await search(page, 'no-such-name-anywhere');
    assert.equal(await page.textContent(sel.matchCount), '0 matches');
    assert.equal(await page.textContent(sel.messageCell), 'No files found matching criteria.');
  });

  test('five quick keystrokes send one request for the full text with the fixed parameters', async () => {
    await search(page, '');
    const from = browser.requests.length;
    const answered = page.waitForResponse((r) => new URL(r.url()).searchParams.get('q') === 'notes');
    // Five input events in one task: all well inside the debounce window.
    await page.evaluate(() => {
      const input = document.getElementById('searchInput');
      input.value = '';
      for (const ch of 'notes') {
        input.value += ch;
        input.dispatchEvent(new Event('input', { bubbles: true }));
      }
    });
    await (await answered).finished();
    await settle(page);
    const sent = searchRequests(browser.requests.slice(from));
    assert.deepEqual(sent.map((q) => q.get('q')), ['notes']);
    assert.deepEqual([...sent[0].keys()], ['q', 'sort', 'asc', 'limit', 'offset', 'exclude']);
    const raw = browser.requests.slice(from).find((u) => u.includes('/api/search?'));
    assert.ok(raw.endsWith('?q=notes&sort=name&asc=true&limit=100&offset=0&exclude=tmp%2Clog'), raw);
    assert.deepEqual(await rowPaths(page), [p('docs/notes.txt')]);
    assert.equal(await page.isVisible(sel.clearSearch), true);

    // Only spaces: an empty query; the clear button empties the field at once.
    const blank = page.waitForResponse((r) => r.url().includes('/api/search?q=&'));
    await page.fill(sel.searchInput, '   ');
    await blank;
    const cleared = page.waitForResponse((r) => r.url().includes('/api/search?q=&'));
    await page.fill(sel.searchInput, 'notes');
    await page.click(sel.clearSearch);
    await cleared;
    assert.equal(await page.inputValue(sel.searchInput), '');
    assert.equal(await page.isVisible(sel.clearSearch), false);
  });

  test('a slow answer to an older query is never drawn', async () => {
    const fake = { path: '/stale/answer.txt', name: 'STALE-ANSWER.txt', ext: 'txt', size: 1, is_dir: false };
    const held = [];
    await page.route((u) => u.pathname === '/api/search', async (route) => {
      const q = new URL(route.request().url()).searchParams.get('q');
      if (q === 'slowquery') {
        await new Promise((release) => held.push(release));
        await route.fulfill({ json: { results: [fake], total: 1, limit: 100, offset: 0, took_ms: 1 } }).catch(() => {});
      } else {
        await route.continue();
      }
    });
    await page.evaluate(() => {
      window.__staleDrawn = false;
      new MutationObserver(() => {
        if (document.getElementById('tableBody').textContent.includes('STALE-ANSWER')) window.__staleDrawn = true;
      }).observe(document.getElementById('tableBody'), { childList: true, subtree: true });
    });
    const slowSent = page.waitForRequest((r) => r.url().includes('q=slowquery'));
    await page.fill(sel.searchInput, 'slowquery');
    await slowSent;
    await search(page, 'main');
    held.forEach((release) => release());
    await settle(page);
    await page.unroute((u) => u.pathname === '/api/search');
    assert.equal(await page.evaluate(() => window.__staleDrawn), false);
    assert.deepEqual(await rowPaths(page), [p('projects/alpha/main.cpp')]);
  });

  test('names with <, >, & and quotes are shown literally', async () => {
    await search(page, 'onerror');
    const full = p(`weird/${WEIRD}`);
    assert.deepEqual(await rowPaths(page), [full]);
    assert.equal(await page.textContent(`${sel.rows} .file-name-text`), WEIRD);
    assert.equal(await page.textContent(`${sel.rows} td.col-path`), full);
    assert.equal(await page.getAttribute(`${sel.rows} td.col-path`, 'title'), full);
    assert.equal(await page.$$eval('#tableBody img', (n) => n.length), 0);
    await page.click(sel.rows);
    assert.deepEqual(await page.$$eval(sel.selectedRows, (rs) => rs.map((r) => r.dataset.path)), [full]);
  });

  test('content search finds text inside files and shows escaped snippets', async () => {
    await app.api('/api/refresh-content', { method: 'POST' });
    await app.waitIdle();

    await page.check(sel.contentSwitch);
    assert.equal(await page.textContent(sel.searchMode), 'Mode: File Content');
    assert.equal(await page.getAttribute(sel.contentLabel, 'class'), 'content-search-checkbox-label active');
    assert.equal(await page.getAttribute(sel.searchInput, 'placeholder'),
      'Search text inside files (e.g. error, "SELECT *", auth_token)...');

    const sent = page.waitForRequest((r) => r.url().includes('q=quick+brown'));
    await search(page, 'quick brown');
    assert.equal(new URL((await sent).url()).searchParams.get('content'), 'true');
    assert.deepEqual(await rowPaths(page), [p('docs/notes.txt')]);
    const snippet = await page.textContent(sel.snippets);
    assert.ok(snippet.startsWith('Preview: ') && snippet.includes('quick brown'), snippet);

    await search(page, 'alert');
    assert.deepEqual(await rowPaths(page), [p('docs/markup.txt')]);
    assert.ok((await page.textContent(sel.snippets)).includes('<script>alert(1)</script> & "quoted"'));
    assert.equal(await page.$$eval('#tableBody script', (n) => n.length), 0);

    const nameMode = page.waitForRequest((r) => r.url().includes('/api/search?q=alert&'));
    await page.uncheck(sel.contentSwitch);
    assert.equal(new URL((await nameMode).url()).searchParams.has('content'), false);
    assert.equal(await page.textContent(sel.searchMode), 'Mode: Filename');
  });

  test('click, Ctrl-click and right-click select rows; the menu copies paths', async () => {
    await search(page, 'size-');
    const [a, b, c, d] = ['sizes/size-0.bin', 'sizes/size-1.bin', 'sizes/size-1023.bin', 'sizes/size-1024.bin'].map(p);
    const selected = () => page.$$eval(sel.selectedRows, (rs) => rs.map((r) => r.dataset.path));
    const enabled = () => page.$$eval([sel.copy, sel.cut, sel.rename, sel.del].join(','), (bs) => bs.map((b) => !b.disabled));

    await page.click(sel.row(a));
    assert.deepEqual(await selected(), [a]);
    assert.deepEqual(await enabled(), [true, true, true, true]);
    await page.click(sel.row(b), { modifiers: ['Control'] });
    await page.click(sel.row(c), { modifiers: ['Meta'] });
    assert.deepEqual(await selected(), [a, b, c]);
    assert.deepEqual(await enabled(), [true, true, false, true], 'rename needs exactly one');
    await page.click(sel.row(a), { modifiers: ['Control'] });
    assert.deepEqual(await selected(), [b, c]);

    // Right-click on a selected row keeps the selection; on another replaces it.
    await page.click(sel.row(b), { button: 'right' });
    assert.deepEqual(await selected(), [b, c]);
    assert.equal(await isShown(page, sel.menu), true);
    await page.click(sel.menuItem('copy-path'));
    assert.equal(await isShown(page, sel.menu), false);
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), b);

    const box = await page.locator(sel.row(d)).boundingBox();
    const at = { x: Math.round(box.x + 40), y: Math.round(box.y + 5) };
    await page.mouse.click(at.x, at.y, { button: 'right' });
    assert.deepEqual(await selected(), [d]);
    const menuAt = await page.$eval(sel.menu, (m) => [m.getBoundingClientRect().left, m.getBoundingClientRect().top]);
    assert.deepEqual(menuAt, [at.x, at.y]);
    await page.click(sel.menuItem('copy-name'));
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'size-1024.bin');

    // A right-click off the rows shows no menu; any click hides it.
    await search(page, 'no-such-name-anywhere');
    await page.click(sel.messageCell, { button: 'right' });
    assert.equal(await isShown(page, sel.menu), false);

    // Rows that leave the table leave the selection: nothing unseen is
    // acted on.
    assert.deepEqual(await enabled(), [false, false, false, false]);
    await search(page, 'size-1024');
    assert.deepEqual(await selected(), []);
  });

  test('the scope list and the entire-PC toggle decide the folder parameter', async () => {
    await page.waitForFunction(() => document.querySelectorAll('#searchScopeSelect option').length >= 3);
    const options = await page.$$eval(`${sel.scopeSelect} option`, (os) => os.map((o) => [o.value, o.textContent]));
    assert.deepEqual(options[0], ['', '🌐 All Drives & Shares']);
    assert.deepEqual(options[options.length - 1], ['custom', '📂 Choose Folder...']);
    const scope = options[1][0];

    const withFolder = page.waitForRequest((r) => r.url().includes('/api/search?'));
    await page.selectOption(sel.scopeSelect, scope);
    assert.equal(new URL((await withFolder).url()).searchParams.get('folder'), scope);

    const entire = page.waitForRequest((r) => r.url().includes('/api/search?'));
    await page.click(sel.entireDisk);
    assert.equal(new URL((await entire).url()).searchParams.has('folder'), false);
    assert.equal(await page.textContent(sel.entireDisk), '🌐 Entire PC: ON');
    assert.match(await page.getAttribute(sel.entireDisk, 'class'), /\bactive\b/);

    const again = page.waitForRequest((r) => r.url().includes('/api/search?'));
    await page.selectOption(sel.scopeSelect, '');
    assert.equal(new URL((await again).url()).searchParams.has('folder'), false);
    assert.equal(await page.textContent(sel.entireDisk), '🌐 All Drives');
    assert.doesNotMatch(await page.getAttribute(sel.entireDisk, 'class'), /\bactive\b/);
  });
});
