"use strict";
// Pointer, wheel, touch and double-click input on the graph canvas: pan, zoom, pinch, node and
// element drags, element creation and resizing, selection on release, hover between gestures,
// and the guards that keep the web view from zooming the whole page.

const TOUCH_WHEEL_SUPPRESSION_MS = 700;
const TEXT_DOUBLE_CLICK_DELAY_MS = 500;
const TEXT_DOUBLE_CLICK_DISTANCE_PX = 8;
const POINTER_MOVE_THRESHOLD_PX = 2;
const PINCH_FACTOR_MIN = 0.76;
const PINCH_FACTOR_MAX = 1.32;
const PINCH_FACTOR_DEAD_ZONE = 0.003;

// Movement counts from the press point, so a slow drag of many tiny moves is still a drag.
function exceedsPointerMoveThreshold(startX, startY, x, y) {
  return Math.abs(x - startX) + Math.abs(y - startY) > POINTER_MOVE_THRESHOLD_PX;
}

function isRepeatedTextClick(last, elementId, now, x, y) {
  return Boolean(last) && last.elementId === elementId
    && now - last.time <= TEXT_DOUBLE_CLICK_DELAY_MS
    && Math.hypot(x - last.x, y - last.y) <= TEXT_DOUBLE_CLICK_DISTANCE_PX;
}

function clampPinchFactor(factor) {
  return Math.min(PINCH_FACTOR_MAX, Math.max(PINCH_FACTOR_MIN, factor));
}

function resetGestureFlags() {
  const view = state.view;
  view.isPanning = false;
  view.isDraggingNode = false;
  view.dragNodeId = null;
  view.isDraggingElement = false;
  view.dragElementId = null;
  view.isResizingElement = false;
  view.resizeElementId = null;
  view.elementResizeAnchor = null;
  view.isCreatingElement = false;
  view.creatingElementId = null;
}

function hasActiveGesture() {
  const view = state.view;
  return view.isPanning || view.isDraggingNode || view.isDraggingElement || view.isResizingElement || view.isCreatingElement;
}

function removeElementUnderCreation() {
  const view = state.view;
  if (view.isCreatingElement && view.creatingElementId && typeof removeCustomElementById === "function") {
    removeCustomElementById(view.creatingElementId);
  }
}

function buildResizeAnchor(element, handle, world) {
  const lineLike = typeof isLineLikeElementType === "function" && isLineLikeElementType(element.type);
  const number = (value) => (typeof value === "number" && Number.isFinite(value) ? value : 0);
  if (lineLike) {
    return {
      handle: handle || "end",
      x1: number(element.x1), y1: number(element.y1), x2: number(element.x2), y2: number(element.y2),
      pointerX: world.x, pointerY: world.y,
    };
  }
  const bounds = typeof getCustomElementBounds === "function" ? getCustomElementBounds(element) : null;
  return {
    handle: handle || "se",
    left: bounds ? bounds.left : 0, top: bounds ? bounds.top : 0, right: bounds ? bounds.right : 0, bottom: bounds ? bounds.bottom : 0,
  };
}

function persistMovedView() {
  if (typeof persistToLocalStorage === "function") persistToLocalStorage();
  else if (typeof commitStateChange === "function") commitStateChange({ recordHistory: false, render: false });
}

function reportClusterSelected(node) {
  if (typeof setStatus !== "function" || typeof isCollapsedClusterNode !== "function" || !isCollapsedClusterNode(node)) return;
  const label = resolveNodeDisplayLabel(node);
  setStatus(node.importClusterLocked
    ? `${label} selected. Clustered Bitcoin imports stay collapsed.`
    : `${label} selected. Double-click to expand this cluster.`);
}

function expandClusterFromCanvas(node) {
  if (node.importClusterLocked) {
    if (typeof setStatus === "function") setStatus("Clustered Bitcoin imports stay collapsed to keep the graph responsive.");
    return;
  }
  if (!state.expandedLeafClusters || typeof state.expandedLeafClusters !== "object") state.expandedLeafClusters = {};
  state.expandedLeafClusters[node.leafClusterKey] = true;
  if (typeof setStatus === "function") setStatus(`Expanded ${resolveNodeDisplayLabel(node)}.`);
  rebuildGraph({ preserveLayout: true, recordHistory: true, visualOnly: true });
}

