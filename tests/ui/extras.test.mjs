// The page's extras: column sorting, paging, exclusion chips, rename,
// keyboard shortcuts, history and crumbs, the sidebar, choosing a search
// folder, and the messages that report failed file actions.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  ARTIFACTS, isShown, openBrowser, rowPaths, search, searchRequests, sel, settle, startApp, until, writeTree,
} from './harness.mjs';

const PAGED = 250;
const pagedName = (i) => `pg-${String(i).padStart(3, '0')}.txt`;

const TREE = {
  ...Object.fromEntries(Array.from({ length: PAGED }, (_, i) => [`many/${pagedName(i)}`, 'x'])),
  'sorting/srt-b.txt': 'x'.repeat(10),
  'sorting/srt-a.md': 'x'.repeat(300),
  'sorting/srt-c.pdf': 'x'.repeat(20),
  'sorting/srt-d': 'x'.repeat(20),
  'sorting/srt-adir/': null,
  'sorting/srt-zdir/': null,
  'excl/exx-a.tmp': 'a',
  'excl/exx-b.log': 'b',
  'excl/exx-c.bak': 'c',
  'excl/exx-d.md': 'd',
  'excl/exx-e.txt': 'e',
  'ren/rn-report.final.txt': 'report',
  'ren/rn-taken.txt': 'taken',
  'ren/ sp-lead.txt': 'spaced',
  'ren/rn-folder.d/': null,
  'keys/kk-1.txt': '1',
  'keys/kk-2.txt': '2',
  'keys/kk-3.txt': '3',
  'keys/kk-4.txt': '4',
  'keys/kk-5.txt': '5',
  'nav/one/two/leaf.txt': 'leaf',
  'errs/er-file.txt': 'file',
  'errs/er-dir/inner.txt': 'inner',
  'errs/target/': null,
};

// Modification times that order the sorting folder differently from its
// names: seconds after a fixed instant.
const T0 = Date.UTC(2023, 0, 1) / 1000;
const MODIFIED = {
  'srt-zdir': 0, 'srt-a.md': 1, 'srt-c.pdf': 2, 'srt-b.txt': 3, 'srt-d': 4, 'srt-adir': 5,
};

function prepare(root, home) {
  for (const [name, dt] of Object.entries(MODIFIED)) {
    fs.utimesSync(path.join(root, 'sorting', name), T0 + dt, T0 + dt);
  }
  writeTree(home, { 'Documents/deeper/home-doc.txt': 'home' });
}

