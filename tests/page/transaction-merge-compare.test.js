'use strict';
// The merge engine must classify a batch exactly as recorded in goldens/ (made by the engine
// before its speed-up): the same statuses, reasons, matches, keys, upgrades and counts, row by
// row. Re-record with `node tests/tools/record-goldens.js transaction-merge-compare`.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { loadScripts } = require('./helpers/load-scripts');
const { MODEL_SCRIPTS, createModelState } = require('./helpers/model-page.js');

const { matchGoldenDigests } = require('../tools/goldens');

const GOLDENS = path.join(__dirname, 'goldens');

function loadPage() {
  const state = createModelState();
  const page = loadScripts(MODEL_SCRIPTS, { globals: { state } });
  page.state = state;
  return page;
}

function createRandom(seed) {
  let s = seed;
  return () => ((s = (s * 1103515245 + 12345) % 2147483648) / 2147483648);
}

const hex = (rnd, n) => Array.from({ length: n }, () => '0123456789abcdef'[Math.floor(rnd() * 16)]).join('');

// Stored rows and an incoming batch built the same way on each call: copies of stored rows,
// rows repeated inside the batch, rows without a token (they reconcile in the missing-metadata
// tier), indexed rows of stored unindexed operations (upgrades), the same transfer on another
// network (conflicts), hashless rows, rows without a recipient and hidden stored rows. With
// `odd`, rows found by a source key, and rows whose scope or hash holds "|" so that key texts of
// different hashes coincide: the first pick among them shows the order they were found in.
// `odd` names the side whose scope holds "|": "stored" or "incoming"; "plain" leaves out the rows
// of scopes and hashes holding "|" from the first incoming rows.
function fixture(page, seed, odd) {
  const rnd = createRandom(seed);
  const evm = Array.from({ length: 12 }, () => `0x${hex(rnd, 40)}`);
  const tron = Array.from({ length: 6 }, () => `T${hex(rnd, 33)}`);
  const contract = `0x${hex(rnd, 40)}`;
  const pick = (list) => list[Math.floor(rnd() * list.length)];
  const row = (i) => {
    const roll = rnd();
    const amount = `${Math.floor(rnd() * 50)}.${Math.floor(rnd() * 100)}`;
    const time = 1700000000000 + Math.floor(rnd() * 1e9);
    if (roll < 0.6) {
      return {
        from: pick(evm), to: pick(evm), chainCode: 'evm', networkKey: pick(['ethereum', 'base']), token: rnd() < 0.5 ? 'USDT' : 'ETH',
        tokenCanonical: rnd() < 0.5 ? contract : '', valueExact: amount, timeMs: time, txHash: rnd() < 0.85 ? `0x${hex(rnd, 64)}` : '',
        logIndex: rnd() < 0.4 ? String(i % 7) : '',
      };
    }
    return {
      from: pick(tron), to: pick(tron), chainCode: 'tron', networkKey: 'tron', token: 'TRX', valueExact: amount, timeMs: time,
      txHash: rnd() < 0.9 ? hex(rnd, 64) : '',
    };
  };
  const raw = Array.from({ length: 70 }, (_, i) => ({ id: `1:${i}`, datasetId: 1, ...row(i) }));
  const plain = { from: 'alice', to: 'bob', token: 'TOK', valueExact: '5', timeMs: 1700000000000 };
  if (odd) {
    raw.push(
      { id: '2:0', datasetId: 2, ...plain, chain: 'q', txHash: '9' },
      ...(odd === 'stored' ? [{ id: '2:1', datasetId: 2, ...plain, chain: 'q|9', txHash: 'h1' }] : []),
      { id: '2:2', datasetId: 2, ...plain, chain: 'q', txHash: '9|h1' },
      { id: '2:3', datasetId: 2, ...row(3), sourceProvider: 'api', sourceLookupKey: 'K1' },
      { id: '2:4', datasetId: 2, ...row(4), txHash: '', sourceProvider: 'api', sourceLookupKey: 'K2' },
      // Hashes as other sources write them, and an index holding the ":" that ends a hash.
      { id: '2:5', datasetId: 2, ...plain, chainCode: 'evm', networkKey: 'ethereum', from: evm[0], to: evm[1], txHash: `0x${'AB'.repeat(32)}` },
      { id: '2:6', datasetId: 2, ...plain, chainCode: 'tron', networkKey: 'tron', from: tron[0], to: tron[1], txHash: `0x${'cd'.repeat(32)}` },
      { id: '2:7', datasetId: 2, ...plain, chain: 'q', txHash: 'c7', logIndex: '1:2' },
    );
  }
  const stored = page.fn('normalizeTransactionRecords')(raw);
  const asCandidate = (r, extra) => ({
    id: '', datasetId: 0, from: r.from, to: r.to, fromAddress: r.from, toAddress: r.to, token: r.token, tokenSymbol: r.token,
    tokenCanonical: r.tokenCanonical || '', valueExact: r.valueExact, value: Number(r.valueExact), timeMs: r.timeMs, txHash: r.txHash,
    chain: '', chainCode: r.chainCode, networkKey: r.networkKey, sourceType: 'csv', sourceProvider: 'csv', logIndex: r.logIndex || '',
    txIndex: '', operationId: '', opReturnPayloads: [], ...extra,
  });
  const incoming = [];
  for (let i = 0; i < 160; i += 1) {
    const roll = rnd();
    const base = pick(raw);
    if (roll < 0.2) incoming.push(asCandidate(base));
    else if (roll < 0.3 && incoming.length) incoming.push({ ...pick(incoming) });
    else if (roll < 0.4) incoming.push(asCandidate(rnd() < 0.5 ? base : row(i), { token: '', tokenSymbol: '', tokenCanonical: '' }));
    else if (roll < 0.47) incoming.push(asCandidate(base, { logIndex: String(3 + (i % 5)) }));
    else if (roll < 0.53) incoming.push(asCandidate(base, { networkKey: base.networkKey === 'base' ? 'ethereum' : 'base' }));
    else if (roll < 0.56) incoming.push(asCandidate(row(i), { to: '', toAddress: '' }));
    else incoming.push(asCandidate(row(i)));
  }
  // First in the batch, before other rows have the lookup build any of their keys.
  if (odd) {
    incoming.unshift(
      ...(odd === 'incoming' ? [{ ...asCandidate({ ...plain, txHash: 'h1', chainCode: '' }), chain: 'q|9', logIndex: '4' }] : []),
      ...(odd === 'plain' ? [] : [{ ...asCandidate({ ...plain, txHash: '9|h1', chainCode: '' }), chain: 'q', logIndex: '4' }]),
      asCandidate(row(5), { sourceProvider: 'api', sourceLookupKey: 'K1' }),
      asCandidate(row(6), { txHash: '', sourceProvider: 'api', sourceLookupKey: 'K2' }),
      asCandidate(row(7), { txHash: '', sourceProvider: 'api', sourceLookupKey: 'K3' }),
      asCandidate(row(8), { txHash: '', sourceProvider: 'api', sourceLookupKey: 'K3' }),
      asCandidate({ ...plain, chainCode: 'evm', networkKey: 'ethereum', from: evm[0], to: evm[1], txHash: `0x${'ab'.repeat(32)}` }),
      asCandidate({ ...plain, chainCode: 'tron', networkKey: 'tron', from: tron[0], to: tron[1], txHash: 'cd'.repeat(32) }),
      { ...asCandidate({ ...plain, txHash: 'c7:1', chainCode: '' }), chain: 'q', logIndex: '2' },
    );
  }
  return { stored, incoming };
}

