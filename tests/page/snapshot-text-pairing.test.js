'use strict';
// A workspace snapshot text travels with the parts it was written from (the record, the undo
// baseline, the stored entry), so nothing has to compare large texts to find them. Whatever
// changed, and however, every stored text must stay what a plain JSON.stringify writes.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const { FRONTEND } = require('./helpers/load-scripts');

const {
  loadSnapshotPage, importThreeTransfers, ADDRESS_A: A, ADDRESS_B: B, ADDRESS_C: C, txHashOf: hash,
} = require('./helpers/snapshot-page');

// The snapshot page with the history and the workspace store on top: the real writer, the real
// history and the real envelope.
async function workspacePage() {
  const page = loadSnapshotPage();
  for (const name of ['history/history', 'workspaces/storage-migrations', 'workspaces/storage', 'workspaces/workspaces']) {
    const file = path.join(FRONTEND, `${name}.js`);
    vm.runInContext(fs.readFileSync(file, 'utf8'), page.context, { filename: file });
  }
  await importThreeTransfers(page);
  // From a loaded state on, so an undo loads back exactly what was written.
  page.fn('loadProjectFromJson')(page.fn('serializeWorkspaceSnapshot')(), { silent: true });
  page.fn('ensureWorkspaceState')();
  page.fn('resetHistoryToCurrentState')();
  page.fn('syncActiveWorkspaceRecord')();
  return page;
}

function plainWorkspaceText(page) {
  const snapshot = page.fn('buildProjectSnapshotObject')({
    includeLabels: false, includeCsvLabels: false, includeAppearance: false, includeAttributionEvidencePackage: false,
  });
  return JSON.stringify(snapshot);
}

// An edit as the page lands it: an undo step waiting for its frame, then written.
function landEdit(page) {
  page.fn('deferWorkspaceSnapshot')('history');
  page.fn('flushPendingWorkspaceSnapshot')();
}

// Texts are kilobytes: a mismatch names the case, not the whole text.
function sameText(actual, expected, message) {
  assert.ok(actual === expected, `${message}: ${actual.length} vs ${expected.length} characters`);
}

// The active workspace's entry in the envelope, next to a plain stringify of what it must hold.
function activeEntry(page) {
  const text = page.fn('buildAppStorageSnapshot')();
  const record = page.fn('getActiveWorkspaceRecord')();
  const at = text.indexOf(`{"id":${JSON.stringify(record.id)},`);
  const expected = JSON.stringify({ id: record.id, title: record.title, snapshot: plainWorkspaceText(page) });
  return { written: text.slice(at, at + expected.length + 1), expected: `${expected}]` };
}

const EDITS = [
  ['a stored position', (s) => { s.nodePositions[`ethereum:${B}`] = { x: -3, y: 9.25 }; }],
  ['a position moved to a text of the same length', (s) => { s.nodePositions[`ethereum:${A}`] = { x: 2, y: 1 }; }],
  ['a hidden node', (s) => { s.hiddenNodes[`ethereum:${C}`] = { deletedAt: '', reason: 'user-delete' }; }],
  ['a time-window step', (s) => { s.settings.timeFilterEnabled = true; s.settings.timeEndPct = 42.5; }],
  ['a note that escapes every way', (s) => { s.nodeNotes[`ethereum:${A}`] = '"quoted" \\ back \u2028 sep \t tab Ω'; }],
  ['a record replaced in place', (s) => { s.transactions[1] = { ...s.transactions[1], memo: 'replaced' }; }],
  ['a record appended', (s, page) => {
    s.transactions.push(page.fn('normalizeTransactionRecords')([{ ...JSON.parse(JSON.stringify(s.transactions[0])), id: 'extra', txHash: hash(9) }])[0]);
    s.meta.totalRows = s.transactions.length;
  }],
  ['a new, equal record list', (s) => { s.transactions = s.transactions.slice(); }],
];

