'use strict';
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { startDesktop } = require('../../tests/e2e/helpers/desktop');
const { fillWithImportedRows } = require('../lib/imported-envelope');
const { writeWithFsync } = require('../lib/write-peer');

const MIB = 1024 * 1024;
const ROUNDS = 5;

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

function figure(name, values, peerName, peerValues) {
  const m = median(values);
  const p = median(peerValues);
  const fmt = (v) => v.toFixed(1);
  console.log(`${name}: median ${fmt(m)} ms (min ${fmt(Math.min(...values))}, max ${fmt(Math.max(...values))}) `
    + `vs ${peerName} ${fmt(p)} ms (min ${fmt(Math.min(...peerValues))}, max ${fmt(Math.max(...peerValues))}) `
    + `ratio ${(m / p).toFixed(2)}x`);
}

// The parent folder is answered by the scripted folder dialog of the session.
async function createInvestigation(desktop) {
  return desktop.eval(`
    const parentPath = await window.__TAVLO_INTERNALS__.invoke('tavlo_pick_investigation_parent_folder', {});
    const record = await window.__TAVLO_INTERNALS__.invoke('tavlo_create_investigation',
      { parentPath, name: 'Bench', snapshot: buildBlankInvestigationSnapshot('Bench') });
    state.io.investigationPath = record.path;
    state.io.investigationName = record.name;
    resetInvestigationDirtyTracking(0);
    return record.path;`);
}

function dialogAnswer(folder) {
  return { TAVLO_TEST_DIALOG_ANSWERS: JSON.stringify([folder]) };
}

function rssKiB(pid, field) {
  const text = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const match = new RegExp(`${field}:\\s+(\\d+) kB`).exec(text);
  return match ? Number(match[1]) : 0;
}

function webProcessPid(hostPid) {
  const out = execFileSync('ps', ['-e', '-o', 'pid=,ppid=,comm=']).toString();
  for (const line of out.split('\n')) {
    const [pid, ppid, comm] = line.trim().split(/\s+/);
    if (Number(ppid) === hostPid && /WebProcess|WebKitWebProces/.test(comm || '')) return Number(pid);
  }
  return 0;
}

async function saveLatency(desktop, dir) {
  for (const size of [1, 10, 50]) {
    const { rows, envelope: length } = await fillWithImportedRows(desktop, size * MIB);
    const bytes = Buffer.alloc(length, 0x61);
    const ours = [];
    const peer = [];
    for (let round = 0; round < ROUNDS; round += 1) {
      const ms = await desktop.eval(`
        const generation = bumpPersistenceGeneration();
        const started = performance.now();
        markInvestigationDirty({ generation, skipInvestigationAutosave: true, skipInvestigationRecovery: true });
        await flushPendingInvestigationSave({ explicit: true });
        if (state.io.investigationDirty) throw new Error('still dirty');
        return performance.now() - started;`);
      ours.push(ms);
      peer.push(writeWithFsync(dir, bytes));
    }
    figure(`edit to clean save, ${(length / MIB).toFixed(1)} MiB envelope of ${rows} imported explorer rows (journal + file + delete) (goal 2.5x)`, ours, 'write+fsync of the same bytes', peer);
  }
}

async function closeLatency(parent) {
  const ours = [];
  const peer = [];
  for (let round = 0; round < 3; round += 1) {
    const desktop = await startDesktop({ env: dialogAnswer(fs.mkdtempSync(path.join(parent, 'close-'))) });
    try {
      await createInvestigation(desktop);
      const { envelope: length } = await fillWithImportedRows(desktop, 50 * MIB);
      await desktop.eval(`
        const generation = bumpPersistenceGeneration();
        markInvestigationDirty({ generation, skipInvestigationAutosave: true, skipInvestigationRecovery: true });
        return state.io.investigationDirty;`);
      const started = process.hrtime.bigint();
      await desktop.request('close');
      await desktop.exited;
      ours.push(Number(process.hrtime.bigint() - started) / 1e6);
      peer.push(writeWithFsync(parent, Buffer.alloc(length, 0x61)));
    } finally {
      await desktop.close();
    }
  }
  figure('close of a dirty investigation at the largest workspace (about 50 MiB) until exit', ours, 'write+fsync of the same bytes', peer);
}

// The peer of a stored file: read the source and write a copy with fsync, as `cp` + `sync FILE`.
function copyWithFsync(source, dir) {
  const target = path.join(dir, 'peer-copy.bin');
  const started = process.hrtime.bigint();
  const bytes = fs.readFileSync(source);
  const fd = fs.openSync(target, 'w');
  fs.writeSync(fd, bytes);
  fs.fsyncSync(fd);
  fs.closeSync(fd);
  const ms = Number(process.hrtime.bigint() - started) / 1e6;
  fs.rmSync(target);
  return ms;
}

