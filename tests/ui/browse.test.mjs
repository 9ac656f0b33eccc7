// The browse view and the file actions: listing folders with crumbs and
// Parent, the sidebar, copy/cut/paste, delete, new folder, and opening.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  openBrowser, rowPaths, search, sel, settle, startApp, until, writeTree,
} from './harness.mjs';

const TREE = {
  'docs/notes.txt': 'notes',
  'docs/report.pdf': 'pdf',
  'projects/alpha/main.cpp': 'int main() {}',
  'projects/beta/': null,
  'projects/zeta.txt': 'file after the folders',
  'single/only.txt': 'one',
  'empty/': null,
  'trash/a.txt': 'a',
  'trash/b.txt': 'b',
  'trash/keep.txt': 'keep',
  // Names that differ only in a carriage return and a line feed.
  'crlf/cr\rname.txt': 'carriage return',
  'crlf/cr\nname.txt': 'line feed',
};

// A folder named in Latin-1 ("lat" e-acute "n"), as old archives unpack:
// its name is not UTF-8.
const LATIN = (root) => Buffer.concat([Buffer.from(path.join(root, 'lat')), Buffer.from([0xe9]), Buffer.from('n')]);

describe('browse view and file actions', { timeout: 180000 }, () => {
  let app;
  let browser;
  let page;
  const p = (rel) => path.join(app.root, rel);
  const exists = (rel) => fs.existsSync(p(rel));
  const selected = () => page.$$eval(sel.selectedRows, (rs) => rs.map((r) => r.dataset.path));

  // Lists a folder of the tree the way a user would: find it, double-click it.
  async function openFolder(rel) {
    await search(page, path.basename(rel));
    const listed = page.waitForResponse((r) => r.url().includes('/api/browse?'));
    await page.dblclick(sel.row(p(rel)));
    await (await listed).finished();
    await page.waitForFunction(() => document.getElementById('modeBadge').textContent === 'Browse Mode');
    await settle(page);
  }

  async function listedAgain(action) {
    const listed = page.waitForResponse((r) => r.url().includes('/api/browse?'));
    await action();
    await (await listed).finished();
    await settle(page);
  }

  before(async () => {
    app = await startApp(TREE, {
      prepare: (root, home) => {
        writeTree(home, { 'Documents/home-doc.txt': 'home' });
        fs.mkdirSync(LATIN(root));
        fs.writeFileSync(Buffer.concat([LATIN(root), Buffer.from('/old.txt')]), 'old');
      },
    });
    await app.waitIdle();
    browser = await openBrowser(app);
    page = browser.page;
  });

  after(async () => {
    await browser?.close();
    await app?.stop();
  });

  test('double-clicking a folder lists it; crumbs and Parent follow', async () => {
    await openFolder('projects');
    assert.deepEqual(await rowPaths(page), [p('projects/alpha'), p('projects/beta'), p('projects/zeta.txt')]);
    assert.equal(await page.textContent(sel.matchCount), '3 items');
    assert.equal(await page.textContent(sel.querySpeed), 'Browse');
    assert.match(await page.getAttribute(sel.modeBadge, 'class'), /\bbrowse\b/);
    assert.equal(await page.inputValue(sel.searchInput), 'projects', 'listing keeps the query');
    assert.equal(await page.$$eval(`${sel.rows} .snippet-preview, ${sel.rows} .badge-network`, (n) => n.length), 0);

    const pieces = p('projects').split('/').filter(Boolean);
    const want = [['/', '/']].concat(pieces.map((piece, i) => [piece, '/' + pieces.slice(0, i + 1).join('/')]));
    const crumbs = await page.$$eval(sel.crumbs, (cs) => cs.map((c) => [c.textContent, c.dataset.path]));
    assert.deepEqual(crumbs, want);
    assert.equal(await page.$$eval('#breadcrumbTrail .breadcrumb-separator', (s) => s.map((x) => x.textContent).join('')),
      ' > '.repeat(want.length - 1));
    assert.equal(await page.isEnabled(sel.parent), true);

    await listedAgain(() => page.dblclick(sel.row(p('projects/alpha'))));
    assert.deepEqual(await rowPaths(page), [p('projects/alpha/main.cpp')]);
    assert.equal(await page.textContent(sel.matchCount), '1 items');

    await listedAgain(() => page.click(sel.parent));
    assert.deepEqual(await rowPaths(page), [p('projects/alpha'), p('projects/beta'), p('projects/zeta.txt')]);
    assert.equal((await page.$$eval(sel.crumbs, (cs) => cs.map((c) => c.dataset.path))).pop(), p('projects'));

    await openFolder('empty');
    assert.equal(await page.textContent(sel.messageCell), 'Folder is empty.');
    assert.equal(await page.textContent(sel.matchCount), '0 items');

    // Typing goes back to search mode.
    await search(page, 'zeta');
    assert.equal(await page.textContent(sel.modeBadge), 'Search Mode');
    assert.doesNotMatch(await page.getAttribute(sel.modeBadge, 'class'), /\bbrowse\b/);
  });

  test('the sidebar lists the drives and opens Quick Access folders', async () => {
    await page.waitForSelector(sel.diskItems);
    assert.equal(await page.$$eval('#sidebarDiskList .sidebar-loading', (n) => n.length), 0);
    const disks = await app.json('/api/disks');
    const drawn = await page.$$eval(sel.diskItems, (ds) => ds.map((d) => [d.dataset.path, d.title,
      d.querySelector('.disk-name').textContent, d.querySelector('.disk-sub').textContent]));
    assert.equal(drawn.length, disks.disks.length);
    drawn.forEach(([mount, title, name, sub], i) => {
      const d = disks.disks[i];
      assert.deepEqual([mount, title, name], [d.mount_point, d.name, d.name]);
      assert.ok(sub.startsWith(d.type.toUpperCase() + ' • '), sub);
    });

    await listedAgain(() => page.click(sel.quickAccess('Documents')));
    assert.deepEqual(await rowPaths(page), [path.join(app.home, 'Documents', 'home-doc.txt')]);

    // A folder that cannot be listed leaves the view as it was.
    const failed = page.waitForResponse((r) => r.url().includes('/api/browse?path=~%2FDownloads'));
    await page.click(sel.quickAccess('Downloads'));
    await (await failed).finished();
    await settle(page);
    assert.ok(browser.consoleLines.some((l) => l.startsWith('error: Browse error:')), browser.consoleLines.join('\n'));
    assert.deepEqual(await rowPaths(page), [path.join(app.home, 'Documents', 'home-doc.txt')]);
    assert.equal(await page.textContent(sel.modeBadge), 'Browse Mode');
  });

  test('copy and paste, then cut and paste, change the disk', async () => {
    await openFolder('docs');
    await page.click(sel.row(p('docs/notes.txt')));
    await page.click(sel.copy);
    assert.equal(await page.isEnabled(sel.paste), true);

    await openFolder('projects/beta');
    await listedAgain(() => page.click(sel.paste));
    assert.deepEqual(await rowPaths(page), [p('projects/beta/notes.txt')]);
    assert.equal(fs.readFileSync(p('projects/beta/notes.txt'), 'utf8'), 'notes');
    assert.ok(exists('docs/notes.txt'), 'a copy leaves the source');

    await page.click(sel.row(p('projects/beta/notes.txt')));
    await page.click(sel.cut);
    await openFolder('single');
    await listedAgain(() => page.click(sel.paste));
    assert.deepEqual(await rowPaths(page), [p('single/notes.txt'), p('single/only.txt')]);
    assert.ok(exists('single/notes.txt') && !exists('projects/beta/notes.txt'), 'a cut moves the entry');
  });

  test('Delete asks first, then deletes every selected entry', async () => {
    await openFolder('trash');
    await page.click(sel.row(p('trash/a.txt')));
    await page.click(sel.row(p('trash/b.txt')), { modifiers: ['Control'] });

    let asked = '';
    page.once('dialog', (d) => { asked = d.message(); d.dismiss(); });
    await page.click(sel.del);
    assert.equal(asked, 'Permanently delete these 2 items?\n\n"a.txt"\n"b.txt"');
    assert.ok(exists('trash/a.txt') && exists('trash/b.txt'), 'declining deletes nothing');
    assert.deepEqual(await selected(), [p('trash/a.txt'), p('trash/b.txt')]);

    page.once('dialog', (d) => d.accept());
    await listedAgain(() => page.click(sel.del));
    assert.ok(!exists('trash/a.txt') && !exists('trash/b.txt') && exists('trash/keep.txt'));
    assert.deepEqual(await rowPaths(page), [p('trash/keep.txt')]);
    assert.deepEqual(await selected(), []);
    const disabled = await page.$$eval([sel.copy, sel.cut, sel.del, sel.rename].join(','), (bs) => bs.map((b) => b.disabled));
    assert.deepEqual(disabled, [true, true, true, true]);
  });

  test('an action takes the path listed, also one holding a carriage return', async () => {
    await openFolder('crlf');
    assert.deepEqual(await rowPaths(page), [p('crlf/cr\nname.txt'), p('crlf/cr\rname.txt')]);
    await page.click(`${sel.rows} >> nth=1`);
    assert.deepEqual(await selected(), [p('crlf/cr\rname.txt')]);
    page.once('dialog', (d) => d.accept());
    await listedAgain(() => page.click(sel.del));
    assert.ok(!exists('crlf/cr\rname.txt'), 'the file the user picked is deleted');
    assert.ok(exists('crlf/cr\nname.txt'), 'its neighbour is kept');
  });

  test('New Folder asks for a name and creates it in the listed folder', async () => {
    await openFolder('empty');
    let asked = [];
    page.once('dialog', (d) => { asked = [d.type(), d.message(), d.defaultValue()]; d.accept('Fresh Folder'); });
    await listedAgain(() => page.click(sel.newFolder));
    assert.deepEqual(asked, ['prompt', 'Enter new folder name:', 'New Folder']);
    assert.ok(fs.statSync(p('empty/Fresh Folder')).isDirectory());
    assert.deepEqual(await rowPaths(page), [p('empty/Fresh Folder')]);

    page.once('dialog', (d) => d.dismiss());
    await page.click(sel.newFolder);
    await settle(page);
    assert.deepEqual(fs.readdirSync(p('empty')), ['Fresh Folder']);
  });

  test('in search mode Paste and New Folder act on the folder the crumbs show', async () => {
    const bodies = [];
    const stub = async (route) => {
      bodies.push([new URL(route.request().url()).pathname, route.request().postDataJSON()]);
      await route.fulfill({ json: { success: false } });
    };
    await page.route('**/api/mkdir', stub);
    await page.route('**/api/clipboard/paste', stub);
    await search(page, 'keep');
    const crumbs = await page.$$eval(sel.crumbs, (cs) => cs.map((c) => c.dataset.path));
    assert.equal(crumbs[crumbs.length - 1], p('empty'), 'the last folder listed');
    await page.click(sel.row(p('trash/keep.txt')));
    await page.click(sel.copy);
    page.once('dialog', (d) => d.accept('made-by-test'));
    await page.click(sel.newFolder);
    await page.click(sel.paste);
    await until(() => bodies.length >= 2, 'the mkdir and paste requests');
    await page.unroute('**/api/mkdir');
    await page.unroute('**/api/clipboard/paste');
    assert.deepEqual(bodies.sort(), [
      ['/api/clipboard/paste', { target_dir: p('empty') }],
      ['/api/mkdir', { target_dir: p('empty'), name: 'made-by-test' }],
    ]);
  });

  test('double-clicking a file opens it; the menu opens and reveals the first selected entry', async () => {
    const sent = [];
    const stub = async (route) => {
      sent.push([new URL(route.request().url()).pathname, route.request().postDataJSON()]);
      await route.fulfill({ json: { success: true } });
    };
    await page.route('**/api/open', stub);
    await page.route('**/api/reveal', stub);
    await openFolder('docs');
    await page.dblclick(sel.row(p('docs/report.pdf')));
    await until(() => sent.length >= 1, 'the open request');
    assert.deepEqual(sent, [['/api/open', { path: p('docs/report.pdf') }]]);
    assert.deepEqual(await rowPaths(page), [p('docs/notes.txt'), p('docs/report.pdf')], 'opening a file lists nothing');

    sent.length = 0;
    await page.click(sel.row(p('docs/report.pdf')));
    await page.click(sel.row(p('docs/notes.txt')), { modifiers: ['Control'] });
    await page.click(sel.row(p('docs/notes.txt')), { button: 'right' });
    await page.click(sel.menuItem('open'));
    await page.click(sel.row(p('docs/notes.txt')), { button: 'right' });
    await page.click(sel.menuItem('reveal'));
    await until(() => sent.length >= 2, 'the open and reveal requests');
    assert.deepEqual(sent, [['/api/open', { path: p('docs/report.pdf') }], ['/api/reveal', { path: p('docs/report.pdf') }]]);
    await page.unroute('**/api/open');
    await page.unroute('**/api/reveal');
  });

  test('a listing that answers late is not drawn over the one asked for since', async () => {
    // The listing of "projects" is held back, as a slow disk would.
    let release;
    const held = new Promise((r) => { release = r; });
    const isProjects = (u) => u.pathname === '/api/browse' && (u.searchParams.get('path') || '').endsWith('projects');
    await page.route(isProjects, async (route) => { await held; await route.continue(); });
    await search(page, 'projects');
    const late = page.waitForResponse((r) => isProjects(new URL(r.url())));
    await page.dblclick(sel.row(p('projects')));
    await openFolder('docs');
    release();
    await (await late).finished();
    await settle(page);
    const rows = await rowPaths(page);
    assert.ok(rows.length > 0 && rows.every((r) => r.startsWith(p('docs') + path.sep)), JSON.stringify(rows));
    await page.unroute(isProjects);
  });

  test('a paste that fails in part still shows what it pasted', async () => {
    await openFolder('projects');
    await page.click(sel.row(p('projects/zeta.txt')));
    await page.click(sel.row(p('projects/alpha')), { modifiers: ['Control'] });
    await page.click(sel.copy);  // a folder is not copied: that entry fails
    await openFolder('docs');
    await listedAgain(() => page.click(sel.paste));
    assert.ok(exists('docs/zeta.txt'));
    assert.ok((await rowPaths(page)).includes(p('docs/zeta.txt')));
  });

  test('a folder whose name is not UTF-8 is listed, searched in, and its file deleted', async () => {
    await search(page, 'lat');
    const listed = page.waitForResponse((r) => r.url().includes('/api/browse?'));
    await page.dblclick(`${sel.rows} >> nth=0`);
    const res = await listed;
    assert.equal(res.status(), 200, await res.text());
    await settle(page);
    const rows = await rowPaths(page);
    assert.equal(rows.length, 1);
    assert.ok(rows[0].endsWith('\udce9n/old.txt'), JSON.stringify(rows));

    await page.click(`${sel.rows} >> nth=0`);
    page.once('dialog', (d) => d.accept());
    await listedAgain(() => page.click(sel.del));
    const file = Buffer.concat([LATIN(app.root), Buffer.from('/old.txt')]);
    assert.ok(!fs.existsSync(file), 'the file the user picked is deleted');
    assert.ok(fs.existsSync(LATIN(app.root)));

    // Searching in it, as the folder dialog picks it, sends its byte, not
    // U+FFFD. The dialog is stood in for: the page is loaded again with a
    // platform that has one.
    const picked = JSON.stringify(p('lat')).slice(0, -1) + '\\udce9n"';
    await page.route('**/api/platform', async (route) => {
      const json = await (await route.fetch()).json();
      await route.fulfill({ json: { ...json, folder_picker: true } });
    });
    await page.route('**/api/dialog/pick-folder', (route) =>
      route.fulfill({ contentType: 'application/json', body: `{"path":${picked},"success":true}` }));
    await page.reload();
    await settle(page);
    const scoped = page.waitForResponse((r) => r.url().includes('/api/search?') && r.url().includes('folder='));
    await page.selectOption(sel.scopeSelect, 'custom');
    const answer = await scoped;
    assert.ok(answer.url().includes('lat%E9n'), answer.url());
    assert.equal(answer.status(), 200);
    await page.unroute('**/api/platform');
    await page.unroute('**/api/dialog/pick-folder');
  });
});
