'use strict';
// The evidence ledger: strict validation, fingerprints (checked here through Node's own
// SHA-256), merging packages, migrating older selections and the label a hit shows.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const { loadSnapshotPage, stateFingerprint } = require('./helpers/snapshot-page');

const A = '0xaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa';
const B = '0xbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb';
const plain = (value) => JSON.parse(JSON.stringify(value));

function canonical(value) {
  if (Array.isArray(value)) return `[${value.map(canonical).join(',')}]`;
  if (value && typeof value === 'object') {
    return `{${Object.keys(value).sort().map((k) => `${JSON.stringify(k)}:${canonical(value[k])}`).join(',')}}`;
  }
  return JSON.stringify(value);
}

function fingerprintOf(ev) {
  const content = {
    identity: { ...ev.subject, entityKey: null },
    status: ev.lookupStatus,
    label: ev.attribution.label,
    entityType: ev.attribution.entityType,
    tags: ev.attribution.tags,
    confidence: ev.attribution.confidence ?? null,
    provider: ev.provenance.provider,
    origin: ev.provenance.origin,
  };
  return `sha256:${crypto.createHash('sha256').update(canonical(content), 'utf8').digest('hex')}`;
}

// A valid hit (or miss) about an Ethereum address, with its fingerprint computed independently.
function evidence(id, { address = A, status = 'hit', label = 'Exchange hot wallet', tags = ['exchange'], network = 'ethereum', at = '2024-01-01T00:00:00.000Z', fingerprint = true, ...extra } = {}) {
  const ev = {
    evidenceId: id,
    subject: { identityKey: `${network}:${address}`, chain: 'evm', networkKey: network, address, entityKey: null },
    attribution: status === 'hit' ? { label, entityType: 'exchange', tags, confidence: 0.9 } : { label: '', entityType: '', tags: [], confidence: null },
    provenance: { origin: 'tavlo', provider: 'tavlo_intelligence', safeRecordRef: 'rec-1', recordVersion: '3' },
    lookupStatus: status,
    lookupAt: at,
    createdAt: at,
    manualOverride: false,
    ...extra,
  };
  if (fingerprint) ev.fingerprint = fingerprintOf(ev);
  return ev;
}

function ledgerOf(versions, subjects = {}, extra = {}) {
  return { schemaVersion: 2, versions: Object.fromEntries(versions.map((v) => [v.evidenceId, v])), verification: {}, subjects, ...extra };
}

const subjectEntry = (current, history = [current], more = {}) => ({ currentEvidenceId: current, candidateEvidenceIds: [], historyEvidenceIds: history, acknowledgedEvidenceIds: [], latestAttempt: null, selectionUndoEvidenceIds: [], selectionRedoEvidenceIds: [], ...more });

test('a valid ledger is cleaned, and a missing fingerprint is filled in', () => {
  const page = loadSnapshotPage();
  const normalize = page.fn('normalizeAttributionEvidenceLedger');
  const raw = evidence('ev1', { tags: ['#Exchange', 'exchange', ' '], at: '2024-01-01T00:00:00z', fingerprint: false });
  const out = plain(normalize(ledgerOf([raw], { [`ethereum:${A}`]: subjectEntry('ev1') })));
  const ev = out.versions.ev1;
  assert.deepEqual(ev.attribution.tags, ['exchange']);
  assert.equal(ev.lookupAt, '2024-01-01T00:00:00.000Z');
  assert.equal(ev.fingerprint, fingerprintOf({ ...raw, attribution: { ...raw.attribution, tags: ['exchange'] } }));
  assert.deepEqual(Object.keys(out), ['schemaVersion', 'versions', 'verification', 'subjects', 'selectionHistory']);
  assert.deepEqual(Object.keys(ev), ['evidenceId', 'fingerprint', 'subject', 'attribution', 'provenance', 'lookupStatus', 'lookupAt', 'createdAt', 'manualOverride']);
  assert.deepEqual(plain(normalize(null)), plain(page.fn('createEmptyAttributionEvidenceLedger')()));
});