// ---- Gesture state -----------------------------------------------------------------------

// What one canvas remembers between events: touch points, the pinch, the pending move, the
// press point and the last click on a text element.
function createCanvasGestureState(canvas) {
  return {
    canvas,
    touchPointers: new Map(),
    pinch: null,
    suppressTouchClick: false,
    wheelSuppressedUntil: 0,
    lastTextClick: null,
    textEditPointer: null,
    pendingMove: null,
    moveFramePending: false,
    pressX: 0,
    pressY: 0,
    // A pan or node move below the click threshold still changed what is stored.
    gestureShifted: false,
  };
}

function extendWheelSuppression(g) {
  g.wheelSuppressedUntil = Date.now() + TOUCH_WHEEL_SUPPRESSION_MS;
}

function isTouchPointer(event) {
  return Boolean(event) && event.pointerType === "touch";
}

function canvasPoint(g, event) {
  if (typeof event.offsetX === "number" && typeof event.offsetY === "number" && event.target === g.canvas) {
    return { x: event.offsetX, y: event.offsetY };
  }
  const box = g.canvas.getBoundingClientRect();
  return { x: event.clientX - box.left, y: event.clientY - box.top };
}

function clientPoint(g, event, point) {
  if (typeof event.clientX === "number" && typeof event.clientY === "number") return { clientX: event.clientX, clientY: event.clientY };
  const box = g.canvas.getBoundingClientRect();
  return { clientX: box.left + point.x, clientY: box.top + point.y };
}

function capturePointer(g, event) {
  try {
    if (typeof g.canvas.setPointerCapture === "function") g.canvas.setPointerCapture(event.pointerId);
  } catch {
    // A pointer that is already gone cannot be captured; the gesture still works without it.
  }
}

// ---- Hover --------------------------------------------------------------------------------

function setCanvasHover(nodeId, edgeId, redraw) {
  const ui = state.ui;
  const changed = ui.hoveredGraphNodeId !== nodeId || ui.hoveredGraphEdgeId !== edgeId;
  ui.hoveredGraphNodeId = nodeId;
  ui.hoveredGraphEdgeId = edgeId;
  if (changed && redraw) requestRender(false);
}

function updateCanvasHover(x, y) {
  const node = findNodeAtScreenPoint(x, y);
  const edge = node ? null : findEdgeAtScreenPoint(x, y);
  setCanvasHover(node ? node.id : "", edge ? edge.id : "", true);
}

// ---- Pinch --------------------------------------------------------------------------------

function firstTwoTouchPoints(g) {
  const points = Array.from(g.touchPointers.values());
  return points.length >= 2 ? [points[0], points[1]] : null;
}

function beginPinch(g) {
  const pair = firstTwoTouchPoints(g);
  if (!pair) return;
  removeElementUnderCreation();
  resetGestureFlags();
  g.pendingMove = null;
  g.pinch = {
    x: (pair[0].x + pair[1].x) / 2,
    y: (pair[0].y + pair[1].y) / 2,
    distance: Math.max(1, Math.hypot(pair[1].x - pair[0].x, pair[1].y - pair[0].y)),
  };
  state.view.movedSincePointerDown = true;
  g.suppressTouchClick = true;
}

function updatePinch(g) {
  const view = state.view;
  const pair = firstTwoTouchPoints(g);
  if (!g.pinch || !pair) return;
  const x = (pair[0].x + pair[1].x) / 2;
  const y = (pair[0].y + pair[1].y) / 2;
  const distance = Math.max(1, Math.hypot(pair[1].x - pair[0].x, pair[1].y - pair[0].y));
  view.panX = (Number(view.panX) || 0) + (x - g.pinch.x);
  view.panY = (Number(view.panY) || 0) + (y - g.pinch.y);
  const factor = clampPinchFactor(distance / g.pinch.distance);
  g.pinch = { x, y, distance };
  // Like wheel steps, pinch steps show scaled copies until the fingers rest.
  if (Number.isFinite(factor) && Math.abs(factor - 1) > PINCH_FACTOR_DEAD_ZONE) zoomGraphAtPoint(factor, x, y, { preview: true });
  else requestRender(false, { zoomPreview: true });
}

