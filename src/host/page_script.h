#pragma once
// The user script injected at document start into the top frame of our page. It is the page's
// only way to the host: window.__TAVLO_INTERNALS__.invoke(command, args) and the same function as
// window.__TAVLO__.core.invoke. It also runs the window move of drag regions (elements carrying
// the bare attribute data-tavlo-drag-region) and hands Ctrl/Shift-clicked links to the opener.
namespace tavlo::host {

inline constexpr const char* kPageBridgeScript = R"JS((function () {
  'use strict';
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.tavlo;
  if (!channel || window.__TAVLO_INTERNALS__) return;
  var post = channel.postMessage.bind(channel);

  // A call goes as a structured object, not as one JSON text: the host reads its top-level texts
  // directly, which keeps snapshots of many megabytes fast. Byte arrays (typed, or plain arrays
  // of whole numbers 0 to 255) go as Base64 text in a one-key object, since script messages
  // carry no typed arrays; anything else keeps its value and the host checks it as before.
  var BYTES_KEY = '$tavloBytes';
  // Base64 by table, two output characters per lookup, into one buffer of character codes that
  // becomes a text in a single step: several times faster than btoa over binary slices, and no
  // parts to join, which keeps a 25 MiB store smaller.
  var ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
  var CODES = new Uint8Array(64);
  for (var c = 0; c < 64; c += 1) CODES[c] = ALPHABET.charCodeAt(c);
  var PAIRS = null;  // 12 bits to two character codes, as they lie in memory

  function pairTable() {
    if (PAIRS) return PAIRS;
    PAIRS = new Uint16Array(4096);
    var little = new Uint8Array(new Uint16Array([1]).buffer)[0] === 1;
    for (var i = 0; i < 4096; i += 1) {
      var first = CODES[i >> 6];
      var second = CODES[i & 63];
      PAIRS[i] = little ? first | (second << 8) : (first << 8) | second;
    }
    return PAIRS;
  }

  var latin1 = null;
  function codesToText(codes) {
    if (typeof TextDecoder === 'function') {
      // The codes are ASCII only, where this decoder maps each byte to the same character.
      if (!latin1) latin1 = new TextDecoder('latin1');
      return latin1.decode(codes);
    }
    var parts = [];
    for (var i = 0; i < codes.length; i += 0x2000) parts.push(String.fromCharCode.apply(null, codes.subarray(i, i + 0x2000)));
    return parts.join('');
  }

  function base64Of(bytes) {
    var pairs = pairTable();
    var length = bytes.length;
    var whole = length - length % 3;
    var codes = new Uint8Array(Math.ceil(length / 3) * 4);
    var twos = new Uint16Array(codes.buffer, 0, whole / 3 * 2);
    var j = 0;
    for (var i = 0; i < whole; i += 3) {
      var v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
      twos[j] = pairs[v >> 12];
      twos[j + 1] = pairs[v & 4095];
      j += 2;
    }
    var at = j * 2;
    var rest = length - whole;
    if (rest > 0) {
      var last = (bytes[whole] << 16) | (rest === 2 ? bytes[whole + 1] << 8 : 0);
      codes[at] = CODES[last >> 18];
      codes[at + 1] = CODES[(last >> 12) & 63];
      codes[at + 2] = rest === 2 ? CODES[(last >> 6) & 63] : 61;
      codes[at + 3] = 61;
    }
    return codesToText(codes);
  }

  function isByteArray(value) {
    for (var i = 0; i < value.length; i += 1) {
      var v = value[i];
      if (typeof v !== 'number' || v < 0 || v > 255 || Math.floor(v) !== v) return false;
    }
    return true;
  }

  function bytesToWire(bytes) {
    var wire = {};
    wire[BYTES_KEY] = base64Of(bytes);
    return wire;
  }

  function argumentForHost(value) {
    if (value instanceof ArrayBuffer) return bytesToWire(new Uint8Array(value));
    if (value instanceof Uint8Array || value instanceof Uint8ClampedArray) return bytesToWire(value);
    if (ArrayBuffer.isView(value) && !(value instanceof DataView)) {
      return isByteArray(value) ? bytesToWire(value) : Array.from(value);
    }
    if (Array.isArray(value) && value.length > 0 && isByteArray(value)) return bytesToWire(value);
    return value;
  }

