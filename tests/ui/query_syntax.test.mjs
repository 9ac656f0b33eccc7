// The query syntax on the page: the "?" card and its examples, matched text
// marked in names, paths and snippets, and the note about filters that were
// searched as text.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import {
  openBrowser, rowPaths, search, searchRequests, sel, settle, startApp,
} from './harness.mjs';

const WEIRD = `report <u> & "x".txt`;
const TREE = {
  'docs/report final.pdf': 'pdf',
  'docs/report draft.txt': 'the quarterly report is due',
  'docs/notes.txt': 'nothing here',
  'photos/photo1.png': 'png',
  'photos/picture2.jpg': 'jpg',
  [`odd/${WEIRD}`]: 'weird',
};

describe('query syntax', { timeout: 180000 }, () => {
  let app;
  let browser;
  let page;
  const p = (rel) => path.join(app.root, rel);
  const markedIn = (rel, cell) => page.$$eval(`${sel.row(p(rel))} ${cell} mark.hl`, (ms) => ms.map((m) => m.textContent));

  before(async () => {
    app = await startApp(TREE);
    await app.waitIdle();
    browser = await openBrowser(app);
    page = browser.page;
    await page.waitForSelector(sel.loadingCell, { state: 'detached' });
  });

  after(async () => {
    await browser?.close();
    await app?.stop();
  });

  test('the "?" card opens, closes, and an example runs at once', async () => {
    assert.equal(await page.isVisible(sel.syntaxCard), false);
    await page.click(sel.syntaxHelp);
    assert.equal(await page.isVisible(sel.syntaxCard), true);
    await page.keyboard.press('Escape');
    assert.equal(await page.isVisible(sel.syntaxCard), false);

    await page.click(sel.syntaxHelp);
    const from = browser.requests.length;
    const answered = page.waitForResponse((r) => new URL(r.url()).searchParams.get('q') === 'report !draft');
    await page.click(sel.syntaxExample('report !draft'));
    await (await answered).finished();
    await settle(page);
    assert.equal(await page.isVisible(sel.syntaxCard), false);
    assert.equal(await page.inputValue(sel.searchInput), 'report !draft');
    assert.deepEqual(searchRequests(browser.requests.slice(from)).map((q) => q.get('q')), ['report !draft']);
    assert.deepEqual((await rowPaths(page)).sort(), [p('docs/report final.pdf'), p(`odd/${WEIRD}`)].sort());

    // A click elsewhere closes it too.
    await page.click(sel.syntaxHelp);
    await page.click(sel.matchCount);
    assert.equal(await page.isVisible(sel.syntaxCard), false);
  });

  test('terms and wildcards are marked in names and paths, negated terms are not', async () => {
    await search(page, 'REPORT !draft');
    assert.deepEqual(await markedIn('docs/report final.pdf', '.file-name-text'), ['report']);
    assert.deepEqual(await markedIn('docs/report final.pdf', 'td.col-path'), ['report']);
    assert.deepEqual(await page.$$eval(sel.marks, (ms) => ms.map((m) => m.textContent).filter((t) => /draft/i.test(t))), []);

    await search(page, '*.jpg | <photo ext:png>');
    assert.deepEqual(await markedIn('photos/picture2.jpg', '.file-name-text'), ['.jpg']);
    assert.deepEqual(await markedIn('photos/photo1.png', '.file-name-text'), ['photo']);
    // The folder's name in the path is marked too; the filter's value is not.
    assert.deepEqual(await markedIn('photos/photo1.png', 'td.col-path'), ['photo', 'photo']);
  });

  test('marked text stays escaped', async () => {
    await search(page, 'report "<u>" "&"');
    const name = await page.$eval(`${sel.row(p(`odd/${WEIRD}`))} .file-name-text`, (e) => e.innerHTML);
    assert.equal(name,
      '<mark class="hl">report</mark> <mark class="hl">&lt;u&gt;</mark> <mark class="hl">&amp;</mark> "x".txt');
    assert.equal(await page.$$eval('#tableBody u', (us) => us.length), 0);
  });

  test('content snippets mark the words searched for; filters narrow the files', async () => {
    await app.api('/api/refresh-content', { method: 'POST' });
    await app.waitIdle();
    await search(page, 'content:QUARTERLY ext:txt');
    assert.deepEqual(await rowPaths(page), [p('docs/report draft.txt')]);
    assert.deepEqual(await page.$$eval(`${sel.snippets} mark.hl`, (ms) => ms.map((m) => m.textContent)), ['quarterly']);
    await search(page, 'content:quarterly ext:pdf');
    assert.deepEqual(await rowPaths(page), []);
  });

  test('a filter value that does not parse is searched as text, with a quiet note', async () => {
    await search(page, 'size:big');
    assert.equal(await page.isVisible(sel.queryNote), true);
    assert.match(await page.textContent(sel.queryNote), /size:big/);
    assert.equal(await page.textContent(sel.messageCell), 'No files found matching criteria.');
    await search(page, 'size:>1k | notes');
    assert.equal(await page.isVisible(sel.queryNote), false);
    assert.deepEqual(await rowPaths(page), [p('docs/notes.txt')]);
  });
});
