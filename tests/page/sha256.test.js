'use strict';
// The page's own SHA-256 against Node's, on the inputs where a padding or encoding fault shows.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const { loadScripts } = require('./helpers/load-scripts');

const reference = (data) => crypto.createHash('sha256').update(data).digest('hex');

test('digests match Node on block boundaries, multi-byte text and a large input', () => {
  const page = loadScripts(['utils/sha256']);
  const ofText = page.fn('sha256Hex');
  const ofBytes = page.fn('sha256HexOfBytes');
  const texts = [
    ['empty', ''],
    ['abc', 'abc'],
    ['55 bytes: the padding still fits the block', 'a'.repeat(55)],
    ['56 bytes: the length spills into a second block', 'a'.repeat(56)],
    ['63 bytes', 'b'.repeat(63)],
    ['one block', 'c'.repeat(64)],
    ['one block and one byte', 'd'.repeat(65)],
    ['two blocks', 'e'.repeat(128)],
    ['two-byte UTF-8', 'é'.repeat(40)],
    ['three-byte UTF-8', '中文字符'.repeat(20)],
    ['astral characters', '😀𝄞'.repeat(17)],
    ['lone surrogate becomes U+FFFD', 'a\ud800b'],
    ['canonical JSON', '{"identity":{"address":"0xabc"},"tags":["exchange"]}'],
  ];
  for (const [name, text] of texts) assert.equal(ofText(text), reference(Buffer.from(text, 'utf8')), name);

  const mib = Buffer.alloc(1024 * 1024);
  for (let i = 0; i < mib.length; i += 1) mib[i] = (i * 31 + (i >> 8)) & 0xff;
  assert.equal(ofBytes(new Uint8Array(mib)), reference(mib), '1 MiB');
  assert.equal(ofBytes([0, 255, 128]), reference(Buffer.from([0, 255, 128])), 'a plain array of bytes');
  // Without TextEncoder the page encodes UTF-8 itself.
  const bare = loadScripts(['utils/sha256'], { globals: { TextEncoder: undefined } });
  for (const [name, text] of texts) assert.equal(bare.fn('sha256Hex')(text), reference(Buffer.from(text, 'utf8')), `own encoder: ${name}`);
});
