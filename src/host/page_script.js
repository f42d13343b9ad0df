// The user script the desktop program injects at document start into the top frame of its page
// (compiled in from this file by tools/embed_frontend; see src/host/page_script.h).
//
// Every frame sees the message handler, but only this script, in the top frame, holds the window's
// frame key: the host answers no message without it. The key stays in this closure, never on
// `window` nor in a function's source, so a framed document cannot read it.
(function (FRAME_KEY) {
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

  // A large text or byte array goes beside the message: posted first as the raw body of a request
  // on our own scheme (no Base64, no copy into the message), the host answers a one-time token
  // and the call names it in the argument's place. The fetch is started at once, so the bytes are
  // taken as they are when the call is made. A post that fails leaves the argument to the message.
  var BODY_KEY = '$tavloBody';
  var BODY_ROUTE = 'tavlo://localhost/__bridge/body/';
  var BODY_SIZE = 64 * 1024;         // below this the message is cheaper than a request
  var BODY_LIMIT = 100 * 1024 * 1024; // the host keeps no larger body
  var TOKEN = /^[0-9a-f]{64}$/;
  var sendBody = typeof window.fetch === 'function' ? window.fetch.bind(window) : null;
  var readAnswer = typeof Response === 'function' ? Response.prototype.text : null;

  // The bytes a byte-array argument stands for, or null when it is not one.
  function bytesOf(value) {
    if (value instanceof ArrayBuffer) return new Uint8Array(value);
    if (value instanceof Uint8Array || value instanceof Uint8ClampedArray) return value;
    if (ArrayBuffer.isView(value) && !(value instanceof DataView)) return isByteArray(value) ? Uint8Array.from(value) : null;
    if (Array.isArray(value) && value.length > 0 && isByteArray(value)) return Uint8Array.from(value);
    return null;
  }

  // A text's size in UTF-8, counted without encoding it (a lone surrogate becomes U+FFFD).
  function utf8Size(text) {
    var size = text.length;
    for (var i = 0; i < text.length; i += 1) {
      var c = text.charCodeAt(i);
      if (c < 0x80) continue;
      if (c < 0x800) { size += 1; continue; }
      if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.length) {
        var d = text.charCodeAt(i + 1);
        if (d >= 0xdc00 && d <= 0xdfff) { size += 2; i += 1; continue; }
      }
      size += 2;
    }
    return size;
  }

  // The sizes of the pieces last measured: a large text measured again is mostly the same pieces,
  // and reading them all would first join a text made of pieces into one.
  var measured = { pieces: [], sizes: [] };

  function utf8SizeOfPieces(pieces) {
    var sizes = [];
    var size = 0;
    for (var i = 0; i < pieces.length; i += 1) {
      var known = measured.pieces[i];
      var piece = pieces[i];
      var one = typeof known === 'string' && known.length === piece.length && known === piece ? measured.sizes[i] : utf8Size(piece);
      sizes.push(one);
      size += one;
      // A pair cut between two pieces is one character of four bytes, not two of three.
      if (i > 0 && piece.length > 0 && isLowSurrogate(piece.charCodeAt(0))) {
        var before = pieces[i - 1];
        if (before.length > 0 && isHighSurrogate(before.charCodeAt(before.length - 1))) size -= 2;
      }
    }
    measured = { pieces: pieces, sizes: sizes };
    return size;
  }

  // The body to post for an argument, or null when it goes in the message. `pieces`: the texts a
  // text argument was joined from, when known.
  function bodyOf(value, pieces) {
    if (!sendBody || !readAnswer) return null;
    if (typeof value === 'string') {
      // A text's UTF-8 size lies between its length and three times that.
      if (value.length < BODY_SIZE || value.length > BODY_LIMIT) return null;
      if (value.length * 3 > BODY_LIMIT && (pieces ? utf8SizeOfPieces(pieces) : utf8Size(value)) > BODY_LIMIT) return null;
      return { kind: 'text', body: value };
    }
    if (!value || typeof value !== 'object' || (!Array.isArray(value) && !ArrayBuffer.isView(value) && !(value instanceof ArrayBuffer))) return null;
    var size = value instanceof ArrayBuffer ? value.byteLength : value.length;
    if (size < BODY_SIZE || size > BODY_LIMIT) return null;
    var bytes = bytesOf(value);
    return bytes ? { kind: 'bytes', body: bytes } : null;
  }

  // One piece of a posted body: a few megabytes travel much faster than one large request.
  var PIECE = 4 * 1024 * 1024;

  function pieceEnd(value, start) {
    var end = Math.min(value.length, start + PIECE);
    // A text is never cut between the two halves of a surrogate pair.
    if (typeof value === 'string' && end < value.length) {
      var code = value.charCodeAt(end - 1);
      if (code >= 0xd800 && code <= 0xdbff) end -= 1;
    }
    return end;
  }

  // The pieces of one byte array name it and their place in it, so the host reads each straight
  // into one buffer of the whole size. A text's size in UTF-8 is not known here: its pieces are
  // joined by the host.
  function groupName() {
    var random = new Uint8Array(16);
    window.crypto.getRandomValues(random);
    var name = '';
    for (var i = 0; i < random.length; i += 1) name += (random[i] < 16 ? '0' : '') + random[i].toString(16);
    return name;
  }

  function postPiece(kind, piece, where) {
    // The size lets the host ready its buffer at once (for a text, its length: a lower bound).
    var size = typeof piece === 'string' ? piece.length : piece.byteLength;
    var query = '?size=' + size + (where ? '&total=' + where.total + '&at=' + where.at + '&group=' + where.group : '');
    return sendBody(BODY_ROUTE + kind + query, { method: 'POST', body: piece, cache: 'no-store' })
      .then(function (response) {
        if (!response.ok) throw new Error('refused');
        return readAnswer.call(response);
      })
      .then(function (token) {
        if (!TOKEN.test(token)) throw new Error('refused');
        return token;
      });
  }

  // Every piece is handed to fetch at once, which takes its bytes as they are now.
  function postBody(posted) {
    var pieces = [];
    var body = posted.body;
    var placed = typeof body !== 'string' && body.length > PIECE && window.crypto && typeof window.crypto.getRandomValues === 'function';
    var group = placed ? groupName() : null;
    for (var start = 0; start < body.length;) {
      var end = pieceEnd(body, start);
      var piece = typeof body === 'string' ? body.slice(start, end) : body.subarray(start, end);
      pieces.push(postPiece(posted.kind, piece, placed ? { total: body.length, at: start, group: group } : null));
      start = end;
    }
    return Promise.all(pieces).then(function (tokens) {
      var wire = {};
      wire[BODY_KEY] = tokens;
      return wire;
    });
  }

  // Calls reach the host in the order they were made: one still posting its bodies holds back
  // the messages of later calls.
  var posting = null;

  // The last text posted, with its tokens: the host keeps it after the call that took it, so the
  // same text sent again (a snapshot to the journal, then to the file, and again at the next save
  // when nothing changed) is named instead of posted.
  var AGAIN_KEY = '$tavloBodyAgain';
  var GONE = "The call's data is no longer held.";
  var lastText = null;

  // A text that differs from the last one by a little goes as that difference: the host puts the
  // new middle between the kept text's common start and end. Posting 10 MiB blocks the page far
  // longer than finding where two texts differ.
  var PATCH_KEY = '$tavloBodyPatch';
  // Past this, or past half the text, the middle is posted with the rest. A middle of a few
  // megabytes in the message still costs far less than posting the whole text again.
  var PATCH_MIDDLE = 4 * 1024 * 1024;

  function isHighSurrogate(code) { return code >= 0xd800 && code <= 0xdbff; }
  function isLowSurrogate(code) { return code >= 0xdc00 && code <= 0xdfff; }

  // The caller may name the pieces a text was joined from. Compared piece by piece, a text is
  // never joined into one: a 10 MiB text joined is first copied whole into fresh memory, which
  // costs more than all the rest of the comparison. Null when they do not make up the text.
  function piecesOf(text, pieces) {
    if (!Array.isArray(pieces) || pieces.length === 0) return null;
    var length = 0;
    for (var i = 0; i < pieces.length; i += 1) {
      if (typeof pieces[i] !== 'string') return null;
      length += pieces[i].length;
    }
    return length === text.length ? pieces.slice() : null;
  }

  // Halving the unknown stretch and comparing slices (compared as blocks of memory, not in a
  // script loop) finds the common start of two texts in about twice its length.
  function sameStartOfTexts(a, b) {
    var low = 0;
    var high = Math.min(a.length, b.length);
    while (high - low > 64) {
      var mid = low + ((high - low) >> 1);
      if (a.slice(low, mid) === b.slice(low, mid)) low = mid;
      else high = mid;
    }
    while (low < high && a.charCodeAt(low) === b.charCodeAt(low)) low += 1;
    return low;
  }

  // The common end of two texts, within their last `limit` units.
  function sameEndOfTexts(a, b, limit) {
    var low = 0;
    var high = Math.min(limit, a.length, b.length);
    while (high - low > 64) {
      var mid = low + ((high - low) >> 1);
      if (a.slice(a.length - mid, a.length - low) === b.slice(b.length - mid, b.length - low)) low = mid;
      else high = mid;
    }
    while (low < high && a.charCodeAt(a.length - 1 - low) === b.charCodeAt(b.length - 1 - low)) low += 1;
    return low;
  }

  // The common start of two texts given as pieces: stretches where neither crosses a piece's
  // edge are compared whole, the first unequal one unit by unit.
  function sameStart(a, b) {
    var i = 0, j = 0, x = 0, y = 0, done = 0;
    while (i < a.length && j < b.length) {
      if (x === a[i].length) { i += 1; x = 0; continue; }
      if (y === b[j].length) { j += 1; y = 0; continue; }
      var n = Math.min(a[i].length - x, b[j].length - y);
      var one = a[i].slice(x, x + n);
      var other = b[j].slice(y, y + n);
      if (one !== other) return done + sameStartOfTexts(one, other);
      done += n;
      x += n;
      y += n;
    }
    return done;
  }

  // The common end of two texts given as pieces, within their last `limit` units.
  function sameEnd(a, b, limit) {
    var i = a.length - 1, j = b.length - 1, x = 0, y = 0, done = 0;
    while (i >= 0 && j >= 0 && done < limit) {
      if (x === a[i].length) { i -= 1; x = 0; continue; }
      if (y === b[j].length) { j -= 1; y = 0; continue; }
      var n = Math.min(a[i].length - x, b[j].length - y, limit - done);
      var one = a[i].slice(a[i].length - x - n, a[i].length - x);
      var other = b[j].slice(b[j].length - y - n, b[j].length - y);
      if (one !== other) return done + sameEndOfTexts(one, other, n);
      done += n;
      x += n;
      y += n;
    }
    return done;
  }

  function codeAt(pieces, index) {
    for (var k = 0; k < pieces.length; k += 1) {
      if (index < pieces[k].length) return pieces[k].charCodeAt(index);
      index -= pieces[k].length;
    }
    return NaN;
  }

  function sliceOf(pieces, start, end) {
    var out = '';
    var at = 0;
    for (var k = 0; k < pieces.length && at < end; k += 1) {
      var from = Math.max(start - at, 0);
      var to = Math.min(end - at, pieces[k].length);
      if (to > from) out += pieces[k].slice(from, to);
      at += pieces[k].length;
    }
    return out;
  }

  // The patch that turns the last text into `text` (made of `pieces`), or null when the
  // difference is too large.
  function patchFrom(last, text, pieces) {
    if (!window.crypto || typeof window.crypto.getRandomValues !== 'function') return null;
    if (Math.abs(last.text.length - text.length) > PATCH_MIDDLE) return null;
    var head = sameStart(last.pieces, pieces);
    // Never between the halves of a surrogate pair, which the host sees as one character.
    if (head > 0 && isHighSurrogate(codeAt(pieces, head - 1))) head -= 1;
    var tail = sameEnd(last.pieces, pieces, Math.min(last.text.length, text.length) - head);
    if (tail > 0 && isLowSurrogate(codeAt(pieces, text.length - tail))) tail -= 1;
    var middle = text.length - head - tail;
    if (middle > PATCH_MIDDLE || middle > text.length / 2) return null;
    return {
      base: last.tokens,
      name: [groupName()],
      head: head,
      tail: tail,
      middle: sliceOf(pieces, head, text.length - tail),
    };
  }

  // `options.pieces`: for a text argument, the texts it was joined from, by argument name.
  function call(command, args, options) {
    return invoke(command, args, false, options && typeof options === 'object' ? options.pieces : null);
  }

  function invoke(command, args, fresh, joined) {
    var message;
    var bodies = [];
    var named = false;
    try {
      message = { command: String(command), args: null, frameKey: FRAME_KEY };
      if (args !== null && typeof args === 'object' && !Array.isArray(args)) {
        var out = {};
        Object.keys(args).forEach(function (key) {
          var value = args[key];
          var last = lastText;
          var given = joined && Array.isArray(joined[key]) ? joined[key] : null;
          // Pieces the last text was joined from name that text; other pieces leave an equal text
          // to the patch. Comparing the texts themselves would join both (WebKit does, to compare).
          var again = typeof value === 'string' && last
            && (given ? given === last.source && value.length === last.text.length : value === last.text);
          if (!fresh && again) {
            named = true;
            out[key] = {};
            out[key][AGAIN_KEY] = last.tokens;
            return;
          }
          var trusted = typeof value === 'string' ? piecesOf(value, given) : null;
          var posted = bodyOf(value, trusted);
          if (!posted) {
            out[key] = argumentForHost(value);
            return;
          }
          var source = trusted ? given : null;
          var pieces = posted.kind === 'text' ? trusted || [value] : null;
          var patch = !fresh && last && pieces ? patchFrom(last, value, pieces) : null;
          if (patch) {
            named = true;
            out[key] = {};
            out[key][PATCH_KEY] = patch;
            lastText = { text: value, pieces: pieces, tokens: patch.name, source: source };
            return;
          }
          out[key] = null;
          bodies.push(postBody(posted).then(function (wire) {
            out[key] = wire;
            if (posted.kind === 'text') lastText = { text: value, pieces: pieces, tokens: wire[BODY_KEY], source: source };
          }, function () {
            out[key] = argumentForHost(value);
          }));
        });
        message.args = out;
      } else {
        message.args = argumentsForHost(args);
      }
    } catch (error) {
      return Promise.reject('The arguments of ' + String(command) + ' could not be sent to Tavlo Viewer.');
    }
    var sent;
    if (bodies.length === 0 && !posting) {
      try {
        sent = post(message);
      } catch (error) {
        return Promise.reject('The arguments of ' + String(command) + ' could not be sent to Tavlo Viewer.');
      }
    } else {
      var waited = posting ? bodies.concat([posting]) : bodies;
      // Wrapped, so that later calls wait for this message to go, not for its answer.
      var going = Promise.all(waited).then(function () {
        try {
          return { answer: post(message) };
        } catch (error) {
          throw 'The arguments of ' + String(command) + ' could not be sent to Tavlo Viewer.';
        }
      });
      var gone = going.then(function () {}, function () {});
      posting = gone;
      gone.then(function () { if (posting === gone) posting = null; });
      sent = going.then(function (wrapped) { return wrapped.answer; });
    }
    return sent.then(function (answer) {
      if (answer && answer.ok) return answerFromHost(withRepeats(answer.value, answer.repeats, args));
      // The kept text was gone before any command saw the call: post it and call again.
      if (named && answer && answer.error === GONE) return invoke(command, args, true, joined);
      throw answer ? answer.error : 'Tavlo Viewer did not answer this call.';
    }, function (error) {
      throw error && error.message ? String(error.message) : String(error);
    });
  }

  var internals = Object.freeze({ invoke: call });
  Object.defineProperty(window, '__TAVLO_INTERNALS__', { value: internals, enumerable: false });
  Object.defineProperty(window, '__TAVLO__', {
    value: Object.freeze({ core: Object.freeze({ invoke: call }) }),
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
})('__TAVLO_FRAME_KEY__');