function resumePanningFromRemainingTouch(g) {
  const view = state.view;
  g.pinch = null;
  const remaining = Array.from(g.touchPointers.values())[0];
  if (!remaining) return;
  resetGestureFlags();
  view.isPanning = true;
  view.lastPointerX = remaining.x;
  view.lastPointerY = remaining.y;
  g.pressX = remaining.x;
  g.pressY = remaining.y;
  view.movedSincePointerDown = true;
}

// ---- Moves --------------------------------------------------------------------------------

function panCanvasBy(g, dx, dy) {
  const view = state.view;
  view.panX = (Number(view.panX) || 0) + dx;
  view.panY = (Number(view.panY) || 0) + dy;
  if (dx !== 0 || dy !== 0) g.gestureShifted = true;
  requestRender(false, { panPreview: true, immediate: true });
}

function dragNodeTo(g, point) {
  const view = state.view;
  const nodes = state.graph && state.graph.nodes;
  const node = nodes && typeof nodes.get === "function" ? nodes.get(view.dragNodeId) : null;
  if (node) {
    const world = screenToWorld(point.x, point.y);
    node.x = world.x;
    node.y = world.y;
    g.gestureShifted = true;
    if (typeof noteNodeMoved === "function") noteNodeMoved();
    if (typeof shouldPersistNodePosition === "function" && shouldPersistNodePosition(node)) {
      if (!state.nodePositions || typeof state.nodePositions !== "object") state.nodePositions = {};
      state.nodePositions[node.id] = { x: world.x, y: world.y };
    }
  }
  requestRender(false, { dragPreview: true, immediate: true });
}

// Placing, resizing and moving an element: the element script does the geometry.
function moveElementGesture(point) {
  const view = state.view;
  if (view.isCreatingElement) {
    // Under the drag threshold the press is a click: the element keeps the default size it was made with.
    if (view.movedSincePointerDown && typeof updateCustomElementCreation === "function") {
      updateCustomElementCreation(point.x, point.y);
    }
  } else if (view.isResizingElement) {
    if (typeof updateCustomElementResize === "function") updateCustomElementResize(point.x, point.y);
  } else if (typeof updateCustomElementDrag === "function") {
    updateCustomElementDrag(point.x, point.y);
  }
  requestRender(false);
}

function processCanvasMove(g, point) {
  const view = state.view;
  if (!hasActiveGesture()) {
    updateCanvasHover(point.x, point.y);
    return;
  }
  setCanvasHover("", "", false);
  const dx = point.x - view.lastPointerX;
  const dy = point.y - view.lastPointerY;
  if (exceedsPointerMoveThreshold(g.pressX, g.pressY, point.x, point.y)) view.movedSincePointerDown = true;
  view.lastPointerX = point.x;
  view.lastPointerY = point.y;
  if (view.isCreatingElement || view.isResizingElement || view.isDraggingElement) moveElementGesture(point);
  else if (view.isPanning) panCanvasBy(g, dx, dy);
  else if (view.isDraggingNode) dragNodeTo(g, point);
}

function flushPendingMove(g) {
  if (!g.pendingMove) return;
  const point = g.pendingMove;
  g.pendingMove = null;
  processCanvasMove(g, point);
}

// Moves are handled once per frame, the last point winning.
function scheduleMove(g, point) {
  g.pendingMove = point;
  if (state.view.isPanning === true && typeof noteViewGestureMove === "function") noteViewGestureMove();
  if (g.moveFramePending) return;
  g.moveFramePending = true;
  const run = () => {
    g.moveFramePending = false;
    flushPendingMove(g);
  };
  if (typeof requestAnimationFrame === "function") requestAnimationFrame(run);
  else setTimeout(run, 16);
}

function onCanvasPointerMove(g, event) {
  const point = canvasPoint(g, event);
  if (isTouchPointer(event)) {
    event.preventDefault();
    extendWheelSuppression(g);
    if (g.touchPointers.has(event.pointerId)) g.touchPointers.set(event.pointerId, point);
    if (g.touchPointers.size >= 2) {
      updatePinch(g);
      return;
    }
  }
  scheduleMove(g, point);
}

