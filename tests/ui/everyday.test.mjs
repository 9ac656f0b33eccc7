// The page as a user meets it on the two common screen sizes: the context
// menu kept inside the window, selections limited to what is shown, the
// delete question naming what goes, Location and Full Refresh on the root
// being indexed, a table that fits its pane, true labels, live results,
// and "Add & Index" saying what it does.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  ARTIFACTS, isShown, openBrowser, rowPaths, search, searchRequests, sel, settle, startApp, tempDir, writeTree,
} from './harness.mjs';

const VIEWPORTS = [
  { width: 1366, height: 768 },
  { width: 1920, height: 1080 },
];

const DEEP = 'deep/' + ['first-level-folder', 'second-level-folder', 'third-level-folder', 'fourth-level-folder',
  'fifth-level-folder', 'sixth-level-folder', 'seventh-level-folder', 'eighth-level-folder'].join('/');

const TREE = {
  ...Object.fromEntries(Array.from({ length: 45 }, (_, i) => [`menu/mnu-${String(i).padStart(2, '0')}.txt`, 'x'])),
  'open/inner/leaf.txt': 'leaf',
  'open/other.txt': 'other',
  'del/gone/a.txt': 'a',
  ...Object.fromEntries(Array.from({ length: 6 }, (_, i) => [`del/x${i + 1}.txt`, 'x'])),
  'drop/doomed/inside.txt': 'inside',
  'drop/stays.txt': 'stays',
  [`${DEEP}/a-file-whose-name-stays-visible.txt`]: 'deep',
  'live/mnu-seed.txt': 'seed',
  'void/': null,
};

