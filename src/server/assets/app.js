// VelkSearch page script. Everything lives in this one function so nothing
// leaks into the global scope. Sections, in order: configuration, element
// lookups, state, helpers and formatters, requests and behaviour (search
// view, browse view and file actions, indexing controls and settings), and
// last the event wiring and start-up.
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

    sidebarDiskList: $('sidebarDiskList'),
    btnNavBack: $('btnNavBack'),
    breadcrumbTrail: $('breadcrumbTrail'),
    modeBadge: $('modeBadge'),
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
  };
  const allModals = [el.networkModal, el.settingsModal, el.aboutModal, el.coffeeModal];

  // ===== State =============================================================
  // The starting folder where the page needs one: the platform's default
  // root ("C:\" on Windows, "/" elsewhere), replaced by the service's answer
  // at start-up.
  let platformRoot = 'C:\\';

  const state = {
    searchContent: false,
    sortBy: 'name',
    sortAsc: true,
    excludeExts: ['tmp', 'log'],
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

  // ===== Search view =======================================================

  function fetchResults() {
    if (searchAbort) searchAbort.abort();
    searchAbort = new AbortController();
    const reqId = ++currentReqId;
    const q = el.searchInput.value.trim();

    const params = new URLSearchParams();
    params.append('q', q);
    params.append('sort', state.sortBy);
    params.append('asc', state.sortAsc ? 'true' : 'false');
    params.append('limit', String(state.limit));
    params.append('offset', String(state.offset));
    if (state.searchContent) params.append('content', 'true');
    if (state.excludeExts.length > 0) params.append('exclude', state.excludeExts.join(','));
    if (!state.searchEntireDisk && state.folderFilter) params.append('folder', state.folderFilter);

    fetch('/api/search?' + params.toString(), { signal: searchAbort.signal })
      .then((res) => {
        if (reqId !== currentReqId) return null;
        return res.json();
      })
      .then((data) => {
        if (data === null || reqId !== currentReqId) return;
        renderResults(data.results || [], data.total || 0, data.took_ms || 0);
      })
      .catch((err) => {
        if (err && err.name === 'AbortError') return;
        if (reqId === currentReqId) console.error('Search fetch error:', err);
      });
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

  function renderResults(results, total, tookMs) {
    el.badgeMatchCount.textContent = formatCount(total) + (total === 1 ? ' match' : ' matches');
    el.statusQuerySpeed.textContent = Number(tookMs || 0).toFixed(1) + ' ms';
    if (!results || results.length === 0) {
      el.tableBody.innerHTML = messageRowHtml('No files found matching criteria.');
      updateSelectionUI();
      return;
    }
    el.tableBody.innerHTML = results.map((r) => fileRowHtml(r, true)).join('');
    updateSelectionUI();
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

  function setEntireDisk(on) {
    state.searchEntireDisk = on;
    el.btnScopeEntireDisk.classList.toggle('active', on);
    el.btnScopeEntireDisk.textContent = on ? '🌐 Entire PC: ON' : '🌐 All Drives';
  }

  function setSearchMode() {
    state.mode = 'search';
    el.modeBadge.textContent = 'Search Mode';
    el.modeBadge.classList.remove('browse');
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

  function browseTo(path) {
    getJSON('/api/browse?path=' + encodeURIComponent(path))
      .then((data) => {
        if (!data || data.success !== true) return;
        state.mode = 'browse';
        state.browsePath = data.path;
        state.parentPath = data.parent || '';
        el.modeBadge.textContent = 'Browse Mode';
        el.modeBadge.classList.add('browse');
        updateBreadcrumbs(data.path);
        renderBrowseItems(data.items || []);
      })
      .catch((err) => console.error('Browse error:', err));
  }

  function renderBrowseItems(items) {
    el.badgeMatchCount.textContent = items.length + ' items';
    el.statusQuerySpeed.textContent = 'Browse';
    if (items.length === 0) {
      el.tableBody.innerHTML = messageRowHtml('Folder is empty.');
      updateSelectionUI();
      return;
    }
    el.tableBody.innerHTML = items.map((it) => fileRowHtml(it, false)).join('');
    updateSelectionUI();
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

  function loadDisks() {
    getJSON('/api/disks')
      .then((data) => {
        if (!data || data.success !== true || !data.disks) return;
        state.disks = data.disks;
        renderDiskList(data.disks);
        updateScopeDropdown(data.disks);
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

  function pasteFromClipboard() {
    postJSON('/api/clipboard/paste', { target_dir: actionTargetDir() })
      .then((res) => res.json())
      .then((data) => {
        if (data && data.success === true) refreshView();
      })
      .catch(() => {});
  }

  function deleteSelected() {
    const n = state.selectedPaths.size;
    if (n === 0) return;
    if (!window.confirm('Are you sure you want to delete ' + n + ' selected item(s)?')) return;
    postJSON('/api/delete', { paths: Array.from(state.selectedPaths) })
      .catch(() => {})
      .then(() => {
        state.selectedPaths.clear();
        refreshView();
      });
  }

  function createFolder() {
    const name = window.prompt('Enter new folder name:', 'New Folder');
    if (name === null || name.trim() === '') return;
    postJSON('/api/mkdir', { target_dir: actionTargetDir(), name: name })
      .catch(() => {})
      .then(() => refreshView());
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
      default:
        break; // rename: not offered yet
    }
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
    if (state.mode === 'browse') setSearchMode();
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
    state.folderFilter = el.searchScopeSelect.value;
    setEntireDisk(false);
    fetchResults();
  });

  el.chkContentSearch.addEventListener('change', onContentSearchChange);

  el.tableBody.addEventListener('click', (e) => {
    const row = e.target.closest('tr[data-path]');
    if (row) selectRow(row, e.ctrlKey || e.metaKey);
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

  el.btnCopyFile.addEventListener('click', () => putOnClipboard(false));
  el.btnCutFile.addEventListener('click', () => putOnClipboard(true));
  el.btnPasteFile.addEventListener('click', pasteFromClipboard);
  el.btnDelete.addEventListener('click', deleteSelected);
  el.btnNewFolder.addEventListener('click', createFolder);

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
  renderSettingsFoldersList();
  loadPlatform();
  loadDisks();
  fetchResults();
  loadSettingsUI();
  setInterval(pollStatus, 1000);
  el.searchInput.focus();
})();