// ---- Press --------------------------------------------------------------------------------

function startPanning() {
  state.view.isPanning = true;
}

function startNodeDrag(node) {
  const view = state.view;
  view.isDraggingNode = true;
  view.dragNodeId = node.id;
  if (typeof beginNodeDragFrames === "function") beginNodeDragFrames(node);
}

function startElementDrag(element, world) {
  const view = state.view;
  selectElement(element.id);
  view.isDraggingElement = true;
  view.dragElementId = element.id;
  view.elementDragOffsetX = world.x - (Number(element.x) || 0);
  view.elementDragOffsetY = world.y - (Number(element.y) || 0);
}

function startElementResize(handleHit, world) {
  const view = state.view;
  selectElement(handleHit.element.id);
  view.isResizingElement = true;
  view.resizeElementId = handleHit.element.id;
  view.elementResizeAnchor = buildResizeAnchor(handleHit.element, handleHit.handle, world);
}

// With an insert type chosen, a press starts a new element's box there.
function startElementPlacement(world) {
  if (typeof beginCustomElementCreationAt !== "function") return;
  beginCustomElementCreationAt(world.x, world.y);
  state.view.isCreatingElement = true;
  requestRender(false);
}

// A second quick press on a text element edits it; a first one starts a drag.
function pressTextElement(g, event, point, world, textElement) {
  const client = clientPoint(g, event, point);
  if (isRepeatedTextClick(g.lastTextClick, textElement.id, Date.now(), point.x, point.y)) {
    g.lastTextClick = null;
    g.textEditPointer = { pointerId: event.pointerId, elementId: textElement.id };
    if (typeof beginTextElementEditSession === "function") beginTextElementEditSession(textElement.id, client);
    event.preventDefault();
    return;
  }
  startElementDrag(textElement, world);
}

// What a press starts, by what lies under it: a resize handle, a text element, a node, a flow
// (pans), another element, else empty canvas (pans).
function startGestureAt(g, event, point, world) {
  const handleHit = findCustomElementResizeHandleAtScreenPoint(point.x, point.y);
  if (handleHit && handleHit.element) {
    startElementResize(handleHit, world);
    return;
  }
  const textElement = findTextElementAtScreenPoint(point.x, point.y);
  if (textElement) {
    pressTextElement(g, event, point, world, textElement);
    return;
  }
  const node = findNodeAtScreenPoint(point.x, point.y);
  if (node) {
    startNodeDrag(node);
    return;
  }
  if (findEdgeAtScreenPoint(point.x, point.y)) {
    startPanning();
    return;
  }
  const element = findCustomElementAtScreenPoint(point.x, point.y);
  if (element) {
    startElementDrag(element, world);
    return;
  }
  startPanning();
}

function onCanvasPointerDown(g, event) {
  const view = state.view;
  const point = canvasPoint(g, event);
  if (isTouchPointer(event)) {
    event.preventDefault();
    extendWheelSuppression(g);
    g.touchPointers.set(event.pointerId, point);
    if (g.touchPointers.size >= 2) {
      capturePointer(g, event);
      beginPinch(g);
      return;
    }
  }
  capturePointer(g, event);
  // A press acts on the view as it is: a zoom still shown as a copy is drawn in full first.
  if (typeof settleViewGesture === "function") settleViewGesture();
  view.lastPointerX = point.x;
  view.lastPointerY = point.y;
  g.pressX = point.x;
  g.pressY = point.y;
  view.movedSincePointerDown = false;
  g.gestureShifted = false;
  const world = screenToWorld(point.x, point.y);
  if (state.ui.elementInsertType) startElementPlacement(world);
  else startGestureAt(g, event, point, world);
}

// ---- Release ------------------------------------------------------------------------------

function registerElementClick(g, point) {
  const view = state.view;
  const elements = Array.isArray(state.customElements) ? state.customElements : [];
  const element = elements.find((item) => item && item.id === view.dragElementId);
  if (!element || element.type !== "text") {
    g.lastTextClick = null;
    return null;
  }
  const time = Date.now();
  if (isRepeatedTextClick(g.lastTextClick, element.id, time, point.x, point.y)) {
    g.lastTextClick = null;
    return element.id;
  }
  g.lastTextClick = { elementId: element.id, time, x: point.x, y: point.y };
  return null;
}