  function argumentsForHost(args) {
    if (args === undefined) return null;
    if (args === null || typeof args !== 'object' || Array.isArray(args)) return args;
    var out = {};
    Object.keys(args).forEach(function (key) { out[key] = argumentForHost(args[key]); });
    return out;
  }

  function isWireBytes(value) {
    if (!value || typeof value !== 'object' || Array.isArray(value)) return false;
    var keys = Object.keys(value);
    return keys.length === 1 && keys[0] === BYTES_KEY && typeof value[BYTES_KEY] === 'string';
  }

  function bytesFromWire(wire) {
    var text = atob(wire[BYTES_KEY]);
    var out = new Array(text.length);
    for (var i = 0; i < text.length; i += 1) out[i] = text.charCodeAt(i);
    return out;
  }

  // Byte answers are handed on as arrays of byte values.
  function answerFromHost(value) {
    if (isWireBytes(value)) return bytesFromWire(value);
    if (value && typeof value === 'object' && !Array.isArray(value)) {
      Object.keys(value).forEach(function (key) {
        if (isWireBytes(value[key])) value[key] = bytesFromWire(value[key]);
      });
    }
    return value;
  }

  // A large text the answer repeats unchanged comes back empty, named in "repeats" with the
  // argument whose text it is: the page's own copy goes in its place.
  function withRepeats(value, repeats, args) {
    if (!repeats || typeof repeats !== 'object' || !value || typeof value !== 'object' || !args) return value;
    Object.keys(repeats).forEach(function (key) {
      var text = args[repeats[key]];
      if (typeof text === 'string') value[key] = text;
    });
    return value;
  }

  function invoke(command, args) {
    var message;
    try {
      message = { command: String(command), args: argumentsForHost(args) };
    } catch (error) {
      return Promise.reject('The arguments of ' + String(command) + ' could not be sent to Tavlo Viewer.');
    }
    var sent;
    try {
      sent = post(message);
    } catch (error) {
      return Promise.reject('The arguments of ' + String(command) + ' could not be sent to Tavlo Viewer.');
    }
    return sent.then(function (answer) {
      if (answer && answer.ok) return answerFromHost(withRepeats(answer.value, answer.repeats, args));
      throw answer ? answer.error : 'Tavlo Viewer did not answer this call.';
    }, function (error) {
      throw error && error.message ? String(error.message) : String(error);
    });
  }

  var internals = Object.freeze({ invoke: invoke });
  Object.defineProperty(window, '__TAVLO_INTERNALS__', { value: internals, enumerable: false });
  Object.defineProperty(window, '__TAVLO__', {
    value: Object.freeze({ core: Object.freeze({ invoke: invoke }) }),
    enumerable: false,
  });

  // Drag regions: the move starts once the pointer moves with the button held, so a double click
  // on the region still reaches the page (which toggles the maximised state itself).
  var DRAG_ATTRIBUTE = 'data-tavlo-drag-region';
  var pressed = null;
  document.addEventListener('mousedown', function (event) {
    pressed = null;
    if (event.button !== 0 || event.detail > 1) return;
    var target = event.target;
    if (target instanceof Element && target.hasAttribute(DRAG_ATTRIBUTE)) {
      pressed = { x: event.screenX, y: event.screenY };
    }
  }, true);
  document.addEventListener('mousemove', function (event) {
    if (!pressed) return;
    if (!(event.buttons & 1)) { pressed = null; return; }
    if (Math.abs(event.screenX - pressed.x) + Math.abs(event.screenY - pressed.y) < 4) return;
    pressed = null;
    invoke('window.start_dragging').catch(function () {});
  }, true);
  document.addEventListener('mouseup', function () { pressed = null; }, true);

  // A link clicked with Ctrl or Shift (and neither Meta nor Alt) opens in the desktop's browser
  // when the page left the click alone and the address is a plain https address, the same rule
  // as the page's own link gate.
  window.addEventListener('click', function (event) {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    if (!event.ctrlKey && !event.shiftKey) return;
    var link = event.target instanceof Element ? event.target.closest('a[href]') : null;
    if (!link) return;
    var url;
    try { url = new URL(link.getAttribute('href'), document.baseURI); } catch (error) { return; }
    if (url.protocol !== 'https:' || !url.hostname || url.username || url.password) return;
    event.preventDefault();
    invoke('opener.open_url', { url: url.href }).catch(function () {});
  });
})();)JS";

}  // namespace tavlo::host
