'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { loadModel } = require('./helpers/model-page.js');

const page = loadModel();
const fn = (name) => page.fn(name);

test('normalizeExactDecimalText keeps amounts exact', () => {
  const normalize = fn('normalizeExactDecimalText');
  const cases = [
    ['007.500', '7.5'],
    ['-0.000', '0'],
    ['+5', '5'],
    ['  42  ', '42'],
    [null, ''],
    [undefined, ''],
    ['', ''],
    ['abc', ''],
    [12.5, '12.5'],
    // thousands separators only in valid three-digit groups
    ['1,000,000', '1000000'],
    ['-1,234.50', '-1234.5'],
    // a lone comma without a dot is a decimal comma, never a separator to drop
    ['1,5', '1.5'],
    ['12,34', '12.34'],
    ['0,000001', '0.000001'],
    // any other comma leaves no amount
    ['1,2,3', ''],
    ['1,5.2', ''],
    ['12,34,567', ''],
    // hexadecimal integers keep every digit
    ['0x10', '16'],
    ['0xffffffffffffffffffffffffffffffff', '340282366920938463463374607431768211455'],
    ['0x0de0b6b3a7640000', '1000000000000000000'],
    ['0o17', '15'],
    ['0b101', '5'],
    ['-0x10', ''],
    // exponent forms are shifted exactly; forms written with an exponent stay unread
    ['1.5e3', '1500'],
    ['1e-7', ''],
    ['1e-6', '0.000001'],
    ['1e20', '100000000000000000000'],
    ['1e21', ''],
    ['1.234567890123456789e3', '1234.567890123456789'],
    ['.5', '0.5'],
    ['5.', '5'],
    ['Infinity', ''],
    ['NaN', ''],
    // long plain digits never pass through a double
    ['123456789012345678901234567890.000000000000000001', '123456789012345678901234567890.000000000000000001'],
    // forms already canonical come back as they are; those a digit away from it do not
    ['0', '0'],
    ['-0', '0'],
    ['-0.5', '-0.5'],
    ['1657.16', '1657.16'],
    ['-12.5', '-12.5'],
    ['10', '10'],
    ['5.10', '5.1'],
    ['0.0', '0'],
    ['-07', '-7'],
    ['100.001', '100.001'],
  ];
  for (const [input, expected] of cases) {
    assert.equal(normalize(input), expected, `input ${JSON.stringify(input)}`);
    // What it gives is given back unchanged.
    assert.equal(normalize(expected), expected, `again ${JSON.stringify(expected)}`);
  }
});

test('fraction digits, approximate numbers and loose amounts', () => {
  assert.equal(fn('countDecimalFractionDigits')('1.2500'), 2);
  assert.equal(fn('countDecimalFractionDigits')('7'), 0);
  assert.equal(fn('decimalTextToApproxNumber')('1,5'), 1.5);
  assert.ok(Number.isNaN(fn('decimalTextToApproxNumber')('')));
  const build = fn('buildExactDecimalAmount');
  const cases = [
    ['1,234.5 USDT', '1234.5', 1],
    ['0.5 BTC', '0.5', 1],
    ['1.5e3', '1500', 0],
    ['no digits here', '', null],
    ['1,5 ETH', '1.5', 1],
    ['sent 3 of which 12.25', '12.25', 2],
    ['1,234,5 X', '', null],
    ['0x0de0b6b3a7640000', '1000000000000000000', 0],
  ];
  for (const [input, exactText, decimals] of cases) {
    const result = build(input);
    assert.equal(result.exactText, exactText, input);
    assert.equal(result.decimals, decimals, input);
    if (exactText) assert.equal(result.approxValue, Number(exactText));
    else assert.ok(Number.isNaN(result.approxValue));
  }
});