test('bad ledgers are refused with their sentence', () => {
  const page = loadSnapshotPage();
  const normalize = page.fn('normalizeAttributionEvidenceLedger');
  const key = `ethereum:${A}`;
  const one = (mutate) => { const ev = evidence('ev1'); mutate(ev); return ledgerOf([ev]); };
  const cases = [
    ['extra secret field', one((ev) => { ev.apiKey = 'x'; }), 'Attribution evidence contains forbidden secret-bearing field "apiKey".'],
    ['extra plain field', one((ev) => { ev.note = 'x'; }), 'Attribution evidence contains unsupported field "note".'],
    ['raw response inside provenance', one((ev) => { ev.provenance.raw_response = '{}'; }), 'Attribution provenance contains forbidden secret-bearing field "raw_response".'],
    ['upper-case address in the identity', ledgerOf([evidence('ev1', { address: A.toUpperCase().replace('0X', '0x') })]), 'Attribution subject identity does not match its normalized chain, network, and address.'],
    ['generic evm network', ledgerOf([evidence('ev1', { network: 'evm' })]), 'Attribution subject identity does not match its normalized chain, network, and address.'],
    ['bad id', ledgerOf([evidence('ev 1')]), 'Attribution evidence ID is invalid.'],
    ['status', one((ev) => { ev.lookupStatus = 'timeout'; }), 'Attribution evidence status "timeout" is not substantive.'],
    ['manual override', one((ev) => { ev.manualOverride = true; }), 'Intelligence attribution evidence cannot be marked as a manual override.'],
    ['entity key', one((ev) => { ev.subject.entityKey = 'binance'; }), 'Intelligence address evidence does not support entity keys.'],
    ['hit without a value', ledgerOf([evidence('ev1', { label: '', tags: [] })].map((ev) => ({ ...ev, attribution: { label: '', entityType: '', tags: [] } }))), 'Intelligence hit evidence must contain an attribution value.'],
    ['tags not a list', one((ev) => { ev.attribution.tags = 'exchange'; }), 'Attribution tags must be an array.'],
    ['33 tags', one((ev) => { ev.attribution.tags = Array.from({ length: 33 }, (_, i) => `t${i}`); }), 'Attribution evidence has too many tags. Maximum is 32.'],
    ['tag too long', one((ev) => { ev.attribution.tags = ['x'.repeat(81)]; }), 'Attribution tag is too long.'],
    ['label too long', one((ev) => { ev.attribution.label = 'x'.repeat(513); }), 'Attribution label is too long.'],
    ['confidence', one((ev) => { ev.attribution.confidence = 1.5; }), 'Attribution confidence must be a number between 0 and 1.'],
    ['provider', one((ev) => { ev.provenance.provider = 'other'; }), 'Attribution evidence has an unsupported origin or provider.'],
    ['reference with a query', one((ev) => { ev.provenance.safeRecordRef = 'rec/123?token=x'; }), 'Attribution provider reference must not contain a URL or credential material.'],
    ['reference with a key', one((ev) => { ev.provenance.safeRecordRef = 'a&key=1'; }), 'Attribution provider reference must not contain a URL or credential material.'],
    ['record version not scalar', one((ev) => { ev.provenance.recordVersion = { v: 1 }; }), 'Attribution provider record version must be a scalar value.'],
    ['offset time', one((ev) => { ev.lookupAt = '2024-01-01T00:00:00+02:00'; }), 'Attribution lookup time must be a valid UTC timestamp.'],
    ['missing creation time', one((ev) => { delete ev.createdAt; }), 'Attribution creation time is required.'],
    ['fingerprint', one((ev) => { ev.attribution.label = 'Changed after signing'; }), 'Attribution evidence fingerprint does not match its canonical content.'],
    ['key and id differ', { schemaVersion: 2, versions: { ev9: evidence('ev1') } }, 'Attribution evidence key "ev9" does not match its evidence ID.'],
    ['schema version', { schemaVersion: 3, versions: {} }, 'Unsupported attribution evidence schema version: 3'],
    ['versions not a map', { schemaVersion: 2, versions: [] }, 'Attribution evidence versions must be an object.'],
    ['verification of missing evidence', ledgerOf([evidence('ev1')], {}, { verification: { ev2: { count: 1, firstVerifiedAt: '2024-01-01T00:00:00Z', lastVerifiedAt: '2024-01-01T00:00:00Z' } } }), 'Attribution verification references missing evidence "ev2".'],
    ['subject references missing evidence', ledgerOf([evidence('ev1')], { [key]: subjectEntry('ev2', ['ev1', 'ev2']) }), 'Investigation attribution references missing evidence "ev2".'],
    ['subject references another subject', ledgerOf([evidence('ev1'), evidence('ev2', { address: B })], { [key]: subjectEntry('ev1', ['ev1', 'ev2']) }), 'Investigation attribution reference "ev2" belongs to another subject.'],
    ['current not in history', ledgerOf([evidence('ev1')], { [key]: subjectEntry('ev1', []) }), 'Current Investigation attribution evidence must be present in subject history.'],
    ['candidate not in history', ledgerOf([evidence('ev1')], { [key]: subjectEntry('', [], { candidateEvidenceIds: ['ev1'] }) }), 'Investigation attribution selection references must be present in subject history.'],
    ['unknown attempt status', ledgerOf([evidence('ev1')], { [key]: subjectEntry('ev1', ['ev1'], { latestAttempt: { status: 'weird', attemptedAt: '2024-01-01T00:00:00Z' } }) }), 'Unsupported attribution lookup attempt status: weird'],
    ['65 versions of one subject', ledgerOf(Array.from({ length: 65 }, (_, i) => evidence(`ev${i}`, { label: `L${i}` }))), 'Attribution subject exceeds 64 evidence versions.'],
    ['history operation kind', ledgerOf([evidence('ev1')], { [key]: subjectEntry('ev1') }, { selectionHistory: { undoOperations: [{ kind: 'x', createdAt: '2024-01-01T00:00:00Z', changes: [] }] } }), 'Unsupported attribution selection history operation: x'],
  ];
  for (const [name, ledger, message] of cases) {
    assert.throws(() => normalize(ledger), { message }, name);
  }
});

