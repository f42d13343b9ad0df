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

// Listeners are attached once per page; a second call would double every action.
let canvasInteractionEventsBound = false;

function bindCanvasInteractionEvents(context) {
  if (canvasInteractionEventsBound) return false;
  canvasInteractionEventsBound = true;
  const ctx = context || {};
  const canvas = (ctx.dom && ctx.dom.canvas) || dom.canvas;
  if (!canvas || typeof canvas.addEventListener !== "function") return;
  const view = state.view;
  const ui = state.ui;

  const touchPointers = new Map();
  let pinch = null;
  let suppressTouchClick = false;
  let wheelSuppressedUntil = 0;
  let lastTextClick = null;
  let textEditPointer = null;
  let pendingMove = null;
  let moveFramePending = false;
  let pressX = 0;
  let pressY = 0;
  // A pan or node move below the click threshold still changed what is stored.
  let gestureShifted = false;

  const now = () => Date.now();
  const extendWheelSuppression = () => {
    wheelSuppressedUntil = now() + TOUCH_WHEEL_SUPPRESSION_MS;
  };
  const isTouch = (event) => event && event.pointerType === "touch";

  function canvasPoint(event) {
    if (typeof event.offsetX === "number" && typeof event.offsetY === "number" && event.target === canvas) {
      return { x: event.offsetX, y: event.offsetY };
    }
    const box = canvas.getBoundingClientRect();
    return { x: event.clientX - box.left, y: event.clientY - box.top };
  }

  function clientPoint(event, point) {
    if (typeof event.clientX === "number" && typeof event.clientY === "number") return { clientX: event.clientX, clientY: event.clientY };
    const box = canvas.getBoundingClientRect();
    return { clientX: box.left + point.x, clientY: box.top + point.y };
  }

  function setHover(nodeId, edgeId, redraw) {
    const changed = ui.hoveredGraphNodeId !== nodeId || ui.hoveredGraphEdgeId !== edgeId;
    ui.hoveredGraphNodeId = nodeId;
    ui.hoveredGraphEdgeId = edgeId;
    if (changed && redraw) requestRender(false);
  }

  function updateHover(x, y) {
    const node = findNodeAtScreenPoint(x, y);
    const edge = node ? null : findEdgeAtScreenPoint(x, y);
    setHover(node ? node.id : "", edge ? edge.id : "", true);
  }

  function capture(event) {
    try {
      if (typeof canvas.setPointerCapture === "function") canvas.setPointerCapture(event.pointerId);
    } catch {
      // A pointer that is already gone cannot be captured; the gesture still works without it.
    }
  }

  // ---- Pinch ----

  function firstTwoTouchPoints() {
    const points = Array.from(touchPointers.values());
    return points.length >= 2 ? [points[0], points[1]] : null;
  }

  function beginPinch() {
    const pair = firstTwoTouchPoints();
    if (!pair) return;
    removeElementUnderCreation();
    resetGestureFlags();
    pendingMove = null;
    pinch = {
      x: (pair[0].x + pair[1].x) / 2,
      y: (pair[0].y + pair[1].y) / 2,
      distance: Math.max(1, Math.hypot(pair[1].x - pair[0].x, pair[1].y - pair[0].y)),
    };
    view.movedSincePointerDown = true;
    suppressTouchClick = true;
  }

  function updatePinch() {
    const pair = firstTwoTouchPoints();
    if (!pinch || !pair) return;
    const x = (pair[0].x + pair[1].x) / 2;
    const y = (pair[0].y + pair[1].y) / 2;
    const distance = Math.max(1, Math.hypot(pair[1].x - pair[0].x, pair[1].y - pair[0].y));
    view.panX = (Number(view.panX) || 0) + (x - pinch.x);
    view.panY = (Number(view.panY) || 0) + (y - pinch.y);
    const factor = clampPinchFactor(distance / pinch.distance);
    pinch = { x, y, distance };
    if (Number.isFinite(factor) && Math.abs(factor - 1) > PINCH_FACTOR_DEAD_ZONE) zoomGraphAtPoint(factor, x, y);
    else requestRender(false);
  }

  function resumePanningFromRemainingTouch() {
    pinch = null;
    const remaining = Array.from(touchPointers.values())[0];
    if (!remaining) return;
    resetGestureFlags();
    view.isPanning = true;
    view.lastPointerX = remaining.x;
    view.lastPointerY = remaining.y;
    pressX = remaining.x;
    pressY = remaining.y;
    view.movedSincePointerDown = true;
  }

  // ---- Moves ----

  function processMove(point) {
    if (!hasActiveGesture()) {
      updateHover(point.x, point.y);
      return;
    }
    setHover("", "", false);
    const dx = point.x - view.lastPointerX;
    const dy = point.y - view.lastPointerY;
    if (exceedsPointerMoveThreshold(pressX, pressY, point.x, point.y)) view.movedSincePointerDown = true;
    view.lastPointerX = point.x;
    view.lastPointerY = point.y;
    if (view.isCreatingElement) {
      // Under the drag threshold the press is a click: the element keeps the default size it was made with.
      if (view.movedSincePointerDown && typeof updateCustomElementCreation === "function") {
        updateCustomElementCreation(point.x, point.y);
      }
      requestRender(false);
    } else if (view.isResizingElement) {
      if (typeof updateCustomElementResize === "function") updateCustomElementResize(point.x, point.y);
      requestRender(false);
    } else if (view.isDraggingElement) {
      if (typeof updateCustomElementDrag === "function") updateCustomElementDrag(point.x, point.y);
      requestRender(false);
    } else if (view.isPanning) {
      view.panX = (Number(view.panX) || 0) + dx;
      view.panY = (Number(view.panY) || 0) + dy;
      if (dx !== 0 || dy !== 0) gestureShifted = true;
      requestRender(false, { panPreview: true });
    } else if (view.isDraggingNode) {
      const nodes = state.graph && state.graph.nodes;
      const node = nodes && typeof nodes.get === "function" ? nodes.get(view.dragNodeId) : null;
      if (node) {
        const world = screenToWorld(point.x, point.y);
        node.x = world.x;
        node.y = world.y;
        gestureShifted = true;
        if (typeof noteNodeMoved === "function") noteNodeMoved();
        if (typeof shouldPersistNodePosition === "function" && shouldPersistNodePosition(node)) {
          if (!state.nodePositions || typeof state.nodePositions !== "object") state.nodePositions = {};
          state.nodePositions[node.id] = { x: world.x, y: world.y };
        }
      }
      requestRender(false);
    }
  }

  function flushPendingMove() {
    if (!pendingMove) return;
    const point = pendingMove;
    pendingMove = null;
    processMove(point);
  }

  function scheduleMove(point) {
    pendingMove = point;
    if (moveFramePending) return;
    moveFramePending = true;
    const run = () => {
      moveFramePending = false;
      flushPendingMove();
    };
    if (typeof requestAnimationFrame === "function") requestAnimationFrame(run);
    else setTimeout(run, 16);
  }

  // ---- Press ----

  function startPanning() {
    view.isPanning = true;
  }

  function onPointerDown(event) {
    const point = canvasPoint(event);
    if (isTouch(event)) {
      event.preventDefault();
      extendWheelSuppression();
      touchPointers.set(event.pointerId, point);
      if (touchPointers.size >= 2) {
        capture(event);
        beginPinch();
        return;
      }
    }
    capture(event);
    view.lastPointerX = point.x;
    view.lastPointerY = point.y;
    pressX = point.x;
    pressY = point.y;
    view.movedSincePointerDown = false;
    gestureShifted = false;
    const world = screenToWorld(point.x, point.y);

    if (ui.elementInsertType) {
      if (typeof beginCustomElementCreationAt === "function") {
        beginCustomElementCreationAt(world.x, world.y);
        view.isCreatingElement = true;
        requestRender(false);
      }
      return;
    }

    const handleHit = findCustomElementResizeHandleAtScreenPoint(point.x, point.y);
    if (handleHit && handleHit.element) {
      selectElement(handleHit.element.id);
      view.isResizingElement = true;
      view.resizeElementId = handleHit.element.id;
      view.elementResizeAnchor = buildResizeAnchor(handleHit.element, handleHit.handle, world);
      return;
    }

    const textElement = findTextElementAtScreenPoint(point.x, point.y);
    if (textElement) {
      const client = clientPoint(event, point);
      if (isRepeatedTextClick(lastTextClick, textElement.id, now(), point.x, point.y)) {
        lastTextClick = null;
        textEditPointer = { pointerId: event.pointerId, elementId: textElement.id };
        if (typeof beginTextElementEditSession === "function") beginTextElementEditSession(textElement.id, client);
        event.preventDefault();
        return;
      }
      startElementDrag(textElement, world);
      return;
    }

    const node = findNodeAtScreenPoint(point.x, point.y);
    if (node) {
      view.isDraggingNode = true;
      view.dragNodeId = node.id;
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

  function startElementDrag(element, world) {
    selectElement(element.id);
    view.isDraggingElement = true;
    view.dragElementId = element.id;
    view.elementDragOffsetX = world.x - (Number(element.x) || 0);
    view.elementDragOffsetY = world.y - (Number(element.y) || 0);
  }

  // ---- Release ----

  function registerElementClick(point) {
    const elements = Array.isArray(state.customElements) ? state.customElements : [];
    const element = elements.find((item) => item && item.id === view.dragElementId);
    if (!element || element.type !== "text") {
      lastTextClick = null;
      return null;
    }
    const time = now();
    if (isRepeatedTextClick(lastTextClick, element.id, time, point.x, point.y)) {
      lastTextClick = null;
      return element.id;
    }
    lastTextClick = { elementId: element.id, time, x: point.x, y: point.y };
    return null;
  }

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

  function endGesture() {
    resetGestureFlags();
    pinch = null;
    textEditPointer = null;
    if (touchPointers.size === 0) suppressTouchClick = false;
  }

  function onPointerUp(event) {
    const touch = isTouch(event);
    if (touch) {
      event.preventDefault();
      extendWheelSuppression();
      touchPointers.delete(event.pointerId);
      if (touchPointers.size >= 2) {
        beginPinch();
        return;
      }
      if (pinch && touchPointers.size === 1) {
        resumePanningFromRemainingTouch();
        return;
      }
    }
    flushPendingMove();
    if (textEditPointer && textEditPointer.pointerId === event.pointerId) {
      textEditPointer = null;
      resetGestureFlags();
      pinch = null;
      event.preventDefault();
      return;
    }
    const point = canvasPoint(event);
    const moved = view.movedSincePointerDown === true;
    const wasPanning = view.isPanning;
    const wasDraggingNode = view.isDraggingNode;
    let recordHistory = false;
    let maySelect = !(touch && suppressTouchClick);
    let textToEdit = null;

    if (view.isDraggingElement) {
      if (!moved) textToEdit = registerElementClick(point);
      else lastTextClick = null;
    } else if (moved) {
      lastTextClick = null;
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

    endGesture();
    if (recordHistory) {
      if (typeof commitStateChange === "function") commitStateChange({ recordHistory: true });
    } else if ((moved || gestureShifted) && (wasPanning || wasDraggingNode)) {
      persistMovedView();
    }
    gestureShifted = false;
    if (wasPanning) requestRender(false);
    if (textToEdit && typeof beginTextElementEditSession === "function") beginTextElementEditSession(textToEdit, clientPoint(event, point));
  }

  function onPointerCancel(event) {
    if (isTouch(event)) {
      touchPointers.delete(event.pointerId);
      if (touchPointers.size > 0) {
        resumePanningFromRemainingTouch();
        return;
      }
    }
    pinch = null;
    suppressTouchClick = false;
    pendingMove = null;
    lastTextClick = null;
    textEditPointer = null;
    setHover("", "", false);
    removeElementUnderCreation();
    resetGestureFlags();
    requestRender(false);
  }

  canvas.addEventListener("pointerdown", onPointerDown);
  canvas.addEventListener("pointermove", (event) => {
    const point = canvasPoint(event);
    if (isTouch(event)) {
      event.preventDefault();
      extendWheelSuppression();
      if (touchPointers.has(event.pointerId)) touchPointers.set(event.pointerId, point);
      if (touchPointers.size >= 2) {
        updatePinch();
        return;
      }
    }
    scheduleMove(point);
  });
  canvas.addEventListener("pointerup", onPointerUp);
  canvas.addEventListener("pointercancel", onPointerCancel);
  canvas.addEventListener("pointerleave", () => setHover("", "", true));

  canvas.addEventListener("wheel", (event) => {
    event.preventDefault();
    if (event.ctrlKey) return;
    const fromTouch = event.sourceCapabilities && event.sourceCapabilities.firesTouchEvents === true;
    if (fromTouch || touchPointers.size > 0 || now() < wheelSuppressedUntil) return;
    const point = canvasPoint(event);
    zoomGraphAtPoint(event.deltaY < 0 ? zoomInStepFactor() : zoomOutStepFactor(), point.x, point.y);
  }, { passive: false });

  canvas.addEventListener("dblclick", (event) => {
    if (ui.elementInsertType) return;
    const point = canvasPoint(event);
    const client = clientPoint(event, point);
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
  });

  // Page zoom guards: the web view must not zoom the page on a pinch or Ctrl+wheel.
  const guardCanvas = (event) => {
    if (event.cancelable) event.preventDefault();
    extendWheelSuppression();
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
