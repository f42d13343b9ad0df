'use strict';
// setStatus: tone inference, whether a toast shows, its title and detail, the stack and durations.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadScripts } = require('./helpers/load-scripts');
const { createFakeClock } = require('./helpers/fake-clock');

const SCRIPTS = ['core/app-core', 'core/errors', 'ui/status'];
const HTML = '<!doctype html><html><body><div class="app"></div><div id="toastStack"></div></body></html>';

function loadStatusPage() {
  const page = loadScripts(SCRIPTS, { dom: true, html: HTML });
  const stack = page.window.document.getElementById('toastStack');
  const toasts = () => Array.from(stack.children).map((el) => ({
    tone: el.getAttribute('data-tone'),
    title: el.querySelector('.toast-title').textContent,
    detail: el.querySelector('.toast-detail') ? el.querySelector('.toast-detail').textContent : null,
    leaving: el.classList.contains('is-leaving'),
    el,
  }));
  return { page, stack, toasts };
}

const { page } = loadStatusPage();

test('tone inference follows the wording of a message, ignoring quoted names', () => {
  const infer = page.fn('inferStatusTone');
  const cases = [
    ['', 'ready'], ['Ready', 'ready'], ['  READY ', 'ready'],
    ['CSV import failed: bad header.', 'error'], ['Could not open explorer link.', 'error'], ['Invalid mapping.', 'error'],
    ['Export canceled.', 'warn'], ['Select a node first.', 'warn'], ['No transactions to export.', 'warn'], ['Already present.', 'warn'],
    ['Saving investigation...', 'progress'], ['Parsing CSV...', 'progress'],
    ['Label database refreshed.', 'success'], ['Copied tx hash.', 'success'], ['Workspace closed.', 'success'],
    ['Settings applied.', 'info'], ['Undo applied.', 'info'],
    // Names inside quotation marks never decide the tone.
    ['Saved investigation "Failed payouts".', 'success'],
    ['Opened new workspace "Invalid wallets".', 'success'],
    ['Saved investigation \u201cError cases\u201d.', 'success'],
    ['Could not save "Report".', 'error'],
    ['Could not save "Saved".', 'error'],
  ];
  for (const [message, tone] of cases) assert.equal(infer(message), tone, message);
});

test('only messages worth a toast show unless forced; an empty message never shows', () => {
  const cases = [
    ['Label database refreshed.', {}, true],
    ['Settings applied.', {}, false],
    ['Undo applied.', {}, false],
    ['Ready', {}, false],
    ['Ready', { force: true }, true],
    ['', { force: true }, false],
    ['   ', { force: true }, false],
    ['Loading project...', {}, true],
    ['Node selected.', {}, false],
    ['Node selected.', { tone: 'success' }, false],
    ['Label saved.', { tone: 'success' }, true],
    ['Something odd happened.', { tone: 'error' }, true],
    ['Saved investigation "Failed payouts".', {}, true],
    ['Workspace "Copy of A" renamed.', {}, false],
  ];
  for (const [message, options, shown] of cases) {
    const { page: fresh, toasts } = loadStatusPage();
    fresh.fn('setStatus')(message, options);
    assert.equal(toasts().length, shown ? 1 : 0, `${JSON.stringify(message)} ${JSON.stringify(options)}`);
  }
  const { page: fresh, toasts } = loadStatusPage();
  fresh.fn('setStatus')('Ready', { force: true });
  assert.equal(toasts()[0].tone, 'ready');
});

