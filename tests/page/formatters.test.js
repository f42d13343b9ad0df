'use strict';
// Shared formatters: numbers, dates, CSV cells, colours.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadScripts } = require('./helpers/load-scripts');

const page = loadScripts(['core/app-core', 'core/errors', 'utils/amount-time', 'render/render', 'render/render-nodes', 'render/render-flows', 'render/render-labels', 'render/render-edge-texts', 'ui/status']);
const fn = (name) => page.fn(name);

// The fast path returns texts with printable ASCII ends as they are; a control character can
// still hide inside one, or sit behind a space at either end.
test('cleanLabel drops C0 control characters and DEL wherever they are', () => {
  const cleanLabel = fn('cleanLabel');
  const cases = [
    ['a\u0000b', 'ab'],
    ['Hot\u0000wallet', 'Hotwallet'],
    ['a\u001b[31mb', 'a[31mb'],
    ['a\u007fb', 'ab'],
    ['x\ty\nz', 'xyz'],
    [' a\u0000b ', 'ab'],
    ['\u0000a', 'a'],
    ['a\u0000', 'a'],
    ['\u0000', ''],
    ['\u0001\u001f\u007f', ''],
    ['é\u0007', 'é'],
    ['\u00a0a\u0000\u00a0', 'a'],
    ['a \u0000 b', 'a  b'],
    ['\u0080x\u009f', '\u0080x\u009f'],
    ['Exchange', 'Exchange'],
    ['~!', '~!'],
  ];
  for (const [input, expected] of cases) assert.equal(cleanLabel(input), expected, JSON.stringify(input));
  assert.equal(cleanLabel({ toString: () => 'o\u0000k ' }), 'ok', 'a value that is not text is cleaned as its text');
});

test('formatNumber and formatFloat', () => {
  const formatNumber = fn('formatNumber');
  for (const [input, out] of [[1234567, '1,234,567'], [1234.56789, '1,234.568'], [null, '0'], [undefined, '0'], [Number.NaN, '0'], ['12', '12'], [-0.5, '-0.5']]) {
    assert.equal(formatNumber(input), out, String(input));
  }
  const formatFloat = fn('formatFloat');
  for (const [input, out] of [[1234.5, '1,234.5'], [0.0004, '0'], [-0.0004, '0'], [-0, '0'], [2.0005, '2.001'], [Infinity, '-'], [Number.NaN, '-'], [null, '-'], ['1', '-']]) {
    assert.equal(formatFloat(input), out, String(input));
  }
});

test('formatDateTime and formatUtcDateTime never throw and mark bad input', () => {
  const formatDateTime = fn('formatDateTime');
  const formatUtcDateTime = fn('formatUtcDateTime');
  const at = Date.UTC(2024, 2, 5, 14, 7, 9, 450);
  assert.equal(formatDateTime(at), '2024-03-05 14:07:09');
  assert.equal(formatUtcDateTime(at), '05.03.2024 14:07 UTC');
  assert.equal(formatDateTime(0), '1970-01-01 00:00:00');
  assert.equal(formatUtcDateTime(Date.UTC(850, 0, 1)), '01.01.0850 00:00 UTC');
  // Finite times outside the range of a date (beyond 8.64e15 ms) used to throw.
  for (const bad of [8.64e15 + 1, -8.64e15 - 1, Number.MAX_VALUE, Infinity, Number.NaN, null, undefined, 'soon']) {
    assert.equal(formatDateTime(bad), '-', String(bad));
    assert.equal(formatUtcDateTime(bad), '', String(bad));
  }
  assert.equal(formatDateTime(8.64e15), '+275760-09-13 00:00:00');
});

test('escapeCsvValue guards spreadsheet formulas and quotes when needed', () => {
  const escape = fn('escapeCsvValue');
  const cases = [
    [undefined, ''], [null, ''], ['', ''], ['plain', 'plain'], [42, '42'], [false, 'false'],
    ['=SUM(A1)', "'=SUM(A1)"], ['+1', "'+1"], ['-5', "'-5"], ['@cmd', "'@cmd"], ['\tx', "'\tx"],
    ['\rx', `"'\rx"`], ['a,b', '"a,b"'], ['say "hi"', '"say ""hi"""'], ['line\nbreak', '"line\nbreak"'],
    ['=1,2', `"'=1,2"`], ['a=b', 'a=b'],
  ];
  for (const [input, out] of cases) assert.equal(escape(input), out, JSON.stringify(input));
});

test('hexToRgba and clamp', () => {
  const hexToRgba = fn('hexToRgba');
  for (const [hex, alpha, out] of [
    ['#3f6fe8', 0.5, 'rgba(63, 111, 232, 0.5)'], ['fff', 1, 'rgba(255, 255, 255, 1)'], ['#abc', 0.2, 'rgba(170, 187, 204, 0.2)'],
    ['#11223344', 1, 'rgba(17, 34, 51, 1)'], [' #abc ', 1, 'rgba(170, 187, 204, 1)'], ['nothex', 0.3, 'rgba(50, 60, 70, 0.3)'], ['', 1, 'rgba(50, 60, 70, 1)'],
    [null, 1, 'rgba(50, 60, 70, 1)'], ['#12zz', 1, 'rgba(50, 60, 70, 1)'],
  ]) assert.equal(hexToRgba(hex, alpha), out, String(hex));
  const clamp = fn('clamp');
  assert.equal(clamp(5, 0, 10), 5);
  assert.equal(clamp(-1, 0, 10), 0);
  assert.equal(clamp(11, 0, 10), 10);
  assert.equal(clamp(5, 8, 2), 8, 'the lower bound wins');
});

test('cleanLabel trims exactly what String.prototype.trim trims', () => {
  const cleanLabel = page.fn('cleanLabel');
  const texts = ['', ' ', 'a', ' a', 'a ', '\tb\n', '\u00a0x', 'x\u00a0', '\ufeffx', 'x\u2028', '\u3000x\u3000', '~', '!a!', 'é', 'aé', 'éa', '0x12ab'];
  for (const text of texts) assert.equal(cleanLabel(text), text.trim(), JSON.stringify(text));
  for (const [value, expected] of [[null, ''], [undefined, ''], [false, ''], [0, ''], [12, '12'], [true, 'true']]) assert.equal(cleanLabel(value), expected);
});
