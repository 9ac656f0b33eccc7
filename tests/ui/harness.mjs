// Browser-test harness: starts the real velksearch binary with -nogui on a
// temporary tree (with its own HOME and APPDATA), opens the printed address
// in Debian's chromium through playwright-core, and cleans everything up.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '..', '..');
export const BINARY = process.env.VELK_BINARY || path.join(repoRoot, 'build', 'velksearch');
export const CHROMIUM = process.env.VELK_CHROMIUM || '/usr/bin/chromium';
export const ARTIFACTS = path.join(here, 'artifacts');

// Every selector the tests use, in one place.
export const sel = {
  rows: '#tableBody tr[data-path]',
  selectedRows: '#tableBody tr.selected',
  messageCell: '#tableBody td.empty-cell',
  loadingCell: '#tableBody td.loading-cell',
  row: (p) => `#tableBody tr[data-path="${cssString(p)}"]`,
  nameTexts: '#tableBody .file-name-text',
  snippets: '#tableBody .snippet-preview',
  searchInput: '#searchInput',
  clearSearch: '#btnClearSearch',
  syntaxHelp: '#btnSyntaxHelp',
  syntaxCard: '#syntaxCard',
  syntaxExample: (q) => `#syntaxCard .syntax-example[data-query="${cssString(q)}"]`,
  marks: '#tableBody mark.hl',
  queryNote: '#queryNote',
  contentSwitch: '#chkContentSearch',
  contentLabel: '.content-search-checkbox-label',
  scopeSelect: '#searchScopeSelect',
  entireDisk: '#btnScopeEntireDisk',
  matchCount: '#badgeMatchCount',
  indexedTotal: '#statusIndexedTotal',
  querySpeed: '#statusQuerySpeed',
  searchMode: '#statusSearchMode',
  statusText: '#fseventsText',
  modeBadge: '#modeBadge',
  crumbs: '#breadcrumbTrail .breadcrumb-item',
  parent: '#btnNavBack',
  diskItems: '#sidebarDiskList .sidebar-disk-item',
  quickAccess: (name) => `#sidebarQuickAccess .sidebar-nav-item[data-name="${name}"]`,
  newFolder: '#btnNewFolder',
  copy: '#btnCopyFile',
  cut: '#btnCutFile',
  paste: '#btnPasteFile',
  rename: '#btnRename',
  del: '#btnDelete',
  menu: '#contextMenu',
  menuItem: (action) => `#contextMenu .context-menu-item[data-action="${action}"]`,
  locationSelect: '#indexRootSelect',
  fullRefresh: '#btnRefresh',
  refreshContent: '#btnRefreshContent',
  settings: '#btnSettings',
  settingsModal: '#settingsModal',
  settingsFolders: '#settingsContentFoldersList .settings-folder-path',
  settingsEmpty: '#settingsContentFoldersList .settings-folder-empty',
  removeFolder: (i) => `#settingsContentFoldersList .btn-remove-folder[data-idx="${i}"]`,
  newContentFolder: '#inputNewContentFolder',
  addContentFolder: '#btnAddContentFolder',
  debugCheckbox: '#chkDebugLogging',
  saveSettings: '#btnSaveSettingsAndRefresh',
  closeSettings: '#btnCloseSettings',
  debugButton: '#btnToggleDebug',
  backdrop: '#modalBackdrop',
  tableContainer: '.table-container',
  header: (key) => `#resultsTable th[data-sort="${key}"]`,
  sortMarks: '#resultsTable th .sort-indicator',
  chips: '#exclusionChips .chip',
  chipRemove: (ext) => `#exclusionChips .chip-remove[data-ext="${ext}"]`,
  newExclude: '#inputNewExclude',
  addExclude: '#btnAddExclude',
  renameModal: '#renameModal',
  renameInput: '#inputRename',
  renameConfirm: '#btnConfirmRename',
  toasts: '#toastContainer .toast',
  historyBack: '#btnNavHistoryBack',
  historyForward: '#btnNavHistoryForward',
  sidebar: '#appSidebar',
  sidebarToggle: '#btnToggleSidebar',
  sidebarResizer: '#sidebarResizer',
  refreshDisks: '#btnRefreshDisks',
  activePlaces: '#appSidebar .active',
  selectionCount: '#statusSelection',
  brandTag: '.brand-tag',
  aboutVersion: '#aboutModal .modal-version',
  networkButton: '#btnAddNetworkDrive',
  networkModal: '#networkModal',
  networkPath: '#inputNetworkPath',
  networkConfirm: '#btnConfirmAddNetwork',
  networkNote: '#networkReindexNote',
  crumbTrail: '#breadcrumbTrail',
  searchBox: '.search-box',
  table: '#resultsTable',
};