test('fingerprints sort tags by code unit, and a locale-ordered fingerprint still verifies', () => {
  const page = loadSnapshotPage();
  const normalize = page.fn('normalizeAttributionEvidenceLedger');
  const raw = evidence('ev1', { tags: ['éclair', 'f'], fingerprint: false });
  const codeUnit = { ...raw, attribution: { ...raw.attribution, tags: ['f', 'éclair'] } };
  const locale = { ...raw, attribution: { ...raw.attribution, tags: ['éclair', 'f'] } };
  assert.notEqual(fingerprintOf(codeUnit), fingerprintOf(locale));
  assert.equal(normalize(ledgerOf([raw])).versions.ev1.fingerprint, fingerprintOf(codeUnit));
  const written = normalize(ledgerOf([{ ...raw, fingerprint: fingerprintOf(locale) }])).versions.ev1;
  assert.equal(written.fingerprint, fingerprintOf(locale), 'the stored fingerprint is kept');
  assert.deepEqual(plain(written.attribution.tags), ['f', 'éclair']);
});

test('versions equal in everything a fingerprint covers fold into one', () => {
  const page = loadSnapshotPage();
  const key = `ethereum:${A}`;
  const first = evidence('miss1', { status: 'confirmed_miss', at: '2024-01-01T00:00:00.000Z' });
  const second = evidence('miss2', { status: 'confirmed_miss', at: '2024-03-01T00:00:00.000Z' });
  assert.equal(first.fingerprint, second.fingerprint);
  const out = plain(page.fn('normalizeAttributionEvidenceLedger')(ledgerOf([first, second], { [key]: subjectEntry('miss2', ['miss1', 'miss2']) }, {
    verification: { miss2: { count: 2, firstVerifiedAt: '2024-02-01T00:00:00Z', lastVerifiedAt: '2024-03-01T00:00:00Z' } },
  })));
  assert.deepEqual(Object.keys(out.versions), ['miss1']);
  assert.equal(out.subjects[key].currentEvidenceId, 'miss1');
  assert.deepEqual(out.subjects[key].historyEvidenceIds, ['miss1']);
  assert.equal(out.verification.miss1.count, 2);
});

test('loading a project with a bad evidence package or reference leaves state as it was', async () => {
  const page = loadSnapshotPage();
  page.fn('loadProjectFromJson')({ version: 5, transactions: [] }, { silent: true });
  const good = evidence('ev1');
  const key = `ethereum:${A}`;
  const cases = [
    ['credential field inside evidence', { attributionEvidencePackage: ledgerOf([{ ...good, apiKey: 'x' }]) }, 'Attribution evidence contains forbidden secret-bearing field "apiKey".'],
    ['fingerprint mismatch', { attributionEvidencePackage: ledgerOf([{ ...good, fingerprint: `sha256:${'0'.repeat(64)}` }]) }, 'Attribution evidence fingerprint does not match its canonical content.'],
    ['state references missing evidence', { attributionEvidencePackage: ledgerOf([good]), attributionState: { schemaVersion: 1, subjects: { [key]: { selectedEvidenceId: 'ev7', historyEvidenceIds: ['ev7'] } } } }, 'Workspace attribution references missing evidence "ev7".'],
    ['state reference without a package, against the shared ledger', { attributionState: { schemaVersion: 1, subjects: { [key]: { selectedEvidenceId: 'ev1', historyEvidenceIds: ['ev1'] } } } }, 'Workspace attribution references missing evidence "ev1".'],
  ];
  for (const [name, extra, message] of cases) {
    const before = stateFingerprint(page);
    assert.throws(() => page.fn('loadProjectFromJson')(JSON.stringify({ version: 5, ...extra })), { message }, name);
    assert.equal(stateFingerprint(page), before, `${name}: state unchanged`);
  }
});

