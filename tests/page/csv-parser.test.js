'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadScripts } = require('./helpers/load-scripts');

const page = loadScripts(['csv-parser']);
const parseCsvRecords = page.fn('parseCsvRecords');
const detectCsvDelimiter = page.fn('detectCsvDelimiter');
const plain = (value) => JSON.parse(JSON.stringify(value));
const parse = (text) => plain(parseCsvRecords(text));

test('delimiter detection counts candidates outside quotes', () => {
  const cases = [
    ['a;b;c', ';'],
    ['a,b;c', ','], // tie keeps the earlier candidate
    ['"x;y;z",a,b', ','],
    ['a\tb\tc', '\t'],
    ['a|b|c,d', '|'],
    ['"he said ""a;b;c"""|x', '|'],
    ['single', ','],
    ['', ','],
    [null, ','],
  ];
  for (const [line, expected] of cases) assert.equal(detectCsvDelimiter(line), expected, JSON.stringify(line));
});

test('parseCsvRecords splits fields, quotes and rows', () => {
  const cases = [
    ['header ; with commas in quoted cells', 'a;b;c\n"1,5";2;3\n', { headers: ['a', 'b', 'c'], rows: [['1,5', '2', '3']] }],
    ['no candidate on the first line splits at ","', 'only\nx,y\n', { headers: ['only'], rows: [['x', 'y']] }],
    ['doubled quote is one literal quote', 'a,b\n"say ""hi""",z\n', { headers: ['a', 'b'], rows: [['say "hi"', 'z']] }],
    ['quote in the middle of an unquoted field starts quoting', 'a,b\nab"c,d"e,f\n', { headers: ['a', 'b'], rows: [['abc,de', 'f']] }],
    ['quoted field with line breaks', 'a,b\n"l1\r\nl2\nl3",z\n', { headers: ['a', 'b'], rows: [['l1\r\nl2\nl3', 'z']] }],
    ['CR LF line ends', 'a,b\r\n1,2\r\n"q",3\r\n', { headers: ['a', 'b'], rows: [['1', '2'], ['q', '3']] }],
    ['trailing empty and delimiter-only lines dropped', 'a,b\n1,2\n\n\n,,\n , \n', { headers: ['a', 'b'], rows: [['1', '2']] }],
    ['empty rows in the middle dropped', 'a,b\n1,2\n\n,\n3,4', { headers: ['a', 'b'], rows: [['1', '2'], ['3', '4']] }],
    ['leading BOM dropped, headers trimmed, cells kept', '\ufeff From , To \n x , y ', { headers: ['From', 'To'], rows: [[' x ', ' y ']] }],
    ['last field empty at the end', 'a,b\n1,', { headers: ['a', 'b'], rows: [['1', '']] }],
    ['ragged rows stay ragged', 'a,b,c\n1\n1,2,3,4\n', { headers: ['a', 'b', 'c'], rows: [['1'], ['1', '2', '3', '4']] }],
    ['quoted empty field', 'a,b\n"",x\n', { headers: ['a', 'b'], rows: [['', 'x']] }],
    ['CR at the very end is a line end', 'a,b\n1,2\r', { headers: ['a', 'b'], rows: [['1', '2']] }],
    ['tab-separated', 'a\tb\n"x\ty"\tz\n', { headers: ['a', 'b'], rows: [['x\ty', 'z']] }],
    ['blank lines before the header', '\n \na,b\n1,2\n', { headers: ['a', 'b'], rows: [['1', '2']] }],
    ['empty text', '', { headers: [], rows: [] }],
    ['null', null, { headers: [], rows: [] }],
    ['only blank lines', '\n\n , \n', { headers: [], rows: [] }],
    ['quoted field closed at the very end', 'a,b\n1,"x"', { headers: ['a', 'b'], rows: [['1', 'x']] }],
    ['doubled quote right before the closing quote', 'a,b\n"x""",y\n"""",z\n', { headers: ['a', 'b'], rows: [['x"', 'y'], ['"', 'z']] }],
    ['CR LF inside quotes kept, CR LF after the closing quote ends the row', 'a,b\r\n"1\r\n2",3\r\n4,"5"\r\n6,7', { headers: ['a', 'b'], rows: [['1\r\n2', '3'], ['4', '5'], ['6', '7']] }],
    ['delimiter and line feed inside quotes at both ends of a row', 'a;b\n"x;y";"z;\n"\n', { headers: ['a', 'b'], rows: [['x;y', 'z;\n']] }],
    ['empty fields at line ends', 'a,b,c\n1,,\n,,2\n3,"",\n4,,""', { headers: ['a', 'b', 'c'], rows: [['1', '', ''], ['', '', '2'], ['3', '', ''], ['4', '', '']] }],
    ['blank rows between data rows and after the header', 'a,b\n,\n\n1,2\n \n"",""\n3,4\n', { headers: ['a', 'b'], rows: [['1', '2'], ['3', '4']] }],
  ];
  for (const [name, text, expected] of cases) assert.deepEqual(parse(text), expected, name);
});

test('rows of every width keep exactly their cells', () => {
  const widths = [1, 2, 3, 5, 8, 9, 12];
  const rowOf = (width, tag) => Array.from({ length: width }, (_, k) => `${tag}${k}`);
  const text = `h\n${widths.map((width) => rowOf(width, 'v').join(',')).join('\n')}\n"q",${rowOf(9, 'w').join(',')}`;
  const expected = [...widths.map((width) => rowOf(width, 'v')), ['q', ...rowOf(9, 'w')]];
  const { headers, rows } = parseCsvRecords(text);
  assert.deepEqual(plain(headers), ['h']);
  assert.deepEqual(plain(rows), expected);
  for (const row of rows) assert.equal(Object.keys(row).length, row.length, 'no holes or extra slots');
});