test('titles and details are taken from the wording of the message', () => {
  const build = page.fn('buildStatusToastContent');
  const cases = [
    ['Created investigation "Case 12".', {}, 'Investigation created', '"Case 12"'],
    ['Opened investigation "Case 12"', {}, 'Investigation opened', '"Case 12"'],
    ['Saved investigation "Failed payouts".', {}, 'Investigation saved', '"Failed payouts"'],
    ['Closed investigation.', {}, 'Investigation closed', ''],
    ['Project saved: tavlo-project.json.', {}, 'Project saved', 'tavlo-project.json'],
    ['Project downloaded: case.json', {}, 'Project downloaded', 'case.json'],
    ['Loaded project: case.json (12 transactions).', {}, 'Project loaded', 'case.json (12 transactions)'],
    ['Loaded empty project in new workspace: blank.json.', {}, 'Empty project loaded in new workspace', 'blank.json'],
    ['Opened new workspace "Workspace 2".', {}, 'Workspace opened', '"Workspace 2"'],
    ['Imported workspace: "Exchange flows".', {}, 'Workspace imported', '"Exchange flows"'],
    ['Closed workspace tab "Draft". Reopen it from the investigation.', {}, 'Workspace tab closed', '"Draft"\nReopen it from the investigation.'],
    ['Closed workspace tab "Draft".', {}, 'Workspace tab closed', '"Draft"'],
    ['CSV exported to exports/csv/tx.csv.', {}, 'CSV exported', 'exports/csv/tx.csv'],
    ['grouped transaction exported.', {}, 'Grouped transaction exported', ''],
    ['My labelbook exported to labels.csv', {}, 'My labelbook exported', 'labels.csv'],
    ['Investigation export canceled.', {}, 'Investigation export canceled', ''],
    ['Copied tx hash.', {}, 'Copied', 'tx hash'],
    ['PNG export failed: canvas not ready.', {}, 'PNG export failed', 'canvas not ready'],
    ['Import error: CSV contains no rows.', { tone: 'error' }, 'Import error', 'CSV contains no rows'],
    ['Graph export failed. The canvas is too large.', {}, 'Graph export failed', 'The canvas is too large.'],
    ['Update available! Open settings.', {}, 'Update available!', 'Open settings.'],
    ['Workspace limit: at most 100 workspaces.', { tone: 'warn' }, 'Workspace limit', 'at most 100 workspaces'],
    ['Selection: 3 nodes.', { tone: 'warn' }, 'Selection: 3 nodes', ''],
    ['Label database refreshed.', {}, 'Label database refreshed', ''],
    // Explicit title and detail.
    ['Update available.', { title: 'Update available', detail: 'Tavlo Viewer 1.1 is ready.' }, 'Update available', 'Tavlo Viewer 1.1 is ready.'],
    ['Copied tx hash.', { title: ' Copied hash ' }, 'Copied hash', ''],
    // With its own title a toast keeps the detail it was given, even when the wording implies the same.
    ['Copied tx hash.', { title: 'Copied', detail: 'tx hash' }, 'Copied', 'tx hash'],
    ['Copied tx hash.', { detail: 'tx hash' }, 'Copied', 'tx hash'],
    ['Copied tx hash.', { detail: ['  first ', '', 'second'] }, 'Copied', 'tx hash\nfirst\nsecond'],
    ['Import error: CSV contains no rows.', { tone: 'error', detail: 'Import error' }, 'Import error', 'CSV contains no rows'],
  ];
  for (const [message, options, title, detail] of cases) {
    const content = build(message, options);
    assert.deepEqual([content.title, content.detail], [title, detail], message);
  }
});

test('a toast carries its classes, roles and a close button, and shows text as text', () => {
  const { page: fresh, toasts } = loadStatusPage();
  fresh.fn('setStatus')('Import failed: <img src=x onerror=alert(1)>', {});
  const [toast] = toasts();
  assert.ok(toast.el.classList.contains('toast') && toast.el.classList.contains('toast-error') && toast.el.classList.contains('toast-has-detail'));
  assert.equal(toast.el.getAttribute('role'), 'alert');
  assert.equal(toast.el.getAttribute('aria-live'), 'assertive');
  assert.equal(toast.el.getAttribute('data-toast-id'), '1');
  assert.equal(toast.el.querySelector('img'), null);
  assert.equal(toast.detail, '<img src=x onerror=alert(1)>');
  const close = toast.el.querySelector('button.toast-close');
  assert.equal(close.textContent, '\u00d7');
  assert.equal(close.getAttribute('aria-label'), 'Close notification');
  fresh.fn('setStatus')('Label saved.');
  assert.equal(toasts()[0].el.getAttribute('role'), 'status');
  assert.equal(toasts()[0].el.getAttribute('data-toast-id'), '2');
  close.click();
  assert.ok(toast.el.classList.contains('is-leaving'));
});

test('four toasts leave the three newest; any outcome removes progress toasts', () => {
  const { page: fresh, toasts } = loadStatusPage();
  const setStatus = fresh.fn('setStatus');
  for (const n of [1, 2, 3, 4]) setStatus(`Label ${n} saved.`, { force: true });
  assert.deepEqual(toasts().map((t) => t.title), ['Label 4 saved', 'Label 3 saved', 'Label 2 saved']);
  assert.equal(fresh.eval('toastTimeouts.size'), 3, 'the removed toast lost its timer');

  const second = loadStatusPage();
  second.page.fn('setStatus')('Preparing workspace export...', { tone: 'progress', force: true });
  second.page.fn('setStatus')('Still preparing...', { tone: 'progress', force: true });
  assert.equal(second.toasts().filter((t) => t.leaving).length, 0, 'a progress toast keeps earlier ones');
  second.page.fn('setStatus')('Workspace exported to case.zip.');
  const after = second.toasts();
  assert.equal(after[0].title, 'Workspace exported');
  assert.deepEqual(after.slice(1).map((t) => [t.tone, t.leaving]), [['progress', true], ['progress', true]]);
});

