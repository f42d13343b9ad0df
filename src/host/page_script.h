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

  // Typed arrays travel as plain arrays of byte values.
  function bytesReplacer(key, value) {
    if (value instanceof ArrayBuffer) return Array.from(new Uint8Array(value));
    if (ArrayBuffer.isView(value) && !(value instanceof DataView)) return Array.from(value);
    return value;
  }

  function invoke(command, args) {
    var message;
    try {
      message = JSON.stringify({ command: String(command), args: args === undefined ? null : args }, bytesReplacer);
    } catch (error) {
      return Promise.reject('The arguments of ' + String(command) + ' could not be sent to Tavlo Viewer.');
    }
    return post(message).then(function (reply) {
      var answer = JSON.parse(reply);
      if (answer.ok) return answer.value;
      throw answer.error;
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
  // when the page left the click alone and the address is http, https, mailto or tel.
  window.addEventListener('click', function (event) {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    if (!event.ctrlKey && !event.shiftKey) return;
    var link = event.target instanceof Element ? event.target.closest('a[href]') : null;
    if (!link) return;
    var url;
    try { url = new URL(link.getAttribute('href'), document.baseURI); } catch (error) { return; }
    if (!/^(https?|mailto|tel):$/.test(url.protocol)) return;
    event.preventDefault();
    invoke('opener.open_url', { url: url.href }).catch(function () {});
  });
})();)JS";

}  // namespace tavlo::host
