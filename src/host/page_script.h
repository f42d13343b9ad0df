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
  // A multiple of three, so each slice encodes on its own without padding inside the text; the
  // whole binary text of a large file is never built, which keeps a 25 MiB store smaller.
  var SLICE = 3 * 0x2000;

  function isByteArray(value) {
    for (var i = 0; i < value.length; i += 1) {
      var v = value[i];
      if (typeof v !== 'number' || v < 0 || v > 255 || Math.floor(v) !== v) return false;
    }
    return true;
  }

  function bytesToWire(bytes) {
    var parts = [];
    var view = typeof bytes.subarray === 'function';
    for (var i = 0; i < bytes.length; i += SLICE) {
      var slice = view ? bytes.subarray(i, i + SLICE) : bytes.slice(i, i + SLICE);
      parts.push(btoa(String.fromCharCode.apply(null, slice)));
    }
    var wire = {};
    wire[BYTES_KEY] = parts.join('');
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
      if (answer && answer.ok) return answerFromHost(answer.value);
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
