// Live results beyond the service's largest page: a change re-runs the
// search for every row loaded, so the table keeps its length and the rows
// selected far down stay selected.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { openBrowser, rowPaths, search, sel, settle, startApp } from './harness.mjs';

const COUNT = 1100;
const name = (i) => `lp-${String(i).padStart(4, '0')}.txt`;
const TREE = Object.fromEntries(Array.from({ length: COUNT }, (_, i) => [`pages/${name(i)}`, 'x']));

describe('live results beyond one page', { timeout: 180000 }, () => {
  let app;
  let browser;
  let page;
  const p = (rel) => path.join(app.root, rel);

  before(async () => {
    app = await startApp(TREE);
    await app.waitIdle();
    browser = await openBrowser(app);
    page = browser.page;
  });

  after(async () => {
    await browser?.close();
    await app?.stop();
  });

  test('a change keeps every loaded row and the selection far down', async () => {
    await search(page, 'lp-');
    while ((await rowPaths(page)).length < COUNT) {
      const next = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/search');
      await page.$eval(sel.tableContainer, (c) => { c.scrollTop = c.scrollHeight; });
      await (await next).finished();
      await settle(page);
    }
    const far = p(`pages/${name(800)}`);
    await page.click(sel.row(far));

    // A file that sorts near the top appears; the last row moves to the
    // next page.
    fs.writeFileSync(p('pages/lp-0000a.txt'), 'new');
    await page.waitForSelector(sel.row(p('pages/lp-0000a.txt')), { timeout: 10000 });
    assert.equal((await rowPaths(page)).length, COUNT);
    assert.deepEqual(await page.$$eval(sel.selectedRows, (rs) => rs.map((r) => r.dataset.path)), [far]);
  });
});