// A click (a press and release without moving) selects what lies under it, or nothing.
function selectUnderPoint(point) {
  const node = findNodeAtScreenPoint(point.x, point.y);
  if (node) {
    selectNode(node.id);
    reportClusterSelected(node);
    return;
  }
  const edge = findEdgeAtScreenPoint(point.x, point.y);
  if (edge) {
    selectEdge(edge.id);
    return;
  }
  const element = findCustomElementAtScreenPoint(point.x, point.y);
  if (element) selectElement(element.id);
  else clearSelection();
}

function endGesture(g) {
  resetGestureFlags();
  g.pinch = null;
  g.textEditPointer = null;
  if (g.touchPointers.size === 0) g.suppressTouchClick = false;
}

// Touch releases that leave a pinch or a single finger; true when the release is handled.
function releaseTouchPointer(g, event) {
  event.preventDefault();
  extendWheelSuppression(g);
  g.touchPointers.delete(event.pointerId);
  if (g.touchPointers.size >= 2) {
    beginPinch(g);
    return true;
  }
  if (g.pinch && g.touchPointers.size === 1) {
    resumePanningFromRemainingTouch(g);
    return true;
  }
  return false;
}

function onCanvasPointerUp(g, event) {
  const view = state.view;
  const touch = isTouchPointer(event);
  if (touch && releaseTouchPointer(g, event)) return;
  flushPendingMove(g);
  if (g.textEditPointer && g.textEditPointer.pointerId === event.pointerId) {
    g.textEditPointer = null;
    resetGestureFlags();
    g.pinch = null;
    event.preventDefault();
    return;
  }
  const point = canvasPoint(g, event);
  const moved = view.movedSincePointerDown === true;
  const wasPanning = view.isPanning;
  const wasDraggingNode = view.isDraggingNode;
  let recordHistory = false;
  let maySelect = !(touch && g.suppressTouchClick);
  let textToEdit = null;

  if (view.isDraggingElement) {
    if (!moved) textToEdit = registerElementClick(g, point);
    else g.lastTextClick = null;
  } else if (moved) {
    g.lastTextClick = null;
  }
  if (view.isCreatingElement) {
    if (typeof finalizeCustomElementCreation === "function") finalizeCustomElementCreation();
    if (typeof clearElementInsertMode === "function") clearElementInsertMode({ silent: true });
    recordHistory = true;
    maySelect = false;
  } else if (view.isDraggingElement || view.isResizingElement) {
    recordHistory = moved;
    maySelect = false;
  }
  if (!moved && maySelect && (wasPanning || wasDraggingNode)) selectUnderPoint(point);

  endGesture(g);
  if (recordHistory) {
    if (typeof commitStateChange === "function") commitStateChange({ recordHistory: true });
  } else if ((moved || g.gestureShifted) && (wasPanning || wasDraggingNode)) {
    persistMovedView();
  }
  g.gestureShifted = false;
  // Pans and node drags showed previews: the release draws the full frame.
  if (wasPanning || wasDraggingNode) requestRender(false);
  if (textToEdit && typeof beginTextElementEditSession === "function") beginTextElementEditSession(textToEdit, clientPoint(g, event, point));
}

function onCanvasPointerCancel(g, event) {
  if (isTouchPointer(event)) {
    g.touchPointers.delete(event.pointerId);
    if (g.touchPointers.size > 0) {
      resumePanningFromRemainingTouch(g);
      return;
    }
  }
  g.pinch = null;
  g.suppressTouchClick = false;
  g.pendingMove = null;
  g.lastTextClick = null;
  g.textEditPointer = null;
  setCanvasHover("", "", false);
  removeElementUnderCreation();
  resetGestureFlags();
  requestRender(false);
}

// ---- Wheel zoom ---------------------------------------------------------------------------