const STORED_BYTES = 25 * MIB;
const STORED_PATTERN = (i) => (i * 131) & 0xff;

// A 25 MiB file from the page to the disk: page -> WebKit -> host -> atomic write, as the import
// of a source file stores it, timed in the page until the answer is back.
async function storeLatency(parent) {
  const dir = fs.mkdtempSync(path.join(parent, 'store-'));
  const desktop = await startDesktop({ env: dialogAnswer(dir) });
  try {
    const root = await createInvestigation(desktop);
    const source = path.join(parent, 'stored.source');
    const bytes = Buffer.alloc(STORED_BYTES);
    for (let i = 0; i < bytes.length; i += 1) bytes[i] = STORED_PATTERN(i);
    fs.writeFileSync(source, bytes);
    await desktop.eval(`
      const bytes = new Uint8Array(${STORED_BYTES});
      for (let i = 0; i < bytes.length; i += 1) bytes[i] = (i * 131) & 0xff;
      window.__benchBytes = bytes;
      return bytes.length;`);
    const ours = [];
    const peer = [];
    let stored = '';
    for (let round = 0; round < ROUNDS; round += 1) {
      const answer = await desktop.eval(`
        const started = performance.now();
        const record = await storeBytesInInvestigationFile(window.__benchBytes, 'bench.csv', 'source-csv');
        return { ms: performance.now() - started, relativePath: record ? record.relativePath : '' };`);
      if (!answer.relativePath) throw new Error('the store gave no record');
      stored = answer.relativePath;
      const onDisk = fs.readFileSync(path.join(root, answer.relativePath));
      if (!onDisk.equals(bytes)) throw new Error('the stored file differs from the page bytes');
      fs.rmSync(path.join(root, answer.relativePath));
      ours.push(answer.ms);
      peer.push(copyWithFsync(source, parent));
    }
    fs.rmSync(source);
    figure(`store 25 MiB file from the page (${stored}) (goal 3x)`, ours, 'copy+fsync of the same bytes', peer);
  } finally {
    await desktop.close();
  }
}

async function storeMemory(parent) {
  const desktop = await startDesktop({ env: dialogAnswer(fs.mkdtempSync(path.join(parent, 'mem-'))) });
  try {
    await createInvestigation(desktop);
    const hostPid = desktop.child.pid;
    const webPid = webProcessPid(hostPid);
    const before = { host: rssKiB(hostPid, 'VmRSS'), web: webPid ? rssKiB(webPid, 'VmRSS') : 0 };
    let peak = { host: before.host, web: before.web };
    const poll = setInterval(() => {
      try {
        peak.host = Math.max(peak.host, rssKiB(hostPid, 'VmRSS'));
        if (webPid) peak.web = Math.max(peak.web, rssKiB(webPid, 'VmRSS'));
      } catch { /* process gone */ }
    }, 5);
    const stored = await desktop.eval(`
      const bytes = new Uint8Array(${25 * MIB});
      for (let i = 0; i < bytes.length; i += 1) bytes[i] = (i * 131) & 0xff;
      const record = await storeBytesInInvestigationFile(bytes, 'bench.csv', 'source-csv');
      return record ? record.relativePath : '';`);
    clearInterval(poll);
    const fileKiB = 25 * 1024;
    // The page's own 25 MiB buffer is part of its growth, so the page figure includes the file once.
    console.log(`store 25 MiB file (${stored}): host growth ${((peak.host - before.host) / fileKiB).toFixed(2)}x file size, `
      + `page process growth ${webPid ? ((peak.web - before.web) / fileKiB).toFixed(2) : 'n/a'}x file size (goal under 4x each)`);
  } finally {
    await desktop.close();
  }
}

async function main() {
  const parent = fs.mkdtempSync(path.join(os.tmpdir(), 'tavlo-bench-investigation-'));
  // INVESTIGATION_BENCH_ONLY=store, =memory or =save runs that figure alone.
  const only = process.env.INVESTIGATION_BENCH_ONLY || '';
  try {
    if (only === '' || only === 'store') await storeLatency(parent);
    if (only === 'store') return;
    if (only === '' || only === 'memory') await storeMemory(parent);
    if (only === 'memory') return;
    const desktop = await startDesktop({ env: dialogAnswer(fs.mkdtempSync(path.join(parent, 'save-'))) });
    try {
      await createInvestigation(desktop);
      await saveLatency(desktop, parent);
    } finally {
      await desktop.close();
    }
    if (only === 'save') return;
    await closeLatency(parent);
  } finally {
    fs.rmSync(parent, { recursive: true, force: true });
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