test('durations follow the tone and options, and leaving toasts are removed after 210 ms', () => {
  const duration = page.fn('getToastDurationMs');
  assert.equal(duration('info', {}), 4200);
  assert.equal(duration('success', {}), 4200);
  assert.equal(duration('error', {}), 7000);
  assert.equal(duration('info', { persist: true }), 9000);
  assert.equal(duration('info', { busy: true }), 9000);
  assert.equal(duration('info', { durationMs: 500 }), 1100);
  assert.equal(duration('error', { persist: true, durationMs: 3000 }), 3000);
  assert.equal(duration('error', { durationMs: Number.NaN }), 7000);
  assert.equal(duration('error', { durationMs: '3000' }), 7000);

  const clock = createFakeClock();
  const { page: fresh, toasts } = loadStatusPage();
  fresh.eval('globalThis').setTimeout = clock.setTimeout;
  fresh.eval('globalThis').clearTimeout = clock.clearTimeout;
  fresh.fn('setStatus')('Label saved.');
  clock.tick(4199);
  assert.equal(toasts()[0].leaving, false);
  clock.tick(1);
  assert.equal(toasts()[0].leaving, true);
  clock.tick(209);
  assert.equal(toasts().length, 1);
  clock.tick(1);
  assert.equal(toasts().length, 0);
  assert.equal(clock.pending, 0);
});

test('setStatusForError shows the context and the user message as a forced, persistent error', () => {
  const { page: fresh, toasts } = loadStatusPage();
  const createAppError = fresh.fn('createAppError');
  const returned = fresh.fn('setStatusForError')(createAppError('CSV_EMPTY', 'CSV contains no rows.'), 'Import error');
  assert.equal(returned.code, 'CSV_EMPTY');
  assert.deepEqual(toasts().map((t) => [t.tone, t.title, t.detail]), [['error', 'Import error', 'CSV contains no rows']]);
  // A failure whose wording carries no failure keyword is still shown as an error.
  fresh.fn('setStatusForError')('Disk is full', 'Save');
  assert.deepEqual([toasts()[0].tone, toasts()[0].title], ['error', 'Save']);
  fresh.fn('setStatusForError')(Object.assign(new Error('Snapshot rejected.'), { detail: 'Key "apiKey" is not allowed.' }), 'Load');
  assert.deepEqual([toasts()[0].title, toasts()[0].detail], ['Load', 'Snapshot rejected\nKey "apiKey" is not allowed.']);
  assert.equal(fresh.fn('formatAppErrorStatus')(new Error(' Bad file. '), '  '), 'Bad file.');
});

test('AppError records are built and normalised from any failure', () => {
  const { createAppError, normalizeAppError } = { createAppError: page.fn('createAppError'), normalizeAppError: page.fn('normalizeAppError') };
  const made = createAppError(' CSV_TOO_LARGE ', ' CSV is too large. ', { detail: ' 30 MB ', cause: 'x', meta: { size: 1 } });
  assert.deepEqual([made.name, made.code, made.userMessage, made.message, made.detail, made.cause, made.meta.size],
    ['AppError', 'CSV_TOO_LARGE', 'CSV is too large.', 'CSV is too large.', '30 MB', 'x', 1]);
  assert.ok(made instanceof page.eval('Error'));
  const blank = createAppError('', '');
  assert.deepEqual([blank.code, blank.userMessage, blank.message], ['UNKNOWN', 'Something went wrong.', 'Application error']);
  assert.equal(normalizeAppError(made), made);
  const cases = [
    ['plain text', undefined, undefined, 'UNKNOWN', 'Something went wrong.'],
    [null, 'VALIDATION_FAILED', 'Load failed.', 'VALIDATION_FAILED', 'Load failed.'],
    [{ message: '  Folder is gone.  ', code: ' IO ' }, undefined, undefined, 'IO', 'Folder is gone.'],
    [new Error(''), 'X', 'Fallback.', 'X', 'Fallback.'],
  ];
  for (const [input, code, message, wantCode, wantMessage] of cases) {
    const error = normalizeAppError(input, code, message);
    assert.deepEqual([error.code, error.userMessage, error.message, error.cause], [wantCode, wantMessage, wantMessage, input]);
  }
  assert.equal(Object.keys(page.eval('APP_ERROR_CODES')).length, 16);
});