test('a package merges into the shared ledger: same fingerprints map, taken ids are renamed', () => {
  const page = loadSnapshotPage();
  const merge = page.fn('mergeWorkspaceAttributionEvidencePackage');
  const key = `ethereum:${A}`;
  const local = ledgerOf([evidence('ev1'), evidence('ev2', { label: 'Old label' })], { [key]: subjectEntry('ev1', ['ev2', 'ev1']) }, {
    verification: { ev1: { count: 3, firstVerifiedAt: '2024-01-05T00:00:00Z', lastVerifiedAt: '2024-01-06T00:00:00Z', lastSafeRecordRef: 'local' } },
  });
  const sameAsEv1 = evidence('pkgA');
  const clashing = evidence('ev2', { label: 'New label', at: '2024-06-01T00:00:00.000Z' });
  const imported = ledgerOf([sameAsEv1, clashing], { [key]: subjectEntry('ev2', ['pkgA', 'ev2'], { latestAttempt: { status: 'hit', attemptedAt: '2024-06-01T00:00:00Z' } }) }, {
    verification: { pkgA: { count: 1, firstVerifiedAt: '2024-01-01T00:00:00Z', lastVerifiedAt: '2024-07-01T00:00:00Z', lastSafeRecordRef: 'imported' } },
  });
  const state = { schemaVersion: 1, subjects: { [key]: { selectedEvidenceId: 'ev2', historyEvidenceIds: ['ev2'] } } };
  const result = plain(merge(local, imported, state));
  const renamed = `ev_import_${clashing.fingerprint.slice(7, 47)}`;
  assert.deepEqual(result.idMap, { pkgA: 'ev1', ev2: renamed });
  assert.deepEqual(Object.keys(result.ledger.versions), ['ev1', 'ev2', renamed]);
  assert.equal(result.ledger.versions[renamed].attribution.label, 'New label');
  assert.deepEqual(result.ledger.verification.ev1, { count: 3, firstVerifiedAt: '2024-01-01T00:00:00.000Z', lastVerifiedAt: '2024-07-01T00:00:00.000Z', lastSafeRecordRef: 'imported', lastRecordVersion: '' });
  const subject = result.ledger.subjects[key];
  assert.equal(subject.currentEvidenceId, 'ev1', 'the local choice stays current');
  assert.deepEqual(subject.historyEvidenceIds, ['ev2', 'ev1', renamed]);
  assert.equal(subject.latestAttempt.status, 'hit');
  assert.equal(result.attributionState.subjects[key].selectedEvidenceId, renamed);

  // A merge that would give the subject a 65th version changes nothing and says why.
  const full = ledgerOf(Array.from({ length: 64 }, (_, i) => evidence(`l${i}`, { label: `L${i}` })));
  const before = JSON.stringify(full);
  assert.throws(() => merge(full, ledgerOf([evidence('x', { label: 'one more' })]), null), { message: 'Attribution subject exceeds 64 evidence versions.' });
  assert.equal(JSON.stringify(full), before);
});

