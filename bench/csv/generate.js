'use strict';
// Deterministic transfer CSV of 250,000 rows padded to just under 25 MiB, with quoted cells
// (labels holding the delimiter or doubled quotes) like real explorer exports.
const ROWS = 250000;
const TARGET_BYTES = 25 * 1024 * 1024;
const B58 = '123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz';

function generateTransferCsv(delimiter) {
  let seed = 7;
  const rnd = (n) => { seed = (seed * 1103515245 + 12345) & 0x7fffffff; return seed % n; };
  const tron = () => { let s = 'T'; for (let i = 0; i < 33; i += 1) s += B58[rnd(58)]; return s; };
  const pool = Array.from({ length: 4000 }, tron);
  const labels = ['Exchange, hot wallet', 'OTC desk', 'Mixer "A"', 'Merchant; POS', 'Payroll'];
  const header = ['From', 'To', 'Value', 'Token Symbol', 'Timestamp', 'From Label'].join(delimiter);
  const q = (s) => `"${s.replace(/"/g, '""')}"`;
  const rows = [];
  let bytes = header.length + 1;
  for (let i = 0; i < ROWS; i += 1) {
    const value = `${rnd(100000)}.${rnd(1000)}`;
    const label = rnd(3) === 0 ? q(labels[rnd(labels.length)]) : '';
    const from = pool[rnd(pool.length)];
    const cells = [rnd(3) === 0 ? q(from) : from, pool[rnd(pool.length)], value, rnd(2) ? 'USDT' : 'TRX', String(1700000000 + i * 7), label];
    const line = cells.join(delimiter);
    rows.push(line);
    bytes += line.length + 1;
  }
  // Pad unlabelled rows' label cell until the file reaches the target size.
  let spare = TARGET_BYTES - bytes;
  for (let i = 0; spare > 0 && i < rows.length; i += 1) {
    if (rows[i].endsWith('"')) continue;
    const pad = Math.min(spare, 12);
    rows[i] += 'n'.repeat(pad);
    spare -= pad;
  }
  return `${header}\n${rows.join('\n')}\n`;
}

module.exports = { generateTransferCsv, ROWS, TARGET_BYTES };