test('amounts of a delimited file: a decimal comma only where it can be nothing else', () => {
  const build = fn('buildDelimitedFileAmount');
  const cases = [
    // "." thousands groups before one "," fraction, whatever the delimiter
    ['22.758,11', ';', '22758.11'],
    ['1.250,5', ',', '1250.5'],
    ['1.250.000,5', '\t', '1250000.5'],
    ['-1.250,50', ';', '-1250.5'],
    // a bare comma fraction where ";" separates the cells
    ['0,5', ';', '0.5'],
    ['1,250', ';', '1.25'],
    // everything else as before
    ['1,250', ',', '1250'],
    ['1,250', '\t', '1250'],
    ['1.250', ';', '1.25'],
    ['1,234.5', ';', '1234.5'],
    ['1.2345,6', ';', ''],
    ['12.34.5,6', ';', ''],
    ['0.5 BTC', ';', '0.5'],
    ['', ';', ''],
  ];
  for (const [input, delimiter, exactText] of cases) {
    const result = build(input, delimiter);
    const label = `${input} with ${JSON.stringify(delimiter)}`;
    assert.equal(result.exactText, exactText, label);
    if (exactText) assert.equal(result.approxValue, Number(exactText), label);
    else assert.equal(result.decimals, null, label);
  }
});

test('formatAmountValue rounds exact text half-up and keeps small amounts readable', () => {
  const format = fn('formatAmountValue');
  const cases = [
    [[NaN, '0.000012345'], '0.0000123'],
    [[NaN, '1234567.8915'], '1,234,567.892'],
    [[NaN, '-0.0004'], '-0.0004'],
    [[NaN, '0.9995'], '1'],
    [[NaN, '-0.0000000000000000001'], '0'],
    [[NaN, '999999.9999'], '1,000,000'],
    [[NaN, '12345678901234567890.5', 0], '12,345,678,901,234,567,891'],
    [[NaN, 'not a number'], '-'],
    [[1234.5678], '1,234.568'],
    [[-0], '0'],
    [[NaN], '-'],
    [[0.00001234], '0.0000123'],
    [[2.5, '', 0], '3'],
    [[1.23456, '', 'x'], '1'],
    [[NaN, '1.23456789', 30], '1.23456789'],
  ];
  for (const [args, expected] of cases) {
    assert.equal(format(...args), expected, JSON.stringify(args));
  }
});

test('amount presence helpers', () => {
  const nonZero = fn('hasNonZeroAmount');
  const display = fn('hasDisplayAmountData');
  assert.equal(nonZero(5, '0.000'), false);
  assert.equal(nonZero(NaN, '0.01'), true);
  assert.equal(nonZero(3, ''), true);
  assert.equal(nonZero(0, ''), false);
  assert.equal(display(NaN, ''), false);
  assert.equal(display(0, ''), true);
  assert.equal(display(NaN, '0'), true);
});

test('parseTimeValue reads epochs, the dotted UTC form and zone-less texts as UTC', () => {
  const parse = fn('parseTimeValue');
  const cases = [
    ['1700000000', 1700000000000],
    ['1700000000000', 1700000000000],
    [1700000000, 1700000000000],
    // fractional digits do not count toward the length: still seconds
    ['1700000000.5', 1700000000500],
    ['1700000000123.5', 1700000000123.5],
    ['05.03.2024 14:07 UTC', Date.UTC(2024, 2, 5, 14, 7)],
    ['05.03.2024 14:07:09 utc', Date.UTC(2024, 2, 5, 14, 7, 9)],
    ['31.02.2024 10:00 UTC', NaN],
    // day-first without a zone: the same UTC instant and the same round-trip check
    ['10.03.2024 08:54', Date.UTC(2024, 2, 10, 8, 54)],
    ['10.03.2024 08:54:30', Date.UTC(2024, 2, 10, 8, 54, 30)],
    ['31.12.2023 23:59', Date.UTC(2023, 11, 31, 23, 59)],
    ['31.02.2024 10:00', NaN],
    ['10.13.2024 10:00', NaN],
    ['10.03.2024 24:00', NaN],
    [0, NaN],
    ['', NaN],
    [null, NaN],
    [false, NaN],
    // Short digit texts are no epoch: they take the ordinary date reading, in UTC.
    ['0', Date.UTC(2000, 0, 1)],
    ['2024', Date.UTC(2024, 0, 1)],
    ['12345', Date.UTC(12345, 0, 1)],
    ['999999999', NaN],
    ['2024-01-01T10:00:00Z', Date.UTC(2024, 0, 1, 10)],
    ['2024-01-01T10:00:00+02:00', Date.UTC(2024, 0, 1, 8)],
    ['2024-01-01T10:00:00.250-0130', Date.UTC(2024, 0, 1, 11, 30, 0, 250)],
    ['2024-01-01T10:00:00', Date.UTC(2024, 0, 1, 10)],
    ['2024-01-01 10:00', Date.UTC(2024, 0, 1, 10)],
    ['2024/03/05 23:59:59', Date.UTC(2024, 2, 5, 23, 59, 59)],
    ['2024-01-01', Date.UTC(2024, 0, 1)],
    ['2024-02-30', NaN],
    ['2024-01-01 25:00', NaN],
    ['Jan 5 2024 10:00', Date.UTC(2024, 0, 5, 10)],
    ['Jan 5 2024 10:00 GMT+0200', Date.UTC(2024, 0, 5, 8)],
    ['yesterday', NaN],
  ];
  for (const [input, expected] of cases) {
    const actual = parse(input);
    if (Number.isNaN(expected)) assert.ok(Number.isNaN(actual), `${JSON.stringify(input)} gave ${actual}`);
    else assert.equal(actual, expected, JSON.stringify(input));
  }
});