for (const viewport of VIEWPORTS) {
  const size = `${viewport.width}x${viewport.height}`;

  describe(`everyday use at ${size}`, { timeout: 240000 }, () => {
    let app;
    let browser;
    let page;
    let share;
    const p = (rel) => path.join(app.root, rel);
    const selected = () => page.$$eval(sel.selectedRows, (rs) => rs.map((r) => r.dataset.path));
    const lastCrumb = async () => (await page.$$eval(sel.crumbs, (cs) => cs.map((c) => c.dataset.path))).pop();
    const shot = (name) => page.screenshot({ path: path.join(ARTIFACTS, `everyday-${size}-${name}.png`) });
    // The pictures wait for the colours' transitions to end.
    const scheme = async (colorScheme) => {
      await page.emulateMedia({ colorScheme });
      await page.waitForTimeout(400);
    };
    const scanBodies = [];

    // Waits until the page has had `n` further answers to its status poll,
    // the one that notices index changes, and has acted on them.
    async function statusPollsHandled(n) {
      for (let i = 0; i < n; i++) {
        const res = await page.waitForResponse((r) => new URL(r.url()).pathname === '/api/status');
        await res.finished();
        await settle(page);
      }
    }

    async function listed(action) {
      const done = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/browse');
      await action();
      await (await done).finished();
      await settle(page);
    }

    async function openFolder(rel) {
      await search(page, path.basename(rel));
      await listed(() => page.dblclick(sel.row(p(rel))));
    }

    before(async () => {
      app = await startApp(TREE);
      await app.waitIdle();
      browser = await openBrowser(app);
      page = browser.page;
      await page.setViewportSize(viewport);
      // A typed path in place of the folder dialog, whatever the machine has.
      await page.route('**/api/platform', async (route) => {
        const real = await (await route.fetch()).json();
        await route.fulfill({ json: { ...real, folder_picker: false } });
      });
      page.on('request', (r) => {
        if (new URL(r.url()).pathname === '/api/scan') scanBodies.push(r.postDataJSON());
      });
      await page.reload();
      await page.waitForSelector(sel.rows);
      await page.waitForSelector(sel.crumbs);
      fs.mkdirSync(ARTIFACTS, { recursive: true });
      share = tempDir('velk-ui-share-');
      writeTree(share, { 'team/plan.txt': 'shared plan' });
    });

    after(async () => {
      await browser?.close();
      await app?.stop();
      if (share) fs.rmSync(share, { recursive: true, force: true });
    });

    test('the context menu stays inside the window, its icons beside their labels', async () => {
      await search(page, 'mnu-');
      const bottomRow = await page.evaluate(() => {
        const c = document.querySelector('.table-container').getBoundingClientRect();
        const rows = Array.from(document.querySelectorAll('#tableBody tr[data-path]'));
        return rows.filter((r) => r.getBoundingClientRect().bottom <= c.bottom).pop().dataset.path;
      });
      const box = await page.locator(sel.row(bottomRow)).boundingBox();
      // Near the bottom right corner of the window, and near the top left.
      for (const at of [{ x: viewport.width - 12, y: box.y + box.height - 3 }, { x: box.x + 10, y: 200 }]) {
        await page.mouse.click(at.x, at.y, { button: 'right' });
        assert.equal(await isShown(page, sel.menu), true);
        const menu = await page.$eval(sel.menu, (m) => {
          const r = m.getBoundingClientRect();
          const items = Array.from(m.querySelectorAll('.context-menu-item')).map((it) => {
            const icon = it.querySelector('.context-icon').getBoundingClientRect();
            const label = it.querySelector('.context-label').getBoundingClientRect();
            return { action: it.dataset.action, bottom: it.getBoundingClientRect().bottom, gap: label.left - icon.right };
          });
          return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, items, scrolls: m.scrollHeight > m.clientHeight };
        });
        const where = `${JSON.stringify(at)} → ${JSON.stringify([menu.left, menu.top, menu.right, menu.bottom])}`;
        assert.ok(menu.left >= 0 && menu.top >= 0 && menu.right <= viewport.width && menu.bottom <= viewport.height, where);
        assert.equal(menu.scrolls, false, 'every entry is shown without scrolling');
        assert.ok(menu.items.every((it) => it.bottom <= viewport.height), where);
        assert.ok(menu.items.every((it) => it.gap >= 0), JSON.stringify(menu.items));
        if (at.y === 200) assert.deepEqual([menu.left, menu.top], [at.x, at.y], 'room enough: the corner is at the pointer');
        // Paste cannot run before a copy or cut: its entry is dimmed, and so is its button.
        assert.equal(await page.$eval(sel.menuItem('paste'), (m) => m.classList.contains('disabled')), true);
        assert.equal(await page.isDisabled(sel.paste), true);
        if (at.y !== 200) await shot('menu-dark');
        await page.keyboard.press('Escape');
        assert.equal(await isShown(page, sel.menu), false);
      }
    });

    test('opening a folder leaves the selection behind; the status bar counts a selection', async () => {
      await search(page, 'open');
      await page.click(sel.row(p('open')));
      assert.equal(await page.textContent(sel.selectionCount), '1 selected');
      await listed(() => page.dblclick(sel.row(p('open'))));
      assert.deepEqual(await rowPaths(page), [p('open/inner'), p('open/other.txt')]);
      assert.deepEqual(await selected(), []);
      const disabled = await page.$$eval([sel.copy, sel.cut, sel.rename, sel.del, sel.newFolder].join(','),
        (bs) => bs.map((b) => [b.id, b.disabled]));
      assert.deepEqual(disabled, [['btnNewFolder', false], ['btnCopyFile', true], ['btnCutFile', true],
        ['btnRename', true], ['btnDelete', true]]);
      assert.equal(await page.isVisible(sel.selectionCount), false);

      await page.click(sel.row(p('open/inner')));
      await page.click(sel.row(p('open/other.txt')), { modifiers: ['Control'] });
      assert.equal(await page.textContent(sel.selectionCount), '2 selected');
      await shot('selection-dark');
      await scheme('light');
      await shot('selection-light');
      await scheme('dark');
    });

    test('the delete question names what goes; deleting the folder shown moves to its parent', async () => {
      await openFolder('del');
      await page.keyboard.press('Control+a');
      let asked = '';
      page.once('dialog', (d) => { asked = d.message(); d.dismiss(); });
      await page.click(sel.del);
      assert.equal(asked, 'Permanently delete these 7 items?\n\n"gone" (folder, with everything in it)\n' +
        '"x1.txt"\n"x2.txt"\n"x3.txt"\n"x4.txt"\nand 2 more');
      assert.ok(fs.existsSync(p('del/gone/a.txt')), 'declining deletes nothing');

      // The crumbs show drop/doomed; it is then deleted from the search view.
      await openFolder('drop/doomed');
      assert.equal(await lastCrumb(), p('drop/doomed'));
      await search(page, 'doomed');
      await page.click(sel.row(p('drop/doomed')));
      page.once('dialog', (d) => { asked = d.message(); d.accept(); });
      const deleted = page.waitForResponse((r) => r.url().endsWith('/api/delete'));
      await page.click(sel.del);
      await (await deleted).finished();
      assert.equal(asked, 'Permanently delete "doomed" (folder, with everything in it)?');
      await page.waitForFunction((want) => {
        const cs = document.querySelectorAll('#breadcrumbTrail .breadcrumb-item');
        return cs.length > 0 && cs[cs.length - 1].dataset.path === want;
      }, p('drop'));
      assert.ok(!fs.existsSync(p('drop/doomed')));

      // New Folder now makes its folder where the crumbs point.
      page.once('dialog', (d) => d.accept('made-here'));
      const made = page.waitForResponse((r) => r.url().endsWith('/api/mkdir'));
      await page.click(sel.newFolder);
      await (await made).finished();
      assert.ok(fs.statSync(p('drop/made-here')).isDirectory());
      assert.equal(await page.$$eval(sel.toasts, (ts) => ts.length), 0, 'nothing failed');
    });

    test('Location shows the root being indexed, and Full Refresh re-scans that root', async () => {
      assert.equal(await page.inputValue(sel.locationSelect), app.root);
      assert.equal(await page.$eval(sel.locationSelect, (s) => s.selectedOptions[0].textContent), `📁 ${app.root}`);
      const before = scanBodies.length;
      const scanned = page.waitForResponse((r) => r.url().endsWith('/api/scan'));
      await page.click(sel.fullRefresh);
      await scanned;
      assert.deepEqual(scanBodies.slice(before), [{ path: app.root, clear: true, index_content: false }]);
      await page.waitForFunction(() => !document.getElementById('btnRefresh').disabled);
      await app.waitIdle();
      assert.equal((await app.json('/api/status')).root_path, app.root);
    });

    test('the table fills its pane; the search row, crumbs and dialogs behave', async () => {
      await search(page, 'stays-visible');
      const fit = await page.$eval(sel.tableContainer, (c) => {
        const t = c.querySelector('table').getBoundingClientRect();
        const cell = c.querySelector('tr[data-path] td.col-path');
        const tail = cell.querySelector('.path-tail').getBoundingClientRect();
        return {
          overflow: c.scrollWidth - c.clientWidth,
          band: Math.round(c.getBoundingClientRect().left + c.clientWidth - t.right),
          pathWidth: cell.getBoundingClientRect().width,
          nameShown: tail.right <= cell.getBoundingClientRect().right,
        };
      });
      assert.equal(fit.overflow, 0, 'no sideways scrolling');
      assert.equal(fit.band, 0, 'no empty band beside the table');
      assert.ok(fit.pathWidth >= 300, `Path takes what is left: ${fit.pathWidth}`);
      assert.equal(fit.nameShown, true, 'a long path keeps its file name in view');

      // A scope with a long name keeps the search row on one line.
      page.once('dialog', (d) => d.accept(p(DEEP)));
      const scoped = page.waitForResponse((r) => new URL(r.url()).searchParams.get('folder') === p(DEEP));
      await page.selectOption(sel.scopeSelect, 'custom');
      await (await scoped).finished();
      const tops = await page.$$eval(`${sel.searchBox} > *`, (ks) => ks.filter((k) => k.offsetParent !== null)
        .map((k) => Math.round(k.getBoundingClientRect().top + k.getBoundingClientRect().height / 2)));
      assert.ok(Math.max(...tops) - Math.min(...tops) <= 2, `one line: ${tops}`);
      await page.selectOption(sel.scopeSelect, '');

      // Deep crumbs show the current folder.
      await openFolder(DEEP);
      const crumbs = await page.$eval(sel.crumbTrail, (t) => {
        const last = t.querySelector('.breadcrumb-item:last-child').getBoundingClientRect();
        const r = t.getBoundingClientRect();
        return { scrolls: t.scrollWidth > t.clientWidth, lastShown: last.left >= r.left && last.right <= r.right + 1 };
      });
      assert.equal(crumbs.lastShown, true, JSON.stringify(crumbs));

      // A message row does not light up under the pointer.
      await openFolder('void');
      assert.equal(await page.textContent(sel.messageCell), 'Folder is empty.');
      await page.hover(sel.messageCell);
      assert.equal(await page.$eval(`${sel.messageCell}`, (td) => getComputedStyle(td.parentElement).backgroundColor), 'rgba(0, 0, 0, 0)');

      // Hidden dialogs take no focus; Escape and the backdrop close dialogs.
      assert.equal(await page.evaluate(() => {
        const b = document.getElementById('btnCloseNetwork');
        b.focus();
        return document.activeElement === b;
      }), false);
      await page.click(sel.settings);
      await page.waitForSelector(`${sel.settingsModal}.show`);
      await page.keyboard.press('Escape');
      assert.equal(await isShown(page, sel.settingsModal), false);
      await page.click('#btnAbout');
      await page.mouse.click(5, viewport.height - 5);
      assert.deepEqual(await page.$$eval('.modal.show, .modal-backdrop.show', (ns) => ns.length), 0);
    });

    test('the brand tag and About name the platform the service runs on', async () => {
      const { platform } = await app.json('/api/platform');
      assert.match(platform, /^(Linux|Windows|macOS) (x64|ARM64|x86)$/);
      assert.equal(await page.textContent(sel.brandTag), platform);
      assert.equal(await page.textContent(sel.aboutVersion), `Version 3.1.0 (${platform})`);
    });

    test('results follow the index: a change re-runs the search once, keeping scroll and selection', async () => {
      await search(page, 'mnu-');
      await page.$eval(sel.tableContainer, (c) => { c.scrollTop = 120; });
      await page.click(sel.row(p('menu/mnu-10.txt')));
      const before = await page.$eval(sel.tableContainer, (c) => c.scrollTop);
      assert.ok(before > 0);

      // Nothing changes: nothing is asked and nothing redrawn.
      await page.evaluate(() => {
        window.__redraws = 0;
        new MutationObserver(() => { window.__redraws++; })
          .observe(document.getElementById('tableBody'), { childList: true });
      });
      let from = browser.requests.length;
      await statusPollsHandled(2);
      assert.equal(searchRequests(browser.requests.slice(from)).length, 0);
      assert.equal(await page.evaluate(() => window.__redraws), 0);

      // A file appears under a new name through the service.
      from = browser.requests.length;
      const renamed = await app.json('/api/rename', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ old_path: p('live/mnu-seed.txt'), new_name: 'mnu-arrived.txt' }),
      });
      assert.equal(renamed.success, true);
      await page.waitForSelector(sel.row(p('live/mnu-arrived.txt')), { timeout: 5000 });
      await statusPollsHandled(2);
      const sent = searchRequests(browser.requests.slice(from));
      assert.equal(sent.length, 1, 'one request for one change');
      assert.equal(sent[0].get('q'), 'mnu-');
      assert.deepEqual(await selected(), [p('menu/mnu-10.txt')]);
      assert.equal(await page.$eval(sel.tableContainer, (c) => c.scrollTop), before);
      assert.ok(!(await rowPaths(page)).includes(p('live/mnu-seed.txt')));
    });

    test('"Add & Index" says it re-indexes, then shows the share as root and scope', async () => {
      await page.click(sel.networkButton);
      const note = await page.textContent(sel.networkNote);
      assert.match(note, /re-indexes/);
      assert.ok(note.includes(app.root), note);
      await page.fill(sel.networkPath, share);
      await shot('network-dark');
      await scheme('light');
      await shot('network-light');
      await scheme('dark');
      const scoped = page.waitForResponse((r) => new URL(r.url()).searchParams.get('folder') === share);
      const disks = page.waitForResponse((r) => r.url().endsWith('/api/disks'));
      await page.click(sel.networkConfirm);
      await (await scoped).finished();
      // The drive list arrives again and the scope stays.
      await (await disks).finished();
      await settle(page);
      assert.equal(await page.inputValue(sel.scopeSelect), share);
      assert.equal(await page.inputValue(sel.locationSelect), share);
      await app.waitIdle();
      await search(page, 'plan');
      assert.deepEqual(await rowPaths(page), [path.join(share, 'team', 'plan.txt')]);
    });
  });
}