function cssString(s) {
  return s.replace(/\\/g, '\\\\').replace(/"/g, '\\"');
}

export function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// Writes files under root: keys are relative paths, values their content;
// a key ending in "/" makes a folder.
export function writeTree(root, files) {
  for (const [rel, content] of Object.entries(files)) {
    const full = path.join(root, rel);
    if (rel.endsWith('/')) {
      fs.mkdirSync(full, { recursive: true });
    } else {
      fs.mkdirSync(path.dirname(full), { recursive: true });
      fs.writeFileSync(full, content);
    }
  }
}

// Starts the binary on a fresh tree built from `files`; `prepare(root,
// home)` may change the tree further before the binary starts.
export async function startApp(files = {}, { prepare } = {}) {
  const root = tempDir('velk-ui-root-');
  const home = tempDir('velk-ui-home-');
  const appdata = path.join(home, 'appdata');
  writeTree(root, files);
  if (prepare) prepare(root, home);
  const proc = spawn(BINARY, ['-nogui', '-path', root], {
    env: { ...process.env, HOME: home, APPDATA: appdata },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let out = '';
  let err = '';
  proc.stderr.on('data', (d) => { err += d; });
  const url = await new Promise((resolve, reject) => {
    const fail = (why) => reject(new Error(`${why}\nstdout: ${out}\nstderr: ${err}`));
    proc.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/Web Engine URL: (\S+)\n/);
      if (m) resolve(m[1]);
    });
    proc.on('exit', (code) => fail(`velksearch exited early with ${code}`));
    proc.on('error', (e) => fail(`cannot start ${BINARY}: ${e.message}`));
  });
  const u = new URL(url);
  const origin = u.origin;
  const session = { 'X-Velk-Session': u.searchParams.get('token') };
  const app = {
    url,
    origin,
    root,
    home,
    settingsFile: path.join(appdata, 'VelkSearch', 'settings.json'),
    output: () => ({ out, err }),
    // A request to the API from the test itself, with the page's secret.
    async api(p, options = {}) {
      const res = await fetch(origin + p, { ...options, headers: { ...session, ...(options.headers || {}) } });
      return { status: res.status, body: await res.text() };
    },
    async json(p, options) {
      return JSON.parse((await app.api(p, options)).body);
    },
    // Waits until the service reports a finished scan or content run.
    async waitIdle() {
      const deadline = Date.now() + 60000;
      for (;;) {
        const s = await app.json('/api/status');
        if (!s.is_scanning && !s.is_content_indexing && s.last_content_indexed !== -1 && s.indexed_count > 0) return s;
        if (Date.now() > deadline) throw new Error(`the service never finished indexing: ${JSON.stringify(s)}`);
        await new Promise((r) => setTimeout(r, 50));
      }
    },
    async stop() {
      if (proc.exitCode === null && proc.signalCode === null) {
        const exited = new Promise((r) => proc.once('exit', r));
        proc.kill('SIGTERM');
        await exited;
      }
      fs.rmSync(root, { recursive: true, force: true });
      fs.rmSync(home, { recursive: true, force: true });
    },
  };
  return app;
}

// Whether a dialog or the menu is shown (hidden ones stay in place, only
// transparent).
export async function isShown(page, selector) {
  return page.$eval(selector, (n) => n.classList.contains('show'));
}

// Launches chromium with a fresh profile and opens the app's page through
// its printed address, whose token the page trades for the secret.
export async function openBrowser(app, { colorScheme = 'dark' } = {}) {
  const profile = tempDir('velk-ui-profile-');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    colorScheme,
    viewport: { width: 1440, height: 900 },
    locale: 'en-US',
    timezoneId: 'America/New_York',
    permissions: ['clipboard-read', 'clipboard-write'],
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  const page = context.pages()[0] || (await context.newPage());
  const consoleLines = [];
  page.on('console', (m) => consoleLines.push(`${m.type()}: ${m.text()}`));
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  const requests = [];
  page.on('request', (r) => requests.push(r.url()));
  await page.goto(app.url);
  return {
    context,
    page,
    consoleLines,
    pageErrors,
    requests,
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Starts recording every state a set of elements shows (text and markup),
// so a test can check a state that passes quickly (a progress label)
// without timing anything.
export async function recordTexts(page, ids) {
  await page.evaluate((ids) => {
    window.__seen = window.__seen || {};
    for (const id of ids) {
      const node = document.getElementById(id);
      const seen = (window.__seen[id] = [{ text: node.textContent, html: node.innerHTML }]);
      new MutationObserver(() => {
        const last = seen[seen.length - 1];
        if (last.text !== node.textContent || last.html !== node.innerHTML) {
          seen.push({ text: node.textContent, html: node.innerHTML });
        }
      }).observe(node, { childList: true, characterData: true, subtree: true, attributes: true });
    }
  }, ids);
}

// Every text the element showed since recordTexts, in order.
export async function seenTexts(page, id) {
  return page.evaluate((id) => window.__seen[id].map((s) => s.text), id);
}

export async function seenHtml(page, id) {
  return page.evaluate((id) => window.__seen[id].map((s) => s.html), id);
}

// Waits until the element has shown a text that matches `pattern`.
export async function waitSeen(page, id, pattern) {
  await page.waitForFunction(([id, source]) => window.__seen[id].some((s) => new RegExp(source).test(s.text)),
    [id, pattern.source]);
}

// The search requests the page has sent, as their query parameters.
export function searchRequests(requests) {
  return requests
    .filter((u) => new URL(u).pathname === '/api/search')
    .map((u) => new URL(u).searchParams);
}

export async function rowPaths(page) {
  return page.$$eval(sel.rows, (rows) => rows.map((r) => r.dataset.path));
}

// Types a query and waits until the page has the answer to it.
export async function search(page, text) {
  const answered = page.waitForResponse((r) => {
    const u = new URL(r.url());
    return u.pathname === '/api/search' && u.searchParams.get('q') === text.trim();
  });
  await page.fill(sel.searchInput, text);
  await (await answered).finished();
  await settle(page);
}

// Waits until a condition on the test's side holds (such as a request that
// a route handler has seen). The bound only turns a hang into a clear
// failure, like playwright's own waits.
export async function until(condition, what = 'a condition', seconds = 30) {
  const deadline = Date.now() + seconds * 1000;
  while (!condition()) {
    if (Date.now() > deadline) throw new Error(`gave up waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// Lets the page finish the work of answers that have already arrived.
export async function settle(page) {
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
}