test('zone-less times and the keys built from them do not depend on the machine zone', () => {
  const script = `
    const { loadModel } = require(${JSON.stringify(path.join(__dirname, 'helpers/model-page.js'))});
    const page = loadModel();
    const parse = page.fn('parseTimeValue');
    const times = ['2024-01-01T10:00:00', '2024-06-30 23:30', 'Jan 5 2024 10:00', '2024/03/05', '2024', '12345'].map(parse);
    const key = page.fn('buildCanonicalTransactionIdentity')({
      fromAddress: '0x${'a'.repeat(40)}', toAddress: '0x${'b'.repeat(40)}', token: 'ETH', valueExact: '1',
      timeMs: '2024-07-01 12:00:00',
    });
    process.stdout.write(JSON.stringify({ times, key }));
  `;
  const run = (tz) => JSON.parse(execFileSync(process.execPath, ['-e', script], { env: { ...process.env, TZ: tz } }).toString());
  const tokyo = run('Asia/Tokyo');
  const newYork = run('America/New_York');
  assert.deepEqual(tokyo, newYork);
  assert.deepEqual(tokyo.times, [
    Date.UTC(2024, 0, 1, 10), Date.UTC(2024, 5, 30, 23, 30), Date.UTC(2024, 0, 5, 10), Date.UTC(2024, 2, 5),
    Date.UTC(2024, 0, 1), Date.UTC(12345, 0, 1),
  ]);
  assert.ok(tokyo.key.endsWith(`|1|${Date.UTC(2024, 6, 1, 12)}`), tokyo.key);
});

test('truncateTextKeepingCodePoints never splits a surrogate pair', () => {
  const cut = fn('truncateTextKeepingCodePoints');
  const cases = [
    ['abcdef', 3, 'abc'],
    ['ab', 5, 'ab'],
    ['ab\u{1F600}cd', 3, 'ab'],
    ['ab\u{1F600}cd', 4, 'ab\u{1F600}'],
    ['\u{1F600}', 1, ''],
    ['abc', 0, ''],
  ];
  for (const [text, limit, expected] of cases) {
    const result = cut(text, limit);
    assert.equal(result, expected, `${JSON.stringify(text)} / ${limit}`);
    assert.ok(result.isWellFormed ? result.isWellFormed() : !/[\ud800-\udbff]$/.test(result));
  }
});

test('refreshGlobalTimeBounds takes the finite extremes and refreshes the range label', () => {
  let refreshed = 0;
  const local = loadModel({
    transactions: [{ timeMs: 300 }, { timeMs: NaN }, { timeMs: 100 }, {}, { timeMs: 200 }],
  }, { refreshTimeRangeLabel: () => { refreshed += 1; } });
  local.fn('refreshGlobalTimeBounds')();
  assert.equal(local.state.meta.timeMin, 100);
  assert.equal(local.state.meta.timeMax, 300);
  assert.equal(refreshed, 1);
  local.state.transactions = [{ timeMs: NaN }];
  local.fn('refreshGlobalTimeBounds')();
  assert.equal(local.state.meta.timeMin, null);
  assert.equal(local.state.meta.timeMax, null);
});
