'use strict';
// Deterministic xorshift generator and text helpers for the generated benchmark data, so runs
// compare.
const HEX = '0123456789abcdef';
const B58 = '123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz';
const BECH = 'qpzry9x8gf2tvdw0s3jn54khce6mua7l';

function createRandom(start) {
  let seed = start >>> 0;
  const random = () => {
    seed ^= seed << 13; seed >>>= 0;
    seed ^= seed >>> 17;
    seed ^= seed << 5; seed >>>= 0;
    return seed / 0x100000000;
  };
  const pick = (list) => list[Math.floor(random() * list.length)];
  const chars = (alphabet, n) => { let s = ''; for (let i = 0; i < n; i += 1) s += alphabet[Math.floor(random() * alphabet.length)]; return s; };
  return { random, pick, chars };
}

module.exports = { HEX, B58, BECH, createRandom };