// A plain wheel zooms at the pointer; wheels a touch pad or a touch screen makes up are ignored.
function onCanvasWheel(g, event) {
  event.preventDefault();
  if (event.ctrlKey) return;
  const fromTouch = event.sourceCapabilities && event.sourceCapabilities.firesTouchEvents === true;
  if (fromTouch || g.touchPointers.size > 0 || Date.now() < g.wheelSuppressedUntil) return;
  const point = canvasPoint(g, event);
  zoomGraphAtPoint(event.deltaY < 0 ? zoomInStepFactor() : zoomOutStepFactor(), point.x, point.y, { preview: true });
}

// ---- Double click -------------------------------------------------------------------------

// A double click edits a text element or expands a collapsed cluster.
function onCanvasDoubleClick(g, event) {
  if (state.ui.elementInsertType) return;
  const point = canvasPoint(g, event);
  const client = clientPoint(g, event, point);
  const text = findTextElementAtScreenPoint(point.x, point.y);
  if (text) {
    if (typeof beginTextElementEditSession === "function") beginTextElementEditSession(text.id, client);
    event.preventDefault();
    return;
  }
  const node = findNodeAtScreenPoint(point.x, point.y);
  if (node && typeof isCollapsedClusterNode === "function" && isCollapsedClusterNode(node)) {
    event.preventDefault();
    expandClusterFromCanvas(node);
    return;
  }
  let target = findCustomElementAtScreenPoint(point.x, point.y);
  if (!target || target.type !== "text") {
    const selected = typeof getSelectedCustomElement === "function" ? getSelectedCustomElement() : null;
    target = selected && selected.type === "text" && typeof isScreenPointInsideTextElementEditTarget === "function"
      && isScreenPointInsideTextElementEditTarget(selected, point.x, point.y) ? selected : null;
  }
  if (target && typeof beginTextElementEditSession === "function") beginTextElementEditSession(target.id, client);
}

// ---- Page zoom guards ---------------------------------------------------------------------

// The web view must not zoom the page on a pinch or Ctrl+wheel.
function bindPageZoomGuards(g) {
  const canvas = g.canvas;
  const guardCanvas = (event) => {
    if (event.cancelable) event.preventDefault();
    extendWheelSuppression(g);
  };
  for (const type of ["touchstart", "touchmove", "touchend", "touchcancel", "gesturestart", "gesturechange", "gestureend"]) {
    canvas.addEventListener(type, guardCanvas, { passive: false });
  }
  const guardPage = (event) => {
    const touches = event.touches;
    if (touches && touches.length < 2) return;
    const list = touches ? Array.from(touches) : [];
    if (list.length && list.every((touch) => touch.target === canvas)) return;
    if (event.cancelable) event.preventDefault();
  };
  const guardCtrlWheel = (event) => {
    if (event.ctrlKey && event.cancelable) event.preventDefault();
  };
  for (const target of [document, window]) {
    for (const type of ["touchstart", "touchmove", "gesturestart", "gesturechange", "gestureend"]) {
      target.addEventListener(type, guardPage, { capture: true, passive: false });
    }
    target.addEventListener("wheel", guardCtrlWheel, { capture: true, passive: false });
  }
}

// ---- Binding ------------------------------------------------------------------------------

// Listeners are attached once per page; a second call would double every action.
let canvasInteractionEventsBound = false;

function bindCanvasInteractionEvents(context) {
  if (canvasInteractionEventsBound) return false;
  canvasInteractionEventsBound = true;
  const ctx = context || {};
  const canvas = (ctx.dom && ctx.dom.canvas) || dom.canvas;
  if (!canvas || typeof canvas.addEventListener !== "function") return;
  const g = createCanvasGestureState(canvas);
  canvas.addEventListener("pointerdown", (event) => onCanvasPointerDown(g, event));
  canvas.addEventListener("pointermove", (event) => onCanvasPointerMove(g, event));
  canvas.addEventListener("pointerup", (event) => onCanvasPointerUp(g, event));
  canvas.addEventListener("pointercancel", (event) => onCanvasPointerCancel(g, event));
  canvas.addEventListener("pointerleave", () => setCanvasHover("", "", true));
  canvas.addEventListener("wheel", (event) => onCanvasWheel(g, event), { passive: false });
  canvas.addEventListener("dblclick", (event) => onCanvasDoubleClick(g, event));
  bindPageZoomGuards(g);
}
