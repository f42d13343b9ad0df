'use strict';
// Deterministic transfer CSV of 250,000 rows padded to just under 25 MiB, with quoted cells
// (labels holding the delimiter or doubled quotes) like real explorer exports.
// The data looks like a real case: tens of thousands of addresses on three chains, a
// heavy-tailed degree distribution (a few hubs take most transfers, most addresses appear once
// or twice), several tokens per chain and a Chain column the mapping picks up per row.
const path = require('node:path');
const { HEX, B58, createRandom } = require(path.join(__dirname, '../lib/random.js'));

const ROWS = 250000;
const TARGET_BYTES = 25 * 1024 * 1024;

const CHAINS = [
  { share: 0.76, name: 'tron', tokens: ['USDT', 'TRX', 'USDC', 'BTT'], address: (r) => `T${r.chars(B58, 33)}` },
  { share: 0.14, name: 'ethereum', tokens: ['USDT', 'ETH', 'USDC', 'DAI'], address: (r) => `0x${r.chars(HEX, 40)}` },
  { share: 0.1, name: 'bsc', tokens: ['USDT', 'BNB', 'BUSD'], address: (r) => `0x${r.chars(HEX, 40)}` },
];

function generateTransferCsv(delimiter, rowCount = ROWS) {
  const r = createRandom(0x7f4a7c15);
  const pools = CHAINS.map((chain) => Array.from({ length: Math.max(500, Math.floor((rowCount * chain.share) / 25)) }, () => chain.address(r)));
  const labels = ['Exchange, hot wallet', 'OTC desk', 'Mixer "A"', 'Merchant; POS', 'Payroll'];
  const header = ['From', 'To', 'Value', 'Token Symbol', 'Chain', 'Timestamp', 'From Label'].join(delimiter);
  const q = (s) => `"${s.replace(/"/g, '""')}"`;
  const rows = [];
  let bytes = header.length + 1;
  for (let i = 0; i < rowCount; i += 1) {
    const roll = r.random();
    const c = roll < CHAINS[0].share ? 0 : roll < CHAINS[0].share + CHAINS[1].share ? 1 : 2;
    const chain = CHAINS[c];
    const pool = pools[c];
    // Power law: index = pool × u^3; one row in twenty is a hub fan to or from a fresh address.
    const shape = r.random();
    let from;
    let to;
    if (shape < 0.03) {
      from = pool[Math.floor(r.random() * 8)];
      to = chain.address(r);
    } else if (shape < 0.05) {
      from = chain.address(r);
      to = pool[Math.floor(r.random() * 8)];
    } else {
      from = pool[Math.floor(pool.length * r.random() ** 3)];
      to = pool[Math.floor(pool.length * r.random() ** 3)];
    }
    const value = `${Math.floor(r.random() * 10000)}.${Math.floor(r.random() * 100)}`;
    const label = r.random() < 0.08 ? q(r.pick(labels)) : '';
    const cells = [r.random() < 0.05 ? q(from) : from, to, value, r.pick(chain.tokens), chain.name, String(1700000000 + i * 7), label];
    const line = cells.join(delimiter);
    rows.push(line);
    bytes += line.length + 1;
  }
  // Pad unlabelled rows' label cell until the file reaches the target size.
  let spare = Math.floor((TARGET_BYTES * rowCount) / ROWS) - bytes;
  for (let i = 0; spare > 0 && i < rows.length; i += 1) {
    if (rows[i].endsWith('"')) continue;
    const pad = Math.min(spare, 12);
    rows[i] += 'n'.repeat(pad);
    spare -= pad;
  }
  return `${header}\n${rows.join('\n')}\n`;
}

// Distinct addresses and ordered pairs of a generated file, printed beside each figure so a
// reader sees how large a graph the figure built.
function describeTransferCsv(text, delimiter = ',') {
  const addresses = new Set();
  const pairs = new Set();
  const lines = text.split('\n');
  const unquote = (s) => (s.startsWith('"') ? s.slice(1, -1) : s);
  for (let i = 1; i < lines.length; i += 1) {
    if (!lines[i]) continue;
    const cells = lines[i].split(delimiter);
    const from = unquote(cells[0]);
    const to = unquote(cells[1]);
    addresses.add(from);
    addresses.add(to);
    pairs.add(`${from}>${to}`);
  }
  return { rows: lines.length - 2, addresses: addresses.size, pairs: pairs.size };
}

module.exports = { generateTransferCsv, describeTransferCsv, ROWS, TARGET_BYTES };