// The plan as plain data: rows by their place in the batch, stored rows by id.
function describePlan(plan, incoming) {
  const ref = (tx) => (incoming.indexOf(tx) >= 0 ? `in:${incoming.indexOf(tx)}` : tx.id);
  const refs = (list) => (list || []).map(ref);
  // Through JSON: the page runs in its own context, with its own Array.
  return JSON.parse(JSON.stringify({
    rows: plan.classifications.map((c) => ({
      fields: Object.keys(c), status: c.status, reason: c.reason, candidate: ref(c.candidate), identityKeys: c.identityKeys,
      matches: refs(c.matches), visible: refs(c.visibleMatches), hidden: refs(c.hiddenMatches), conflicts: refs(c.conflicts),
      batchDuplicate: c.batchDuplicate, matchReason: c.matchReason,
    })),
    restorable: refs(plan.restorableTransactions),
    newCandidates: refs(plan.newCandidates),
    upgrades: plan.operationUpgrades.map((u) => [ref(u.transaction), ref(u.candidate), JSON.parse(JSON.stringify(u.indexed))]),
    stats: plan.stats,
  }));
}

test('a batch is classified exactly as recorded', () => {
  const cases = [
    ['append with conflicts looked for', 3, () => ({ identityOptions: { detectNetworkConflicts: true } })],
    ['append without conflicts', 17, () => ({})],
    ['against a ready lookup', 29, (page, stored) => ({ lookup: page.fn('buildTransactionMergeLookup')(stored) })],
    ['against a ready lookup with conflicts looked for', 53, (page, stored) => ({
      lookup: page.fn('buildTransactionMergeLookup')(stored), identityOptions: { detectNetworkConflicts: true },
    })],
    ['a first import into an empty project', 41, null],
    ['rows found by source keys, stored scopes holding "|"', 43, () => ({ identityOptions: { detectNetworkConflicts: true } }), 'stored'],
    ['the same against a ready lookup', 47, (page, stored) => ({ lookup: page.fn('buildTransactionMergeLookup')(stored) }), 'stored'],
    ['rows found by source keys, incoming scopes holding "|"', 59, () => ({}), 'incoming'],
  ];
  const plans = {};
  for (const [name, seed, optionsOf, odd] of cases) {
    const page = loadPage();
  const { stored, incoming } = fixture(page, seed, odd);
  page.state.transactions = optionsOf ? stored : [];
  // Some stored rows hidden: their copies are restorable duplicates.
  for (let i = 0; i < stored.length; i += 5) page.state.hiddenTransactions[`id:${stored[i].id}`] = { transactionId: stored[i].id };
  const options = optionsOf ? optionsOf(page, stored) : {};
  const plan = describePlan(page.fn('analyzeIncomingTransactionBatch')(incoming, options), incoming);
  // The fixture reaches every outcome it is meant to.
  const statuses = new Set(plan.rows.map((row) => `${row.status}/${row.batchDuplicate}`));
  for (const expected of ['new_transaction/false', 'active_duplicate/true', 'invalid_transaction/false']) assert.ok(statuses.has(expected), `${name}: ${expected}`);
  if (optionsOf) assert.ok(statuses.has('active_duplicate/false') && statuses.has('restorable_duplicate/false'), name);
  plans[name] = plan;
}
matchGoldenDigests(path.join(GOLDENS, 'transaction-merge-batches.json'), plans);
});

