'use strict';
// Parse throughput of our parser against PapaParse and uDSV on the same text.
const path = require('node:path');
const { performance } = require('node:perf_hooks');
const { loadScripts } = require('../../tests/page/helpers/load-scripts');
const Papa = require('papaparse');
const { inferSchema, initParser } = require('udsv');
const { generateTransferCsv } = require('./generate');

const page = loadScripts(['csv-parser']);
const parseCsvRecords = page.fn('parseCsvRecords');
const RUNS = Number(process.env.BENCH_RUNS || 5);

function best(fn) {
  let bestMs = Infinity;
  let result;
  for (let i = 0; i < RUNS; i += 1) {
    result = null;
    if (typeof global.gc === 'function') global.gc();
    const t0 = performance.now();
    result = fn();
    const ms = performance.now() - t0;
    if (ms < bestMs) bestMs = ms;
  }
  return { ms: bestMs, result };
}

const results = [];
for (const delimiter of [',', ';']) {
  const text = generateTransferCsv(delimiter);
  const mb = Buffer.byteLength(text) / (1024 * 1024);
  const ours = best(() => parseCsvRecords(text));
  const papa = best(() => Papa.parse(text, { delimiter, skipEmptyLines: true }));
  const udsv = best(() => initParser(inferSchema(text, { col: delimiter })).stringArrs(text));
  // Same rows from all three, or the comparison means nothing.
  const rows = [ours.result.rows.length, papa.result.data.length - 1, udsv.result.length];
  if (new Set(rows).size !== 1) throw new Error(`row counts differ: ${rows.join(' / ')}`);
  const sample = ours.result.rows[12345].join('|');
  if (sample !== udsv.result[12345].join('|') || sample !== papa.result.data[12346].join('|')) throw new Error('parsers disagree on row 12345');
  const line = {
    delimiter: JSON.stringify(delimiter),
    sizeMiB: mb.toFixed(2),
    rows: rows[0],
    oursMBs: (mb / (ours.ms / 1000)).toFixed(1),
    papaMBs: (mb / (papa.ms / 1000)).toFixed(1),
    udsvMBs: (mb / (udsv.ms / 1000)).toFixed(1),
    oursMs: ours.ms.toFixed(0),
    speedupVsPapa: (papa.ms / ours.ms).toFixed(2),
    timeVsUdsv: (ours.ms / udsv.ms).toFixed(2),
  };
  results.push(line);
  console.log(`delimiter ${line.delimiter}: ${line.sizeMiB} MiB, ${line.rows} rows`);
  console.log(`  ours ${line.oursMBs} MB/s (${line.oursMs} ms) | papaparse ${line.papaMBs} MB/s | udsv ${line.udsvMBs} MB/s`);
  console.log(`  ours vs papaparse: ${line.speedupVsPapa}x throughput (goal >= 2x) | ours vs udsv: ${line.timeVsUdsv}x its time (goal <= 1.5x)`);
}
module.exports = { results };