test('a workspace exports only the evidence its graph refers to, and a hit labels the address', () => {
  const page = loadSnapshotPage();
  const keyA = `ethereum:${A}`;
  const keyB = `ethereum:${B}`;
  const ledger = page.fn('normalizeAttributionEvidenceLedger')(ledgerOf(
    [evidence('evA'), evidence('evA0', { label: 'Earlier' }), evidence('evB', { address: B, label: 'Other' }), evidence('evMiss', { address: '0xcccccccccccccccccccccccccccccccccccccccc', status: 'confirmed_miss' })],
    { [keyA]: subjectEntry('evA', ['evA0', 'evA']), [keyB]: subjectEntry('evB') },
  ));
  page.state.attributionEvidence = ledger;
  page.fn('loadProjectFromJson')({ version: 5, transactions: [{ id: 't1', from: A, to: '0xdddddddddddddddddddddddddddddddddddddddd', fromAddress: A, toAddress: '0xdddddddddddddddddddddddddddddddddddddddd', chainCode: 'evm', networkKey: 'ethereum', chain: 'ETH', value: 1, valueExact: '1', token: 'ETH', txHash: `0x${'1'.repeat(64)}` }] }, { silent: true });
  assert.ok(page.state.graph.nodes.size >= 2, 'the graph was built');
  const doc = JSON.parse(page.fn('serializeProject')({ pretty: true }));
  assert.deepEqual(Object.keys(doc.attributionEvidencePackage.versions).sort(), ['evA', 'evA0']);
  assert.deepEqual(Object.keys(doc.attributionEvidencePackage.subjects), [keyA]);
  assert.equal('attributionEvidencePackage' in JSON.parse(page.fn('serializeWorkspaceSnapshot')()), false);

  const labelOf = page.fn('resolveSavedAttributionLabelForAddress');
  assert.equal(labelOf(A, { chainCode: 'evm', networkKey: 'ethereum' }), 'Exchange hot wallet');
  assert.equal(labelOf(A, { networkKey: 'base' }), '', 'another network is another subject');
  assert.equal(labelOf(A, { chainCode: 'evm' }), '', 'a generic EVM address names no subject');
  page.state.nodeNetworks[A] = 'ethereum';
  assert.equal(labelOf(A, { chainCode: 'evm' }), 'Exchange hot wallet', 'the node map supplies the network');
  assert.equal(page.state.graph.nodes.get(keyA).apiLabel, 'Exchange hot wallet');
  const format = page.fn('formatSavedAttributionLabelForAddress');
  assert.equal(format(' Binance ', A), 'Binance (0xaaaa...aaaa)');
  assert.equal(format('Binance', 'rShort'), 'Binance (rShort)');
  assert.equal(format('Binance', ''), 'Binance');
  page.state.csvLabels = { [keyA]: 'From CSV' };
  assert.equal(page.fn('resolveImportedLabelForAddress')(keyA), 'From CSV');

  // Opening that project file elsewhere brings its evidence along.
  const other = loadSnapshotPage();
  other.fn('loadProjectFromJson')(JSON.stringify(doc), { silent: true });
  assert.deepEqual(Object.keys(other.state.attributionEvidence.versions).sort(), ['evA', 'evA0']);
  assert.equal(other.state.attributionEvidence.subjects[keyA].currentEvidenceId, 'evA');
  assert.deepEqual(plain(other.state.attributionState), { schemaVersion: 1, subjects: {} }, 'projects carry no workspace selection');
  assert.equal(other.state.graph.nodes.get(keyA).apiLabel, 'Exchange hot wallet');
});

test('older per-workspace selections move into the shared ledger', () => {
  const page = loadSnapshotPage();
  const key = `ethereum:${A}`;
  const ledger = ledgerOf([
    evidence('old', { label: 'Old', at: '2023-01-01T00:00:00.000Z' }),
    evidence('new', { label: 'New', at: '2024-01-01T00:00:00.000Z' }),
  ], {});
  const snapshotText = JSON.stringify({ version: 5, attributionState: { schemaVersion: 1, subjects: { [key]: { selectedEvidenceId: 'old', historyEvidenceIds: ['old', 'new'], candidateEvidenceIds: ['new'], latestAttempt: { status: 'timeout', attemptedAt: '2024-02-01T00:00:00Z' } } } } });
  const inputs = [
    { id: 1, snapshot: snapshotText },
    { id: 2, snapshot: '{not json' },
    { attributionState: { schemaVersion: 1, subjects: { [key]: { selectedEvidenceId: 'missing', historyEvidenceIds: ['missing'] } } } },
  ];
  const out = plain(page.fn('migrateWorkspaceAttributionSelectionsToInvestigationLedger')(ledger, inputs));
  assert.deepEqual(out.subjects[key], {
    currentEvidenceId: 'old',
    candidateEvidenceIds: ['new'],
    historyEvidenceIds: ['new', 'old'],
    acknowledgedEvidenceIds: [],
    latestAttempt: { status: 'timeout', attemptedAt: '2024-02-01T00:00:00.000Z', completedAt: '2024-02-01T00:00:00.000Z', retryAfterAt: null },
    selectionUndoEvidenceIds: [],
    selectionRedoEvidenceIds: [],
  });
});