// A stored lookup as plain data: every index's key texts in order, with the rows under each.
// `only` names the one side index to read ("agnostic" or "cross").
function describeLookup(lookup, only) {
const ref = (tx) => `${tx.id}${tx.logIndex ? `#${tx.logIndex}` : ''}`;
const entries = (map) => [...map.entries()].map(([key, list]) => [key, list.map(ref)]);
if (only) return JSON.parse(JSON.stringify(entries(only === 'cross' ? lookup.crossNetwork : lookup.metadataAgnostic)));
return JSON.parse(JSON.stringify({
  size: lookup.size, unknownTokenRows: lookup.unknownTokenRows,
  lookup: entries(lookup), agnostic: entries(lookup.metadataAgnostic), cross: entries(lookup.crossNetwork),
}));
}

// Reads a lookup built over a fixture's stored rows at the moments a case names, and what each
// incoming row finds in it.
function lookupReads(seed, { swap, readBefore, readBetween, readOne, findBefore, odd, options }) {
  const page = loadPage();
  const { stored, incoming } = fixture(page, seed, odd);
  const lookup = page.fn('buildTransactionMergeLookup')(stored, options);
  const reads = [];
  const ref = (tx) => (incoming.indexOf(tx) >= 0 ? `in:${incoming.indexOf(tx)}` : `${tx.id}${tx.logIndex ? `#${tx.logIndex}` : ''}`);
  // Every row the lookup holds under a candidate's keys, as the merge engine asks for them.
  const ask = () => JSON.parse(JSON.stringify(incoming.map((candidate) => {
    const keys = new (page.fn('TransactionDescriptorKeys'))(page.fn('buildTransactionIdentityDescriptor')(candidate, {}));
    return ['search', 'loose'].map((list) => page.fn('collectCandidateMatches')(lookup, keys, list).map(ref));
  })));
  if (findBefore) reads.push(ask());
  if (readBefore) reads.push(describeLookup(lookup));
  if (readOne) reads.push(describeLookup(lookup, readOne));
  if (swap) {
    const swapped = stored.filter((tx, i) => i % 4 === 1);
    for (const tx of swapped) page.fn('unindexTransactionFromLookup')(lookup, tx);
    if (readBetween) reads.push(describeLookup(lookup));
    for (const tx of swapped) page.fn('indexTransactionInLookup')(lookup, { ...tx, logIndex: String(20 + Number(tx.id.split(':')[1])) });
  }
  if (findBefore) reads.push(ask());
  const found = incoming.map((candidate) => {
    const result = page.fn('findMatchingProjectTransactions')(candidate, lookup, { detectNetworkConflicts: true });
    return JSON.parse(JSON.stringify({
      keys: result.identityKeys, matches: result.matches.map(ref), conflicts: result.conflicts.map(ref), reason: result.matchReason,
    }));
  });
  reads.push(describeLookup(lookup));
  return { reads, found };
}

test('a stored lookup reads and matches as recorded, whenever it is first read', () => {
  // Some stored rows swapped for indexed copies, as an upgrade does; `readBefore` reads the
  // lookup once before the swap, `readBetween` between taking the rows out and putting copies in;
  // `readOne` reads just that side index before the swap and the other only after.
  const cases = [
    ['read right after building', 61, {}],
    ['read only after rows are swapped', 67, { swap: true }],
    ['read before rows are swapped', 71, { swap: true, readBefore: true }],
    ['read between taking rows out and putting copies in', 73, { swap: true, readBetween: true }],
    ['cross-network index read before the swap, the other after', 79, { swap: true, readOne: 'cross' }],
    ['missing-metadata index read before the swap, the other after', 83, { swap: true, readOne: 'agnostic' }],
    ['looked up before and after rows are swapped', 89, { swap: true, findBefore: true }],
    ['stored scopes holding "|", looked up before the swap', 97, { swap: true, findBefore: true, odd: 'stored' }],
    ['incoming scopes holding "|", looked up before the swap', 103, { swap: true, findBefore: true, odd: 'incoming' }],
    // Rows that name no chain take the lookup's fallback chain and network.
    ['built with a fallback network', 107, { swap: true, findBefore: true, odd: 'plain', options: { chainCode: 'evm', networkKey: 'base' } }],
  ];
  const outputs = {};
  for (const [name, seed, how] of cases) {
    const made = lookupReads(seed, how);
    // The fixture reaches both side tiers.
    assert.ok(made.found.some((row) => row.reason === 'missing-asset-metadata'), name);
    assert.ok(made.found.some((row) => row.conflicts.length > 0), name);
    outputs[name] = made;
  }
  matchGoldenDigests(path.join(GOLDENS, 'transaction-merge-lookups.json'), outputs);
});
