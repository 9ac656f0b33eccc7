// VelkSearch page script. Everything lives in this one function so nothing
// leaks into the global scope. Sections, in order: configuration, element
// lookups, state, helpers and formatters, messages, requests and behaviour
// (search view with sorting and paging; browse view with history, sidebar,
// scope folder, file actions, rename, exclusions and keyboard; indexing
// controls and settings), and last the event wiring and start-up.
(function () {
  'use strict';

  // ===== Configuration: outside addresses =================================
  // The product's web page and the support addresses shown in the About and
  // support dialogs. Change them here only; the markup takes them from here.
  const LINKS = {
    website: { url: 'https://velksearch.example/', label: 'velksearch.example' },
    coffee: { url: 'https://buymeacoffee.example/velkllc', label: 'buymeacoffee.example/velkllc' },
    paypal: { url: 'https://paypal.example/velkllc', label: 'paypal.example/velkllc' },
    kofi: { url: 'https://ko-fi.example/velkllc', label: 'ko-fi.example/velkllc' },
    zelle: { email: 'support@velksearch.example', label: 'support@velksearch.example' },
  };

  // ===== Element lookups ===================================================
  const $ = (id) => document.getElementById(id);
  const el = {
    indexRootSelect: $('indexRootSelect'),
    btnAddNetworkDrive: $('btnAddNetworkDrive'),
    btnRefresh: $('btnRefresh'),
    btnSettings: $('btnSettings'),
    btnToggleDebug: $('btnToggleDebug'),
    btnBuyCoffee: $('btnBuyCoffee'),
    btnAbout: $('btnAbout'),

    chkContentSearch: $('chkContentSearch'),
    contentSearchLabel: document.querySelector('.content-search-checkbox-label'),
    btnRefreshContent: $('btnRefreshContent'),
    searchScopeSelect: $('searchScopeSelect'),
    btnScopeEntireDisk: $('btnScopeEntireDisk'),
    searchInput: $('searchInput'),
    btnClearSearch: $('btnClearSearch'),
    btnNewFolder: $('btnNewFolder'),
    btnCopyFile: $('btnCopyFile'),
    btnCutFile: $('btnCutFile'),
    btnPasteFile: $('btnPasteFile'),
    btnRename: $('btnRename'),
    btnDelete: $('btnDelete'),

    exclusionChips: $('exclusionChips'),
    inputNewExclude: $('inputNewExclude'),
    btnAddExclude: $('btnAddExclude'),

    btnToggleSidebar: $('btnToggleSidebar'),
    appSidebar: $('appSidebar'),
    sidebarResizer: $('sidebarResizer'),
    btnRefreshDisks: $('btnRefreshDisks'),
    sidebarDiskList: $('sidebarDiskList'),
    btnNavHistoryBack: $('btnNavHistoryBack'),
    btnNavHistoryForward: $('btnNavHistoryForward'),
    btnNavBack: $('btnNavBack'),
    breadcrumbTrail: $('breadcrumbTrail'),
    modeBadge: $('modeBadge'),
    resultsTable: $('resultsTable'),
    tableContainer: document.querySelector('.table-container'),
    tableBody: $('tableBody'),

    badgeMatchCount: $('badgeMatchCount'),
    statusIndexedTotal: $('statusIndexedTotal'),
    statusQuerySpeed: $('statusQuerySpeed'),
    statusSearchMode: $('statusSearchMode'),
    fseventsText: $('fseventsText'),

    modalBackdrop: $('modalBackdrop'),
    networkModal: $('networkModal'),
    settingsModal: $('settingsModal'),
    aboutModal: $('aboutModal'),
    coffeeModal: $('coffeeModal'),
    contextMenu: $('contextMenu'),

    inputNetworkPath: $('inputNetworkPath'),
    chkNetworkIndexContent: $('chkNetworkIndexContent'),
    btnCloseNetwork: $('btnCloseNetwork'),
    btnCancelNetwork: $('btnCancelNetwork'),
    btnConfirmAddNetwork: $('btnConfirmAddNetwork'),

    settingsContentFoldersList: $('settingsContentFoldersList'),
    inputNewContentFolder: $('inputNewContentFolder'),
    btnBrowseContentFolder: $('btnBrowseContentFolder'),
    btnAddContentFolder: $('btnAddContentFolder'),
    chkDebugLogging: $('chkDebugLogging'),
    btnCloseSettings: $('btnCloseSettings'),
    btnCancelSettings: $('btnCancelSettings'),
    btnSaveSettingsAndRefresh: $('btnSaveSettingsAndRefresh'),

    btnCloseAbout: $('btnCloseAbout'),
    btnDoneAbout: $('btnDoneAbout'),
    btnAboutToCoffee: $('btnAboutToCoffee'),
    btnCloseCoffee: $('btnCloseCoffee'),
    btnDoneCoffee: $('btnDoneCoffee'),
    btnCopyZelle: $('btnCopyZelle'),

    renameModal: $('renameModal'),
    renameModalPath: $('renameModalPath'),
    inputRename: $('inputRename'),
    btnCloseRename: $('btnCloseRename'),
    btnCancelRename: $('btnCancelRename'),
    btnConfirmRename: $('btnConfirmRename'),

    toastContainer: $('toastContainer'),
  };
  const allModals = [el.networkModal, el.settingsModal, el.aboutModal, el.coffeeModal, el.renameModal];

  // ===== State =============================================================
  // The starting folder where the page needs one: the platform's default
  // root ("C:\" on Windows, "/" elsewhere), replaced by the service's answer
  // at start-up, with the platform's separator, the user's home folder (what
  // "~" stands for) and whether the service can show a folder dialog.
  let platformRoot = 'C:\\';
  let platformSeparator = '\\';
  let homePath = '';
  let hasFolderPicker = false;

  // What the browser keeps between visits: the exclusion list and the
  // sidebar's width and state.
  const STORE_KEYS = {
    excludeExts: 'velk.excludeExts',
    sidebarWidth: 'velk.sidebarWidth',
    sidebarCollapsed: 'velk.sidebarCollapsed',
  };
  const DEFAULT_EXCLUDES = ['tmp', 'log'];
  const SIDEBAR_MIN_PX = 160;
  const SIDEBAR_MAX_PX = 400;

  const state = {
    searchContent: false,
    sortBy: 'name',
    sortAsc: true,
    excludeExts: storedExcludes(),
    limit: 100,
    offset: 0,
    folderFilter: '',
    searchEntireDisk: false,
    currentRoot: platformRoot,
    selectedPaths: new Set(),
    mode: 'search',
    browsePath: platformRoot,
    parentPath: '',
    disks: [],
  };

  // Searching: the newest request's number, the pending debounce timer and
  // the abort handle of the request in flight.
  let currentReqId = 0;
  let debounceTimer = null;
  let searchAbort = null;

  // Paging: what the table shows ("search" results or a "browse" listing),
  // where the next page of the current search starts, whether there is one,
  // the paths already drawn (a page that shifted under a running scan adds
  // no row twice), and whether the newest search request is still out.
  let tableView = 'none';
  let nextOffset = 0;
  let moreResults = false;
  let shownPaths = new Set();
  let searchInFlight = false;
  // The query, sort and filters of the rows drawn: a redraw of the same
  // search keeps the scroll position, a new one starts at the top.
  let drawnSearchKey = '';

  // The folder listing as received; the browse view sorts a copy of it.
  let browseItems = [];

  // Range selection: the row a Shift range starts from and the row it
  // reaches (moved by the arrow keys).
  let selectionAnchor = null;
  let selectionLead = null;

  // Visited places, each { mode: 'search' } or { mode: 'browse', path }.
  const navHistory = { back: [], forward: [], busy: false };
  const HISTORY_LIMIT = 100;

  // The entry being renamed.
  let renameSource = null;

  // Paste stays enabled from the first copy or cut until the page reloads.
  let pasteEnabled = false;

  // Indexing controls and settings.
  let settingsContentFolders = [];
  let debugLoggingEnabled = true;
  let scanPollTimer = null;
  let contentPollTimer = null;
  let contentRunId = 0;

  // ===== Helpers and formatters ============================================

  function escapeHtml(value) {
    if (value === undefined || value === null || value === '') return '';
    return String(value)
      .replace(/&/g, '&amp;')
      .replace(/</g, '&lt;')
      .replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;');
  }

  function formatBytes(bytes) {
    if (!bytes || !(bytes > 0)) return '-';
    const units = ['B', 'KB', 'MB', 'GB', 'TB'];
    let i = Math.floor(Math.log(bytes) / Math.log(1024));
    // Guard the logarithm's rounding at exact powers of 1024.
    if (i + 1 < units.length && bytes >= Math.pow(1024, i + 1)) i++;
    if (i > 0 && bytes < Math.pow(1024, i)) i--;
    i = Math.max(0, Math.min(i, units.length - 1));
    const value = Math.round((bytes / Math.pow(1024, i)) * 10) / 10;
    return String(value) + ' ' + units[i];
  }

  function formatDate(seconds) {
    if (!seconds || seconds <= 0) return '-';
    const d = new Date(seconds * 1000);
    if (isNaN(d.getTime())) return '-';
    const pad = (n) => String(n).padStart(2, '0');
    return d.getUTCFullYear() + '-' + pad(d.getUTCMonth() + 1) + '-' + pad(d.getUTCDate()) + ' ' +
      pad(d.getUTCHours()) + ':' + pad(d.getUTCMinutes()) + ':' + pad(d.getUTCSeconds());
  }

  const ICONS_BY_EXT = (function () {
    const groups = [
      ['🖼️', 'png jpg jpeg gif webp svg ico'],
      ['🎬', 'mp4 mov avi mkv'],
      ['🎵', 'mp3 wav flac m4a'],
      ['📦', 'zip rar 7z tar gz'],
      ['📕', 'pdf'],
      ['📝', 'txt rtf md'],
      ['📄', 'doc docx'],
      ['📊', 'xls xlsx csv ppt pptx'],
      ['💻', 'go py js ts java c cpp cs html css'],
      ['⚙️', 'exe bat cmd ps1'],
    ];
    const map = new Map();
    groups.forEach(([icon, exts]) => exts.split(' ').forEach((e) => map.set(e, icon)));
    return map;
  })();

  function getFileIcon(isDir, ext) {
    if (isDir) return '📁';
    return ICONS_BY_EXT.get(String(ext || '').toLowerCase()) || '📄';
  }

  function formatCount(n) {
    return Number(n || 0).toLocaleString();
  }

  function percentOf(done, total) {
    return total > 0 ? Math.round((done / total) * 100) : 0;
  }

  function postJSON(url, body) {
    return fetch(url, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    });
  }

  function getJSON(url, options) {
    return fetch(url, options).then((res) => res.json());
  }

  // "C:\" → "C:", "/" stays "/": the root as the Location list names it.
  function rootLabel(root) {
    return root.length > 1 ? root.replace(/[\\/]+$/, '') : root;
  }

  // The last element of a path: "D:\a\b.txt" → "b.txt".
  function baseName(p) {
    return String(p).split(/[\\/]/).pop();
  }

  // Local storage may be switched off or full; the page then simply
  // forgets between visits.
  function loadStored(key, fallback) {
    try {
      const raw = window.localStorage.getItem(key);
      return raw === null ? fallback : JSON.parse(raw);
    } catch (e) {
      return fallback;
    }
  }

  function saveStored(key, value) {
    try {
      window.localStorage.setItem(key, JSON.stringify(value));
    } catch (e) {
      // Nothing to do: the setting lasts until the page is closed.
    }
  }

  // An extension as the exclusion list keeps it: lower case, without the
  // "*." or "." a user may type in front of it.
  function normaliseExt(text) {
    return String(text).trim().toLowerCase().replace(/^[*.]+/, '');
  }

  function storedExcludes() {
    const stored = loadStored(STORE_KEYS.excludeExts, null);
    if (!Array.isArray(stored)) return DEFAULT_EXCLUDES.slice();
    const list = [];
    stored.forEach((item) => {
      const ext = typeof item === 'string' ? normaliseExt(item) : '';
      if (ext !== '' && !list.includes(ext)) list.push(ext);
    });
    return list;
  }

  // Paths on Windows compare without regard to case.
  function samePathText(a, b) {
    return platformSeparator === '\\' ? a.toLowerCase() === b.toLowerCase() : a === b;
  }

  // Whether `p` is `base` or lies beneath it.
  function isWithin(p, base) {
    if (!p || !base) return false;
    if (samePathText(p, base)) return true;
    const prefix = /[\\/]$/.test(base) ? base : base + platformSeparator;
    return p.length > prefix.length && samePathText(p.slice(0, prefix.length), prefix);
  }

  // A sidebar path as the service lists it: "~" and "~/Documents" become
  // folders of the home folder, once the page knows it.
  function resolvePlace(p) {
    if (!p || p[0] !== '~') return p;
    if (homePath === '') return '';
    const rest = p.slice(1).replace(/^[\\/]+/, '').split(/[\\/]+/).filter((s) => s !== '');
    if (rest.length === 0) return homePath;
    return homePath.replace(/[\\/]+$/, '') + platformSeparator + rest.join(platformSeparator);
  }

  // ===== Messages ==========================================================
  // Failures of the user's own actions (paste, delete, rename, new folder)
  // appear as small messages in the corner that go away by themselves or on
  // a click, and never block the page.
  const TOAST_MS = 6000;
  const TOAST_LIMIT = 4;

  function dismissToast(toast) {
    if (toast.parentNode) toast.parentNode.removeChild(toast);
  }

  function showError(text) {
    const toast = document.createElement('div');
    toast.className = 'toast toast-error';
    toast.setAttribute('role', 'alert');
    toast.textContent = text;
    toast.title = 'Click to dismiss';
    toast.addEventListener('click', () => dismissToast(toast));
    el.toastContainer.appendChild(toast);
    while (el.toastContainer.children.length > TOAST_LIMIT) dismissToast(el.toastContainer.firstChild);
    setTimeout(() => dismissToast(toast), TOAST_MS);
  }

  // "Could not delete 2 items: a.txt, b.txt" — names only, the first few.
  function failedItemsText(verb, paths) {
    const names = paths.slice(0, 3).map(baseName).join(', ');
    const more = paths.length > 3 ? ' and ' + (paths.length - 3) + ' more' : '';
    return 'Could not ' + verb + ' ' + paths.length + (paths.length === 1 ? ' item: ' : ' items: ') + names + more;
  }

  // The reason in a failed request: the service's plain-text error, or the
  // browser's.
  function errorText(err) {
    return err && err.message ? err.message : String(err);
  }

  // ===== Search view =======================================================

  function searchParams() {
    const params = new URLSearchParams();
    params.append('q', el.searchInput.value.trim());
    params.append('sort', state.sortBy);
    params.append('asc', state.sortAsc ? 'true' : 'false');
    params.append('limit', String(state.limit));
    params.append('offset', String(state.offset));
    if (state.searchContent) params.append('content', 'true');
    if (state.excludeExts.length > 0) params.append('exclude', state.excludeExts.join(','));
    if (!state.searchEntireDisk && state.folderFilter) params.append('folder', state.folderFilter);
    return params;
  }

  // Runs the search from its first page.
  function fetchResults() {
    state.offset = 0;
    requestSearchPage(false);
  }

  // The next page of the search on screen, appended below its rows.
  function loadMoreResults() {
    if (tableView !== 'search' || !moreResults || searchInFlight) return;
    state.offset = nextOffset;
    requestSearchPage(true);
  }

  // First pages and further pages share one request number and one abort
  // handle, so only the answer to the newest request of either kind is ever
  // drawn: a new search drops a further page still on its way.
  function requestSearchPage(append) {
    if (searchAbort) searchAbort.abort();
    searchAbort = new AbortController();
    const reqId = ++currentReqId;
    searchInFlight = true;
    const params = searchParams();
    const key = searchKey(params);

    fetch('/api/search?' + params.toString(), { signal: searchAbort.signal })
      .then((res) => {
        if (reqId !== currentReqId) return null;
        return res.json();
      })
      .then((data) => {
        if (data === null || reqId !== currentReqId) return;
        searchInFlight = false;
        if (append) {
          appendResults(data.results || [], data.total || 0, data.took_ms || 0);
        } else {
          if (key !== drawnSearchKey) el.tableContainer.scrollTop = 0;
          drawnSearchKey = key;
          renderResults(data.results || [], data.total || 0, data.took_ms || 0);
        }
      })
      .catch((err) => {
        if (err && err.name === 'AbortError') return;
        if (reqId !== currentReqId) return;
        searchInFlight = false;
        console.error('Search fetch error:', err);
      });
  }

  // Everything that makes a search but the page it asks for.
  function searchKey(params) {
    const copy = new URLSearchParams(params);
    copy.delete('offset');
    return copy.toString();
  }

  // Whether the table is scrolled (nearly) to its end, where the next page
  // is due.
  function nearTableEnd() {
    const c = el.tableContainer;
    return c.scrollTop + c.clientHeight >= c.scrollHeight - 150;
  }

  function loadMoreIfAtEnd() {
    if (nearTableEnd()) loadMoreResults();
  }

  function fileRowHtml(item, withExtras) {
    const isDir = item.is_dir === true;
    const selected = state.selectedPaths.has(item.path) ? ' class="selected"' : '';
    let name = '<div class="file-name-row"><span class="file-icon">' + escapeHtml(getFileIcon(isDir, item.ext)) +
      '</span><span class="file-name-text">' + escapeHtml(item.name) + '</span>';
    if (withExtras && item.is_network === true) name += '<span class="badge-network">Network</span>';
    name += '</div>';
    if (withExtras && item.snippet) {
      name += '<div class="snippet-preview">Preview: ' + escapeHtml(item.snippet) + '</div>';
    }
    let type = 'Folder';
    if (!isDir) type = item.ext ? escapeHtml(String(item.ext).toUpperCase()) + ' File' : 'File';
    const path = escapeHtml(item.path);
    return '<tr data-path="' + path + '" data-dir="' + (isDir ? 'true' : 'false') + '"' + selected + '>' +
      '<td class="col-name file-name-cell">' + name + '</td>' +
      '<td class="col-type">' + type + '</td>' +
      '<td class="col-size text-right">' + (isDir ? '-' : formatBytes(item.size)) + '</td>' +
      '<td class="col-modified text-right">' + formatDate(item.modified_at) + '</td>' +
      '<td class="col-created text-right">' + formatDate(item.created_at) + '</td>' +
      '<td class="col-path" title="' + path + '">' + path + '</td>' +
      '</tr>';
  }

  function messageRowHtml(text) {
    return '<tr><td colspan="6" class="empty-cell">' + escapeHtml(text) + '</td></tr>';
  }

  function renderSearchFigures(total, tookMs) {
    el.badgeMatchCount.textContent = formatCount(total) + (total === 1 ? ' match' : ' matches');
    el.statusQuerySpeed.textContent = Number(tookMs || 0).toFixed(1) + ' ms';
  }

  function renderResults(results, total, tookMs) {
    renderSearchFigures(total, tookMs);
    tableView = 'search';
    results = results || [];
    shownPaths = new Set(results.map((r) => r.path));
    nextOffset = results.length;
    moreResults = results.length > 0 && nextOffset < total;
    if (results.length === 0) {
      el.tableBody.innerHTML = messageRowHtml('No files found matching criteria.');
      updateSelectionUI();
      return;
    }
    el.tableBody.innerHTML = results.map((r) => fileRowHtml(r, true)).join('');
    updateSelectionUI();
    loadMoreIfAtEnd();
  }

  function appendResults(results, total, tookMs) {
    renderSearchFigures(total, tookMs);
    nextOffset += results.length;
    moreResults = results.length > 0 && nextOffset < total;
    const fresh = results.filter((r) => !shownPaths.has(r.path));
    fresh.forEach((r) => shownPaths.add(r.path));
    if (fresh.length > 0) el.tableBody.insertAdjacentHTML('beforeend', fresh.map((r) => fileRowHtml(r, true)).join(''));
    updateSelectionUI();
    loadMoreIfAtEnd();
  }

  // ----- Sorting -------------------------------------------------------------
  // A header click sorts by its key, a second click on the same header
  // reverses. Searches ask the service for that order; a folder listing is
  // sorted here.
  function sortBy(key) {
    if (state.sortBy === key) {
      state.sortAsc = !state.sortAsc;
    } else {
      state.sortBy = key;
      state.sortAsc = true;
    }
    renderSortMarks();
    if (tableView === 'browse') renderBrowseItems(browseItems);
    else fetchResults();
  }

  function renderSortMarks() {
    el.resultsTable.querySelectorAll('th.sortable').forEach((th) => {
      const key = th.dataset.sort;
      const mark = document.getElementById('sort_' + key);
      const active = key === state.sortBy;
      if (mark) mark.textContent = active ? (state.sortAsc ? '▲' : '▼') : '';
      th.setAttribute('aria-sort', active ? (state.sortAsc ? 'ascending' : 'descending') : 'none');
    });
  }

  // Byte order of the UTF-8 forms, as the service compares names: code
  // points, so characters beyond the basic plane sort after all others.
  function compareText(a, b) {
    const n = Math.min(a.length, b.length);
    for (let i = 0; i < n; i++) {
      let x = a.charCodeAt(i);
      let y = b.charCodeAt(i);
      if (x === y) continue;
      if (x >= 0xd800 && x <= 0xdfff) x += 0x2000; else if (x >= 0xe000) x -= 0x800;
      if (y >= 0xd800 && y <= 0xdfff) y += 0x2000; else if (y >= 0xe000) y -= 0x800;
      return x < y ? -1 : 1;
    }
    return a.length - b.length;
  }

  function compareNumbers(a, b) {
    return (Number(a) || 0) - (Number(b) || 0);
  }

  // The ascending order of the service's keys; ties go by name.
  function compareEntries(a, b, key) {
    const byName = () => compareText(String(a.name || '').toLowerCase(), String(b.name || '').toLowerCase());
    switch (key) {
      case 'path':
        return compareText(String(a.path || '').toLowerCase(), String(b.path || '').toLowerCase());
      case 'size':
        return compareNumbers(a.size, b.size) || byName();
      case 'created':
        return compareNumbers(a.created_at, b.created_at) || byName();
      case 'modified':
        return compareNumbers(a.modified_at, b.modified_at) || byName();
      case 'type':
      case 'ext':
        return compareText(String(a.ext || ''), String(b.ext || '')) || byName();
      default:
        return byName();
    }
  }

  // A listing keeps its folders above its files in either direction, as
  // file managers do; within each group it follows the chosen column. The
  // service already lists by name ascending, so that order is kept as sent.
  function sortedListing(items) {
    if (state.sortBy === 'name' && state.sortAsc) return items;
    const key = state.sortBy;
    const dir = state.sortAsc ? 1 : -1;
    return items.slice().sort((a, b) =>
      ((b.is_dir === true) - (a.is_dir === true)) || dir * compareEntries(a, b, key));
  }

  function updateSelectionUI() {
    const n = state.selectedPaths.size;
    el.btnCopyFile.disabled = n === 0;
    el.btnCutFile.disabled = n === 0;
    el.btnDelete.disabled = n === 0;
    el.btnRename.disabled = n !== 1;
    el.btnNewFolder.disabled = false;
    el.btnPasteFile.disabled = !pasteEnabled;
  }

  function clearRowHighlights() {
    el.tableBody.querySelectorAll('tr.selected').forEach((tr) => tr.classList.remove('selected'));
  }

  function selectRow(row, additive) {
    const path = row.dataset.path;
    selectionAnchor = path;
    selectionLead = path;
    if (additive) {
      if (state.selectedPaths.has(path)) {
        state.selectedPaths.delete(path);
        row.classList.remove('selected');
      } else {
        state.selectedPaths.add(path);
        row.classList.add('selected');
      }
    } else {
      state.selectedPaths.clear();
      clearRowHighlights();
      state.selectedPaths.add(path);
      row.classList.add('selected');
    }
    updateSelectionUI();
  }

  function tableRows() {
    return Array.from(el.tableBody.querySelectorAll('tr[data-path]'));
  }

  // Selects the rows from the anchor to `row` (in table order, starting at
  // the anchor), replacing the selection; `additive` keeps what was
  // selected besides. Without an anchor on screen it is a plain click.
  function selectRange(row, additive) {
    const rows = tableRows();
    const from = rows.findIndex((r) => r.dataset.path === selectionAnchor);
    const to = rows.indexOf(row);
    if (from < 0 || to < 0) {
      selectRow(row, additive);
      return;
    }
    if (!additive) {
      state.selectedPaths.clear();
      clearRowHighlights();
    }
    const step = to >= from ? 1 : -1;
    for (let i = from; ; i += step) {
      state.selectedPaths.add(rows[i].dataset.path);
      rows[i].classList.add('selected');
      if (i === to) break;
    }
    selectionLead = row.dataset.path;
    updateSelectionUI();
  }

  // Arrow keys move the selection one row (Home and End to the ends); with
  // Shift they stretch a range from the anchor.
  function moveSelection(step, extend) {
    const rows = tableRows();
    if (rows.length === 0) return;
    const lead = rows.findIndex((r) => r.dataset.path === selectionLead);
    let target;
    if (lead >= 0) target = Math.max(0, Math.min(rows.length - 1, lead + step));
    else target = step === Infinity || step === -1 ? rows.length - 1 : 0;
    const row = rows[target];
    if (extend && lead >= 0) selectRange(row, false);
    else selectRow(row, false);
    row.scrollIntoView({ block: 'nearest' });
  }

  function selectAllRows() {
    const rows = tableRows();
    if (rows.length === 0) return;
    state.selectedPaths.clear();
    rows.forEach((r) => {
      state.selectedPaths.add(r.dataset.path);
      r.classList.add('selected');
    });
    selectionAnchor = rows[0].dataset.path;
    selectionLead = rows[rows.length - 1].dataset.path;
    updateSelectionUI();
  }

  function setEntireDisk(on) {
    state.searchEntireDisk = on;
    el.btnScopeEntireDisk.classList.toggle('active', on);
    el.btnScopeEntireDisk.textContent = on ? '🌐 Entire PC: ON' : '🌐 All Drives';
  }

  function setSearchMode() {
    state.mode = 'search';
    el.modeBadge.textContent = 'Search Mode';
    el.modeBadge.classList.remove('browse');
    updateSidebarActive();
  }

  function onContentSearchChange() {
    state.searchContent = el.chkContentSearch.checked;
    el.contentSearchLabel.classList.toggle('active', state.searchContent);
    el.statusSearchMode.textContent = state.searchContent ? 'Mode: File Content' : 'Mode: Filename';
    el.searchInput.placeholder = state.searchContent
      ? 'Search text inside files (e.g. error, "SELECT *", auth_token)...'
      : 'Search filenames or wildcards (e.g. *.zip, report, as*.log)...';
    fetchResults();
  }

  function pollStatus() {
    getJSON('/api/status')
      .then((s) => {
        if (!s || s.indexed_count === undefined) return;
        if (s.is_content_indexing === true) {
          const done = s.content_indexed || 0;
          const total = s.content_total || 0;
          const pct = percentOf(done, total);
          el.statusIndexedTotal.textContent =
            '⚡ Indexing content: ' + formatCount(done) + ' / ' + formatCount(total) + ' files (' + pct + '%)';
          el.fseventsText.textContent = 'Indexing content ' + pct + '%...';
        } else if (!el.btnRefreshContent.classList.contains('indexing')) {
          el.statusIndexedTotal.textContent = formatCount(s.indexed_count) + ' objects indexed';
          if (el.fseventsText.textContent.startsWith('Indexing content')) el.fseventsText.textContent = 'Ready';
        }
      })
      .catch(() => {});
  }

  // ===== Browse view and file actions ======================================

  // Lists a folder. The answer tells whether it was listed; a listing that
  // moves to another place is remembered for Back unless `record` is false
  // (Back and Forward themselves).
  function browseTo(path, { record = true } = {}) {
    return getJSON('/api/browse?path=' + encodeURIComponent(path))
      .then((data) => {
        if (!data || data.success !== true) return false;
        const from = currentLocation();
        state.mode = 'browse';
        state.browsePath = data.path;
        state.parentPath = data.parent || '';
        el.modeBadge.textContent = 'Browse Mode';
        el.modeBadge.classList.add('browse');
        updateBreadcrumbs(data.path);
        renderBrowseItems(data.items || []);
        updateSidebarActive();
        if (record) recordVisit(from);
        return true;
      })
      .catch((err) => {
        console.error('Browse error:', err);
        return false;
      });
  }

  function renderBrowseItems(items) {
    tableView = 'browse';
    browseItems = items;
    moreResults = false;
    el.badgeMatchCount.textContent = items.length + ' items';
    el.statusQuerySpeed.textContent = 'Browse';
    if (items.length === 0) {
      el.tableBody.innerHTML = messageRowHtml('Folder is empty.');
      updateSelectionUI();
      return;
    }
    el.tableBody.innerHTML = sortedListing(items).map((it) => fileRowHtml(it, false)).join('');
    updateSelectionUI();
  }

  // ----- History -------------------------------------------------------------

  function currentLocation() {
    return state.mode === 'browse' ? { mode: 'browse', path: state.browsePath } : { mode: 'search' };
  }

  function sameLocation(a, b) {
    return a.mode === b.mode && (a.mode === 'search' || a.path === b.path);
  }

  // After moving away from `from` by the user's own step: it becomes the
  // place Back returns to, and Forward starts over.
  function recordVisit(from) {
    if (sameLocation(from, currentLocation())) return;
    navHistory.back.push(from);
    if (navHistory.back.length > HISTORY_LIMIT) navHistory.back.shift();
    navHistory.forward = [];
    updateNavButtons();
  }

  function updateNavButtons() {
    el.btnNavHistoryBack.disabled = navHistory.back.length === 0;
    el.btnNavHistoryForward.disabled = navHistory.forward.length === 0;
  }

  function goToLocation(loc) {
    if (loc.mode === 'browse') return browseTo(loc.path, { record: false });
    showSearchView();
    return Promise.resolve(true);
  }

  // One step through the history: `from` and `to` are the two stacks. A
  // place that can no longer be listed is dropped, and the next step goes
  // past it.
  function stepHistory(from, to) {
    if (navHistory.busy || from.length === 0) return;
    navHistory.busy = true;
    const here = currentLocation();
    const target = from[from.length - 1];
    goToLocation(target).then((ok) => {
      navHistory.busy = false;
      if (from[from.length - 1] === target) from.pop();
      if (ok) to.push(here);
      updateNavButtons();
    });
  }

  function goBack() {
    stepHistory(navHistory.back, navHistory.forward);
  }

  function goForward() {
    stepHistory(navHistory.forward, navHistory.back);
  }

  // The search view with the query still in the field.
  function showSearchView() {
    if (state.mode === 'browse') setSearchMode();
    fetchResults();
  }

  // The mode badge switches between the two views: search shows the
  // current query's results, browse lists the last folder browsed.
  function toggleMode() {
    if (state.mode === 'browse') {
      const from = currentLocation();
      showSearchView();
      recordVisit(from);
    } else {
      browseTo(state.browsePath);
    }
  }

  function crumbHtml(label, path) {
    return '<span class="breadcrumb-item" data-path="' + escapeHtml(path) + '">' + escapeHtml(label) + '</span>';
  }

  function updateBreadcrumbs(p) {
    p = p || '';
    const pieces = p.split(/[\\/]/).filter((s) => s !== '');
    const crumbs = [];
    let running = '';
    let sep = '\\';
    if (p.length >= 2 && p[1] === ':') {
      running = p.slice(0, 2) + '\\';
      crumbs.push(crumbHtml(running, running));
    } else if (p[0] === '/') {
      // A POSIX path: the file-system root is the first crumb.
      running = '/';
      sep = '/';
      crumbs.push(crumbHtml('/', '/'));
    }
    pieces.forEach((piece, i) => {
      if (i === 0 && piece.endsWith(':')) return;
      running = running === '' ? piece : running + (running.endsWith(sep) ? '' : sep) + piece;
      crumbs.push(crumbHtml(piece, running));
    });
    el.breadcrumbTrail.innerHTML = crumbs.join('<span class="breadcrumb-separator"> &gt; </span>');
    el.btnNavBack.disabled = state.parentPath === '';
  }

  // ----- Sidebar -------------------------------------------------------------

  // Marks the drive or Quick Access entry that holds the folder being
  // browsed: the one with the longest path that is the folder or above it.
  function updateSidebarActive() {
    const entries = el.appSidebar.querySelectorAll('.sidebar-disk-item[data-path], .sidebar-nav-item[data-path]');
    let best = null;
    let bestLength = -1;
    if (state.mode === 'browse') {
      entries.forEach((entry) => {
        const place = resolvePlace(entry.dataset.path);
        if (place && isWithin(state.browsePath, place) && place.length >= bestLength) {
          best = entry;
          bestLength = place.length;
        }
      });
    }
    entries.forEach((entry) => entry.classList.toggle('active', entry === best));
  }

  function clampSidebarWidth(px) {
    return Math.max(SIDEBAR_MIN_PX, Math.min(SIDEBAR_MAX_PX, Math.round(px)));
  }

  function setSidebarCollapsed(collapsed) {
    el.appSidebar.classList.toggle('collapsed', collapsed);
    el.btnToggleSidebar.setAttribute('aria-expanded', collapsed ? 'false' : 'true');
  }

  function toggleSidebar() {
    const collapsed = !el.appSidebar.classList.contains('collapsed');
    setSidebarCollapsed(collapsed);
    saveStored(STORE_KEYS.sidebarCollapsed, collapsed);
  }

  function restoreSidebar() {
    const width = loadStored(STORE_KEYS.sidebarWidth, null);
    if (typeof width === 'number' && isFinite(width)) el.appSidebar.style.width = clampSidebarWidth(width) + 'px';
    setSidebarCollapsed(loadStored(STORE_KEYS.sidebarCollapsed, false) === true);
  }

  // Dragging the strip sets the sidebar's width, within its bounds; the
  // width is kept once the drag ends.
  function startSidebarResize(e) {
    if (e.button !== 0) return;
    e.preventDefault();
    const startX = e.clientX;
    const startWidth = el.appSidebar.getBoundingClientRect().width;
    const strip = el.sidebarResizer;
    strip.setPointerCapture(e.pointerId);
    document.body.classList.add('sidebar-resizing');
    const move = (ev) => {
      el.appSidebar.style.width = clampSidebarWidth(startWidth + ev.clientX - startX) + 'px';
    };
    const end = () => {
      strip.removeEventListener('pointermove', move);
      strip.removeEventListener('pointerup', end);
      strip.removeEventListener('pointercancel', end);
      document.body.classList.remove('sidebar-resizing');
      saveStored(STORE_KEYS.sidebarWidth, clampSidebarWidth(el.appSidebar.getBoundingClientRect().width));
    };
    strip.addEventListener('pointermove', move);
    strip.addEventListener('pointerup', end);
    strip.addEventListener('pointercancel', end);
  }

  function refreshDisks() {
    el.btnRefreshDisks.disabled = true;
    loadDisks().then(() => {
      el.btnRefreshDisks.disabled = false;
    });
  }

  function loadDisks() {
    return getJSON('/api/disks')
      .then((data) => {
        if (!data || data.success !== true || !data.disks) return;
        state.disks = data.disks;
        renderDiskList(data.disks);
        updateScopeDropdown(data.disks);
        updateSidebarActive();
      })
      .catch((err) => console.error('Failed to load drives:', err));
  }

  function renderDiskList(disks) {
    el.sidebarDiskList.innerHTML = disks.map((d) =>
      '<div class="sidebar-disk-item" data-path="' + escapeHtml(d.mount_point) + '" title="' + escapeHtml(d.name) + '">' +
      '<span class="disk-icon">' + (escapeHtml(d.icon) || '💾') + '</span>' +
      '<div class="disk-meta"><span class="disk-name">' + escapeHtml(d.name) + '</span>' +
      '<span class="disk-sub">' + escapeHtml(String(d.type || '').toUpperCase()) + ' • ' + formatBytes(d.total_bytes) +
      '</span></div></div>').join('');
  }

  function updateScopeDropdown(disks) {
    let html = '<option value="">🌐 All Drives &amp; Shares</option>';
    disks.forEach((d) => {
      html += '<option value="' + escapeHtml(d.mount_point) + '">' + (escapeHtml(d.icon) || '💾') + ' ' +
        escapeHtml(d.name) + '</option>';
    });
    html += '<option value="custom">📂 Choose Folder...</option>';
    el.searchScopeSelect.innerHTML = html;
    el.searchScopeSelect.selectedIndex = 0;
  }

  // ----- Scope: Choose Folder... ---------------------------------------------

  // Asks for a folder to search in: the service's folder dialog where there
  // is one, else a typed path. Cancelling keeps the scope as it was.
  function chooseScopeFolder() {
    const suggestion = state.folderFilter && state.folderFilter !== 'custom' ? state.folderFilter : state.browsePath;
    const asked = hasFolderPicker
      ? getJSON('/api/dialog/pick-folder')
        .then((data) => (data && data.success === true && typeof data.path === 'string' ? data.path : ''))
        .catch((err) => {
          console.error('Folder picker error:', err);
          return '';
        })
      : Promise.resolve(window.prompt('Enter the folder to search in:', suggestion));
    return asked.then((answer) => {
      const folder = (answer || '').trim();
      if (folder === '') {
        showScopeOption(state.folderFilter);
        return;
      }
      state.folderFilter = folder;
      showScopeOption(folder);
      setEntireDisk(false);
      fetchResults();
    });
  }

  // Shows `folder` as the chosen scope, adding an entry for it above
  // "Choose Folder..." when the list has none.
  function showScopeOption(folder) {
    const select = el.searchScopeSelect;
    let option = Array.from(select.options).find((o) => o.value === folder && o.value !== 'custom');
    if (!option) {
      option = document.createElement('option');
      option.value = folder;
      option.textContent = '📂 ' + folder;
      option.dataset.chosen = 'true';
      const custom = Array.from(select.options).find((o) => o.value === 'custom');
      select.insertBefore(option, custom || null);
    }
    select.value = folder;
  }

  // The folder that Paste and New Folder act on.
  function actionTargetDir() {
    return state.mode === 'browse' ? state.browsePath : platformRoot;
  }

  // After a change on disk: list the folder again, or search again.
  function refreshView() {
    if (state.mode === 'browse') browseTo(state.browsePath);
    else fetchResults();
  }

  function putOnClipboard(isCut) {
    if (state.selectedPaths.size === 0) return;
    postJSON('/api/clipboard/file', { paths: Array.from(state.selectedPaths), is_cut: isCut }).catch(() => {});
    pasteEnabled = true;
    updateSelectionUI();
  }

  // The JSON answer of a request, or a failure carrying the service's
  // plain-text error.
  function jsonOrError(res) {
    if (res.ok) return res.json();
    return res.text().then((text) => {
      throw new Error(text.trim() || res.status + ' ' + res.statusText);
    });
  }

  function pasteFromClipboard() {
    postJSON('/api/clipboard/paste', { target_dir: actionTargetDir() })
      .then(jsonOrError)
      .then((data) => {
        if (data && data.success === true) {
          refreshView();
          return;
        }
        const failed = data && Array.isArray(data.failed) ? data.failed : [];
        showError(failed.length > 0 ? failedItemsText('paste', failed) : 'Paste failed');
      })
      .catch((err) => showError('Paste failed: ' + errorText(err)));
  }

  function deleteSelected() {
    const n = state.selectedPaths.size;
    if (n === 0) return;
    if (!window.confirm('Are you sure you want to delete ' + n + ' selected item(s)?')) return;
    postJSON('/api/delete', { paths: Array.from(state.selectedPaths) })
      .then(jsonOrError)
      .then((data) => {
        const failed = data && Array.isArray(data.failed) ? data.failed : [];
        if (failed.length > 0) showError(failedItemsText('delete', failed));
      })
      .catch((err) => showError('Delete failed: ' + errorText(err)))
      .then(() => {
        state.selectedPaths.clear();
        refreshView();
      });
  }

  function createFolder() {
    const name = window.prompt('Enter new folder name:', 'New Folder');
    if (name === null || name.trim() === '') return;
    postJSON('/api/mkdir', { target_dir: actionTargetDir(), name: name })
      .then(jsonOrError)
      .then((data) => {
        if (!data || data.success !== true) showError('Could not create folder "' + name + '"');
      })
      .catch((err) => showError('New folder failed: ' + errorText(err)))
      .then(() => refreshView());
  }

  // ----- Rename --------------------------------------------------------------

  // The name field holds the current name with the part before the
  // extension selected, so typing replaces the name and keeps the type.
  function selectStem() {
    const name = el.inputRename.value;
    const row = el.tableBody.querySelector('tr[data-path="' + cssEscape(renameSource || '') + '"]');
    const isDir = row ? row.dataset.dir === 'true' : false;
    const dot = name.lastIndexOf('.');
    el.inputRename.focus();
    el.inputRename.setSelectionRange(0, !isDir && dot > 0 ? dot : name.length);
  }

  function cssEscape(text) {
    return window.CSS && CSS.escape ? CSS.escape(text) : text.replace(/["\\]/g, '\\$&');
  }

  function startRename() {
    if (state.selectedPaths.size !== 1) return;
    renameSource = firstSelected();
    el.renameModalPath.textContent = renameSource;
    el.renameModalPath.title = renameSource;
    el.inputRename.value = baseName(renameSource);
    el.btnConfirmRename.disabled = false;
    openModal(el.renameModal);
    selectStem();
  }

  function cancelRename() {
    renameSource = null;
    closeAllModals();
  }

  // Sends the rename; the dialog closes on success and stays open with the
  // service's reason shown on failure, so the name can be corrected.
  function confirmRename() {
    const oldPath = renameSource;
    if (oldPath === null || el.btnConfirmRename.disabled) return;
    const newName = el.inputRename.value;
    if (newName.trim() === baseName(oldPath)) {
      cancelRename();
      return;
    }
    el.btnConfirmRename.disabled = true;
    postJSON('/api/rename', { old_path: oldPath, new_name: newName })
      .then(jsonOrError)
      .then((data) => {
        if (!data || data.success !== true || typeof data.new_path !== 'string') {
          throw new Error('no confirmation from the service');
        }
        renameSource = null;
        closeAllModals();
        // The renamed entry stays selected under its new path.
        if (state.selectedPaths.delete(oldPath)) state.selectedPaths.add(data.new_path);
        if (selectionAnchor === oldPath) selectionAnchor = data.new_path;
        if (selectionLead === oldPath) selectionLead = data.new_path;
        refreshView();
      })
      .catch((err) => {
        const reason = errorText(err);
        showError(reason.startsWith('Rename failed') ? reason : 'Rename failed: ' + reason);
        if (renameSource === oldPath) selectStem();
      })
      .then(() => {
        el.btnConfirmRename.disabled = false;
      });
  }

  // ----- Exclusions ----------------------------------------------------------

  function renderExclusionChips() {
    el.exclusionChips.innerHTML = state.excludeExts.map((ext) =>
      '<span class="chip" data-ext="' + escapeHtml(ext) + '">' + escapeHtml(ext) +
      '<span class="chip-remove" data-ext="' + escapeHtml(ext) + '" role="button" title="Stop excluding ' +
      escapeHtml(ext) + ' files">×</span></span>').join('');
  }

  // The list changed: keep it, show it, and search again where the table
  // shows search results (a folder listing is not filtered).
  function exclusionsChanged() {
    saveStored(STORE_KEYS.excludeExts, state.excludeExts);
    renderExclusionChips();
    if (tableView !== 'browse') fetchResults();
  }

  // Adds what the field holds: one or more extensions separated by commas
  // or spaces, each normalised, none twice.
  function addTypedExclusions() {
    const typed = el.inputNewExclude.value.split(/[\s,;]+/).map(normaliseExt).filter((x) => x !== '');
    el.inputNewExclude.value = '';
    let changed = false;
    typed.forEach((ext) => {
      if (state.excludeExts.includes(ext)) return;
      state.excludeExts.push(ext);
      changed = true;
    });
    if (changed) exclusionsChanged();
  }

  function removeExclusion(ext) {
    const i = state.excludeExts.indexOf(ext);
    if (i < 0) return;
    state.excludeExts.splice(i, 1);
    exclusionsChanged();
  }

  function openPath(path) {
    postJSON('/api/open', { path: path }).catch(() => {});
  }

  function firstSelected() {
    const it = state.selectedPaths.values().next();
    return it.done ? null : it.value;
  }

  function copyText(text) {
    if (navigator.clipboard) navigator.clipboard.writeText(text).catch(() => {});
  }

  // Clicks on menu entries are passed on to the buttons, so a disabled
  // button (Paste before any copy) makes its entry do nothing.
  function clickIfEnabled(button) {
    if (!button.disabled) button.click();
  }

  function runMenuAction(action) {
    const first = firstSelected();
    switch (action) {
      case 'open':
        if (first !== null) openPath(first);
        break;
      case 'reveal':
        if (first !== null) postJSON('/api/reveal', { path: first }).catch(() => {});
        break;
      case 'copy-path':
        if (first !== null) copyText(first);
        break;
      case 'copy-name':
        if (first !== null) copyText(first.split(/[\\/]/).pop());
        break;
      case 'cut':
        clickIfEnabled(el.btnCutFile);
        break;
      case 'copy-file':
        clickIfEnabled(el.btnCopyFile);
        break;
      case 'paste':
        clickIfEnabled(el.btnPasteFile);
        break;
      case 'new-folder':
        clickIfEnabled(el.btnNewFolder);
        break;
      case 'delete':
        clickIfEnabled(el.btnDelete);
        break;
      case 'rename':
        clickIfEnabled(el.btnRename);
        break;
      default:
        break;
    }
  }

  // Opens the first selected entry as a double-click would: a folder is
  // listed, a file opened with its program.
  function openSelected() {
    const first = firstSelected();
    if (first === null) return;
    const row = el.tableBody.querySelector('tr[data-path="' + cssEscape(first) + '"]');
    if (row && row.dataset.dir === 'true') browseTo(first);
    else openPath(first);
  }

  // ----- Keyboard ------------------------------------------------------------

  // Keys typed into a field belong to the field.
  function isTypingTarget(node) {
    if (!node || !node.tagName) return false;
    if (node.isContentEditable) return true;
    if (node.tagName === 'TEXTAREA' || node.tagName === 'SELECT') return true;
    if (node.tagName !== 'INPUT') return false;
    return !['checkbox', 'radio', 'button', 'submit', 'reset', 'range', 'color', 'file'].includes(node.type);
  }

  // The action a key stands for, or null.
  function shortcutFor(e) {
    const ctrl = e.ctrlKey || e.metaKey;
    const key = e.key.length === 1 ? e.key.toLowerCase() : e.key;
    if (e.altKey) {
      if (ctrl || e.shiftKey) return null;
      if (key === 'ArrowLeft') return () => clickIfEnabled(el.btnNavHistoryBack);
      if (key === 'ArrowRight') return () => clickIfEnabled(el.btnNavHistoryForward);
      if (key === 'ArrowUp') return () => clickIfEnabled(el.btnNavBack);
      return null;
    }
    if (ctrl) {
      if (e.shiftKey) {
        if (key === 'n') return () => clickIfEnabled(el.btnNewFolder);
        if (key === 'c') return () => runMenuAction('copy-path');
        return null;
      }
      if (key === 'c') return () => clickIfEnabled(el.btnCopyFile);
      if (key === 'x') return () => clickIfEnabled(el.btnCutFile);
      if (key === 'v') return () => clickIfEnabled(el.btnPasteFile);
      if (key === 'l') return () => runMenuAction('reveal');
      if (key === 'a') return selectAllRows;
      return null;
    }
    switch (key) {
      case 'F2': return () => clickIfEnabled(el.btnRename);
      case 'Delete': return () => clickIfEnabled(el.btnDelete);
      case 'Enter': return openSelected;
      case 'ArrowDown': return () => moveSelection(1, e.shiftKey);
      case 'ArrowUp': return () => moveSelection(-1, e.shiftKey);
      case 'Home': return () => moveSelection(-Infinity, e.shiftKey);
      case 'End': return () => moveSelection(Infinity, e.shiftKey);
      default: return null;
    }
  }

  function onKeyDown(e) {
    if (e.defaultPrevented || e.isComposing) return;
    if (e.key === 'Escape') {
      hideContextMenu();
      if (el.renameModal.classList.contains('show')) cancelRename();
      return;
    }
    // Shortcuts act on the table; an open dialog or a field has the keys,
    // and Enter on a focused button presses that button.
    if (el.modalBackdrop.classList.contains('show') || isTypingTarget(e.target)) return;
    if (e.key === 'Enter' && e.target.closest && e.target.closest('button, a, [role="button"]')) return;
    const action = shortcutFor(e);
    if (!action) return;
    e.preventDefault();
    hideContextMenu();
    action();
  }

  function showContextMenu(e) {
    e.preventDefault();
    const row = e.target.closest('tr[data-path]');
    if (!row) {
      hideContextMenu();
      return;
    }
    const path = row.dataset.path;
    if (!state.selectedPaths.has(path)) {
      state.selectedPaths.clear();
      clearRowHighlights();
      state.selectedPaths.add(path);
      row.classList.add('selected');
      selectionAnchor = path;
      selectionLead = path;
      updateSelectionUI();
    }
    el.contextMenu.style.left = e.clientX + 'px';
    el.contextMenu.style.top = e.clientY + 'px';
    el.contextMenu.classList.add('show');
  }

  function hideContextMenu() {
    el.contextMenu.classList.remove('show');
  }

  // ===== Indexing controls and settings ====================================

  function openModal(dialog) {
    closeAllModals();
    el.modalBackdrop.classList.add('show');
    dialog.classList.add('show');
  }

  function closeAllModals() {
    el.modalBackdrop.classList.remove('show');
    allModals.forEach((m) => m.classList.remove('show'));
  }

  function refreshIconHtml(spinning) {
    return '<span id="refreshIcon" class="refresh-icon' + (spinning ? ' spinning' : '') + '">🔄</span>';
  }

  function resetRefreshButton() {
    el.btnRefresh.disabled = false;
    el.btnRefresh.innerHTML = refreshIconHtml(false) + ' Full Refresh';
  }

  function stopScanPoll() {
    if (scanPollTimer !== null) clearInterval(scanPollTimer);
    scanPollTimer = null;
  }

  function fullRefresh() {
    el.btnRefresh.disabled = true;
    el.btnRefresh.innerHTML = refreshIconHtml(true) + ' Scanning...';
    postJSON('/api/scan', { path: state.currentRoot || platformRoot, clear: true, index_content: state.searchContent })
      .then((res) => res.json())
      .then((data) => {
        console.log('Scan started:', data);
        stopScanPoll();
        const timer = setInterval(() => pollScanProgress(timer), 500);
        scanPollTimer = timer;
      })
      .catch((err) => {
        console.error('Scan request failed:', err);
        resetRefreshButton();
      });
  }

  function pollScanProgress(timer) {
    getJSON('/api/status')
      .then((s) => {
        // An answer that arrives after its loop ended changes nothing.
        if (scanPollTimer !== timer) return;
        const count = s.indexed_count || 0;
        if (s.indexed_count !== undefined) {
          el.statusIndexedTotal.textContent = formatCount(count) + ' objects indexed';
        }
        if (s.is_scanning === true) {
          el.fseventsText.textContent = 'Scanning (' + formatCount(count) + ')...';
          el.btnRefresh.innerHTML = refreshIconHtml(true) + ' ' + formatCount(count) + '...';
          fetchResults();
        } else {
          stopScanPoll();
          resetRefreshButton();
          el.fseventsText.textContent = 'Ready';
          fetchResults();
        }
      })
      .catch(() => {
        if (scanPollTimer !== timer) return;
        stopScanPoll();
        resetRefreshButton();
      });
  }

  function onIndexRootChange() {
    const value = el.indexRootSelect.value;
    if (value === 'custom') {
      const answer = window.prompt('Enter directory path to index (e.g. D:\\ or C:\\Users):', state.currentRoot);
      if (answer === null || answer.trim() === '') return;
      state.currentRoot = answer;
      clickIfEnabled(el.btnRefresh);
      return;
    }
    if (value === '') return;
    state.currentRoot = value;
    clickIfEnabled(el.btnRefresh);
  }

  function openNetworkDialog() {
    el.inputNetworkPath.value = '';
    el.chkNetworkIndexContent.checked = el.chkContentSearch.checked;
    openModal(el.networkModal);
  }

  function addNetworkDrive() {
    const path = el.inputNetworkPath.value.trim();
    if (path === '') return;
    const indexContent = el.chkNetworkIndexContent.checked;
    closeAllModals();
    postJSON('/api/scan', { path: path, clear: false, index_content: indexContent })
      .then(() => {
        state.folderFilter = path;
        loadDisks();
        setTimeout(fetchResults, 300);
      })
      .catch((err) => console.error('Failed to add network drive:', err));
  }

  const CONTENT_ICON_IDLE = '<span id="refreshContentIcon" class="refresh-content-icon">⚡</span>';
  const CONTENT_ICON_PULSING = '<span id="refreshContentIcon" class="refresh-content-icon pulsing">⚡</span>';

  function resetContentButton() {
    el.btnRefreshContent.disabled = false;
    el.btnRefreshContent.classList.remove('indexing');
    el.btnRefreshContent.innerHTML = CONTENT_ICON_IDLE + ' Refresh Content Index';
  }

  function stopContentPoll() {
    if (contentPollTimer !== null) clearInterval(contentPollTimer);
    contentPollTimer = null;
  }

  function refreshContentIndex() {
    console.log('[btnRefreshContent] Clicked');
    const runId = ++contentRunId;
    el.btnRefreshContent.classList.add('indexing');
    el.btnRefreshContent.disabled = true;
    el.btnRefreshContent.innerHTML = CONTENT_ICON_PULSING + ' Indexing...';
    fetch('/api/refresh-content', { method: 'POST' })
      .then((res) => res.json())
      .then((data) => {
        console.log('[btnRefreshContent] Response:', data);
        if (!data || data.success !== true) {
          console.warn('[btnRefreshContent] Refresh did not start:', data);
          el.btnRefreshContent.innerHTML = '⚠️ Failed to start';
          setTimeout(() => {
            if (runId === contentRunId) resetContentButton();
          }, 2000);
          return;
        }
        stopContentPoll();
        let polls = 0;
        const timer = setInterval(() => {
          polls++;
          pollContentProgress(timer, polls, runId);
        }, 60);
        contentPollTimer = timer;
      })
      .catch((err) => {
        console.error('[btnRefreshContent] Refresh content error:', err);
        resetContentButton();
      });
  }

  function pollContentProgress(timer, n, runId) {
    getJSON('/api/status')
      .then((s) => {
        if (contentPollTimer !== timer) return;
        const done = s.content_indexed || 0;
        const total = s.content_total || 0;
        const pct = percentOf(done, total);
        console.log('[btnRefreshContent Poll #' + n + '] is_indexing=' + s.is_content_indexing + ' done=' + done +
          ' total=' + total + ' pct=' + pct + '% last=' + s.last_content_indexed);
        if (s.is_content_indexing === true) {
          if (total > 0) {
            el.btnRefreshContent.innerHTML =
              CONTENT_ICON_PULSING + ' ' + pct + '% (' + formatCount(done) + '/' + formatCount(total) + ')';
            el.statusIndexedTotal.textContent =
              '⚡ Indexing content: ' + formatCount(done) + ' / ' + formatCount(total) + ' files (' + pct + '%)';
            el.fseventsText.textContent = 'Indexing content ' + pct + '% (' + done + '/' + total + ')...';
          } else {
            el.btnRefreshContent.innerHTML = CONTENT_ICON_PULSING + ' Preparing...';
            el.statusIndexedTotal.textContent = '⚡ Scanning folders for text files...';
            el.fseventsText.textContent = 'Preparing index...';
          }
          return;
        }
        stopContentPoll();
        const last = s.last_content_indexed;
        const final = typeof last === 'number' && last >= 0 ? last : done;
        console.log('[btnRefreshContent] Finished: final=' + final + ' done=' + done + ' total=' + total);
        el.btnRefreshContent.disabled = false;
        el.btnRefreshContent.classList.remove('indexing');
        el.btnRefreshContent.textContent = '✅ Done: ' + formatCount(final) + ' files indexed';
        el.statusIndexedTotal.textContent = '✅ Content indexed: ' + formatCount(final) +
          (total > 0 ? ' / ' + formatCount(total) : '') + ' files (100%)';
        el.fseventsText.textContent = '✓ ' + formatCount(final) + ' content files';
        if (!el.chkContentSearch.checked) {
          el.chkContentSearch.checked = true;
          el.chkContentSearch.dispatchEvent(new Event('change'));
        } else {
          fetchResults();
        }
        setTimeout(() => {
          // A newer run owns the button by now.
          if (runId !== contentRunId) return;
          resetContentButton();
          if (!el.fseventsText.textContent.startsWith('Indexing')) el.fseventsText.textContent = 'Ready';
        }, 4000);
      })
      .catch((err) => {
        if (contentPollTimer !== timer) return;
        console.error('[btnRefreshContent] Polling error:', err);
        stopContentPoll();
        resetContentButton();
      });
  }

  function loadSettingsUI() {
    getJSON('/api/settings')
      .then((data) => {
        if (!data || data.success !== true || !data.settings) return;
        settingsContentFolders = Array.isArray(data.settings.content_folders) ? data.settings.content_folders.slice() : [];
        updateDebugUI(data.settings.debug_logging !== false);
        renderSettingsFoldersList();
      })
      .catch((err) => console.error('Failed to load settings:', err));
  }

  function renderSettingsFoldersList() {
    if (settingsContentFolders.length === 0) {
      el.settingsContentFoldersList.innerHTML =
        '<div class="settings-folder-empty">No specific folders configured. (Default: all indexed files are eligible)</div>';
      return;
    }
    el.settingsContentFoldersList.innerHTML = settingsContentFolders.map((folder, i) =>
      '<div class="settings-folder-item"><span class="settings-folder-path" title="' + escapeHtml(folder) + '">📁 ' +
      escapeHtml(folder) + '</span><button class="btn-remove-folder" data-idx="' + i +
      '" title="Remove folder">✕</button></div>').join('');
  }

  function addContentFolder(path) {
    if (!settingsContentFolders.includes(path)) {
      settingsContentFolders.push(path);
      renderSettingsFoldersList();
    }
  }

  function addTypedContentFolder() {
    const path = el.inputNewContentFolder.value.trim();
    if (path === '') return;
    addContentFolder(path);
    el.inputNewContentFolder.value = '';
  }

  function resetBrowseFolderButton() {
    el.btnBrowseContentFolder.disabled = false;
    el.btnBrowseContentFolder.textContent = '📂 Browse...';
  }

  function browseContentFolder() {
    el.btnBrowseContentFolder.disabled = true;
    el.btnBrowseContentFolder.textContent = '⏳ Browsing...';
    getJSON('/api/dialog/pick-folder')
      .then((data) => {
        const path = data && typeof data.path === 'string' ? data.path.trim() : '';
        if (data && data.success === true && path !== '') addContentFolder(path);
      })
      .catch((err) => console.error('Folder picker error:', err))
      .then(resetBrowseFolderButton);
  }

  function openSettings() {
    resetBrowseFolderButton();
    loadSettingsUI();
    openModal(el.settingsModal);
  }

  function saveSettingsAndRefresh() {
    const button = el.btnSaveSettingsAndRefresh;
    const idleText = button.textContent;
    button.disabled = true;
    button.textContent = 'Saving & Indexing...';
    postJSON('/api/settings', { content_folders: settingsContentFolders.slice(), debug_logging: el.chkDebugLogging.checked })
      .then(() => {
        closeAllModals();
        clickIfEnabled(el.btnRefreshContent);
      })
      .catch((err) => console.error('Failed to save settings:', err))
      .then(() => {
        button.disabled = false;
        button.textContent = idleText;
      });
  }

  function updateDebugUI(enabled) {
    debugLoggingEnabled = enabled;
    el.chkDebugLogging.checked = enabled;
    el.btnToggleDebug.textContent = enabled ? '🐛 Debug: ON' : '🐛 Debug: OFF';
    el.btnToggleDebug.style.opacity = enabled ? '1' : '0.7';
    el.btnToggleDebug.title = enabled
      ? 'Verbose Console Debug Logging is ON (Click to turn OFF)'
      : 'Verbose Console Debug Logging is OFF (Click to turn ON)';
  }

  function toggleDebug() {
    const enabled = !debugLoggingEnabled;
    updateDebugUI(enabled);
    postJSON('/api/debug-log', { enabled: enabled }).catch((err) => console.error('Failed to toggle debug logging:', err));
  }

  function copyZelle() {
    if (!navigator.clipboard) return;
    navigator.clipboard.writeText(LINKS.zelle.email).then(() => {
      el.btnCopyZelle.textContent = 'Copied!';
      setTimeout(() => {
        el.btnCopyZelle.textContent = 'Copy Email';
      }, 2000);
    }).catch(() => {});
  }

  function applyLinks() {
    document.querySelectorAll('[data-link]').forEach((node) => {
      const link = LINKS[node.dataset.link];
      if (!link) return;
      node.dataset.url = link.url;
      if (node.tagName === 'A') node.textContent = link.label;
    });
    document.querySelectorAll('[data-account]').forEach((node) => {
      const link = LINKS[node.dataset.account];
      if (link) node.textContent = link.label;
    });
  }

  // Learns the platform's default root and puts it where the markup names
  // the Windows one.
  function loadPlatform() {
    getJSON('/api/platform')
      .then((data) => {
        if (!data || data.success !== true || typeof data.default_root !== 'string' || data.default_root === '') return;
        if (typeof data.separator === 'string' && data.separator !== '') platformSeparator = data.separator;
        if (typeof data.home === 'string') homePath = data.home;
        hasFolderPicker = data.folder_picker === true;
        updateSidebarActive();
        const oldRoot = platformRoot;
        platformRoot = data.default_root;
        if (platformRoot === oldRoot) return;
        if (state.currentRoot === oldRoot) state.currentRoot = platformRoot;
        if (state.mode === 'search' && state.browsePath === oldRoot) {
          state.browsePath = platformRoot;
          const crumb = el.breadcrumbTrail.querySelector('.breadcrumb-item[data-path]');
          if (crumb && crumb.dataset.path === oldRoot) {
            crumb.dataset.path = platformRoot;
            crumb.textContent = '💾 ' + platformRoot;
          }
        }
        [el.indexRootSelect, el.searchScopeSelect].forEach((select) => {
          Array.from(select.options).forEach((opt) => {
            if (opt.value !== oldRoot) return;
            opt.value = platformRoot;
            opt.textContent = '💾 Local Disk (' + rootLabel(platformRoot) + ')';
          });
        });
      })
      .catch(() => {});
  }

  // ===== Event wiring ======================================================

  el.searchInput.addEventListener('input', () => {
    if (debounceTimer !== null) clearTimeout(debounceTimer);
    if (state.mode === 'browse') {
      const from = currentLocation();
      setSearchMode();
      recordVisit(from);
    }
    el.btnClearSearch.style.display = el.searchInput.value !== '' ? '' : 'none';
    debounceTimer = setTimeout(() => {
      debounceTimer = null;
      fetchResults();
    }, 35);
  });

  el.btnClearSearch.addEventListener('click', () => {
    if (debounceTimer !== null) clearTimeout(debounceTimer);
    debounceTimer = null;
    el.searchInput.value = '';
    el.btnClearSearch.style.display = 'none';
    fetchResults();
  });

  el.btnScopeEntireDisk.addEventListener('click', () => {
    setEntireDisk(!state.searchEntireDisk);
    fetchResults();
  });

  el.searchScopeSelect.addEventListener('change', () => {
    if (el.searchScopeSelect.value === 'custom') {
      chooseScopeFolder();
      return;
    }
    state.folderFilter = el.searchScopeSelect.value;
    setEntireDisk(false);
    fetchResults();
  });

  // From the query field, Down moves to the first result.
  el.searchInput.addEventListener('keydown', (e) => {
    if (e.key !== 'ArrowDown' || e.altKey || e.ctrlKey || e.metaKey || e.shiftKey) return;
    const first = tableRows()[0];
    if (!first) return;
    e.preventDefault();
    el.searchInput.blur();
    selectRow(first, false);
    first.scrollIntoView({ block: 'nearest' });
  });

  el.resultsTable.querySelector('thead').addEventListener('click', (e) => {
    if (e.target.closest('.resizer')) return;
    const th = e.target.closest('th.sortable[data-sort]');
    if (th) sortBy(th.dataset.sort);
  });

  el.tableContainer.addEventListener('scroll', loadMoreIfAtEnd, { passive: true });

  el.exclusionChips.addEventListener('click', (e) => {
    const remove = e.target.closest('.chip-remove');
    if (remove) removeExclusion(remove.dataset.ext);
  });
  el.btnAddExclude.addEventListener('click', addTypedExclusions);
  el.inputNewExclude.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter') return;
    e.preventDefault();
    addTypedExclusions();
  });

  el.chkContentSearch.addEventListener('change', onContentSearchChange);

  el.tableBody.addEventListener('click', (e) => {
    const row = e.target.closest('tr[data-path]');
    if (!row) return;
    if (e.shiftKey) selectRange(row, e.ctrlKey || e.metaKey);
    else selectRow(row, e.ctrlKey || e.metaKey);
  });

  el.tableBody.addEventListener('dblclick', (e) => {
    const row = e.target.closest('tr[data-path]');
    if (!row) return;
    if (row.dataset.dir === 'true') browseTo(row.dataset.path);
    else openPath(row.dataset.path);
  });

  el.tableBody.addEventListener('contextmenu', showContextMenu);

  el.btnNavBack.addEventListener('click', () => {
    if (state.parentPath !== '') browseTo(state.parentPath);
  });
  el.btnNavHistoryBack.addEventListener('click', goBack);
  el.btnNavHistoryForward.addEventListener('click', goForward);
  el.modeBadge.addEventListener('click', toggleMode);
  el.breadcrumbTrail.addEventListener('click', (e) => {
    const crumb = e.target.closest('.breadcrumb-item[data-path]');
    if (crumb) browseTo(crumb.dataset.path);
  });

  el.btnToggleSidebar.addEventListener('click', toggleSidebar);
  el.sidebarResizer.addEventListener('pointerdown', startSidebarResize);
  el.btnRefreshDisks.addEventListener('click', refreshDisks);

  el.btnCopyFile.addEventListener('click', () => putOnClipboard(false));
  el.btnCutFile.addEventListener('click', () => putOnClipboard(true));
  el.btnPasteFile.addEventListener('click', pasteFromClipboard);
  el.btnDelete.addEventListener('click', deleteSelected);
  el.btnNewFolder.addEventListener('click', createFolder);
  el.btnRename.addEventListener('click', startRename);

  el.btnConfirmRename.addEventListener('click', confirmRename);
  el.btnCancelRename.addEventListener('click', cancelRename);
  el.btnCloseRename.addEventListener('click', cancelRename);
  el.inputRename.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter') return;
    e.preventDefault();
    confirmRename();
  });

  document.addEventListener('keydown', onKeyDown);

  // One handler for the whole page: menu entries, sidebar entries, outside
  // links, and hiding the context menu.
  document.addEventListener('click', (e) => {
    const item = e.target.closest('.context-menu-item');
    if (item) runMenuAction(item.dataset.action);
    hideContextMenu();

    const place = e.target.closest('.sidebar-disk-item, .sidebar-nav-item');
    if (place && place.dataset.path) browseTo(place.dataset.path);

    const link = e.target.closest('.btn-open-url');
    if (link && link.dataset.url) {
      e.preventDefault();
      postJSON('/api/open-url', { url: link.dataset.url }).catch(() => {});
    }
  });

  el.indexRootSelect.addEventListener('change', onIndexRootChange);
  el.btnRefresh.addEventListener('click', fullRefresh);

  el.btnAddNetworkDrive.addEventListener('click', openNetworkDialog);
  el.btnConfirmAddNetwork.addEventListener('click', addNetworkDrive);
  el.btnCloseNetwork.addEventListener('click', closeAllModals);
  el.btnCancelNetwork.addEventListener('click', closeAllModals);

  el.btnRefreshContent.addEventListener('click', refreshContentIndex);

  el.btnSettings.addEventListener('click', openSettings);
  el.btnCloseSettings.addEventListener('click', closeAllModals);
  el.btnCancelSettings.addEventListener('click', closeAllModals);
  el.btnAddContentFolder.addEventListener('click', addTypedContentFolder);
  el.inputNewContentFolder.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter') return;
    e.preventDefault();
    addTypedContentFolder();
  });
  el.btnBrowseContentFolder.addEventListener('click', browseContentFolder);
  el.settingsContentFoldersList.addEventListener('click', (e) => {
    const button = e.target.closest('.btn-remove-folder');
    if (!button) return;
    const idx = Number(button.dataset.idx);
    if (idx >= 0 && idx < settingsContentFolders.length) {
      settingsContentFolders.splice(idx, 1);
      renderSettingsFoldersList();
    }
  });
  el.chkDebugLogging.addEventListener('change', () => updateDebugUI(el.chkDebugLogging.checked));
  el.btnSaveSettingsAndRefresh.addEventListener('click', saveSettingsAndRefresh);

  el.btnToggleDebug.addEventListener('click', toggleDebug);

  el.btnAbout.addEventListener('click', () => openModal(el.aboutModal));
  el.btnCloseAbout.addEventListener('click', closeAllModals);
  el.btnDoneAbout.addEventListener('click', closeAllModals);
  el.btnBuyCoffee.addEventListener('click', () => openModal(el.coffeeModal));
  el.btnAboutToCoffee.addEventListener('click', () => openModal(el.coffeeModal));
  el.btnCloseCoffee.addEventListener('click', closeAllModals);
  el.btnDoneCoffee.addEventListener('click', closeAllModals);
  el.btnCopyZelle.addEventListener('click', copyZelle);

  // ===== Start-up ==========================================================
  applyLinks();
  restoreSidebar();
  renderExclusionChips();
  renderSortMarks();
  renderSettingsFoldersList();
  loadPlatform();
  loadDisks();
  fetchResults();
  loadSettingsUI();
  setInterval(pollStatus, 1000);
  el.searchInput.focus();
})();