test('after each edit, undo and redo the record, the baseline and the stored entry hold a plain stringify', async () => {
  for (const [name, change] of EDITS) {
    const page = await workspacePage();
    page.state.nodePositions[`ethereum:${A}`] = { x: 1, y: 2 };
    landEdit(page);
    const before = plainWorkspaceText(page);
    const depth = page.state.history.undoStack.length;
    change(page.state, page);
    landEdit(page);
    const after = plainWorkspaceText(page);
    // An undo step only for a change of content, however the texts were made.
    assert.equal(page.state.history.undoStack.length, depth + (before === after ? 0 : 1), `${name}: undo steps`);
    const record = () => page.fn('getActiveWorkspaceRecord')();
    const steps = [
      ['edited', after, () => {}],
      ['undone', before, () => assert.equal(page.fn('performUndoAction')(), true, `${name}: undo`)],
      ['redone', after, () => assert.equal(page.fn('performRedoAction')(), true, `${name}: redo`)],
    ];
    if (before === after) steps.length = 1;
    for (const [step, text, act] of steps) {
      act();
      sameText(plainWorkspaceText(page), text, `${name} ${step}: content`);
      sameText(record().snapshot, text, `${name} ${step}: record`);
      sameText(page.state.history.currentSnapshot, text, `${name} ${step}: baseline`);
      const entry = activeEntry(page);
      sameText(entry.written, entry.expected, `${name} ${step}: stored entry`);
    }
  }
});

test('an edit, its undo and its redo reach the stored entry without looking a text up by its content', async () => {
  const page = await workspacePage();
  landEdit(page);
  // The lookups by text, which read both texts whole in some engines, are out of reach.
  for (const name of ['snapshotTextParts', 'escapedSnapshotPiecesFromParts', 'escapedSnapshotTextFromParts']) {
    page.context[name] = () => { throw new Error(`${name} called`); };
  }
  const steps = [
    ['hide', () => { page.state.hiddenNodes[`ethereum:${C}`] = { deletedAt: '', reason: 'user-delete' }; landEdit(page); }],
    ['move', () => { page.state.nodePositions[`ethereum:${B}`] = { x: 4, y: 4 }; landEdit(page); }],
    ['undo', () => assert.equal(page.fn('performUndoAction')(), true)],
    ['undo again', () => assert.equal(page.fn('performUndoAction')(), true)],
    ['redo', () => assert.equal(page.fn('performRedoAction')(), true)],
  ];
  for (const [name, act] of steps) {
    act();
    const entry = activeEntry(page);
    sameText(entry.written, entry.expected, name);
    sameText(page.fn('getActiveWorkspaceRecord')().snapshot, plainWorkspaceText(page), `${name}: record`);
  }
});

// Whoever sets a record's snapshot without its parts leaves none behind: the entry is made from
// the text itself, never from the parts of the text it replaced.
const ASSIGNMENTS = [
  ['a text of the same length, one character changed', (text) => text.replace('"x":1,', '"x":3,')],
  ['the same content as another string', (text) => text.split('').join('')],
  ['an older text', (text, older) => older],
];

test('a record snapshot set some other way is stored as that text', async () => {
  for (const [name, make] of ASSIGNMENTS) {
    const page = await workspacePage();
    const record = page.fn('getActiveWorkspaceRecord')();
    const older = record.snapshot;
    page.state.nodePositions[`ethereum:${A}`] = { x: 1, y: 2 };
    landEdit(page);
    activeEntry(page);
    const text = make(record.snapshot, older);
    record.snapshot = text;
    const envelope = page.fn('buildAppStorageSnapshot')();
    const stored = JSON.parse(envelope).workspaces.find((item) => item.id === record.id);
    sameText(stored.snapshot, text, name);
    sameText(envelope.slice(envelope.indexOf(`{"id":${JSON.stringify(record.id)},`)), `${JSON.stringify({ id: record.id, title: record.title, snapshot: text })}]}`, `${name}: text`);
  }
});
