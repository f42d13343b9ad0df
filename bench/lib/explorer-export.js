'use strict';
// A deterministic token-transfer export as a block explorer writes it: every cell quoted, a
// transaction hash column, block numbers, Unix and UTC times, a token value, a contract address,
// token name and symbol. Addresses are drawn from a pool with a heavy tail (a few hubs take many
// transfers, most addresses appear once or twice), so the graph has the shape of a real case.
const path = require('node:path');
const { HEX, createRandom } = require(path.join(__dirname, 'random.js'));

const HEADER = ['Transaction Hash', 'Blockno', 'UnixTimestamp', 'DateTime (UTC)', 'From', 'To', 'TokenValue',
  'USDValueDayOfTx', 'ContractAddress', 'TokenName', 'TokenSymbol'];

const TOKENS = [
  { share: 0.46, name: 'Tether USD', symbol: 'USDT', decimals: 6, price: 1 },
  { share: 0.24, name: 'USD Coin', symbol: 'USDC', decimals: 6, price: 1 },
  { share: 0.12, name: 'Wrapped Ether', symbol: 'WETH', decimals: 18, price: 2150.4 },
  { share: 0.08, name: 'Dai Stablecoin', symbol: 'DAI', decimals: 18, price: 1 },
  { share: 0.06, name: 'ChainLink Token', symbol: 'LINK', decimals: 18, price: 14.2 },
  { share: 0.04, name: 'Uniswap', symbol: 'UNI', decimals: 18, price: 6.1 },
];

const quote = (cell) => `"${String(cell).replace(/"/g, '""')}"`;
const pad2 = (n) => String(n).padStart(2, '0');
const utc = (seconds) => {
  const d = new Date(seconds * 1000);
  return `${d.getUTCFullYear()}-${pad2(d.getUTCMonth() + 1)}-${pad2(d.getUTCDate())} ${pad2(d.getUTCHours())}:${pad2(d.getUTCMinutes())}:${pad2(d.getUTCSeconds())}`;
};

// Options: seed (a different seed gives other hashes and times, e.g. rows to append), startTime
// (Unix seconds of the first row), addressShare (distinct-address pool per row; about half the
// rows' count of nodes at the default).
function generateExplorerExport(rowCount, options = {}) {
  const r = createRandom(options.seed || 0x5eed1234);
  const address = () => `0x${r.chars(HEX, 40)}`;
  const poolSize = Math.max(50, Math.floor(rowCount * (options.addressShare || 0.4)));
  const pool = options.pool || Array.from({ length: poolSize }, address);
  const contracts = TOKENS.map(() => address());
  let time = options.startTime || 1672531200;
  let block = 16308190 + Math.floor((time - 1672531200) / 12);
  const lines = [HEADER.map(quote).join(',')];
  for (let i = 0; i < rowCount; i += 1) {
    const roll = r.random();
    let t = 0;
    for (let acc = TOKENS[0].share; roll > acc && t < TOKENS.length - 1;) acc += TOKENS[(t += 1)].share;
    const token = TOKENS[t];
    const shape = r.random();
    let from;
    let to;
    if (shape < 0.04) {
      from = pool[Math.floor(r.random() * 6)];
      to = address();
    } else if (shape < 0.07) {
      from = address();
      to = pool[Math.floor(r.random() * 6)];
    } else {
      from = pool[Math.floor(pool.length * r.random() ** 2)];
      to = pool[Math.floor(pool.length * r.random() ** 2)];
      if (to === from) to = pool[(pool.indexOf(from) + 1) % pool.length];
    }
    const whole = Math.floor(10 ** (r.random() * 5));
    const fraction = r.chars('0123456789', Math.min(token.decimals, 2 + Math.floor(r.random() * 5)));
    const value = `${whole.toLocaleString('en-US')}.${fraction}`;
    const usd = `$${(Number(`${whole}.${fraction}`) * token.price).toLocaleString('en-US', { minimumFractionDigits: 2, maximumFractionDigits: 2 })}`;
    time += 1 + Math.floor(r.random() * 90);
    block += r.random() < 0.3 ? 1 : 0;
    lines.push([`0x${r.chars(HEX, 64)}`, block, time, utc(time), from, to, value, usd, contracts[t], token.name, token.symbol].map(quote).join(','));
  }
  return { text: `${lines.join('\n')}\n`, pool, endTime: time };
}

module.exports = { generateExplorerExport, HEADER };