test('unterminated quotes and bare CR line ends fail with the row named', () => {
  const cases = [
    ['a,b\n1,2\n"open,3\n4,5\n', /^CSV row 3 has an unterminated quoted field/],
    ['a,b\n1,x"y,z\n', /^CSV row 2 has an unterminated quoted field/],
    ['a,b\n"x""\n', /^CSV row 2 has an unterminated quoted field/],
    ['a,b\r1,2\r3,4\r', /^CSV row 1 ends in a bare carriage return/],
    ['a,b\n1,2\n3,4\r5,6\n', /^CSV row 3 ends in a bare carriage return/],
    ['a,b\n"q"\rx\n', /^CSV row 2 ends in a bare carriage return/],
    ['a,b\n1,"', /^CSV row 2 has an unterminated quoted field/],
    ['a,b\n1,2\n"x"",3', /^CSV row 3 has an unterminated quoted field/],
    ['a,b\n1,"x\r\ny\n', /^CSV row 2 has an unterminated quoted field/],
    // a quote left open on row 6 pairs with the well-formed quotes after it; row 6 is named
    ['h1,h2\n1,2\n3,4\n5,6\n7,8\n9,"x\n10,11\n"12","13"\n14,15\n', /^CSV row 6 has an unterminated quoted field/],
    ['h1,h2\n1,2\n3,"x\n"4",5\n6,"7",8\n9,10\n', /^CSV row 3 has an unterminated quoted field/],
    // a quoted field spanning lines that closes properly is no suspect
    ['h1,h2\n1,"two\nlines"\n3,"4\n', /^CSV row 4 has an unterminated quoted field/],
  ];
  for (const [text, pattern] of cases) {
    assert.throws(() => parseCsvRecords(text), (error) => pattern.test(error.message), JSON.stringify(text));
  }
});

// Character-by-character reading of the same rules, as a reference for the fast parser.
function referenceParse(text) {
  let source = text;
  if (source.charCodeAt(0) === 0xfeff) source = source.slice(1);
  const nl = source.indexOf('\n');
  const delim = detectCsvDelimiter((nl === -1 ? source : source.slice(0, nl)).replace(/\r$/, ''));
  const records = [];
  let row = [];
  let field = '';
  let quoted = false;
  for (let i = 0; i < source.length; i += 1) {
    const ch = source[i];
    if (quoted) {
      if (ch === '"') {
        if (source[i + 1] === '"') { field += '"'; i += 1; } else quoted = false;
      } else field += ch;
    } else if (ch === '"') quoted = true;
    else if (ch === delim) { row.push(field); field = ''; }
    else if (ch === '\n') { row.push(field); records.push(row); row = []; field = ''; }
    else if (ch === '\r') {
      if (i + 1 < source.length && source[i + 1] !== '\n') throw new Error('bare CR');
    } else field += ch;
  }
  if (quoted) throw new Error('unterminated');
  if (field !== '' || row.length) { row.push(field); records.push(row); }
  const blank = (r) => r.every((c) => c.trim() === '');
  while (records.length && blank(records[records.length - 1])) records.pop();
  while (records.length && blank(records[0])) records.shift();
  if (!records.length) return { headers: [], rows: [] };
  return { headers: records[0].map((c) => c.trim()), rows: records.slice(1).filter((r) => !blank(r)) };
}

test('fast parser agrees with a character-by-character reading on random input', () => {
  let seed = 12345;
  const random = () => { seed = (seed * 1103515245 + 12345) & 0x7fffffff; return seed / 0x7fffffff; };
  const pieces = ['a', 'bc', ' ', ',', ';', '|', '\t', '"', '""', '\n', '\r\n', '\r', 'x"y', '\ufeff'];
  for (let n = 0; n < 3000; n += 1) {
    let text = '';
    const len = Math.floor(random() * 24);
    for (let k = 0; k < len; k += 1) text += pieces[Math.floor(random() * pieces.length)];
    let expected;
    let expectedError = null;
    try { expected = referenceParse(text); } catch (error) { expectedError = error.message; }
    if (expectedError) {
      assert.throws(() => parseCsvRecords(text), undefined, `should fail: ${JSON.stringify(text)}`);
    } else {
      assert.deepEqual(parse(text), expected, JSON.stringify(text));
    }
  }
});

test('the first bytes of a file tell text from a binary file', () => {
  const looksLikeText = page.fn('looksLikeCsvTextBytes');
  const utf8 = (text) => new Uint8Array(Buffer.from(text, 'utf8'));
  const euro = utf8('€'); // three bytes
  const cases = [
    ['plain CSV', utf8('from,to\na,b\n'), true],
    ['UTF-8 with a byte-order mark and accents', utf8('\ufefffrom,to\nJosé,Zoë\n'), true],
    ['empty', new Uint8Array(0), true],
    ['a character cut at the end of the sample', new Uint8Array([...utf8('a'.repeat(8190)), euro[0], euro[1]]), true],
    ['a PNG picture', new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13]), false],
    ['a NUL byte in text', utf8('from,to\na\u0000,b\n'), false],
    ['UTF-16 text', new Uint8Array(Buffer.from('\ufefffrom,to', 'utf16le')), false],
    ['Latin-1 bytes', new Uint8Array([0x66, 0x72, 0x6f, 0x6d, 0xe9, 0x2c, 0x74, 0x6f]), false],
    ['a bad byte after the sample is not read', new Uint8Array([...utf8('a'.repeat(8192)), 0xff]), true],
  ];
  for (const [name, bytes, expected] of cases) assert.equal(looksLikeText(bytes), expected, name);
});