describe('page extras', { timeout: 300000 }, () => {
  let app;
  let browser;
  let page;
  const p = (rel) => path.join(app.root, rel);
  const names = async () => (await rowPaths(page)).map((x) => path.basename(x));
  const selectedNames = () => page.$$eval(sel.selectedRows, (rs) => rs.map((r) => r.dataset.path.split('/').pop()));
  const marks = () => page.$$eval(sel.sortMarks, (ms) => ms.map((m) => m.textContent));
  const isSearch = (u) => new URL(u).pathname === '/api/search';

  // Runs `action` and waits until the page has drawn the answer to the
  // request it causes (a search or a folder listing).
  async function answered(kind, action) {
    const done = page.waitForResponse((r) => new URL(r.url()).pathname === `/api/${kind}`);
    await action();
    await (await done).finished();
    await settle(page);
  }

  async function openFolder(rel) {
    await search(page, path.basename(rel));
    await answered('browse', () => page.dblclick(sel.row(p(rel))));
  }

  // The text of the next message the page shows.
  async function nextToast(action) {
    const before = await page.$$eval(sel.toasts, (ts) => ts.length);
    await action();
    await page.waitForFunction(([s, n]) => document.querySelectorAll(s).length > n, [sel.toasts, before]);
    return page.$$eval(sel.toasts, (ts) => ts[ts.length - 1].textContent);
  }

  async function clearToasts() {
    await page.$$eval(sel.toasts, (ts) => ts.forEach((t) => t.click()));
  }

  // A fresh page: reloading forgets history and selection, keeps storage.
  // Waits for the first search and for what the page learns of the
  // platform (the home folder, the folder dialog).
  async function reload() {
    const first = page.waitForResponse((r) => isSearch(r.url()));
    const platform = page.waitForResponse((r) => r.url().endsWith('/api/platform'));
    await page.reload();
    await (await first).finished();
    await (await platform).finished();
    await settle(page);
  }

  // Records the bodies of requests to `routes` and answers them with
  // `reply`, so that shortcuts can be checked without touching the files.
  async function stubRoutes(routes, reply = { success: true }) {
    const sent = [];
    for (const r of routes) {
      await page.route(`**${r}`, async (route) => {
        sent.push([new URL(route.request().url()).pathname, route.request().postDataJSON()]);
        await route.fulfill({ json: reply });
      });
    }
    return {
      sent,
      async remove() {
        for (const r of routes) await page.unroute(`**${r}`);
      },
    };
  }

  async function dragResizer(dx) {
    const box = await page.locator(sel.sidebarResizer).boundingBox();
    const x = box.x + box.width / 2;
    const y = box.y + box.height / 2;
    await page.mouse.move(x, y);
    await page.mouse.down();
    await page.mouse.move(x + dx / 2, y);
    await page.mouse.move(x + dx, y);
    await page.mouse.up();
    return page.$eval(sel.sidebar, (s) => s.getBoundingClientRect().width);
  }

  before(async () => {
    app = await startApp(TREE, { prepare });
    await app.waitIdle();
    browser = await openBrowser(app);
    page = browser.page;
    await page.waitForSelector(sel.loadingCell, { state: 'detached' });
    fs.mkdirSync(ARTIFACTS, { recursive: true });
  });

  after(async () => {
    await browser?.close();
    await app?.stop();
  });

  test('header clicks sort searches through the service and listings in the page', async () => {
    assert.deepEqual(await marks(), ['▲', '', '', '', '', '']);
    await search(page, 'srt-');
    const steps = [
      // header clicked, key and direction asked for, marks shown
      ['size', 'size', 'true', ['', '', '▲', '', '', '']],
      ['size', 'size', 'false', ['', '', '▼', '', '', '']],
      ['modified', 'modified', 'true', ['', '', '', '▲', '', '']],
      ['name', 'name', 'true', ['▲', '', '', '', '', '']],
    ];
    for (const [header, key, asc, shown] of steps) {
      const from = browser.requests.length;
      await answered('search', () => page.click(sel.header(header)));
      const sent = searchRequests(browser.requests.slice(from));
      assert.deepEqual(sent.map((q) => [q.get('q'), q.get('sort'), q.get('asc'), q.get('offset')]),
        [['srt-', key, asc, '0']], header);
      assert.deepEqual(await marks(), shown, header);
      const oracle = await app.json(`/api/search?q=srt-&sort=${key}&asc=${asc}&exclude=tmp,log`);
      assert.deepEqual(await rowPaths(page), oracle.results.map((r) => r.path), `${key} ${asc}`);
    }
    // The files alone, in the order a size sort must give them.
    await answered('search', () => page.click(sel.header('size')));
    const files = (await names()).filter((n) => n.includes('.') || n === 'srt-d');
    assert.deepEqual(files, ['srt-b.txt', 'srt-c.pdf', 'srt-d', 'srt-a.md']);
    await answered('search', () => page.click(sel.header('name')));

    // A listing is sorted in the page, folders above files either way.
    await openFolder('sorting');
    const from = browser.requests.length;
    const listing = [
      [null, ['srt-adir', 'srt-zdir', 'srt-a.md', 'srt-b.txt', 'srt-c.pdf', 'srt-d']],
      ['name', ['srt-zdir', 'srt-adir', 'srt-d', 'srt-c.pdf', 'srt-b.txt', 'srt-a.md']],
      ['type', ['srt-adir', 'srt-zdir', 'srt-d', 'srt-a.md', 'srt-c.pdf', 'srt-b.txt']],
      ['modified', ['srt-zdir', 'srt-adir', 'srt-a.md', 'srt-c.pdf', 'srt-b.txt', 'srt-d']],
      ['modified', ['srt-adir', 'srt-zdir', 'srt-d', 'srt-b.txt', 'srt-c.pdf', 'srt-a.md']],
      ['size', ['srt-adir', 'srt-zdir', 'srt-b.txt', 'srt-c.pdf', 'srt-d', 'srt-a.md']],
      ['name', ['srt-adir', 'srt-zdir', 'srt-a.md', 'srt-b.txt', 'srt-c.pdf', 'srt-d']],
    ];
    for (const [header, want] of listing) {
      if (header) await page.click(sel.header(header));
      assert.deepEqual(await names(), want, `after ${header}`);
    }
    await page.screenshot({ path: path.join(ARTIFACTS, 'extras-sorted-listing.png') });
    assert.equal(searchRequests(browser.requests.slice(from)).length, 0, 'a listing is sorted without a search');
    assert.equal(await page.textContent(sel.matchCount), '6 items');
  });

  test('scrolling to the end loads the next pages until every match is shown', async () => {
    const from = browser.requests.length;
    await search(page, 'pg-');
    assert.equal(await page.textContent(sel.matchCount), `${PAGED} matches`);
    assert.equal((await rowPaths(page)).length, 100);
    for (const offset of ['100', '200']) {
      const next = page.waitForResponse((r) => isSearch(r.url()) && new URL(r.url()).searchParams.get('offset') === offset);
      await page.$eval(sel.tableContainer, (c) => { c.scrollTop = c.scrollHeight; });
      await (await next).finished();
      await settle(page);
    }
    const want = Array.from({ length: PAGED }, (_, i) => p(`many/${pagedName(i)}`));
    assert.deepEqual(await rowPaths(page), want);
    assert.equal(await page.textContent(sel.matchCount), `${PAGED} matches`);

    // Nothing more to load: the end of the table asks for nothing.
    await page.$eval(sel.tableContainer, (c) => { c.scrollTop = 0; });
    await page.$eval(sel.tableContainer, (c) => { c.scrollTop = c.scrollHeight; });
    await settle(page);
    const sent = searchRequests(browser.requests.slice(from)).filter((q) => q.get('q') === 'pg-');
    assert.deepEqual(sent.map((q) => q.get('offset')), ['0', '100', '200']);
    const rest = (q) => { const c = new URLSearchParams(q); c.delete('offset'); return c.toString(); };
    assert.equal(new Set(sent.map(rest)).size, 1, 'later pages repeat the query');
  });

  test('a later page of an older query is never drawn', async () => {
    const stale = { path: '/stale/STALE-PAGE.txt', name: 'STALE-PAGE.txt', ext: 'txt', size: 1, is_dir: false };
    const held = [];
    await page.route((u) => u.pathname === '/api/search', async (route) => {
      const q = new URL(route.request().url()).searchParams;
      if (q.get('q') === 'pg-' && q.get('offset') === '100') {
        await new Promise((release) => held.push(release));
        await route.fulfill({ json: { results: [stale], total: PAGED, limit: 100, offset: 100, took_ms: 1 } }).catch(() => {});
      } else {
        await route.continue();
      }
    });
    await page.evaluate(() => {
      window.__stalePage = false;
      new MutationObserver(() => {
        if (document.getElementById('tableBody').textContent.includes('STALE-PAGE')) window.__stalePage = true;
      }).observe(document.getElementById('tableBody'), { childList: true, subtree: true });
    });
    // Another query first, so that 'pg-' starts at the top of the table.
    await search(page, 'pg-2');
    await search(page, 'pg-');
    const asked = page.waitForRequest((r) => r.url().includes('q=pg-&') && r.url().includes('offset=100'));
    await page.$eval(sel.tableContainer, (c) => { c.scrollTop = c.scrollHeight; });
    await asked;
    await search(page, 'pg-01');
    held.forEach((release) => release());
    await settle(page);
    await page.unroute((u) => u.pathname === '/api/search');
    assert.equal(await page.evaluate(() => window.__stalePage), false);
    assert.deepEqual(await names(), Array.from({ length: 10 }, (_, i) => pagedName(10 + i)));
  });

  test('exclusion chips add, remove, persist and re-run the search', async () => {
    const chips = () => page.$$eval(sel.chips, (cs) => cs.map((c) => [c.dataset.ext, c.textContent]));
    assert.deepEqual(await chips(), [['tmp', 'tmp×'], ['log', 'log×']]);
    await search(page, 'exx-');
    assert.deepEqual(await names(), ['exx-c.bak', 'exx-d.md', 'exx-e.txt']);

    const addWith = (how) => async () => {
      if (how === 'button') await page.click(sel.addExclude);
      else await page.press(sel.newExclude, 'Enter');
    };
    const steps = [
      // what the user does, the list after it (null: unchanged, no search), the rows
      [' .BAK ', 'button', ['tmp', 'log', 'bak'], ['exx-d.md', 'exx-e.txt']],
      ['*.Md', 'enter', ['tmp', 'log', 'bak', 'md'], ['exx-e.txt']],
      ['log, BAK', 'button', null, ['exx-e.txt']],
      ['tmp', 'remove', ['log', 'bak', 'md'], ['exx-a.tmp', 'exx-e.txt']],
    ];
    for (const [text, how, list, rows] of steps) {
      const from = browser.requests.length;
      const act = how === 'remove' ? () => page.click(sel.chipRemove(text)) : async () => {
        await page.fill(sel.newExclude, text);
        await addWith(how)();
      };
      if (list) await answered('search', act);
      else {
        await act();
        await settle(page);
      }
      const sent = searchRequests(browser.requests.slice(from));
      assert.deepEqual(sent.map((q) => q.get('exclude')), list ? [list.join(',')] : [], text);
      if (list) assert.deepEqual((await chips()).map((c) => c[0]), list, text);
      assert.equal(await page.inputValue(sel.newExclude), '', 'the field is emptied');
      assert.deepEqual(await names(), rows, text);
    }
    await page.screenshot({ path: path.join(ARTIFACTS, 'extras-chips.png') });

    // The list outlives a reload; without a stored list the defaults return.
    let from = browser.requests.length;
    await reload();
    assert.deepEqual((await chips()).map((c) => c[0]), ['log', 'bak', 'md']);
    assert.equal(searchRequests(browser.requests.slice(from))[0].get('exclude'), 'log,bak,md');
    await page.evaluate(() => localStorage.removeItem('velk.excludeExts'));
    from = browser.requests.length;
    await reload();
    assert.deepEqual((await chips()).map((c) => c[0]), ['tmp', 'log']);
    const first = browser.requests.slice(from).find(isSearch);
    assert.ok(first.endsWith('?q=&sort=name&asc=true&limit=100&offset=0&exclude=tmp%2Clog'), first);
  });

  test('rename asks with the stem selected, renames, and reports refusals', async () => {
    await search(page, 'rn-');
    await page.click(sel.row(p('ren/rn-report.final.txt')));
    await page.click(sel.rename);
    assert.equal(await isShown(page, sel.renameModal), true);
    const field = () => page.$eval(sel.renameInput, (i) => [i.value, i.selectionStart, i.selectionEnd]);
    assert.deepEqual(await field(), ['rn-report.final.txt', 0, 'rn-report.final'.length]);
    await page.screenshot({ path: path.join(ARTIFACTS, 'extras-rename.png') });
    await page.keyboard.type('rn-summary');
    await answered('search', () => page.keyboard.press('Enter'));
    assert.equal(await isShown(page, sel.renameModal), false);
    assert.ok(fs.existsSync(p('ren/rn-summary.txt')) && !fs.existsSync(p('ren/rn-report.final.txt')));
    assert.deepEqual(await names(), ['rn-folder.d', 'rn-summary.txt', 'rn-taken.txt']);
    assert.deepEqual(await selectedNames(), ['rn-summary.txt'], 'the renamed entry stays selected');

    // Refusals: the service's reason is shown and the dialog stays open.
    const refusals = [
      ['menu', 'rn-taken.txt', /^Rename failed: .+/],
      ['F2', 'bad/name', /^Rename failed: Invalid file name$/],
      ['button', '   ', /^Rename failed: Invalid file name$/],
    ];
    for (const [via, name, reason] of refusals) {
      await page.click(sel.row(p('ren/rn-summary.txt')));
      if (via === 'menu') {
        await page.click(sel.row(p('ren/rn-summary.txt')), { button: 'right' });
        await page.click(sel.menuItem('rename'));
      } else if (via === 'F2') {
        await page.keyboard.press('F2');
      } else {
        await page.click(sel.rename);
      }
      await page.fill(sel.renameInput, name);
      const text = await nextToast(() => page.click(sel.renameConfirm));
      assert.match(text, reason, via);
      assert.equal(await isShown(page, sel.renameModal), true, via);
      await page.keyboard.press('Escape');
      assert.equal(await isShown(page, sel.renameModal), false, via);
      await clearToasts();
    }
    assert.equal(fs.readFileSync(p('ren/rn-taken.txt'), 'utf8'), 'taken');
    assert.equal(fs.readFileSync(p('ren/rn-summary.txt'), 'utf8'), 'report');

    // A name starting with a space, confirmed unchanged, renames nothing
    // (the service trims what it is sent, which would name another file).
    let renames = browser.requests.length;
    await search(page, 'sp-lead');
    await page.click(sel.row(p('ren/ sp-lead.txt')));
    await page.keyboard.press('F2');
    await page.keyboard.press('Enter');
    assert.equal(await isShown(page, sel.renameModal), false);
    assert.equal(browser.requests.slice(renames).filter((u) => u.endsWith('/api/rename')).length, 0);
    assert.ok(fs.existsSync(p('ren/ sp-lead.txt')) && !fs.existsSync(p('ren/sp-lead.txt')));

    // A folder's whole name is selected; Escape renames nothing.
    await search(page, 'rn-');
    renames = browser.requests.length;
    await page.click(sel.row(p('ren/rn-folder.d')));
    await page.keyboard.press('F2');
    assert.deepEqual(await field(), ['rn-folder.d', 0, 'rn-folder.d'.length]);
    await page.keyboard.press('Escape');
    assert.equal(browser.requests.slice(renames).filter((u) => u.endsWith('/api/rename')).length, 0);
    assert.ok(fs.existsSync(p('ren/rn-folder.d')));

    // The crumbs follow a rename of the folder they show.
    await page.dblclick(sel.row(p('ren/rn-folder.d')));
    await page.waitForFunction(() => document.getElementById('modeBadge').textContent === 'Browse Mode');
    await search(page, 'rn-folder');
    await page.click(sel.row(p('ren/rn-folder.d')));
    await page.keyboard.press('F2');
    await page.fill(sel.renameInput, 'rn-moved.d');
    await answered('search', () => page.click(sel.renameConfirm));
    const crumbs = await page.$$eval(sel.crumbs, (cs) => cs.map((c) => c.dataset.path));
    assert.equal(crumbs[crumbs.length - 1], p('ren/rn-moved.d'));
    // The tests below start where a fresh page does: the crumbs at the root.
    await page.reload();
    await page.waitForFunction((root) => {
      const cs = document.querySelectorAll('#breadcrumbTrail .breadcrumb-item');
      return cs.length > 0 && cs[cs.length - 1].dataset.path === root;
    }, app.root);
  });

  test('shortcuts act on the selection, never while typing in a field', async () => {
    const stub = await stubRoutes(['/api/clipboard/file', '/api/clipboard/paste', '/api/open', '/api/reveal']);
    const dialogs = [];
    const onDialog = (d) => { dialogs.push([d.type(), d.message()]); d.dismiss(); };
    page.on('dialog', onDialog);
    await search(page, 'kk-');
    const k1 = p('keys/kk-1.txt');
    // Paste goes to the folder the crumbs show: after the reloads above, the
    // root being indexed.
    const crumbs = await page.$$eval(sel.crumbs, (cs) => cs.map((c) => c.dataset.path));
    const shownFolder = crumbs[crumbs.length - 1];
    assert.equal(shownFolder, app.root);
    // Empty, so that Ctrl+V typed into a field pastes nothing.
    await page.evaluate(() => navigator.clipboard.writeText(''));

    const cases = [
      ['Control+c', { sent: ['/api/clipboard/file', { paths: [k1], is_cut: false }] }],
      ['Control+x', { sent: ['/api/clipboard/file', { paths: [k1], is_cut: true }] }],
      ['Control+v', { sent: ['/api/clipboard/paste', { target_dir: shownFolder }] }],
      ['Control+l', { sent: ['/api/reveal', { path: k1 }] }],
      ['Enter', { sent: ['/api/open', { path: k1 }] }],
      ['Control+Shift+C', { clipboard: k1 }],
      ['Control+Shift+N', { dialog: ['prompt', 'Enter new folder name:'] }],
      ['Delete', { dialog: ['confirm', 'Permanently delete "kk-1.txt"?'] }],
      ['F2', { modal: true }],
    ];
    // Typed into the query field, none of them does anything but type.
    await page.click(sel.row(k1));
    for (const field of [sel.searchInput, sel.newExclude]) {
      for (const [key] of cases) {
        await page.focus(field);
        await page.keyboard.press(key);
      }
      await settle(page);
      assert.deepEqual([stub.sent, dialogs, await isShown(page, sel.renameModal)], [[], [], false], field);
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), '');
    }
    await search(page, 'kk-');

    for (const [key, want] of cases) {
      await page.click(sel.row(k1));
      stub.sent.length = 0;
      dialogs.length = 0;
      await page.keyboard.press(key);
      if (want.sent) {
        await until(() => stub.sent.length >= 1, `the request of ${key}`);
        assert.deepEqual(stub.sent, [want.sent], key);
      }
      if (want.clipboard) assert.equal(await page.evaluate(() => navigator.clipboard.readText()), want.clipboard, key);
      if (want.dialog) assert.deepEqual(dialogs, [want.dialog], key);
      if (want.modal) {
        assert.equal(await isShown(page, sel.renameModal), true, key);
        await page.keyboard.press('Escape');
      }
    }
    page.off('dialog', onDialog);
    await stub.remove();
    await search(page, 'kk-');

    // Arrow keys move the selection; Shift stretches a range; Ctrl+A takes all.
    const keys = [
      ['click', ['kk-1.txt']],
      ['ArrowDown', ['kk-2.txt']],
      ['Shift+ArrowDown', ['kk-2.txt', 'kk-3.txt']],
      ['Shift+ArrowDown', ['kk-2.txt', 'kk-3.txt', 'kk-4.txt']],
      ['Shift+ArrowUp', ['kk-2.txt', 'kk-3.txt']],
      ['ArrowUp', ['kk-2.txt']],
      ['ArrowUp', ['kk-1.txt']],
      ['ArrowUp', ['kk-1.txt']],
      ['End', ['kk-5.txt']],
      ['Shift+Home', ['kk-1.txt', 'kk-2.txt', 'kk-3.txt', 'kk-4.txt', 'kk-5.txt']],
      ['ArrowDown', ['kk-2.txt']],
      ['Control+a', ['kk-1.txt', 'kk-2.txt', 'kk-3.txt', 'kk-4.txt', 'kk-5.txt']],
      ['shift-click', ['kk-2.txt', 'kk-3.txt', 'kk-4.txt']],
      ['field-down', ['kk-1.txt']],
    ];
    for (const [key, want] of keys) {
      if (key === 'click') await page.click(sel.row(k1));
      else if (key === 'shift-click') {
        await page.click(sel.row(p('keys/kk-2.txt')));
        await page.click(sel.row(p('keys/kk-4.txt')), { modifiers: ['Shift'] });
      } else if (key === 'field-down') {
        await page.focus(sel.searchInput);
        await page.keyboard.press('ArrowDown');
      } else {
        await page.keyboard.press(key);
      }
      assert.deepEqual(await selectedNames(), want, key);
      assert.equal(await page.isEnabled(sel.rename), want.length === 1, key);
    }
  });

  test('Back, Forward, Parent, crumbs and the mode badge move between places', async () => {
    await reload();
    const state = async () => [
      await page.textContent(sel.modeBadge),
      await page.isEnabled(sel.historyBack),
      await page.isEnabled(sel.historyForward),
    ];
    assert.deepEqual(await state(), ['Search Mode', false, false]);
    await search(page, 'nav');

    const crumb = (rel) => `#breadcrumbTrail .breadcrumb-item[data-path="${p(rel)}"]`;
    const steps = [
      // action, the request it makes, the place shown (null: search), Back and Forward enabled
      [() => page.dblclick(sel.row(p('nav'))), 'browse', 'nav', true, false],
      [() => page.dblclick(sel.row(p('nav/one'))), 'browse', 'nav/one', true, false],
      [() => page.dblclick(sel.row(p('nav/one/two'))), 'browse', 'nav/one/two', true, false],
      [() => page.click(crumb('nav')), 'browse', 'nav', true, false],
      [() => page.click(sel.historyBack), 'browse', 'nav/one/two', true, true],
      [() => page.keyboard.press('Alt+ArrowLeft'), 'browse', 'nav/one', true, true],
      [() => page.keyboard.press('Alt+ArrowRight'), 'browse', 'nav/one/two', true, true],
      [() => page.keyboard.press('Alt+ArrowUp'), 'browse', 'nav/one', true, false],
      [() => page.click(sel.historyBack), 'browse', 'nav/one/two', true, true],
      [() => page.click(sel.historyBack), 'browse', 'nav/one', true, true],
      [() => page.click(sel.historyBack), 'browse', 'nav', true, true],
      [() => page.click(sel.historyBack), 'search', null, false, true],
      [() => page.click(sel.historyForward), 'browse', 'nav', true, true],
      [() => page.click(sel.modeBadge), 'search', null, true, false],
      [() => page.click(sel.modeBadge), 'browse', 'nav', true, false],
    ];
    for (const [i, [action, kind, place, back, forward]] of steps.entries()) {
      await answered(kind, action);
      const what = `step ${i + 1}`;
      assert.deepEqual(await state(), [place ? 'Browse Mode' : 'Search Mode', back, forward], what);
      if (place) {
        const crumbs = await page.$$eval(sel.crumbs, (cs) => cs.map((c) => c.dataset.path));
        assert.equal(crumbs[crumbs.length - 1], p(place), what);
      } else {
        assert.deepEqual(await rowPaths(page), [p('nav')], what);
        assert.equal(await page.inputValue(sel.searchInput), 'nav', what);
      }
    }
    // Typing leaves browse mode as a step Back can undo.
    await search(page, 'leaf');
    assert.deepEqual(await state(), ['Search Mode', true, false]);
    await answered('browse', () => page.click(sel.historyBack));
    assert.deepEqual(await rowPaths(page), [p('nav/one')]);
  });

  test('the sidebar collapses, resizes, remembers both, reloads drives and marks the place', async () => {
    await reload();
    const sidebarShown = () => page.isVisible(sel.sidebar);
    assert.equal(await sidebarShown(), true);
    await page.click(sel.sidebarToggle);
    assert.equal(await sidebarShown(), false);
    await page.screenshot({ path: path.join(ARTIFACTS, 'extras-sidebar-collapsed.png') });
    await reload();
    assert.equal(await sidebarShown(), false, 'collapsed after a reload');
    await page.click(sel.sidebarToggle);
    assert.equal(await sidebarShown(), true);

    const drags = [[100, 320], [200, 400], [-300, 160], [50, 210]];
    for (const [dx, want] of drags) assert.equal(await dragResizer(dx), want, `drag by ${dx}`);
    await reload();
    assert.equal(await page.$eval(sel.sidebar, (s) => s.getBoundingClientRect().width), 210, 'width after a reload');

    // The drive list comes again from the service on request.
    const disks = [
      { name: 'Tree', mount_point: app.root, type: 'local', total_bytes: 1024, icon: '💾' },
      { name: 'System', mount_point: '/', type: 'local', total_bytes: 2048, icon: '🖥️' },
    ];
    await page.route('**/api/disks', (route) => route.fulfill({ json: { disks, success: true } }));
    await answered('disks', () => page.click(sel.refreshDisks));
    await page.unroute('**/api/disks');
    assert.deepEqual(await page.$$eval(sel.diskItems, (ds) => ds.map((d) => d.dataset.path)), [app.root, '/']);

    const active = () => page.$$eval(sel.activePlaces, (as) => as.map((a) => a.dataset.name || a.title));
    assert.deepEqual(await active(), [], 'nothing is browsed in search mode');
    const places = [
      [() => page.click(`${sel.diskItems}[data-path="${app.root}"]`), ['Tree']],
      [() => page.dblclick(sel.row(p('nav'))), ['Tree']],
      [() => page.click(sel.quickAccess('Documents')), ['Documents']],
      [() => page.dblclick(sel.row(path.join(app.home, 'Documents', 'deeper'))), ['Documents']],
      [() => page.click(sel.quickAccess('User Profile')), ['User Profile']],
      [() => page.click(`${sel.diskItems}[data-path="/"]`), ['System']],
    ];
    for (const [i, [action, want]] of places.entries()) {
      await answered('browse', action);
      assert.deepEqual(await active(), want, `place ${i + 1}`);
    }
    await search(page, 'leaf');
    assert.deepEqual(await active(), []);
    await page.evaluate(() => ['velk.sidebarWidth', 'velk.sidebarCollapsed'].forEach((k) => localStorage.removeItem(k)));
  });

  test('Choose Folder... scopes the search to a folder from the dialog or typed in', async () => {
    const cases = [
      // folder dialog available, its answer or the typed one (null: cancelled), the folder searched
      { picker: false, answer: p('nav'), folder: p('nav') },
      { picker: false, answer: null, folder: null },
      { picker: true, answer: p('excl'), folder: p('excl') },
      { picker: true, answer: null, folder: null },
    ];
    for (const c of cases) {
      const what = JSON.stringify(c);
      await page.route('**/api/platform', async (route) => {
        const real = await (await route.fetch()).json();
        await route.fulfill({ json: { ...real, folder_picker: c.picker } });
      });
      const pickerAsked = [];
      await page.route('**/api/dialog/pick-folder', (route) => {
        pickerAsked.push(true);
        return route.fulfill({ json: c.answer ? { path: c.answer, success: true } : { path: '', success: false } });
      });
      await reload();
      await page.waitForFunction(() => document.querySelectorAll('#searchScopeSelect option').length >= 3);
      await page.waitForSelector(sel.crumbs);
      await answered('search', () => page.click(sel.entireDisk));
      const before = await page.inputValue(sel.scopeSelect);
      const prompts = [];
      const onDialog = (d) => {
        prompts.push([d.type(), d.message(), d.defaultValue()]);
        if (c.answer) d.accept(c.answer); else d.dismiss();
      };
      page.on('dialog', onDialog);
      const from = browser.requests.length;
      const picked = c.picker ? page.waitForResponse((r) => r.url().endsWith('/api/dialog/pick-folder')) : null;
      if (c.folder) await answered('search', () => page.selectOption(sel.scopeSelect, 'custom'));
      else {
        await page.selectOption(sel.scopeSelect, 'custom');
        if (picked) await (await picked).finished();
        await settle(page);
      }
      page.off('dialog', onDialog);
      await page.unroute('**/api/platform');
      await page.unroute('**/api/dialog/pick-folder');

      assert.equal(pickerAsked.length, c.picker ? 1 : 0, what);
      // The typed path starts from the folder the crumbs show: the root.
      assert.deepEqual(prompts, c.picker ? [] : [['prompt', 'Enter the folder to search in:', app.root]], what);
      const sent = searchRequests(browser.requests.slice(from));
      if (c.folder) {
        assert.deepEqual(sent.map((q) => q.get('folder')), [c.folder], what);
        assert.equal(await page.inputValue(sel.scopeSelect), c.folder, what);
        assert.equal(await page.textContent(sel.entireDisk), '🌐 All Drives', what);
        const rows = await rowPaths(page);
        assert.ok(rows.length > 1 && rows.every((r) => r === c.folder || r.startsWith(c.folder + '/')), what);
      } else {
        assert.deepEqual(sent, [], what);
        assert.equal(await page.inputValue(sel.scopeSelect), before, what);
        assert.equal(await page.textContent(sel.entireDisk), '🌐 Entire PC: ON', what);
      }
    }
  });

  test('failed paste, delete and new folder say what failed', async () => {
    await reload();
    // A folder on a copy clipboard cannot be pasted.
    await search(page, 'er-dir');
    await page.click(sel.row(p('errs/er-dir')));
    await page.click(sel.copy);
    await openFolder('errs/target');
    assert.equal(await nextToast(() => page.click(sel.paste)), 'Could not paste 1 item: er-dir');
    assert.deepEqual(fs.readdirSync(p('errs/target')), []);

    await openFolder('errs');
    page.once('dialog', (d) => d.accept('er-file.txt'));
    assert.equal(await nextToast(() => page.click(sel.newFolder)), 'Could not create folder "er-file.txt"');

    const deletes = [
      [{ json: { deleted: null, failed: [p('errs/er-file.txt')], success: false } }, 'Could not delete 1 item: er-file.txt'],
      [{ status: 400, contentType: 'text/plain', body: 'unexpected end of input\n' }, 'Delete failed: unexpected end of input'],
    ];
    for (const [reply, want] of deletes) {
      await page.route('**/api/delete', (route) => route.fulfill(reply));
      await page.click(sel.row(p('errs/er-file.txt')));
      page.once('dialog', (d) => d.accept());
      assert.equal(await nextToast(() => page.click(sel.del)), want);
      await page.unroute('**/api/delete');
    }
    assert.ok(fs.existsSync(p('errs/er-file.txt')));
    await page.screenshot({ path: path.join(ARTIFACTS, 'extras-messages.png') });

    // The messages do not block the page and go on a click.
    await page.click(sel.row(p('errs/er-file.txt')));
    assert.deepEqual(await selectedNames(), ['er-file.txt']);
    await clearToasts();
    assert.equal(await page.$$eval(sel.toasts, (ts) => ts.length), 0);
  });
});
