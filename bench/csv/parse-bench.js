'use strict';
// Parse throughput of our parser against PapaParse and uDSV on the same text.
const path = require('node:path');
const { performance } = require('node:perf_hooks');
const { loadScripts } = require('../../tests/page/helpers/load-scripts');
// The peers are dev dependencies; without them our own figures still print.
function optional(name) {
  try {
    return require(name);
  } catch (error) {
    console.log(`  (${name} is not installed: its figures and our ratio to it are not measured)`);
    return null;
  }
}
const Papa = optional('papaparse');
const udsvLib = optional('udsv');
const { generateTransferCsv } = require('./generate');

const page = loadScripts(['csv-parser']);
const parseCsvRecords = page.fn('parseCsvRecords');
const RUNS = Number(process.env.BENCH_RUNS || 5);

// Median wall clock, and median CPU time of the whole process (the collector's helper threads included):
// on a shared machine the wall clock also counts time spent waiting for a core.
function best(fn) {
  const walls = [];
  const cpus = [];
  let result;
  for (let i = 0; i < RUNS; i += 1) {
    result = null;
    if (typeof global.gc === 'function') global.gc();
    const cpu0 = process.cpuUsage();
    const t0 = performance.now();
    result = fn();
    walls.push(performance.now() - t0);
    const cpu = process.cpuUsage(cpu0);
    cpus.push((cpu.user + cpu.system) / 1000);
  }
  // Medians, with the spread printed beside ours.
  const median = (list) => list.slice().sort((a, b) => a - b)[Math.floor(list.length / 2)];
  return { ms: median(walls), minMs: Math.min(...walls), maxMs: Math.max(...walls), cpuMs: median(cpus), result };
}

const results = [];
for (const delimiter of [',', ';']) {
  const text = generateTransferCsv(delimiter);
  const mb = Buffer.byteLength(text) / (1024 * 1024);
  const ours = best(() => parseCsvRecords(text));
  const papa = Papa ? best(() => Papa.parse(text, { delimiter, skipEmptyLines: true })) : null;
  const udsv = udsvLib ? best(() => udsvLib.initParser(udsvLib.inferSchema(text, { col: delimiter })).stringArrs(text)) : null;
  // Same rows from all of them, or the comparison means nothing.
  const sample = ours.result.rows[12345].join('|');
  if (papa && (papa.result.data.length - 1 !== ours.result.rows.length || papa.result.data[12346].join('|') !== sample)) {
    throw new Error('papaparse and ours disagree');
  }
  if (udsv && (udsv.result.length !== ours.result.rows.length || udsv.result[12345].join('|') !== sample)) {
    throw new Error('udsv and ours disagree');
  }
  const rate = (run) => (mb / (run.ms / 1000)).toFixed(1);
  const line = {
    delimiter: JSON.stringify(delimiter),
    sizeMiB: mb.toFixed(2),
    rows: ours.result.rows.length,
    oursMBs: rate(ours),
    papaMBs: papa ? rate(papa) : 'n/a',
    udsvMBs: udsv ? rate(udsv) : 'n/a',
    oursMs: ours.ms.toFixed(0),
    speedupVsPapa: papa ? (papa.ms / ours.ms).toFixed(2) : 'n/a',
    timeVsUdsv: udsv ? (ours.ms / udsv.ms).toFixed(2) : 'n/a',
    oursCpuMs: ours.cpuMs.toFixed(0),
    cpuVsPapa: papa ? (papa.cpuMs / ours.cpuMs).toFixed(2) : 'n/a',
    cpuVsUdsv: udsv ? (ours.cpuMs / udsv.cpuMs).toFixed(2) : 'n/a',
  };
  results.push(line);
  console.log(`delimiter ${line.delimiter}: ${line.sizeMiB} MiB, ${line.rows} rows`);
  console.log(`  ours ${line.oursMBs} MB/s (median ${line.oursMs} ms, min ${ours.minMs.toFixed(0)}, max ${ours.maxMs.toFixed(0)}, ${RUNS} runs) | papaparse ${line.papaMBs} MB/s | udsv ${line.udsvMBs} MB/s`);
  const vsPapa = papa ? `${line.speedupVsPapa}x throughput` : 'not measured';
  const vsUdsv = udsv ? `${line.timeVsUdsv}x its time` : 'not measured';
  console.log(`  ours vs papaparse: ${vsPapa} (goal >= 2x) | ours vs udsv: ${vsUdsv} (goal <= 1.5x)`);
  const cpuPeers = [papa ? `papaparse ${papa.cpuMs.toFixed(0)} ms` : null, udsv ? `udsv ${udsv.cpuMs.toFixed(0)} ms` : null].filter(Boolean);
  console.log(`  CPU time, all threads: ours ${line.oursCpuMs} ms${cpuPeers.length ? ` | ${cpuPeers.join(' | ')}` : ''}`);
  if (papa || udsv) {
    const cpuVsPapa = papa ? `its CPU time is ${line.cpuVsPapa}x ours` : 'not measured';
    const cpuVsUdsv = udsv ? `${line.cpuVsUdsv}x its CPU time` : 'not measured';
    console.log(`  CPU, ours vs papaparse: ${cpuVsPapa} | ours vs udsv: ${cpuVsUdsv}`);
  }
}
module.exports = { results };
