// VelkSearch page script. Everything lives in this one function so nothing
// leaks into the global scope. Sections, in order: configuration, element
// lookups, state, helpers and formatters, requests (the one helper every
// call goes through, and how failures are shown), rendering (one function
// per view, each drawing from the state), behaviour (search view, browse
// view and file actions, indexing controls and settings), and last the
// event wiring and start-up.
(function () {
  'use strict';

  // ===== Configuration =====================================================
  // The product's web page and the support addresses shown in the About and
  // support dialogs. Change them here only; the markup takes them from here.
  const LINKS = {
    website: { url: 'https://velksearch.example/', label: 'velksearch.example' },
    coffee: { url: 'https://buymeacoffee.example/velkllc', label: 'buymeacoffee.example/velkllc' },
    paypal: { url: 'https://paypal.example/velkllc', label: 'paypal.example/velkllc' },
    kofi: { url: 'https://ko-fi.example/velkllc', label: 'ko-fi.example/velkllc' },
    zelle: { email: 'support@velksearch.example', label: 'support@velksearch.example' },
  };

  // What the browser keeps between visits: the exclusion list and the
  // sidebar's width and state.
  const STORE_KEYS = {
    excludeExts: 'velk.excludeExts',
    sidebarWidth: 'velk.sidebarWidth',
    sidebarCollapsed: 'velk.sidebarCollapsed',
    session: 'velk.session',
  };
  const DEFAULT_EXCLUDES = ['tmp', 'log'];
  const SIDEBAR_MIN_PX = 160;
  const SIDEBAR_MAX_PX = 400;
  const HISTORY_LIMIT = 100;
  const SEARCH_DEBOUNCE_MS = 35;
  const STATUS_PERIOD_MS = 1000;
  const SCAN_POLL_MS = 500;
  const CONTENT_POLL_MS = 60;
  // Failures of the user's own actions appear as small messages in the
  // corner that go away by themselves or on a click, and never block.
  const TOAST_MS = 6000;
  const TOAST_LIMIT = 4;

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
    brandTag: document.querySelector('.brand-tag'),
    aboutVersion: document.querySelector('#aboutModal .modal-version'),

    chkContentSearch: $('chkContentSearch'),
    contentSearchLabel: document.querySelector('.content-search-checkbox-label'),
    btnRefreshContent: $('btnRefreshContent'),
    searchScopeSelect: $('searchScopeSelect'),
    btnScopeEntireDisk: $('btnScopeEntireDisk'),
    searchInput: $('searchInput'),
    btnClearSearch: $('btnClearSearch'),
    btnSyntaxHelp: $('btnSyntaxHelp'),
    syntaxCard: $('syntaxCard'),
    queryNote: $('queryNote'),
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
    statusDot: document.querySelector('#fseventsStatus .dot-indicator'),
    statusSelection: $('statusSelection'),
    statusSelectionDivider: $('statusSelectionDivider'),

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
    networkReindexNote: $('networkReindexNote'),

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
  // Everything the page knows lives here; the render functions draw from it
  // and no decision is read back from the page.
  const state = {
    // The search as the service is asked for it.
    searchContent: false,
    sortBy: 'name',
    sortAsc: true,
    excludeExts: storedExcludes(),
    limit: 100,
    offset: 0,
    folderFilter: '',
    searchEntireDisk: false,
    // The root that Full Refresh indexes: the service's, learnt from its
    // status at start-up, and whatever a scan request made current since.
    // Empty until known, which keeps Full Refresh disabled.
    currentRoot: '',
    // Selected entries by full path, in the order they were selected; the
    // row a Shift range starts from (anchor) and the one it reaches (lead).
    selectedPaths: new Set(),
    selectionAnchor: null,
    selectionLead: null,
    // "search" or "browse"; the folder the crumbs show (the one listed, or
    // the indexed root before any listing) and its parent. New Folder and
    // Paste act on that folder; empty until it is known.
    mode: 'search',
    browsePath: '',
    parentPath: '',
    disks: [],
    disksLoaded: false,

    // What the service told about its platform: the default root ("C:\" on
    // Windows, "/" elsewhere), the separator, the home folder ("~") and
    // whether it can show a folder dialog.
    platform: { root: 'C:\\', separator: '\\', home: '', folderPicker: false, name: '' },

    // Searching: the newest request's number, the pending debounce timer,
    // the abort handle of the request in flight, and whether it is out.
    currentReqId: 0,
    // The newest listing asked for: an older one that answers late (a slow
    // folder) is not drawn over what the user did since.
    browseReqId: 0,
    // Whether the service answered the last status poll.
    connected: true,
    // Scans this page asked for: a status answer asked for before the
    // latest one does not set the root back.
    scansAsked: 0,
    debounceTimer: null,
    searchAbort: null,
    searchInFlight: false,
    // The index's change counter: the last one the status reported, and the
    // one known when the rows on screen were asked for. A difference means
    // the rows may be out of date.
    indexGeneration: null,
    drawnGeneration: null,

    // What the table shows: "search" results or a "browse" listing, the
    // entries in table order, the search's total and timing, where its next
    // page starts and whether there is one, and the search (query, sort,
    // filters) the rows answer, so a redraw of the same search keeps the
    // scroll position.
    table: { view: 'none', items: [], total: 0, tookMs: 0, nextOffset: 0, moreResults: false, searchKey: '', html: null },
    // The answer's highlight patterns (lower-cased literal pieces of its
    // query's terms) and the filters the service read as text.
    highlight: [],
    unparsed: [],
    // The query syntax card is open.
    syntaxCardOpen: false,
    // The folder listing as received; the table shows a sorted copy.
    browseItems: [],

    // Visited places, each { mode: 'search' } or { mode: 'browse', path }.
    history: { back: [], forward: [], busy: false },

    // Scope list: folders chosen through "Choose Folder..." and the value
    // the list shows. Location list: the value it shows.
    scopeChosen: [],
    scopeShown: '',
    locationShown: '',

    // The open dialog (one at a time) and the context menu's corner.
    openDialog: null,
    menuAt: null,
    // The entry being renamed.
    renameSource: null,
    // Paste stays enabled from the first copy or cut until the page reloads.
    pasteEnabled: false,
    sidebarCollapsed: false,

    // Indexing controls: the Full Refresh loop, the content-refresh loop
    // (its run number tells a newer run's button from an older one's), the
    // status texts, and the Settings dialog's working list.
    scanPollTimer: null,
    scanRunning: false,
    contentPollTimer: null,
    contentRunId: 0,
    contentIndexing: false,
    statusText: 'Ready',
    settingsContentFolders: [],
    debugLoggingEnabled: true,
    // The Debug state when the Settings dialog opened; null while it is closed.
    debugAtSettingsOpen: null,
  };

  // ===== Helpers and formatters ============================================

  // A carriage return is written as a reference: the parser reads a raw one
  // as a line feed, and a path read back from a row must be the path listed.
  function escapeHtml(value) {
    if (value === undefined || value === null || value === '') return '';
    return String(value)
      .replace(/&/g, '&amp;')
      .replace(/</g, '&lt;')
      .replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;')
      .replace(/\r/g, '&#13;');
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

  // "C:\" → "C:", "/" stays "/": the root as the Location list names it.
  function rootLabel(root) {
    return root.length > 1 ? root.replace(/[\\/]+$/, '') : root;
  }

  // The last element of a path: "D:\a\b.txt" → "b.txt".
  function baseName(p) {
    return String(p).split(/[\\/]/).pop();
  }

  // The folder holding `p`: "/a/b" → "/a", "/a" → "/", "C:\a" → "C:\"; ""
  // for a root.
  function parentDir(p) {
    const trimmed = String(p).length > 1 ? String(p).replace(/[\\/]+$/, '') : String(p);
    const i = Math.max(trimmed.lastIndexOf('/'), trimmed.lastIndexOf('\\'));
    if (i < 0 || i === trimmed.length - 1) return '';
    if (i === 0) return trimmed[0];
    if (i === 2 && trimmed[1] === ':') return trimmed.slice(0, 3);
    return trimmed.slice(0, i);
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
    return state.platform.separator === '\\' ? a.toLowerCase() === b.toLowerCase() : a === b;
  }

  // Whether `p` is `base` or lies beneath it.
  function isWithin(p, base) {
    if (!p || !base) return false;
    if (samePathText(p, base)) return true;
    const prefix = /[\\/]$/.test(base) ? base : base + state.platform.separator;
    return p.length > prefix.length && samePathText(p.slice(0, prefix.length), prefix);
  }

  // A sidebar path as the service lists it: "~" and "~/Documents" become
  // folders of the home folder, once the page knows it.
  function resolvePlace(p) {
    if (!p || p[0] !== '~') return p;
    const home = state.platform.home;
    if (home === '') return '';
    const rest = p.slice(1).replace(/^[\\/]+/, '').split(/[\\/]+/).filter((s) => s !== '');
    if (rest.length === 0) return home;
    return home.replace(/[\\/]+$/, '') + state.platform.separator + rest.join(state.platform.separator);
  }

  // ----- Query terms to highlight ---------------------------------------------
  // The query language's filter names: their values are no text to mark.
  const QUERY_FILTERS = new Set(['ext', 'size', 'dm', 'datemodified', 'dc', 'datecreated', 'len', 'parent',
    'infolder', 'under', 'regex']);
  const QUERY_MODIFIERS = new Set(['case', 'ww', 'wholeword', 'path', 'file', 'folder']);

  // The literal pieces of the query's terms that a result holds, lower-cased:
  // words and wildcards (split at * and ?), not negated words or groups and
  // not filter values. Reads the query as the service does (quotes, | < > !).
  function highlightPatterns(query) {
    let q = String(query || '').trim();
    if (q.slice(0, 8).toLowerCase() === 'content:') q = q.slice(8).trim();
    const out = [];
    const negated = [false];  // per open group
    let pendingNot = false;
    let word = '';
    let prefixable = -1;  // length of the unquoted start of the word
    let started = false;
    let inQuotes = false;
    const addWord = () => {
      if (started && !pendingNot && !negated[negated.length - 1]) {
        let rest = word;
        let limit = prefixable < 0 ? rest.length : prefixable;
        for (;;) {
          const colon = rest.indexOf(':');
          if (colon <= 0 || colon >= limit) break;
          const name = rest.slice(0, colon).toLowerCase();
          if (QUERY_FILTERS.has(name)) { rest = ''; break; }
          if (!QUERY_MODIFIERS.has(name)) break;
          rest = rest.slice(colon + 1);
          limit -= colon + 1;
        }
        rest.trim().toLowerCase().split(/[*?]+/).forEach((piece) => {
          if (piece !== '' && !out.includes(piece)) out.push(piece);
        });
      }
      if (started) pendingNot = false;
      word = '';
      prefixable = -1;
      started = false;
    };
    const chars = Array.from(q);
    for (let i = 0; i < chars.length; i++) {
      const c = chars[i];
      if (inQuotes) {
        if (c === '"') { inQuotes = false; addWord(); } else word += c;
      } else if (c === ' ' || c === '\t') {
        addWord();
      } else if (c === '"') {
        started = true;
        if (prefixable < 0) prefixable = word.length;
        inQuotes = true;
      } else if ((c === '<' || c === '>') && /(^|:)(size|dm|datemodified|dc|datecreated|len):$/i.test(word)) {
        word += c;
        started = true;
      } else if (c === '|') {
        addWord();
        pendingNot = false;
      } else if (c === '<') {
        addWord();
        negated.push(pendingNot || negated[negated.length - 1]);
        pendingNot = false;
      } else if (c === '>' && negated.length > 1) {
        addWord();
        negated.pop();
      } else if (c === '!' && !started && i + 1 < chars.length && !/[ \t|]/.test(chars[i + 1])) {
        pendingNot = true;
      } else {
        word += c;
        started = true;
      }
    }
    addWord();
    return out;
  }

  // `text` lower-cased one character at a time, keeping every position (a
  // character whose lower case has another length stays as it is).
  function foldForMatch(text) {
    let out = '';
    for (const ch of text) {
      const lower = ch.toLowerCase();
      out += lower.length === ch.length ? lower : ch;
    }
    return out;
  }

  // `text` (or its part from `start` to `end`) escaped, with each
  // occurrence of a pattern in the whole text marked.
  function highlightHtml(value, patterns, start, end) {
    const whole = value === undefined || value === null ? '' : String(value);
    const from = start === undefined ? 0 : start;
    const to = end === undefined ? whole.length : end;
    if (!patterns || patterns.length === 0 || whole === '') return escapeHtml(whole.slice(from, to));
    const text = whole;
    const folded = foldForMatch(text);
    const marked = new Uint8Array(text.length);
    let any = false;
    patterns.forEach((p) => {
      for (let at = folded.indexOf(p); at !== -1; at = folded.indexOf(p, at + p.length)) {
        marked.fill(1, at, at + p.length);
        any = true;
      }
    });
    if (!any) return escapeHtml(text.slice(from, to));
    let html = '';
    for (let i = from; i < to;) {
      let j = i;
      while (j < to && marked[j] === marked[i]) j++;
      const piece = escapeHtml(text.slice(i, j));
      html += marked[i] ? '<mark class="hl">' + piece + '</mark>' : piece;
      i = j;
    }
    return html;
  }

  function cssEscape(text) {
    return window.CSS && CSS.escape ? CSS.escape(text) : text.replace(/["\\]/g, '\\$&');
  }

  // ===== Requests ==========================================================
  // The one way the page talks to the service. Resolves with the JSON
  // answer. Rejects with an Error carrying the service's own message when
  // the service refuses (its plain-text error, or the "error" of a JSON
  // one), and with the browser's error when the request fails or the
  // answer is not JSON.
  //
  // Every request carries the service's secret in a header (a cookie would
  // go to every port of this host, to whatever listens there). The page
  // trades the token of the address it was opened with for the secret and
  // keeps it in this origin's storage, which other tabs and a reload share.
  let session = loadStored(STORE_KEYS.session, '');
  const sessionReady = openSession();

  // The token is taken out of the address bar first: the address stays in
  // the history, and a launch token is used up anyway.
  function openSession() {
    const token = new URLSearchParams(window.location.search).get('token');
    if (token === null) return Promise.resolve();
    window.history.replaceState(window.history.state, '', window.location.pathname + window.location.hash);
    return fetch('/api/session', { method: 'POST', headers: { 'X-Velk-Token': token } })
      .then((res) => (res.ok ? res.json() : null))
      .then((reply) => {
        if (reply && typeof reply.session === 'string') {
          session = reply.session;
          saveStored(STORE_KEYS.session, session);
        }
      })
      .catch(() => {}); // a secret kept from before may still do; the requests say if not
  }

  function request(url, { method = 'GET', body, signal } = {}) {
    const init = { method, signal, headers: {} };
    if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    return sessionReady.then(() => {
      init.headers['X-Velk-Session'] = session;
      return fetch(url, init);
    }).then((res) => {
      if (!res.ok) {
        return res.text().then((text) => {
          // Refusals come as {"error": "..."}, other failures as text.
          let reason = text.trim();
          try {
            const parsed = JSON.parse(reason);
            if (parsed && typeof parsed.error === 'string') reason = parsed.error;
          } catch (e) {
            // plain text
          }
          throw new Error(reason || res.status + ' ' + res.statusText);
        });
      }
      return res.json();
    });
  }

  // A value for a query string, each run of text encoded by `encodeRun`.
  // Paths may hold bytes that are not UTF-8, which replies send as lone
  // surrogates \udc80-\udcff: they go back as those bytes (encodeURIComponent
  // would throw on them, and URLSearchParams send U+FFFD).
  function encodeQueryValue(value, encodeRun = encodeURIComponent) {
    let out = '';
    let from = 0;
    for (let i = 0; i < value.length; i++) {
      const c = value.charCodeAt(i);
      const next = value.charCodeAt(i + 1);
      if (c >= 0xd800 && c <= 0xdbff && next >= 0xdc00 && next <= 0xdfff) {
        i++; // a pair: one character
      } else if (c >= 0xd800 && c <= 0xdfff) {
        // Any other lone surrogate is no byte of ours: U+FFFD, as the browser sends it.
        const byte = c >= 0xdc80 && c <= 0xdcff ? '%' + (c & 0xff).toString(16).toUpperCase() : '%EF%BF%BD';
        out += encodeRun(value.slice(from, i)) + byte;
        from = i + 1;
      }
    }
    return out + encodeRun(value.slice(from));
  }

  // As URLSearchParams writes a value (a space as "+").
  function formEncode(text) {
    return new URLSearchParams([['', text]]).toString().slice(1);
  }

  function queryString(params) {
    return Array.from(params, ([k, v]) => formEncode(k) + '=' + encodeQueryValue(v, formEncode)).join('&');
  }

  function post(url, body) {
    return request(url, { method: 'POST', body });
  }

  function isAbort(err) {
    return Boolean(err) && err.name === 'AbortError';
  }

  // The reason in a failed request: the service's message, or the browser's.
  function errorText(err) {
    return err && err.message ? err.message : String(err);
  }

  // How every failed request is shown: a message naming what failed and
  // the service's reason, and the console line where one is kept.
  function failed(what, consolePrefix) {
    return (err) => {
      if (isAbort(err)) return;
      if (consolePrefix) console.error(consolePrefix, err);
      showFailure(what, err);
    };
  }

  function showFailure(what, err) {
    const reason = errorText(err);
    showError(reason.startsWith(what + ' failed') ? reason : what + ' failed: ' + reason);
  }

  // ----- Messages --------------------------------------------------------------

  function dismissToast(toast) {
    if (toast.parentNode) toast.parentNode.removeChild(toast);
  }

  // The same message twice in a row is shown once, for longer.
  function showError(text) {
    const last = el.toastContainer.lastElementChild;
    if (last && last.textContent === text) dismissToast(last);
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
    return 'Could not ' + verb + ' ' + paths.length + (paths.length === 1 ? ' item: ' : ' items: ') + namesText(paths, 3);
  }

  // "a.txt, b.txt, c.txt and 2 more".
  function namesText(paths, shown) {
    const names = paths.slice(0, shown).map(baseName).join(', ');
    return names + (paths.length > shown ? ' and ' + (paths.length - shown) + ' more' : '');
  }

  // ===== Rendering =========================================================
  // Each function draws one part of the page from the state.

  function fileRowHtml(item, withExtras) {
    const isDir = item.is_dir === true;
    const selected = state.selectedPaths.has(item.path) ? ' class="selected"' : '';
    // Search rows mark the query's terms.
    const hl = withExtras ? state.highlight : null;
    let name = '<div class="file-name-row"><span class="file-icon">' + escapeHtml(getFileIcon(isDir, item.ext)) +
      '</span><span class="file-name-text">' + highlightHtml(item.name, hl) + '</span>';
    if (withExtras && item.is_network === true) name += '<span class="badge-network">Network</span>';
    name += '</div>';
    if (withExtras && item.snippet) {
      name += '<div class="snippet-preview">Preview: ' + highlightHtml(item.snippet, hl) + '</div>';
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
      '<td class="col-path" title="' + path + '">' + pathCellHtml(String(item.path), hl) + '</td>' +
      '</tr>';
  }

  // A long path gives way in its middle: the folders are cut short with an
  // ellipsis and the last element stays whole.
  function pathCellHtml(p, hl) {
    const cut = Math.max(p.lastIndexOf('/'), p.lastIndexOf('\\')) + 1;
    return '<span class="path-split"><span class="path-head">' + highlightHtml(p, hl, 0, cut) +
      '</span><span class="path-tail">' + highlightHtml(p, hl, cut, p.length) + '</span></span>';
  }

  function messageRowHtml(text) {
    return '<tr><td colspan="6" class="empty-cell">' + escapeHtml(text) + '</td></tr>';
  }

  // The search view: the figures and the rows of state.table. `appended`
  // rows at the end are added below the ones drawn; otherwise the body is
  // replaced in one step.
  // A quiet redraw leaves the rows alone when they are unchanged.
  function renderResults({ appended, quiet = false } = {}) {
    const t = state.table;
    el.badgeMatchCount.textContent = formatCount(t.total) + (t.total === 1 ? ' match' : ' matches');
    el.statusQuerySpeed.textContent = Number(t.tookMs || 0).toFixed(1) + ' ms';
    renderQueryNote();
    if (appended === undefined) {
      const html = t.items.length === 0
        ? messageRowHtml('No files found matching criteria.')
        : t.items.map((r) => fileRowHtml(r, true)).join('');
      if (!quiet || html !== t.html) el.tableBody.innerHTML = html;
      t.html = html;
    } else if (appended > 0) {
      el.tableBody.insertAdjacentHTML('beforeend',
        t.items.slice(t.items.length - appended).map((r) => fileRowHtml(r, true)).join(''));
      t.html = null;
    }
    updateSelectionUI();
  }

  // Filters whose value the service could not read were searched as text.
  function renderQueryNote() {
    const list = state.table.view === 'search' ? state.unparsed : [];
    el.queryNote.hidden = list.length === 0;
    el.queryNote.textContent = list.length === 0 ? '' : 'Searched as text, not as a filter: ' + list.join(', ');
  }

  function renderSyntaxCard() {
    el.syntaxCard.hidden = !state.syntaxCardOpen;
    el.btnSyntaxHelp.setAttribute('aria-expanded', state.syntaxCardOpen ? 'true' : 'false');
  }

  // The browse view: the listing of state.browsePath, sorted as chosen.
  function renderBrowseItems() {
    const items = state.table.items;
    state.table.html = null;
    el.badgeMatchCount.textContent = items.length + ' items';
    el.statusQuerySpeed.textContent = 'Browse';
    el.tableBody.innerHTML = items.length === 0
      ? messageRowHtml('Folder is empty.')
      : items.map((it) => fileRowHtml(it, false)).join('');
    updateSelectionUI();
  }

  // The selection: row highlights, the action buttons, the menu's entries
  // and the count in the status bar.
  function updateSelectionUI() {
    el.tableBody.querySelectorAll('tr[data-path]').forEach((tr) => {
      tr.classList.toggle('selected', state.selectedPaths.has(tr.dataset.path));
    });
    el.contextMenu.querySelectorAll('.context-menu-item[data-action]').forEach((item) => {
      const off = !canRun(item.dataset.action);
      item.classList.toggle('disabled', off);
      item.setAttribute('aria-disabled', off ? 'true' : 'false');
    });
    const n = state.selectedPaths.size;
    el.statusSelection.textContent = n > 0 ? formatCount(n) + ' selected' : '';
    el.statusSelection.hidden = n === 0;
    el.statusSelectionDivider.hidden = n === 0;
    el.btnCopyFile.disabled = !canRun('copy');
    el.btnCutFile.disabled = !canRun('cut');
    el.btnDelete.disabled = !canRun('delete');
    el.btnRename.disabled = !canRun('rename');
    el.btnNewFolder.disabled = !canRun('new-folder');
    el.btnPasteFile.disabled = !canRun('paste');
  }

  function renderMode() {
    const browse = state.mode === 'browse';
    el.modeBadge.textContent = browse ? 'Browse Mode' : 'Search Mode';
    el.modeBadge.classList.toggle('browse', browse);
    updateSidebarActive();
  }

  function crumbHtml(label, path) {
    return '<span class="breadcrumb-item" data-path="' + escapeHtml(path) + '">' + escapeHtml(label) + '</span>';
  }

  // The crumb trail of the folder the crumbs show, scrolled so that its
  // last crumb (the folder itself) is in view.
  function updateBreadcrumbs() {
    const p = state.browsePath || '';
    el.btnNavBack.disabled = state.parentPath === '';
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
    el.breadcrumbTrail.scrollLeft = el.breadcrumbTrail.scrollWidth;
  }

  function updateNavButtons() {
    el.btnNavHistoryBack.disabled = state.history.back.length === 0;
    el.btnNavHistoryForward.disabled = state.history.forward.length === 0;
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

  function optionHtml(value, label) {
    return '<option value="' + escapeHtml(value) + '">' + escapeHtml(label) + '</option>';
  }

  // The scope list: everywhere, the drives (or the platform's own places
  // until they arrive), folders chosen, and "Choose Folder..."; then the
  // entire-PC toggle.
  function updateScopeDropdown() {
    let html = optionHtml('', '🌐 All Drives & Shares');
    if (state.disksLoaded) {
      state.disks.forEach((d) => {
        html += optionHtml(d.mount_point, (d.icon || '💾') + ' ' + d.name);
      });
    } else {
      html += optionHtml(state.platform.root, '💾 Local Disk (' + rootLabel(state.platform.root) + ')');
      html += optionHtml('~', '🏠 User Profile');
    }
    const listed = new Set(state.disksLoaded ? state.disks.map((d) => d.mount_point) : [state.platform.root, '~']);
    state.scopeChosen.forEach((folder) => {
      if (!listed.has(folder)) html += optionHtml(folder, '📂 ' + folder);
    });
    html += optionHtml('custom', '📂 Choose Folder...');
    el.searchScopeSelect.innerHTML = html;
    el.searchScopeSelect.value = state.scopeShown;
    if (el.searchScopeSelect.selectedIndex < 0) el.searchScopeSelect.selectedIndex = 0;

    el.btnScopeEntireDisk.classList.toggle('active', state.searchEntireDisk);
    el.btnScopeEntireDisk.textContent = state.searchEntireDisk ? '🌐 Entire PC: ON' : '🌐 All Drives';
  }

  function renderContentSwitch() {
    el.chkContentSearch.checked = state.searchContent;
    el.contentSearchLabel.classList.toggle('active', state.searchContent);
    el.statusSearchMode.textContent = state.searchContent ? 'Mode: File Content' : 'Mode: Filename';
    el.searchInput.placeholder = state.searchContent
      ? 'Search text inside files (e.g. error, "SELECT *", auth_token)...'
      : 'Search filenames or wildcards (e.g. *.zip, report, as*.log)...';
  }

  // The Location list: the platform's root, the user profile, the root
  // being indexed when it is another folder, and the entry to choose one.
  function renderLocationList() {
    const root = state.currentRoot;
    const isPlatformRoot = root !== '' && samePathText(root, state.platform.root);
    const isHome = root !== '' && state.platform.home !== '' && samePathText(root, state.platform.home);
    let html = optionHtml(state.platform.root, '💾 Local Disk (' + rootLabel(state.platform.root) + ')') +
      optionHtml('~', '🏠 User Profile');
    if (root !== '' && !isPlatformRoot && !isHome && root !== '~') html += optionHtml(root, '📁 ' + root);
    html += optionHtml('custom', '📁 Choose Other Folder / Network Share...');
    el.indexRootSelect.innerHTML = html;
    el.indexRootSelect.title = root === '' ? 'Change Indexed Root Location' : 'Indexing ' + root + ' (change the indexed root)';
    el.indexRootSelect.value = state.locationShown !== '' ? state.locationShown
      : root === '' || isPlatformRoot ? state.platform.root : isHome ? '~' : root;
    el.btnRefresh.disabled = state.scanRunning || root === '';
  }

  function renderDiskList() {
    el.sidebarDiskList.innerHTML = state.disks.map((d) =>
      '<div class="sidebar-disk-item" data-path="' + escapeHtml(d.mount_point) + '" title="' + escapeHtml(d.name) + '">' +
      '<span class="disk-icon">' + (escapeHtml(d.icon) || '💾') + '</span>' +
      '<div class="disk-meta"><span class="disk-name">' + escapeHtml(d.name) + '</span>' +
      '<span class="disk-sub">' + escapeHtml(String(d.type || '').toUpperCase()) + ' • ' + formatBytes(d.total_bytes) +
      '</span></div></div>').join('');
  }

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

  function renderSidebar() {
    el.appSidebar.classList.toggle('collapsed', state.sidebarCollapsed);
    el.btnToggleSidebar.setAttribute('aria-expanded', state.sidebarCollapsed ? 'false' : 'true');
  }

  function renderExclusionChips() {
    el.exclusionChips.innerHTML = state.excludeExts.map((ext) =>
      '<span class="chip" data-ext="' + escapeHtml(ext) + '">' + escapeHtml(ext) +
      '<span class="chip-remove" data-ext="' + escapeHtml(ext) + '" role="button" title="Stop excluding ' +
      escapeHtml(ext) + ' files">×</span></span>').join('');
  }

  // The open dialog over the backdrop; the others hidden.
  function renderDialogs() {
    el.networkReindexNote.textContent = '⚠️ Add & Index re-indexes: the index of ' +
      (state.currentRoot || 'the current location') +
      ' is replaced by this share, and searches are limited to it, until you choose another Location.';
    el.modalBackdrop.classList.toggle('show', state.openDialog !== null);
    allModals.forEach((m) => m.classList.toggle('show', m === state.openDialog));
  }

  // The menu opens at the pointer, and leftward or upward where it would
  // leave the window, so every entry stays reachable.
  function renderContextMenu() {
    const at = state.menuAt;
    el.contextMenu.classList.toggle('show', at !== null);
    if (at === null) return;
    const menu = el.contextMenu;
    const w = menu.offsetWidth;
    const h = menu.offsetHeight;
    const maxX = Math.max(0, window.innerWidth - w);
    const maxY = Math.max(0, window.innerHeight - h);
    let x = at.x;
    let y = at.y;
    if (x > maxX) x = Math.max(0, Math.min(maxX, at.x - w));
    if (y > maxY) y = Math.max(0, Math.min(maxY, at.y - h));
    menu.style.left = x + 'px';
    menu.style.top = y + 'px';
  }

  function setStatusText(text) {
    state.statusText = text;
    el.fseventsText.textContent = text;
  }

  function refreshIconHtml(spinning) {
    return '<span id="refreshIcon" class="refresh-icon' + (spinning ? ' spinning' : '') + '">🔄</span>';
  }

  // The Full Refresh button: idle, or scanning with `label` after the
  // turning icon.
  function renderRefreshButton(label) {
    el.btnRefresh.disabled = state.scanRunning || state.currentRoot === '';
    el.btnRefresh.innerHTML = state.scanRunning ? refreshIconHtml(true) + ' ' + label : refreshIconHtml(false) + ' Full Refresh';
  }

  const CONTENT_ICON_IDLE = '<span id="refreshContentIcon" class="refresh-content-icon">⚡</span>';
  const CONTENT_ICON_PULSING = '<span id="refreshContentIcon" class="refresh-content-icon pulsing">⚡</span>';

  // The Refresh Content Index button: `html` while indexing or done, the
  // idle label otherwise.
  function renderContentButton(html, disabled) {
    el.btnRefreshContent.classList.toggle('indexing', state.contentIndexing);
    el.btnRefreshContent.disabled = disabled;
    el.btnRefreshContent.innerHTML = html === undefined ? CONTENT_ICON_IDLE + ' Refresh Content Index' : html;
  }

  function renderSettingsFoldersList() {
    if (state.settingsContentFolders.length === 0) {
      el.settingsContentFoldersList.innerHTML =
        '<div class="settings-folder-empty">No specific folders configured. (Default: all indexed files are eligible)</div>';
      return;
    }
    el.settingsContentFoldersList.innerHTML = state.settingsContentFolders.map((folder, i) =>
      '<div class="settings-folder-item"><span class="settings-folder-path" title="' + escapeHtml(folder) + '">📁 ' +
      escapeHtml(folder) + '</span><button class="btn-remove-folder" data-idx="' + i +
      '" title="Remove folder">✕</button></div>').join('');
  }

  function updateDebugUI(enabled) {
    state.debugLoggingEnabled = enabled;
    el.chkDebugLogging.checked = enabled;
    el.btnToggleDebug.textContent = enabled ? '🐛 Debug: ON' : '🐛 Debug: OFF';
    el.btnToggleDebug.style.opacity = enabled ? '1' : '0.7';
    el.btnToggleDebug.title = enabled
      ? 'Verbose Console Debug Logging is ON (Click to turn OFF)'
      : 'Verbose Console Debug Logging is OFF (Click to turn ON)';
  }

  // The platform the service runs on, as the header and About name it.
  function renderPlatformName() {
    if (state.platform.name === '') return;
    el.brandTag.textContent = state.platform.name;
    el.aboutVersion.textContent = 'Version 3.1.0 (' + state.platform.name + ')';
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

  // ===== Search view =======================================================

  function searchParams() {
    // A Map, not URLSearchParams, which would turn a folder's byte escapes
    // into U+FFFD as they went in (see encodeQueryValue).
    const params = new Map();
    params.set('q', el.searchInput.value.trim());
    params.set('sort', state.sortBy);
    params.set('asc', state.sortAsc ? 'true' : 'false');
    params.set('limit', String(state.limit));
    params.set('offset', String(state.offset));
    if (state.searchContent) params.set('content', 'true');
    if (state.excludeExts.length > 0) params.set('exclude', state.excludeExts.join(','));
    if (!state.searchEntireDisk && state.folderFilter) params.set('folder', state.folderFilter);
    return params;
  }

  // Everything that makes a search but the page it asks for.
  function searchKey(params) {
    const copy = new Map(params);
    copy.delete('offset');
    return queryString(copy);
  }

  // Runs the search from its first page.
  function fetchResults() {
    state.offset = 0;
    requestSearchPage('first');
  }

  // The next page of the search on screen, appended below its rows.
  function loadMoreResults() {
    if (state.table.view !== 'search' || !state.table.moreResults || state.searchInFlight) return;
    state.offset = state.table.nextOffset;
    requestSearchPage('more');
  }

  // The largest page the service gives; a quiet re-run asks again for all
  // the rows already loaded, a page of this many at a time.
  const MAX_PAGE = 500;

  // The search on screen again, for the rows already loaded, drawn without
  // moving the scroll position or dropping the selection of rows still
  // there; failures stay quiet, the rows stay as they were.
  function rerunSearchQuietly() {
    state.offset = 0;
    requestSearchPage('refresh');
  }

  // First pages, further pages and quiet re-runs share one request number
  // and one abort handle, so only the answer to the newest request of any
  // kind is ever drawn: a new search drops a further page still on its way.
  function requestSearchPage(kind) {
    if (state.searchAbort) state.searchAbort.abort();
    const abort = new AbortController();
    state.searchAbort = abort;
    const reqId = ++state.currentReqId;
    state.searchInFlight = true;
    const params = searchParams();
    const key = searchKey(params);
    // A quiet re-run asks for every row loaded, so that the table keeps its
    // length (and the rows selected far down) across a change.
    const want = kind === 'refresh'
      ? Math.max(state.limit, Math.ceil(state.table.items.length / state.limit) * state.limit) : 0;
    if (kind !== 'more') state.drawnGeneration = state.indexGeneration;
    if (kind === 'first') state.browseReqId++;

    const answer = kind === 'refresh' ? searchRows(params, want, abort.signal)
      : request('/api/search?' + queryString(params), { signal: abort.signal });
    answer
      .then((data) => {
        if (reqId !== state.currentReqId) return;
        state.searchInFlight = false;
        showSearchAnswer(data || {}, kind, key);
      })
      .catch((err) => {
        if (isAbort(err) || reqId !== state.currentReqId) return;
        state.searchInFlight = false;
        if (kind === 'refresh') return;
        failed('Search', 'Search fetch error:')(err);
      });
  }

  // The first `want` rows of the search `params` asks for, a page of at
  // most MAX_PAGE at a time, as one answer. A row a shifting index moves
  // across a page boundary is kept once.
  function searchRows(params, want, signal) {
    const rows = [];
    const seen = new Set();
    const page = (offset) => {
      params.set('offset', String(offset));
      params.set('limit', String(Math.min(MAX_PAGE, want - offset)));
      return request('/api/search?' + queryString(params), { signal }).then((data) => {
        const results = data && Array.isArray(data.results) ? data.results : [];
        results.forEach((r) => {
          if (!seen.has(r.path)) rows.push(r);
          seen.add(r.path);
        });
        const next = offset + results.length;
        if (results.length > 0 && next < want && next < ((data && data.total) || 0)) return page(next);
        return { ...(data || {}), results: rows };
      });
    };
    return page(0);
  }

  function showSearchAnswer(data, kind, key) {
    const t = state.table;
    const results = Array.isArray(data.results) ? data.results : [];
    t.total = data.total || 0;
    t.tookMs = data.took_ms || 0;
    if (kind === 'refresh' && t.view === 'search' && key === t.searchKey) {
      t.items = results;
      t.nextOffset = results.length;
      t.moreResults = results.length > 0 && t.nextOffset < t.total;
      pruneSelection();
      const top = el.tableContainer.scrollTop;
      renderResults({ quiet: true });
      el.tableContainer.scrollTop = top;
    } else if (kind === 'more') {
      // A page that shifted under a running scan adds no row twice.
      const shown = new Set(t.items.map((r) => r.path));
      const fresh = results.filter((r) => !shown.has(r.path));
      t.items = t.items.concat(fresh);
      t.nextOffset += results.length;
      t.moreResults = results.length > 0 && t.nextOffset < t.total;
      renderResults({ appended: fresh.length });
    } else {
      if (key !== t.searchKey || t.view !== 'search') el.tableContainer.scrollTop = 0;
      t.view = 'search';
      t.searchKey = key;
      state.highlight = highlightPatterns(new URLSearchParams(key).get('q'));
      state.unparsed = Array.isArray(data.unparsed_filters) ? data.unparsed_filters.map(String) : [];
      t.items = results;
      t.nextOffset = results.length;
      t.moreResults = results.length > 0 && t.nextOffset < t.total;
      // The badge tells what the table shows; Back returns to the folder.
      if (state.mode === 'browse') {
        const from = currentLocation();
        setSearchMode();
        recordVisit(from);
      }
      pruneSelection();
      renderResults();
    }
    loadMoreIfAtEnd();
  }

  // Rows that leave the table leave the selection: actions only ever act
  // on what can be seen.
  function pruneSelection() {
    const shown = new Set(tablePaths());
    state.selectedPaths.forEach((p) => {
      if (!shown.has(p)) state.selectedPaths.delete(p);
    });
    if (!shown.has(state.selectionAnchor)) state.selectionAnchor = null;
    if (!shown.has(state.selectionLead)) state.selectionLead = null;
  }

  // After the index changed: the rows on screen again, quietly. A search is
  // asked again; a listing comes from the disk and is left alone.
  function refreshAfterIndexChange() {
    if (state.table.view !== 'search' || state.searchInFlight || state.debounceTimer !== null) return;
    if (state.drawnGeneration === state.indexGeneration) return;
    rerunSearchQuietly();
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
    if (state.table.view === 'browse') {
      state.table.items = sortedListing(state.browseItems);
      renderBrowseItems();
    } else {
      fetchResults();
    }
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

  // ----- Selection -----------------------------------------------------------

  function tablePaths() {
    return state.table.items.map((it) => it.path);
  }

  function tableItem(path) {
    return state.table.items.find((it) => it.path === path) || null;
  }

  function selectRow(path, additive) {
    state.selectionAnchor = path;
    state.selectionLead = path;
    if (!additive) {
      state.selectedPaths.clear();
      state.selectedPaths.add(path);
    } else if (state.selectedPaths.has(path)) {
      state.selectedPaths.delete(path);
    } else {
      state.selectedPaths.add(path);
    }
    updateSelectionUI();
  }

  // Selects the rows from the anchor to `path` (in table order, starting at
  // the anchor), replacing the selection; `additive` keeps what was
  // selected besides. Without an anchor on screen it is a plain click.
  function selectRange(path, additive) {
    const paths = tablePaths();
    const from = paths.indexOf(state.selectionAnchor);
    const to = paths.indexOf(path);
    if (from < 0 || to < 0) {
      selectRow(path, additive);
      return;
    }
    if (!additive) state.selectedPaths.clear();
    const step = to >= from ? 1 : -1;
    for (let i = from; ; i += step) {
      state.selectedPaths.add(paths[i]);
      if (i === to) break;
    }
    state.selectionLead = path;
    updateSelectionUI();
  }

  function scrollRowIntoView(path) {
    const row = el.tableBody.querySelector('tr[data-path="' + cssEscape(path) + '"]');
    if (row) row.scrollIntoView({ block: 'nearest' });
  }

  // Arrow keys move the selection one row (Home and End to the ends); with
  // Shift they stretch a range from the anchor.
  function moveSelection(step, extend) {
    const paths = tablePaths();
    if (paths.length === 0) return;
    const lead = paths.indexOf(state.selectionLead);
    let target;
    if (lead >= 0) target = Math.max(0, Math.min(paths.length - 1, lead + step));
    else target = step === Infinity || step === -1 ? paths.length - 1 : 0;
    if (extend && lead >= 0) selectRange(paths[target], false);
    else selectRow(paths[target], false);
    scrollRowIntoView(paths[target]);
  }

  function selectAllRows() {
    const paths = tablePaths();
    if (paths.length === 0) return;
    state.selectedPaths = new Set(paths);
    state.selectionAnchor = paths[0];
    state.selectionLead = paths[paths.length - 1];
    updateSelectionUI();
  }

  function firstSelected() {
    const it = state.selectedPaths.values().next();
    return it.done ? null : it.value;
  }

  // ----- Scope and content switch ----------------------------------------------

  function setEntireDisk(on) {
    state.searchEntireDisk = on;
    updateScopeDropdown();
  }

  function setScope(folder) {
    state.folderFilter = folder;
    state.scopeShown = folder;
    state.searchEntireDisk = false;
    updateScopeDropdown();
    fetchResults();
  }

  function setContentSearch(on) {
    state.searchContent = on;
    renderContentSwitch();
    fetchResults();
  }

  // Asks for a folder to search in: the service's folder dialog where there
  // is one, else a typed path. Cancelling keeps the scope as it was.
  function chooseScopeFolder() {
    const suggestion = state.folderFilter && state.folderFilter !== 'custom' ? state.folderFilter : state.browsePath;
    const asked = state.platform.folderPicker
      ? request('/api/dialog/pick-folder')
        .then((data) => (data && data.success === true && typeof data.path === 'string' ? data.path : ''))
        .catch((err) => {
          failed('Folder dialog', 'Folder picker error:')(err);
          return '';
        })
      : Promise.resolve(window.prompt('Enter the folder to search in:', suggestion));
    return asked.then((answer) => {
      const folder = (answer || '').trim();
      if (folder === '') {
        updateScopeDropdown();
        return;
      }
      if (!state.scopeChosen.includes(folder)) state.scopeChosen.push(folder);
      setScope(folder);
    });
  }

  function pollStatus() {
    const scans = state.scansAsked;
    request('/api/status')
      .then((s) => {
        if (!s || s.indexed_count === undefined) return;
        setConnected(true);
        // The root may change under the page (velk scan, another tab):
        // Location and Full Refresh follow the service. An answer asked
        // for before this page's own scan request tells the root before it.
        const rootChanged = typeof s.root_path === 'string' && s.root_path !== '' && s.root_path !== state.currentRoot;
        if (rootChanged && scans === state.scansAsked) adoptRoot(s.root_path);
        if (typeof s.index_generation === 'number') {
          state.indexGeneration = s.index_generation;
          if (state.drawnGeneration === null) state.drawnGeneration = s.index_generation;
          // At every poll, not only at a change: a re-run skipped while
          // another search was on its way is made up at the next one.
          refreshAfterIndexChange();
        }
        if (s.is_content_indexing === true) {
          const done = s.content_indexed || 0;
          const total = s.content_total || 0;
          const pct = percentOf(done, total);
          el.statusIndexedTotal.textContent =
            '⚡ Indexing content: ' + formatCount(done) + ' / ' + formatCount(total) + ' files (' + pct + '%)';
          setStatusText('Indexing content ' + pct + '%...');
        } else if (!state.contentIndexing) {
          el.statusIndexedTotal.textContent = formatCount(s.indexed_count) + ' objects indexed';
          if (state.statusText.startsWith('Indexing content')) setStatusText('Ready');
        }
      })
      .catch((err) => setConnected(false, err));
  }

  // A service that stops answering, or refuses the page, is said so in the
  // status bar, rather than "Ready" over rows it can no longer vouch for.
  function setConnected(ok, err) {
    if (ok === state.connected) return;
    state.connected = ok;
    el.statusDot.classList.toggle('active', ok);
    if (!ok) {
      // fetch fails with a TypeError when nothing answers; an answer that
      // is an error (a refusal) carries the service's own words.
      const refused = err && !(err instanceof TypeError) && err.message;
      setStatusText(refused ? 'Not connected: ' + err.message : 'Not connected: the service does not answer');
    } else if (state.statusText.startsWith('Not connected')) {
      setStatusText('Ready');
    }
  }

  // The root the service indexes becomes the one Full Refresh scans and
  // Location shows; before any listing the crumbs show it too.
  function adoptRoot(root) {
    state.currentRoot = root;
    state.locationShown = '';
    if (state.browsePath === '') {
      state.browsePath = root;
      state.parentPath = parentDir(root);
      updateBreadcrumbs();
    }
    renderLocationList();
    updateSelectionUI();
  }

  // ===== Browse view and file actions ======================================

  function dropSearchInFlight() {
    if (state.searchAbort) state.searchAbort.abort();
    state.searchAbort = null;
    state.currentReqId++;
    state.searchInFlight = false;
  }

  // Lists a folder. The answer tells whether it was listed, or is null when
  // a newer listing or search was asked for meanwhile (nothing is drawn); a
  // listing that moves to another place is remembered for Back unless
  // `record` is false (Back and Forward themselves).
  function browseTo(path, { record = true } = {}) {
    const reqId = ++state.browseReqId;
    return request('/api/browse?path=' + encodeQueryValue(path))
      .then((data) => {
        if (reqId !== state.browseReqId) return null;
        if (!data || data.success !== true) return false;
        // A search still under way (a quiet re-run after an index change)
        // must not draw its rows over the listing when it answers.
        dropSearchInFlight();
        const from = currentLocation();
        const moved = state.table.view !== 'browse' || data.path !== state.browsePath;
        state.mode = 'browse';
        state.browsePath = data.path;
        state.parentPath = data.parent || '';
        state.browseItems = Array.isArray(data.items) ? data.items : [];
        state.table.view = 'browse';
        state.table.items = sortedListing(state.browseItems);
        state.table.moreResults = false;
        pruneSelection();
        if (moved) el.tableContainer.scrollTop = 0;
        renderMode();
        updateBreadcrumbs();
        renderBrowseItems();
        if (record) recordVisit(from);
        return true;
      })
      .catch((err) => {
        if (reqId !== state.browseReqId) return null;
        failed('Listing ' + path, 'Browse error:')(err);
        return false;
      });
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
    const h = state.history;
    h.back.push(from);
    if (h.back.length > HISTORY_LIMIT) h.back.shift();
    h.forward = [];
    updateNavButtons();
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
    const h = state.history;
    if (h.busy || from.length === 0) return;
    h.busy = true;
    const here = currentLocation();
    const target = from[from.length - 1];
    goToLocation(target).then((ok) => {
      h.busy = false;
      // null: the user went elsewhere before the listing came; no step.
      if (ok !== null && from[from.length - 1] === target) from.pop();
      if (ok) to.push(here);
      updateNavButtons();
    });
  }

  function goBack() {
    stepHistory(state.history.back, state.history.forward);
  }

  function goForward() {
    stepHistory(state.history.forward, state.history.back);
  }

  function goToParent() {
    if (state.parentPath !== '') browseTo(state.parentPath);
  }

  function setSearchMode() {
    state.mode = 'search';
    renderMode();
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
    } else if (state.browsePath !== '') {
      browseTo(state.browsePath);
    }
  }

  // ----- Sidebar -------------------------------------------------------------

  function clampSidebarWidth(px) {
    return Math.max(SIDEBAR_MIN_PX, Math.min(SIDEBAR_MAX_PX, Math.round(px)));
  }

  function toggleSidebar() {
    state.sidebarCollapsed = !state.sidebarCollapsed;
    renderSidebar();
    saveStored(STORE_KEYS.sidebarCollapsed, state.sidebarCollapsed);
  }

  function restoreSidebar() {
    const width = loadStored(STORE_KEYS.sidebarWidth, null);
    if (typeof width === 'number' && isFinite(width)) el.appSidebar.style.width = clampSidebarWidth(width) + 'px';
    state.sidebarCollapsed = loadStored(STORE_KEYS.sidebarCollapsed, false) === true;
    renderSidebar();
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
    let width = clampSidebarWidth(startWidth);
    const move = (ev) => {
      width = clampSidebarWidth(startWidth + ev.clientX - startX);
      el.appSidebar.style.width = width + 'px';
    };
    const end = () => {
      strip.removeEventListener('pointermove', move);
      strip.removeEventListener('pointerup', end);
      strip.removeEventListener('pointercancel', end);
      document.body.classList.remove('sidebar-resizing');
      saveStored(STORE_KEYS.sidebarWidth, width);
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
    return request('/api/disks')
      .then((data) => {
        if (!data || data.success !== true || !Array.isArray(data.disks)) return;
        state.disks = data.disks;
        state.disksLoaded = true;
        // The rebuilt list keeps showing the scope searches use.
        state.scopeShown = state.folderFilter;
        renderDiskList();
        updateScopeDropdown();
        updateSidebarActive();
      })
      .catch(failed('Loading the drives', 'Failed to load drives:'));
  }

  // ----- File actions --------------------------------------------------------

  // The folder that Paste and New Folder act on: the one the crumbs show,
  // in either view.
  function actionTargetDir() {
    return state.browsePath;
  }

  // Whether an action can run now; the buttons, the menu and the keys all
  // ask here.
  function canRun(action) {
    const n = state.selectedPaths.size;
    switch (action) {
      case 'open':
      case 'reveal':
      case 'copy-path':
      case 'copy-name':
      case 'copy':
      case 'copy-file':
      case 'cut':
      case 'delete':
        return n > 0;
      case 'rename':
        return n === 1;
      case 'paste':
        return state.pasteEnabled && actionTargetDir() !== '';
      case 'new-folder':
        return actionTargetDir() !== '';
      default:
        return false;
    }
  }

  // After a change on disk: list the folder again, or search again.
  function refreshView() {
    if (state.mode === 'browse') browseTo(state.browsePath);
    else fetchResults();
  }

  function putOnClipboard(isCut) {
    if (!canRun(isCut ? 'cut' : 'copy')) return;
    post('/api/clipboard/file', { paths: Array.from(state.selectedPaths), is_cut: isCut })
      .catch(failed(isCut ? 'Cut' : 'Copy'));
    state.pasteEnabled = true;
    updateSelectionUI();
  }

  function pasteFromClipboard() {
    if (!canRun('paste')) return;
    post('/api/clipboard/paste', { target_dir: actionTargetDir() })
      .then((data) => {
        // What was pasted shows, also when some entries failed.
        if (data && (data.success === true || (Array.isArray(data.pasted) && data.pasted.length > 0))) refreshView();
        if (data && data.success === true) return;
        const failedPaths = data && Array.isArray(data.failed) ? data.failed : [];
        showError(failedPaths.length > 0 ? failedItemsText('paste', failedPaths) : 'Paste failed');
      })
      .catch(failed('Paste'));
  }

  // The confirmation names what goes: the entry itself, or the first few
  // of several and how many more; folders go with everything in them.
  function deleteQuestion(paths) {
    const label = (p) => {
      const item = tableItem(p);
      return '"' + baseName(p) + '"' + (item && item.is_dir === true ? ' (folder, with everything in it)' : '');
    };
    if (paths.length === 1) return 'Permanently delete ' + label(paths[0]) + '?';
    const shown = 5;
    const lines = paths.slice(0, shown).map(label);
    if (paths.length > shown) lines.push('and ' + (paths.length - shown) + ' more');
    return 'Permanently delete these ' + paths.length + ' items?\n\n' + lines.join('\n');
  }

  function deleteSelected() {
    if (!canRun('delete')) return;
    const paths = Array.from(state.selectedPaths);
    if (!window.confirm(deleteQuestion(paths))) return;
    post('/api/delete', { paths })
      .then((data) => {
        const failedPaths = data && Array.isArray(data.failed) ? data.failed : [];
        if (failedPaths.length > 0) showError(failedItemsText('delete', failedPaths));
        const gone = paths.filter((p) => !failedPaths.includes(p));
        return leaveDeletedFolder(gone);
      })
      .catch(failed('Delete'))
      .then(() => {
        state.selectedPaths.clear();
        refreshView();
      });
  }

  // When the folder the crumbs show went with a delete (itself or a folder
  // above it), the crumbs move to the folder that held what went.
  function leaveDeletedFolder(gone) {
    const outer = gone.filter((p) => isWithin(state.browsePath, p)).sort((a, b) => a.length - b.length)[0];
    if (outer === undefined) return;
    const parent = parentDir(outer);
    if (parent === '') return;
    state.browsePath = parent;
    state.parentPath = parentDir(parent);
    updateBreadcrumbs();
    updateSelectionUI();
  }

  function createFolder() {
    if (!canRun('new-folder')) return;
    const name = window.prompt('Enter new folder name:', 'New Folder');
    if (name === null || name.trim() === '') return;
    post('/api/mkdir', { target_dir: actionTargetDir(), name })
      .then((data) => {
        if (!data || data.success !== true) showError('Could not create folder "' + name + '"');
      })
      .catch(failed('New folder'))
      .then(refreshView);
  }

  function openPath(path) {
    post('/api/open', { path }).catch(failed('Open'));
  }

  function revealPath(path) {
    post('/api/reveal', { path }).catch(failed('Show in folder'));
  }

  function copyText(text) {
    if (navigator.clipboard) navigator.clipboard.writeText(text).catch(() => {});
  }

  // Opens the first selected entry as a double-click would: a folder is
  // listed, a file opened with its program.
  function openEntry(path) {
    const item = tableItem(path);
    if (item && item.is_dir === true) browseTo(path);
    else openPath(path);
  }

  // ----- Rename --------------------------------------------------------------

  // The name field holds the current name with the part before the
  // extension selected, so typing replaces the name and keeps the type.
  function selectStem() {
    const name = el.inputRename.value;
    const item = tableItem(state.renameSource || '');
    const isDir = item ? item.is_dir === true : false;
    const dot = name.lastIndexOf('.');
    el.inputRename.focus();
    el.inputRename.setSelectionRange(0, !isDir && dot > 0 ? dot : name.length);
  }

  function startRename() {
    if (!canRun('rename')) return;
    const source = firstSelected();
    state.renameSource = source;
    el.renameModalPath.textContent = source;
    el.renameModalPath.title = source;
    el.inputRename.value = baseName(source);
    el.btnConfirmRename.disabled = false;
    openModal(el.renameModal);
    selectStem();
  }

  function cancelRename() {
    state.renameSource = null;
    closeAllModals();
  }

  // Sends the rename; the dialog closes on success and stays open with the
  // service's reason shown on failure, so the name can be corrected.
  function confirmRename() {
    const oldPath = state.renameSource;
    if (oldPath === null || el.btnConfirmRename.disabled) return;
    const newName = el.inputRename.value;
    // Unchanged: a name with spaces at its ends is sent trimmed, which
    // would rename it to its neighbour " a" -> "a".
    if (newName === baseName(oldPath) || newName.trim() === baseName(oldPath)) {
      cancelRename();
      return;
    }
    el.btnConfirmRename.disabled = true;
    post('/api/rename', { old_path: oldPath, new_name: newName })
      .then((data) => {
        if (!data || data.success !== true || typeof data.new_path !== 'string') {
          throw new Error('no confirmation from the service');
        }
        state.renameSource = null;
        closeAllModals();
        // The renamed entry stays selected under its new path.
        if (state.selectedPaths.delete(oldPath)) state.selectedPaths.add(data.new_path);
        if (state.selectionAnchor === oldPath) state.selectionAnchor = data.new_path;
        if (state.selectionLead === oldPath) state.selectionLead = data.new_path;
        // The folder the crumbs show, or one above it, was renamed: they
        // follow it to its new name.
        const renamedFrom = data.old_path || oldPath;
        if (isWithin(state.browsePath, renamedFrom)) {
          state.browsePath = data.new_path + state.browsePath.slice(renamedFrom.length);
          state.parentPath = parentDir(state.browsePath);
          updateBreadcrumbs();
        }
        refreshView();
      })
      .catch((err) => {
        showFailure('Rename', err);
        if (state.renameSource === oldPath) selectStem();
      })
      .then(() => {
        el.btnConfirmRename.disabled = false;
      });
  }

  // ----- Exclusions ----------------------------------------------------------

  // The list changed: keep it, show it, and search again where the table
  // shows search results (a folder listing is not filtered).
  function exclusionsChanged() {
    saveStored(STORE_KEYS.excludeExts, state.excludeExts);
    renderExclusionChips();
    if (state.table.view !== 'browse') fetchResults();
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

  // ----- Menu and keys -------------------------------------------------------

  // The actions of the menu entries, buttons and keys, by name. Each checks
  // that it can run.
  function runAction(action) {
    if (!canRun(action)) return;
    const first = firstSelected();
    switch (action) {
      case 'open': openPath(first); break;
      case 'reveal': revealPath(first); break;
      case 'copy-path': copyText(first); break;
      case 'copy-name': copyText(baseName(first)); break;
      case 'cut': putOnClipboard(true); break;
      case 'copy':
      case 'copy-file': putOnClipboard(false); break;
      case 'paste': pasteFromClipboard(); break;
      case 'new-folder': createFolder(); break;
      case 'delete': deleteSelected(); break;
      case 'rename': startRename(); break;
      default: break;
    }
  }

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
      if (key === 'ArrowLeft') return goBack;
      if (key === 'ArrowRight') return goForward;
      if (key === 'ArrowUp') return goToParent;
      return null;
    }
    if (ctrl) {
      if (e.shiftKey) {
        if (key === 'n') return () => runAction('new-folder');
        if (key === 'c') return () => runAction('copy-path');
        return null;
      }
      if (key === 'c') return () => runAction('copy');
      if (key === 'x') return () => runAction('cut');
      if (key === 'v') return () => runAction('paste');
      if (key === 'l') return () => runAction('reveal');
      if (key === 'a') return selectAllRows;
      return null;
    }
    switch (key) {
      case 'F2': return () => runAction('rename');
      case 'Delete': return () => runAction('delete');
      case 'Enter': return () => {
        const first = firstSelected();
        if (first !== null) openEntry(first);
      };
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
      if (state.syntaxCardOpen) {
        state.syntaxCardOpen = false;
        renderSyntaxCard();
      }
      if (state.openDialog !== null) closeDialog();
      return;
    }
    // Shortcuts act on the table; an open dialog or a field has the keys,
    // and Enter on a focused button presses that button.
    if (state.openDialog !== null || isTypingTarget(e.target)) return;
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
    if (!state.selectedPaths.has(path)) selectRow(path, false);
    state.menuAt = { x: e.clientX, y: e.clientY };
    renderContextMenu();
  }

  function hideContextMenu() {
    if (state.menuAt === null) return;
    state.menuAt = null;
    renderContextMenu();
  }

  // ===== Indexing controls and settings ====================================

  function openModal(dialog) {
    state.openDialog = dialog;
    renderDialogs();
  }

  function closeAllModals() {
    if (state.openDialog === el.settingsModal && state.debugAtSettingsOpen !== null) {
      updateDebugUI(state.debugAtSettingsOpen);
    }
    state.debugAtSettingsOpen = null;
    state.openDialog = null;
    renderDialogs();
  }

  // Escape or a click on the backdrop: the open dialog closes as its own
  // Cancel would.
  function closeDialog() {
    if (state.openDialog === el.renameModal) cancelRename();
    else closeAllModals();
  }

  function stopScanPoll() {
    if (state.scanPollTimer !== null) clearInterval(state.scanPollTimer);
    state.scanPollTimer = null;
  }

  function endScan() {
    stopScanPoll();
    state.scanRunning = false;
    renderRefreshButton();
  }

  function fullRefresh() {
    if (state.scanRunning || state.currentRoot === '') return;
    startScan();
  }

  // A scan of the current root; one already running is overtaken (the
  // service drops it), as when another root is chosen meanwhile.
  function startScan() {
    state.scanRunning = true;
    state.scansAsked++;
    renderRefreshButton('Scanning...');
    post('/api/scan', { path: state.currentRoot, clear: true, index_content: state.searchContent })
      .then((data) => {
        console.log('Scan started:', data);
        if (data && typeof data.root === 'string' && data.root !== '') adoptRoot(data.root);
        stopScanPoll();
        const timer = setInterval(() => pollScanProgress(timer), SCAN_POLL_MS);
        state.scanPollTimer = timer;
      })
      .catch((err) => {
        failed('Full Refresh', 'Scan request failed:')(err);
        endScan();
      });
  }

  function pollScanProgress(timer) {
    request('/api/status')
      .then((s) => {
        // An answer that arrives after its loop ended changes nothing.
        if (state.scanPollTimer !== timer) return;
        const count = s.indexed_count || 0;
        if (s.indexed_count !== undefined) {
          el.statusIndexedTotal.textContent = formatCount(count) + ' objects indexed';
        }
        if (s.is_scanning === true) {
          setStatusText('Scanning (' + formatCount(count) + ')...');
          renderRefreshButton(formatCount(count) + '...');
        } else {
          endScan();
          setStatusText('Ready');
        }
        // The table fills as the scan finds files; a folder listing stays.
        if (state.table.view !== 'browse') rerunSearchQuietly();
      })
      .catch(() => {
        if (state.scanPollTimer !== timer) return;
        endScan();
      });
  }

  function onIndexRootChange() {
    const value = el.indexRootSelect.value;
    state.locationShown = value;
    if (value === 'custom') {
      const answer = window.prompt('Enter directory path to index (e.g. D:\\ or C:\\Users):', state.currentRoot);
      if (answer === null || answer.trim() === '') return;
      chooseRoot(answer.trim());
      return;
    }
    if (value !== '') chooseRoot(value);
  }

  // A root chosen in Location becomes the one Full Refresh scans, and is
  // scanned at once (a scan still running is overtaken).
  function chooseRoot(root) {
    state.currentRoot = root;
    state.locationShown = '';
    renderLocationList();
    if (root !== '') startScan();
  }

  function openNetworkDialog() {
    el.inputNetworkPath.value = '';
    el.chkNetworkIndexContent.checked = state.searchContent;
    openModal(el.networkModal);
  }

  function addNetworkDrive() {
    const path = el.inputNetworkPath.value.trim();
    if (path === '') return;
    const indexContent = el.chkNetworkIndexContent.checked;
    closeAllModals();
    state.scansAsked++;
    post('/api/scan', { path, clear: false, index_content: indexContent })
      .then((data) => {
        // The share is now the indexed root, and the scope searches use.
        adoptRoot(data && typeof data.root === 'string' && data.root !== '' ? data.root : path);
        if (!state.scopeChosen.includes(path)) state.scopeChosen.push(path);
        state.folderFilter = path;
        state.scopeShown = path;
        updateScopeDropdown();
        loadDisks();
        setTimeout(fetchResults, 300);
      })
      .catch(failed('Adding the share', 'Failed to add network drive:'));
  }

  function stopContentPoll() {
    if (state.contentPollTimer !== null) clearInterval(state.contentPollTimer);
    state.contentPollTimer = null;
  }

  function resetContentButton() {
    state.contentIndexing = false;
    renderContentButton(undefined, false);
  }

  function refreshContentIndex() {
    if (state.contentIndexing) return;
    console.log('[btnRefreshContent] Clicked');
    const runId = ++state.contentRunId;
    state.contentIndexing = true;
    renderContentButton(CONTENT_ICON_PULSING + ' Indexing...', true);
    post('/api/refresh-content')
      .then((data) => {
        console.log('[btnRefreshContent] Response:', data);
        if (!data || data.success !== true) {
          console.warn('[btnRefreshContent] Refresh did not start:', data);
          renderContentButton('⚠️ Failed to start', true);
          setTimeout(() => {
            if (runId === state.contentRunId) resetContentButton();
          }, 2000);
          return;
        }
        stopContentPoll();
        let polls = 0;
        const timer = setInterval(() => {
          polls++;
          pollContentProgress(timer, polls, runId);
        }, CONTENT_POLL_MS);
        state.contentPollTimer = timer;
      })
      .catch((err) => {
        failed('Refresh Content Index', '[btnRefreshContent] Refresh content error:')(err);
        resetContentButton();
      });
  }

  function pollContentProgress(timer, n, runId) {
    request('/api/status')
      .then((s) => {
        if (state.contentPollTimer !== timer) return;
        const done = s.content_indexed || 0;
        const total = s.content_total || 0;
        const pct = percentOf(done, total);
        console.log('[btnRefreshContent Poll #' + n + '] is_indexing=' + s.is_content_indexing + ' done=' + done +
          ' total=' + total + ' pct=' + pct + '% last=' + s.last_content_indexed);
        if (s.is_content_indexing === true) {
          if (total > 0) {
            renderContentButton(CONTENT_ICON_PULSING + ' ' + pct + '% (' + formatCount(done) + '/' + formatCount(total) + ')', true);
            el.statusIndexedTotal.textContent =
              '⚡ Indexing content: ' + formatCount(done) + ' / ' + formatCount(total) + ' files (' + pct + '%)';
            setStatusText('Indexing content ' + pct + '% (' + done + '/' + total + ')...');
          } else {
            renderContentButton(CONTENT_ICON_PULSING + ' Preparing...', true);
            el.statusIndexedTotal.textContent = '⚡ Scanning folders for text files...';
            setStatusText('Preparing index...');
          }
          return;
        }
        stopContentPoll();
        const last = s.last_content_indexed;
        const final = typeof last === 'number' && last >= 0 ? last : done;
        console.log('[btnRefreshContent] Finished: final=' + final + ' done=' + done + ' total=' + total);
        state.contentIndexing = false;
        renderContentButton('✅ Done: ' + formatCount(final) + ' files indexed', false);
        el.statusIndexedTotal.textContent = '✅ Content indexed: ' + formatCount(final) +
          (total > 0 ? ' / ' + formatCount(total) : '') + ' files (100%)';
        setStatusText('✓ ' + formatCount(final) + ' content files');
        if (!state.searchContent) setContentSearch(true);
        else fetchResults();
        setTimeout(() => {
          // A newer run owns the button by now.
          if (runId !== state.contentRunId) return;
          resetContentButton();
          if (!state.statusText.startsWith('Indexing')) setStatusText('Ready');
        }, 4000);
      })
      .catch((err) => {
        if (state.contentPollTimer !== timer) return;
        console.error('[btnRefreshContent] Polling error:', err);
        stopContentPoll();
        resetContentButton();
      });
  }

  function loadSettingsUI() {
    request('/api/settings')
      .then((data) => {
        if (!data || data.success !== true || !data.settings) return;
        state.settingsContentFolders = Array.isArray(data.settings.content_folders) ? data.settings.content_folders.slice() : [];
        updateDebugUI(data.settings.debug_logging !== false);
        renderSettingsFoldersList();
      })
      .catch(failed('Loading the settings', 'Failed to load settings:'));
  }

  function addContentFolder(path) {
    if (!state.settingsContentFolders.includes(path)) {
      state.settingsContentFolders.push(path);
      renderSettingsFoldersList();
    }
  }

  function addTypedContentFolder() {
    const path = el.inputNewContentFolder.value.trim();
    if (path === '') return;
    addContentFolder(path);
    el.inputNewContentFolder.value = '';
  }

  function removeContentFolder(idx) {
    if (!(idx >= 0 && idx < state.settingsContentFolders.length)) return;
    state.settingsContentFolders.splice(idx, 1);
    renderSettingsFoldersList();
  }

  function resetBrowseFolderButton() {
    el.btnBrowseContentFolder.disabled = false;
    el.btnBrowseContentFolder.textContent = '📂 Browse...';
  }

  function browseContentFolder() {
    el.btnBrowseContentFolder.disabled = true;
    el.btnBrowseContentFolder.textContent = '⏳ Browsing...';
    request('/api/dialog/pick-folder')
      .then((data) => {
        const path = data && typeof data.path === 'string' ? data.path.trim() : '';
        if (data && data.success === true && path !== '') addContentFolder(path);
      })
      .catch(failed('Folder dialog', 'Folder picker error:'))
      .then(resetBrowseFolderButton);
  }

  function openSettings() {
    // The Debug header follows the box at once; closing without a save
    // puts it back to what the service still has.
    state.debugAtSettingsOpen = state.debugLoggingEnabled;
    resetBrowseFolderButton();
    loadSettingsUI();
    openModal(el.settingsModal);
  }

  function saveSettingsAndRefresh() {
    const button = el.btnSaveSettingsAndRefresh;
    const idleText = 'Save & Refresh Content';
    button.disabled = true;
    button.textContent = 'Saving & Indexing...';
    post('/api/settings', { content_folders: state.settingsContentFolders.slice(), debug_logging: el.chkDebugLogging.checked })
      .then(() => {
        state.debugAtSettingsOpen = null;  // saved: the header stays as the box says
        closeAllModals();
        refreshContentIndex();
      })
      .catch(failed('Saving the settings', 'Failed to save settings:'))
      .then(() => {
        button.disabled = false;
        button.textContent = idleText;
      });
  }

  function toggleDebug() {
    const enabled = !state.debugLoggingEnabled;
    updateDebugUI(enabled);
    post('/api/debug-log', { enabled }).catch((err) => {
      updateDebugUI(!enabled); // the service kept what it had
      failed('Switching debug logging', 'Failed to toggle debug logging:')(err);
    });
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

  // Learns the platform's default root and puts it where the page named
  // the Windows one.
  function loadPlatform() {
    request('/api/platform')
      .then((data) => {
        if (!data || data.success !== true || typeof data.default_root !== 'string' || data.default_root === '') return;
        const p = state.platform;
        if (typeof data.separator === 'string' && data.separator !== '') p.separator = data.separator;
        if (typeof data.home === 'string') p.home = data.home;
        p.folderPicker = data.folder_picker === true;
        if (typeof data.platform === 'string') p.name = data.platform;
        renderPlatformName();
        const oldRoot = p.root;
        p.root = data.default_root;
        if (state.locationShown === oldRoot) state.locationShown = p.root;
        renderLocationList();
        if (!state.disksLoaded) updateScopeDropdown();
        updateSidebarActive();
      })
      .catch(failed('Loading the platform', ''));
  }

  // ===== Event wiring ======================================================

  el.searchInput.addEventListener('input', () => {
    if (state.debounceTimer !== null) clearTimeout(state.debounceTimer);
    if (state.mode === 'browse') {
      const from = currentLocation();
      setSearchMode();
      recordVisit(from);
    }
    el.btnClearSearch.style.display = el.searchInput.value !== '' ? '' : 'none';
    state.debounceTimer = setTimeout(() => {
      state.debounceTimer = null;
      fetchResults();
    }, SEARCH_DEBOUNCE_MS);
  });

  el.btnClearSearch.addEventListener('click', () => {
    if (state.debounceTimer !== null) clearTimeout(state.debounceTimer);
    state.debounceTimer = null;
    el.searchInput.value = '';
    el.btnClearSearch.style.display = 'none';
    fetchResults();
  });

  el.btnSyntaxHelp.addEventListener('click', () => {
    state.syntaxCardOpen = !state.syntaxCardOpen;
    renderSyntaxCard();
  });

  // An example runs at once, as typed.
  el.syntaxCard.addEventListener('click', (e) => {
    const example = e.target.closest('.syntax-example');
    if (!example) return;
    state.syntaxCardOpen = false;
    renderSyntaxCard();
    if (state.debounceTimer !== null) clearTimeout(state.debounceTimer);
    state.debounceTimer = null;
    if (state.mode === 'browse') {
      const from = currentLocation();
      setSearchMode();
      recordVisit(from);
    }
    el.searchInput.value = example.dataset.query;
    el.btnClearSearch.style.display = '';
    fetchResults();
    el.searchInput.focus();
  });

  document.addEventListener('click', (e) => {
    if (!state.syntaxCardOpen || e.target.closest('#syntaxCard, #btnSyntaxHelp')) return;
    state.syntaxCardOpen = false;
    renderSyntaxCard();
  });

  el.btnScopeEntireDisk.addEventListener('click', () => {
    setEntireDisk(!state.searchEntireDisk);
    fetchResults();
  });

  el.searchScopeSelect.addEventListener('change', () => {
    const value = el.searchScopeSelect.value;
    if (value === 'custom') chooseScopeFolder();
    else setScope(value);
  });

  // From the query field, Down moves to the first result.
  el.searchInput.addEventListener('keydown', (e) => {
    if (e.key !== 'ArrowDown' || e.altKey || e.ctrlKey || e.metaKey || e.shiftKey) return;
    const first = tablePaths()[0];
    if (first === undefined) return;
    e.preventDefault();
    el.searchInput.blur();
    selectRow(first, false);
    scrollRowIntoView(first);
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

  el.chkContentSearch.addEventListener('change', () => setContentSearch(el.chkContentSearch.checked));

  el.tableBody.addEventListener('click', (e) => {
    const row = e.target.closest('tr[data-path]');
    if (!row) return;
    if (e.shiftKey) selectRange(row.dataset.path, e.ctrlKey || e.metaKey);
    else selectRow(row.dataset.path, e.ctrlKey || e.metaKey);
  });

  el.tableBody.addEventListener('dblclick', (e) => {
    const row = e.target.closest('tr[data-path]');
    if (row) openEntry(row.dataset.path);
  });

  el.tableBody.addEventListener('contextmenu', showContextMenu);

  el.btnNavBack.addEventListener('click', goToParent);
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

  el.btnCopyFile.addEventListener('click', () => runAction('copy'));
  el.btnCutFile.addEventListener('click', () => runAction('cut'));
  el.btnPasteFile.addEventListener('click', () => runAction('paste'));
  el.btnDelete.addEventListener('click', () => runAction('delete'));
  el.btnNewFolder.addEventListener('click', () => runAction('new-folder'));
  el.btnRename.addEventListener('click', () => runAction('rename'));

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
    if (item) runAction(item.dataset.action);
    hideContextMenu();

    const place = e.target.closest('.sidebar-disk-item, .sidebar-nav-item');
    if (place && place.dataset.path) browseTo(place.dataset.path);

    const link = e.target.closest('.btn-open-url');
    if (link && link.dataset.url) {
      e.preventDefault();
      post('/api/open-url', { url: link.dataset.url }).catch(failed('Opening the link'));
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
    if (button) removeContentFolder(Number(button.dataset.idx));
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
  el.modalBackdrop.addEventListener('click', closeDialog);
  el.btnDoneCoffee.addEventListener('click', closeAllModals);
  el.btnCopyZelle.addEventListener('click', copyZelle);

  // ===== Start-up ==========================================================
  applyLinks();
  restoreSidebar();
  renderExclusionChips();
  renderSortMarks();
  renderSettingsFoldersList();
  updateSelectionUI();
  updateBreadcrumbs();
  renderRefreshButton();
  loadPlatform();
  loadDisks();
  fetchResults();
  loadSettingsUI();
  pollStatus();
  setInterval(pollStatus, STATUS_PERIOD_MS);
  el.searchInput.focus();
})();
