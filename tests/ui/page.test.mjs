// The page as a whole: both colour themes, self-contained loading, the
// platform root in place of the Windows one, and the dialogs with their
// outside links.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { ARTIFACTS, openBrowser, sel, startApp, until } from './harness.mjs';

const TREE = {
  'docs/quarterly report.pdf': 'x'.repeat(1536),
  'docs/notes.txt': 'the quick brown fox',
  'projects/alpha/main.cpp': 'int main() {}',
  'photo.png': 'png',
  [`deep/${'nested-folder-name/'.repeat(12)}${'a-rather-long-file-name-'.repeat(6)}end.txt`]: 'long',
};

describe('page', { timeout: 120000 }, () => {
  let app;
  let browser;
  let page;

  before(async () => {
    app = await startApp(TREE);
    await app.waitIdle();
    browser = await openBrowser(app, { colorScheme: 'dark' });
    page = browser.page;
    await page.waitForSelector(`${sel.loadingCell}`, { state: 'detached' });
  });

  after(async () => {
    await browser?.close();
    await app?.stop();
  });

  const bg = (selector) => page.$eval(selector, (n) => getComputedStyle(n).backgroundColor);
  const color = (selector) => page.$eval(selector, (n) => getComputedStyle(n).color);
  // Colours that elements take with a transition are read from their variables.
  const vars = () => page.evaluate(() => ['--accent-color', '--bg-selected', '--accent-green', '--border-color']
    .map((v) => getComputedStyle(document.documentElement).getPropertyValue(v).trim()));

  test('both themes render and follow the system setting without a reload', async () => {
    fs.mkdirSync(ARTIFACTS, { recursive: true });
    // A selected row makes the selection colour visible in the pictures.
    await page.click(sel.rows);

    await page.emulateMedia({ colorScheme: 'dark' });
    assert.equal(await bg('body'), 'rgb(30, 30, 36)');
    assert.equal(await bg('.app-header'), 'rgb(40, 40, 48)');
    assert.equal(await color('body'), 'rgb(240, 240, 245)');
    assert.deepEqual(await vars(), ['#007aff', '#2d456b', '#30d158', '#383846']);
    await page.screenshot({ path: path.join(ARTIFACTS, 'theme-dark.png') });

    await page.emulateMedia({ colorScheme: 'light' });
    assert.equal(await bg('body'), 'rgb(255, 255, 255)');
    assert.equal(await bg('.app-header'), 'rgb(246, 246, 248)');
    assert.equal(await color('body'), 'rgb(29, 29, 31)');
    assert.deepEqual(await vars(), ['#0071e3', '#d0e4ff', '#34c759', '#d2d2d7']);
    await page.screenshot({ path: path.join(ARTIFACTS, 'theme-light.png') });

    await page.click(sel.settings);
    await page.waitForFunction(() => getComputedStyle(document.getElementById('settingsModal')).opacity === '1');
    await page.screenshot({ path: path.join(ARTIFACTS, 'settings-light.png') });
    await page.click(sel.closeSettings);
    await page.emulateMedia({ colorScheme: 'dark' });
  });

  test('the page loads only its own three files and the API, without script errors', async () => {
    const origin = app.origin;
    const outside = browser.requests.filter((u) => !u.startsWith(origin + '/'));
    assert.deepEqual(outside, []);
    const paths = new Set(browser.requests.map((u) => new URL(u).pathname));
    for (const p of paths) {
      assert.ok(p === '/' || p === '/app.css' || p === '/app.js' || p.startsWith('/api/'), `unexpected request ${p}`);
    }
    assert.ok(browser.requests.some((u) => u.endsWith('/app.css?v=3.0.5')));
    assert.ok(browser.requests.some((u) => u.endsWith('/app.js?v=3.0.5')));
    assert.deepEqual(browser.pageErrors, []);
    // The script declares nothing global.
    assert.equal(await page.evaluate(() => typeof window.state + typeof window.fetchResults + typeof window.escapeHtml),
      'undefinedundefinedundefined');
  });

  test('the platform root takes the place of the Windows drive; Location shows the root indexed', async () => {
    await page.waitForFunction(() => document.querySelectorAll('#indexRootSelect option').length === 4);
    const location = await page.$$eval('#indexRootSelect option', (os) => os.map((o) => [o.value, o.textContent, o.selected]));
    assert.deepEqual(location, [
      ['/', '💾 Local Disk (/)', false],
      ['~', '🏠 User Profile', false],
      [app.root, `📁 ${app.root}`, true],
      ['custom', '📁 Choose Other Folder / Network Share...', false],
    ]);
    // Before any listing the crumbs show the root being indexed.
    const crumbs = await page.$$eval(sel.crumbs, (cs) => cs.map((c) => c.dataset.path));
    assert.equal(crumbs[0], '/');
    assert.equal(crumbs[crumbs.length - 1], app.root);
  });

  test('long names end in an ellipsis and the table scrolls under a fixed header', async () => {
    await page.setViewportSize({ width: 1000, height: 420 });
    await page.fill(sel.searchInput, 'end.txt');
    await page.waitForFunction(() => document.querySelectorAll('#tableBody tr[data-path]').length === 1);
    const cells = await page.$eval('#tableBody tr[data-path]', (row) => {
      const name = row.querySelector('.file-name-text');
      const pathCell = row.querySelector('td.col-path');
      const head = pathCell.querySelector('.path-head');
      const tail = pathCell.querySelector('.path-tail');
      return {
        nameClipped: name.scrollWidth > name.clientWidth && getComputedStyle(name).textOverflow === 'ellipsis',
        // The folders give way in the middle; the file name stays whole.
        pathClipped: head.scrollWidth > head.clientWidth && getComputedStyle(head).textOverflow === 'ellipsis' &&
          tail.getBoundingClientRect().left < pathCell.getBoundingClientRect().right - 50,
        title: pathCell.title,
        text: pathCell.textContent,
        rowHeight: row.getBoundingClientRect().height,
      };
    });
    assert.equal(cells.nameClipped, true);
    assert.equal(cells.pathClipped, true);
    assert.equal(cells.title, cells.text);
    assert.ok(cells.rowHeight < 40, `one line per row, not ${cells.rowHeight}px`);

    // Narrower than the table: it scrolls sideways, and the header stays put
    // while the body scrolls down.
    await page.fill(sel.searchInput, '');
    await page.waitForFunction(() => document.querySelectorAll('#tableBody tr[data-path]').length > 10);
    const scroll = await page.$eval('.table-container', (c) => {
      const th = c.querySelector('th');
      const top = th.getBoundingClientRect().top;
      c.scrollTop = c.scrollHeight;
      return { sideways: c.scrollWidth > c.clientWidth, scrolled: c.scrollTop > 0, headerMoved: th.getBoundingClientRect().top - top };
    });
    assert.deepEqual(scroll, { sideways: true, scrolled: true, headerMoved: 0 });
    await page.setViewportSize({ width: 1440, height: 900 });
  });

  test('dialogs open one at a time over the backdrop and send outside links through the service', async () => {
    const opened = [];
    await page.route('**/api/open-url', async (route) => {
      opened.push(route.request().postDataJSON());
      await route.fulfill({ json: { success: true } });
    });
    const shown = () => page.$$eval('.modal.show, .modal-backdrop.show', (ns) => ns.map((n) => n.id));

    await page.click('#btnAbout');
    assert.deepEqual(await shown(), ['modalBackdrop', 'aboutModal']);
    // Clicking the backdrop closes the dialog.
    await page.mouse.click(5, 5);
    assert.deepEqual(await shown(), []);
    await page.click('#btnAbout');
    assert.deepEqual(await shown(), ['modalBackdrop', 'aboutModal']);

    await page.click('#aboutModal .btn-open-url');
    await page.click('#btnAboutToCoffee');
    assert.deepEqual(await shown(), ['modalBackdrop', 'coffeeModal']);
    const openButtons = await page.$$('#coffeeModal .btn-open-url');
    assert.equal(openButtons.length, 3);
    for (const b of openButtons) await b.click();
    await page.click('#btnDoneCoffee');
    assert.deepEqual(await shown(), []);
    await until(() => opened.length >= 4, 'four open-url requests');

    assert.equal(opened.length, 4);
    for (const body of opened) assert.match(body.url, /^https:\/\//);
    assert.equal(new Set(opened.map((b) => b.url)).size, 4);
    // The About link is a real link whose own navigation is suppressed.
    assert.ok(!page.url().includes('#'), page.url());
    await page.unroute('**/api/open-url');
  });
});
