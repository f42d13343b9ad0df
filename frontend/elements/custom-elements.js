"use strict";
// Annotation elements drawn on the canvas: the record and its limits, geometry and hit tests,
// create / move / resize / delete, the picture checks, and drawing in world coordinates.
// Rich text, its layout and the in-place editor are in elements/rich-text.

const CUSTOM_ELEMENT_KINDS = Object.freeze(["rectangle", "triangle", "circle", "line", "arrow", "text", "image"]);
const CUSTOM_ELEMENT_MAX_SIZE = 2400;
const CUSTOM_ELEMENT_SIZES = Object.freeze({
  rectangle: Object.freeze({ width: 130, height: 82, minWidth: 20, minHeight: 20 }),
  triangle: Object.freeze({ width: 126, height: 96, minWidth: 20, minHeight: 20 }),
  circle: Object.freeze({ width: 96, height: 96, minWidth: 20, minHeight: 20 }),
  line: Object.freeze({ width: 190, height: 40, minWidth: 12, minHeight: 2 }),
  arrow: Object.freeze({ width: 190, height: 40, minWidth: 12, minHeight: 2 }),
  text: Object.freeze({ width: 160, height: 44, minWidth: 84, minHeight: 28 }),
  image: Object.freeze({ width: 180, height: 116, minWidth: 48, minHeight: 48 }),
});
const CUSTOM_ELEMENT_FONT_SIZE_MIN = 8;
const CUSTOM_ELEMENT_FONT_SIZE_MAX = 96;
const CUSTOM_ELEMENT_DEFAULT_FONT_SIZE = 14;
// A line released shorter than this (a click) becomes a short horizontal line instead.
const CUSTOM_ELEMENT_LINE_MIN_LENGTH = 6;
const CUSTOM_ELEMENT_CLICK_LINE_LENGTH = 48;
const CUSTOM_ELEMENT_IMAGE_TYPE_MESSAGE = "Choose a PNG, JPEG, WebP, or GIF image.";
const CUSTOM_ELEMENT_IMAGE_SIZE_MESSAGE = "Image is too large. Max image size is 5 MB.";
const CUSTOM_ELEMENT_IMAGE_DATA_PATTERN = /^data:(image\/[A-Za-z0-9.+-]+);base64,([A-Za-z0-9+/=\s]*)$/i;
const CUSTOM_ELEMENT_BASE64_PATTERN = /^[A-Za-z0-9+/]+={0,2}$/;
const CUSTOM_ELEMENT_ISO_TIME_PATTERN = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(?:\.\d{1,9})?Z$/;

// ---- Values and normalisers ---------------------------------------------------------------

function normalizeCustomElementType(value) {
  const type = String(value ?? "").trim().toLowerCase();
  return CUSTOM_ELEMENT_KINDS.includes(type) ? type : "";
}

function customElementTypeLabel(type) {
  return CUSTOM_ELEMENT_KINDS.includes(type) ? type : "element";
}

function isLineLikeElementType(type) {
  return type === "line" || type === "arrow";
}

function customElementSizes(type) {
  return CUSTOM_ELEMENT_SIZES[normalizeCustomElementType(type)] || CUSTOM_ELEMENT_SIZES.rectangle;
}

function normalizeElementFontSize(value) {
  if (value === null || value === undefined || value === "") return CUSTOM_ELEMENT_DEFAULT_FONT_SIZE;
  const number = Number(value);
  if (!Number.isFinite(number)) return CUSTOM_ELEMENT_DEFAULT_FONT_SIZE;
  return Math.min(CUSTOM_ELEMENT_FONT_SIZE_MAX, Math.max(CUSTOM_ELEMENT_FONT_SIZE_MIN, Math.round(number)));
}

// Read like dataset and style colours: "#f00" is "#ff0000", not junk that falls back to the default.
function elementHexColor(value) {
  const match = /^#?([0-9a-f]{3}|[0-9a-f]{6})$/i.exec(typeof value === "string" ? value.trim() : "");
  if (!match) return "";
  const hex = match[1].toLowerCase();
  return hex.length === 3 ? `#${hex[0]}${hex[0]}${hex[1]}${hex[1]}${hex[2]}${hex[2]}` : `#${hex}`;
}

function elementStrokeColor(element) {
  return elementHexColor(element && element.strokeColor) || DEFAULT_ELEMENT_STROKE_COLOR;
}

function elementFiniteNumber(value) {
  if (value === null || value === undefined || value === "" || typeof value === "boolean") return null;
  const number = Number(value);
  return Number.isFinite(number) ? number : null;
}

function clampElementValue(value, min, max) {
  return Math.min(max, Math.max(min, value));
}

// A picture data address of an allowed type, rebuilt without white space, or "".
function sanitizeCustomElementImageSrc(value) {
  if (typeof value !== "string") return "";
  const text = value.trim();
  // Line breaks may legitimately lengthen a stored address; anything twice the limit is not a
  // picture we accept, and refusing it early keeps a hostile text from being scanned at all.
  if (!text || text.length > CUSTOM_ELEMENT_IMAGE_MAX_DATA_URL_LENGTH * 2) return "";
  const match = CUSTOM_ELEMENT_IMAGE_DATA_PATTERN.exec(text);
  if (!match) return "";
  const mimeType = match[1].toLowerCase();
  if (!CUSTOM_ELEMENT_IMAGE_ALLOWED_MIME_TYPES.includes(mimeType)) return "";
  const payload = match[2].replace(/\s+/g, "");
  if (!payload || !CUSTOM_ELEMENT_BASE64_PATTERN.test(payload)) return "";
  const result = `data:${mimeType};base64,${payload}`;
  return result.length > CUSTOM_ELEMENT_IMAGE_MAX_DATA_URL_LENGTH ? "" : result;
}

function assertCustomElementImageFileAllowed(file) {
  const type = String((file && file.type) || "").trim().toLowerCase();
  if (!CUSTOM_ELEMENT_IMAGE_ALLOWED_MIME_TYPES.includes(type)) throw new Error(CUSTOM_ELEMENT_IMAGE_TYPE_MESSAGE);
  const size = Number(file && file.size);
  if (!Number.isFinite(size) || size > CUSTOM_ELEMENT_IMAGE_MAX_BYTES) throw new Error(CUSTOM_ELEMENT_IMAGE_SIZE_MESSAGE);
}

function normalizeCustomElementCreatedAt(value) {
  if (typeof value === "string" && CUSTOM_ELEMENT_ISO_TIME_PATTERN.test(value.trim())) {
    const time = Date.parse(value.trim());
    if (Number.isFinite(time)) return new Date(time).toISOString();
  }
  return new Date().toISOString();
}

// ---- Records ------------------------------------------------------------------------------

function readCustomElementList() {
  if (!Array.isArray(state.customElements)) state.customElements = [];
  return state.customElements;
}

function findCustomElementById(id) {
  if (id === null || id === undefined || id === "") return null;
  const key = String(id);
  return readCustomElementList().find((element) => element && element.id === key) || null;
}

function getSelectedCustomElement() {
  return findCustomElementById(state.view.selectedElementId);
}

function nextCustomElementId() {
  if (!state.meta || typeof state.meta !== "object") state.meta = {};
  let counter = Math.floor(Number(state.meta.nextCustomElementId));
  if (!Number.isFinite(counter) || counter < 1) counter = 1;
  // A counter behind the list (an older or hand-edited snapshot) must not hand out a used id.
  const used = new Set(readCustomElementList().map((element) => element && element.id));
  while (used.has(`el-${counter}`)) counter += 1;
  state.meta.nextCustomElementId = counter + 1;
  return `el-${counter}`;
}

function clampElementBoxSize(value, min) {
  const number = elementFiniteNumber(value);
  return clampElementValue(number === null ? min : number, min, CUSTOM_ELEMENT_MAX_SIZE);
}

// Moves one point so that, with the fixed points, the extent stays within the size cap.
function capLinePoint(point, fixed) {
  let x = point.x;
  let y = point.y;
  if (fixed.length > 0) {
    const xs = fixed.map((p) => p.x);
    const ys = fixed.map((p) => p.y);
    x = clampElementValue(x, Math.max(...xs) - CUSTOM_ELEMENT_MAX_SIZE, Math.min(...xs) + CUSTOM_ELEMENT_MAX_SIZE);
    y = clampElementValue(y, Math.max(...ys) - CUSTOM_ELEMENT_MAX_SIZE, Math.min(...ys) + CUSTOM_ELEMENT_MAX_SIZE);
  }
  return { x, y };
}

function hasLineBend(element) {
  return elementFiniteNumber(element.bendX) !== null && elementFiniteNumber(element.bendY) !== null;
}

function getLineElementPoints(element) {
  const read = (value) => elementFiniteNumber(value) ?? 0;
  const points = [{ x: read(element.x1), y: read(element.y1) }];
  if (hasLineBend(element)) points.push({ x: Number(element.bendX), y: Number(element.bendY) });
  points.push({ x: read(element.x2), y: read(element.y2) });
  return points;
}

// Lines keep their points as the truth; the box follows them.
function syncLineElementBox(element) {
  const points = getLineElementPoints(element);
  const xs = points.map((p) => p.x);
  const ys = points.map((p) => p.y);
  const left = Math.min(...xs);
  const right = Math.max(...xs);
  const top = Math.min(...ys);
  const bottom = Math.max(...ys);
  element.x = (left + right) / 2;
  element.y = (top + bottom) / 2;
  element.width = Math.max(1, right - left);
  element.height = Math.max(1, bottom - top);
  return element;
}

function setLineElementPoint(element, key, point) {
  const points = { start: { x: Number(element.x1) || 0, y: Number(element.y1) || 0 }, end: { x: Number(element.x2) || 0, y: Number(element.y2) || 0 } };
  if (hasLineBend(element)) points.middle = { x: Number(element.bendX), y: Number(element.bendY) };
  const fixed = Object.keys(points).filter((name) => name !== key).map((name) => points[name]);
  const capped = capLinePoint(point, fixed);
  if (key === "start") {
    element.x1 = capped.x;
    element.y1 = capped.y;
  } else if (key === "middle") {
    element.bendX = capped.x;
    element.bendY = capped.y;
  } else {
    element.x2 = capped.x;
    element.y2 = capped.y;
  }
  return syncLineElementBox(element);
}

function readElementTextOptions(opts) {
  const rawHtml = typeof opts.textHtml === "string" ? opts.textHtml.trim() : "";
  const plainFallback = normalizeCustomElementPlainText(opts.text);
  if (rawHtml) {
    const textHtml = sanitizeCustomElementTextHtml(rawHtml, plainFallback);
    return { text: customElementPlainTextFromHtml(textHtml), textHtml };
  }
  return { text: plainFallback, textHtml: "" };
}

function createCustomElement(type, x, y, options) {
  const opts = options && typeof options === "object" ? options : {};
  const kind = normalizeCustomElementType(type) || "rectangle";
  const sizes = customElementSizes(kind);
  const readSize = (value, fallback) => {
    const number = elementFiniteNumber(value);
    return number === null || number === 0 ? fallback : number;
  };
  let width = clampElementBoxSize(readSize(opts.width, sizes.width), sizes.minWidth);
  let height = clampElementBoxSize(readSize(opts.height, sizes.height), sizes.minHeight);
  if (kind === "circle") {
    width = Math.max(width, height);
    height = width;
  }
  const id = opts.id !== undefined && opts.id !== null && String(opts.id).trim() ? String(opts.id).trim() : nextCustomElementId();
  const element = {
    id,
    type: kind,
    x: elementFiniteNumber(x) ?? 0,
    y: elementFiniteNumber(y) ?? 0,
    width,
    height,
    strokeColor: elementHexColor(opts.strokeColor) || DEFAULT_ELEMENT_STROKE_COLOR,
    strokeWidth: normalizeElementStrokeWidth(opts.strokeWidth),
    fontSize: normalizeElementFontSize(opts.fontSize),
    text: "",
    textAlign: "",
    imageSrc: "",
    imagePath: "",
    imageMimeType: "",
    imageName: "",
    createdAt: normalizeCustomElementCreatedAt(opts.createdAt),
  };
  if (kind === "text") {
    const text = readElementTextOptions(opts);
    element.text = text.text;
    element.textAlign = typeof normalizeCustomElementTextAlign === "function" ? normalizeCustomElementTextAlign(opts.textAlign) : "center";
    if (text.textHtml) element.textHtml = text.textHtml;
  } else if (kind === "image") {
    element.imageSrc = sanitizeCustomElementImageSrc(opts.imageSrc);
    element.imagePath = normalizeInvestigationRelativePath(opts.imagePath);
    element.imageMimeType = String(opts.imageMimeType ?? "").trim().toLowerCase();
    element.imageName = typeof opts.imageName === "string" ? opts.imageName : "";
  }
  if (isLineLikeElementType(kind)) buildLineElementPoints(element, opts);
  return element;
}

function buildLineElementPoints(element, opts) {
  const left = element.x - element.width / 2;
  const top = element.y - element.height / 2;
  const start = { x: elementFiniteNumber(opts.x1) ?? left, y: elementFiniteNumber(opts.y1) ?? top };
  const end = capLinePoint({ x: elementFiniteNumber(opts.x2) ?? left + element.width, y: elementFiniteNumber(opts.y2) ?? top + element.height }, [start]);
  element.x1 = start.x;
  element.y1 = start.y;
  element.x2 = end.x;
  element.y2 = end.y;
  const bendX = elementFiniteNumber(opts.bendX);
  const bendY = elementFiniteNumber(opts.bendY);
  if (bendX !== null && bendY !== null) {
    const bend = capLinePoint({ x: bendX, y: bendY }, [start, end]);
    element.bendX = bend.x;
    element.bendY = bend.y;
  }
  syncLineElementBox(element);
}

// ---- Geometry -----------------------------------------------------------------------------

function getCustomElementBounds(element) {
  if (!element) return { left: 0, top: 0, right: 0, bottom: 0 };
  if (isLineLikeElementType(element.type)
    && Number.isFinite(element.x1) && Number.isFinite(element.y1) && Number.isFinite(element.x2) && Number.isFinite(element.y2)) {
    const bend = hasLineBend(element);
    const bx = bend ? Number(element.bendX) : element.x1;
    const by = bend ? Number(element.bendY) : element.y1;
    return {
      left: Math.min(element.x1, element.x2, bx), top: Math.min(element.y1, element.y2, by),
      right: Math.max(element.x1, element.x2, bx), bottom: Math.max(element.y1, element.y2, by),
    };
  }
  const sizes = customElementSizes(element.type);
  const x = elementFiniteNumber(element.x) ?? 0;
  const y = elementFiniteNumber(element.y) ?? 0;
  const halfW = Math.max(sizes.minWidth, elementFiniteNumber(element.width) ?? sizes.width) / 2;
  const halfH = Math.max(sizes.minHeight, elementFiniteNumber(element.height) ?? sizes.height) / 2;
  return { left: x - halfW, top: y - halfH, right: x + halfW, bottom: y + halfH };
}

function getCustomElementResizeHandles(element) {
  if (!element) return [];
  if (isLineLikeElementType(element.type)) {
    const points = getLineElementPoints(element);
    const start = points[0];
    const end = points[points.length - 1];
    const middle = points.length === 3 ? points[1] : { x: (start.x + end.x) / 2, y: (start.y + end.y) / 2 };
    return [{ key: "start", ...start }, { key: "middle", ...middle }, { key: "end", ...end }];
  }
  const b = getCustomElementBounds(element);
  const cx = (b.left + b.right) / 2;
  const cy = (b.top + b.bottom) / 2;
  return [
    { key: "nw", x: b.left, y: b.top }, { key: "n", x: cx, y: b.top }, { key: "ne", x: b.right, y: b.top },
    { key: "e", x: b.right, y: cy }, { key: "se", x: b.right, y: b.bottom }, { key: "s", x: cx, y: b.bottom },
    { key: "sw", x: b.left, y: b.bottom }, { key: "w", x: b.left, y: cy },
  ];
}

function getCustomElementResizeHandle(element) {
  const handles = getCustomElementResizeHandles(element);
  return handles.find((handle) => handle.key === "end" || handle.key === "se") || handles[0] || null;
}

function distanceToElementSegment(px, py, a, b) {
  const dx = b.x - a.x;
  const dy = b.y - a.y;
  const lengthSq = dx * dx + dy * dy;
  const t = lengthSq > 0 ? clampElementValue(((px - a.x) * dx + (py - a.y) * dy) / lengthSq, 0, 1) : 0;
  return Math.hypot(px - (a.x + t * dx), py - (a.y + t * dy));
}

function triangleElementCorners(bounds) {
  return [
    { x: (bounds.left + bounds.right) / 2, y: bounds.top },
    { x: bounds.right, y: bounds.bottom },
    { x: bounds.left, y: bounds.bottom },
  ];
}

function elementViewScale() {
  const scale = Number(state.view && state.view.scale);
  return Number.isFinite(scale) && scale > 0 ? scale : 1;
}

// Shapes and lines are picked by their stroke only, so a node inside an empty shape stays reachable.
function isPointInsideCustomElement(element, x, y) {
  if (!element || !Number.isFinite(x) || !Number.isFinite(y)) return false;
  const threshold = Math.max(8, normalizeElementStrokeWidth(element.strokeWidth) + 4) / elementViewScale();
  const b = getCustomElementBounds(element);
  switch (element.type) {
    case "line":
    case "arrow": {
      const points = getLineElementPoints(element);
      for (let i = 1; i < points.length; i += 1) {
        if (distanceToElementSegment(x, y, points[i - 1], points[i]) <= threshold) return true;
      }
      return false;
    }
    case "rectangle": {
      const outer = x >= b.left - threshold && x <= b.right + threshold && y >= b.top - threshold && y <= b.bottom + threshold;
      const inner = x > b.left + threshold && x < b.right - threshold && y > b.top + threshold && y < b.bottom - threshold;
      return outer && !inner;
    }
    case "circle": {
      const radius = Math.max(6, Math.min(b.right - b.left, b.bottom - b.top) / 2);
      const distance = Math.hypot(x - (b.left + b.right) / 2, y - (b.top + b.bottom) / 2);
      return Math.abs(distance - radius) <= threshold;
    }
    case "triangle": {
      const [apex, right, left] = triangleElementCorners(b);
      return Math.min(
        distanceToElementSegment(x, y, apex, right),
        distanceToElementSegment(x, y, right, left),
        distanceToElementSegment(x, y, left, apex),
      ) <= threshold;
    }
    case "text": {
      const margin = clampElementValue(0.65 * normalizeElementFontSize(element.fontSize), 8, 18);
      return x >= b.left - margin && x <= b.right + margin && y >= b.top - margin && y <= b.bottom + margin;
    }
    default:
      return x >= b.left && x <= b.right && y >= b.top && y <= b.bottom;
  }
}

// ---- Resizing (pure) ----------------------------------------------------------------------

// The new box for a box handle dragged to a world point; `start` is the box at the press.
function computeCustomElementResizedBox(type, handle, start, point) {
  const sizes = customElementSizes(type);
  const key = String(handle || "se");
  let { left, top, right, bottom } = start;
  if (key.includes("w")) left = clampElementValue(point.x, right - CUSTOM_ELEMENT_MAX_SIZE, right - sizes.minWidth);
  if (key.includes("e")) right = clampElementValue(point.x, left + sizes.minWidth, left + CUSTOM_ELEMENT_MAX_SIZE);
  if (key.includes("n")) top = clampElementValue(point.y, bottom - CUSTOM_ELEMENT_MAX_SIZE, bottom - sizes.minHeight);
  if (key.includes("s")) bottom = clampElementValue(point.y, top + sizes.minHeight, top + CUSTOM_ELEMENT_MAX_SIZE);
  let width = clampElementValue(right - left, sizes.minWidth, CUSTOM_ELEMENT_MAX_SIZE);
  let height = clampElementValue(bottom - top, sizes.minHeight, CUSTOM_ELEMENT_MAX_SIZE);
  if (type !== "circle") return { x: left + width / 2, y: top + height / 2, width, height };
  const size = clampElementValue(Math.max(width, height), sizes.minWidth, CUSTOM_ELEMENT_MAX_SIZE);
  width = size;
  height = size;
  const startCx = (start.left + start.right) / 2;
  const startCy = (start.top + start.bottom) / 2;
  let x = startCx;
  let y = startCy;
  if (key.includes("w")) x = start.right - size / 2;
  else if (key.includes("e")) x = start.left + size / 2;
  if (key.includes("n")) y = start.bottom - size / 2;
  else if (key.includes("s")) y = start.top + size / 2;
  return { x, y, width, height };
}

// The box spanned from the press point to the pointer while a box element is being created.
function computeCustomElementCreationBox(type, startPoint, point) {
  const sizes = customElementSizes(type);
  const left = Math.min(startPoint.x, point.x);
  const top = Math.min(startPoint.y, point.y);
  let width = clampElementValue(Math.abs(point.x - startPoint.x), sizes.minWidth, CUSTOM_ELEMENT_MAX_SIZE);
  let height = clampElementValue(Math.abs(point.y - startPoint.y), sizes.minHeight, CUSTOM_ELEMENT_MAX_SIZE);
  if (type === "circle") {
    width = Math.max(width, height);
    height = width;
  }
  return { x: left + width / 2, y: top + height / 2, width, height };
}

// ---- Operations ---------------------------------------------------------------------------

function elementScreenToWorld(screenX, screenY) {
  return screenToWorld(screenX, screenY);
}

function requestElementRender() {
  if (typeof requestRender === "function") requestRender(false);
}

function refreshElementPanel() {
  if (typeof refreshElementContextPanel === "function") refreshElementContextPanel();
}

function reportElementStatus(message) {
  if (typeof setStatus === "function") setStatus(message);
}

function beginCustomElementCreationAt(x, y) {
  const type = normalizeCustomElementType(state.ui.elementInsertType);
  if (!type) return null;
  const px = elementFiniteNumber(x) ?? 0;
  const py = elementFiniteNumber(y) ?? 0;
  const options = type === "image" && state.ui.pendingElementImageAsset && typeof state.ui.pendingElementImageAsset === "object"
    ? { ...state.ui.pendingElementImageAsset }
    : {};
  if (isLineLikeElementType(type)) Object.assign(options, { x1: px, y1: py, x2: px, y2: py });
  const element = createCustomElement(type, px, py, options);
  readCustomElementList().push(element);
  writeSelection("element", element.id);
  const view = state.view;
  view.isCreatingElement = true;
  view.creatingElementId = element.id;
  view.elementCreateStartX = px;
  view.elementCreateStartY = py;
  requestElementRender();
  return element;
}

function updateCustomElementCreation(screenX, screenY) {
  const view = state.view;
  const element = view.isCreatingElement ? findCustomElementById(view.creatingElementId) : null;
  if (!element) return false;
  const point = elementScreenToWorld(screenX, screenY);
  const startPoint = { x: Number(view.elementCreateStartX) || 0, y: Number(view.elementCreateStartY) || 0 };
  if (isLineLikeElementType(element.type)) {
    element.x1 = startPoint.x;
    element.y1 = startPoint.y;
    setLineElementPoint(element, "end", point);
  } else {
    Object.assign(element, computeCustomElementCreationBox(element.type, startPoint, point));
  }
  requestElementRender();
  return true;
}

function finalizeCustomElementCreation() {
  const view = state.view;
  const element = findCustomElementById(view.creatingElementId);
  view.isCreatingElement = false;
  view.creatingElementId = null;
  if (!element) return null;
  const label = customElementTypeLabel(element.type);
  if (isLineLikeElementType(element.type)) {
    const points = getLineElementPoints(element);
    const start = points[0];
    const end = points[points.length - 1];
    if (Math.hypot(end.x - start.x, end.y - start.y) < CUSTOM_ELEMENT_LINE_MIN_LENGTH) {
      delete element.bendX;
      delete element.bendY;
      element.x2 = start.x + CUSTOM_ELEMENT_CLICK_LINE_LENGTH;
      element.y2 = start.y;
      syncLineElementBox(element);
    }
    reportElementStatus(`Added ${label} element. Drag line to move, drag handles to reshape.`);
  } else {
    const sizes = customElementSizes(element.type);
    element.width = clampElementBoxSize(element.width, sizes.minWidth);
    element.height = clampElementBoxSize(element.height, sizes.minHeight);
    reportElementStatus(`Added ${label} element. Drag to move, drag handles to resize.`);
    if (element.type === "text" && typeof beginTextElementEditSession === "function") {
      beginTextElementEditSession(element.id, { selectContents: true });
    }
  }
  refreshElementPanel();
  requestElementRender();
  return element;
}

function updateCustomElementDrag(screenX, screenY) {
  const view = state.view;
  const element = view.isDraggingElement ? findCustomElementById(view.dragElementId) : null;
  if (!element) return false;
  const point = elementScreenToWorld(screenX, screenY);
  const targetX = point.x - (Number(view.elementDragOffsetX) || 0);
  const targetY = point.y - (Number(view.elementDragOffsetY) || 0);
  if (isLineLikeElementType(element.type)) {
    const b = getCustomElementBounds(element);
    const dx = targetX - (b.left + b.right) / 2;
    const dy = targetY - (b.top + b.bottom) / 2;
    element.x1 = (Number(element.x1) || 0) + dx;
    element.y1 = (Number(element.y1) || 0) + dy;
    element.x2 = (Number(element.x2) || 0) + dx;
    element.y2 = (Number(element.y2) || 0) + dy;
    if (hasLineBend(element)) {
      element.bendX = Number(element.bendX) + dx;
      element.bendY = Number(element.bendY) + dy;
    }
    syncLineElementBox(element);
  } else {
    element.x = targetX;
    element.y = targetY;
  }
  requestElementRender();
  return true;
}

// The box at the press, kept by the gesture layer either flat on the anchor or under `bounds`.
function readElementResizeStartBounds(anchor) {
  const source = anchor.bounds && typeof anchor.bounds === "object" ? anchor.bounds : anchor;
  const box = { left: source.left, top: source.top, right: source.right, bottom: source.bottom };
  return Object.values(box).every((value) => typeof value === "number" && Number.isFinite(value)) ? box : null;
}

function updateCustomElementResize(screenX, screenY) {
  const view = state.view;
  const element = view.isResizingElement ? findCustomElementById(view.resizeElementId) : null;
  if (!element) return false;
  const anchor = view.elementResizeAnchor && typeof view.elementResizeAnchor === "object" ? view.elementResizeAnchor : {};
  const point = elementScreenToWorld(screenX, screenY);
  if (isLineLikeElementType(element.type)) {
    const key = anchor.handle === "start" || anchor.handle === "middle" ? anchor.handle : "end";
    setLineElementPoint(element, key, point);
  } else {
    const start = readElementResizeStartBounds(anchor) || getCustomElementBounds(element);
    Object.assign(element, computeCustomElementResizedBox(element.type, anchor.handle || "se", start, point));
  }
  requestElementRender();
  return true;
}

function removeCustomElementById(id) {
  const list = readCustomElementList();
  const index = list.findIndex((element) => element && element.id === String(id));
  if (index < 0) return null;
  const [removed] = list.splice(index, 1);
  if (state.view.selectedElementId === removed.id) writeSelection("", null);
  requestElementRender();
  return removed;
}

function deleteSelectedCustomElement(id, options) {
  const opts = options && typeof options === "object" ? options : {};
  const element = findCustomElementById(id === undefined || id === null ? state.view.selectedElementId : id);
  if (!element) return false;
  if (typeof isTextElementEditingActive === "function" && isTextElementEditingActive(element.id)
    && typeof finishActiveTextElementEditSession === "function") {
    finishActiveTextElementEditSession({ recordHistory: false });
  }
  removeCustomElementById(element.id);
  refreshElementPanel();
  commitStateChange({ recordHistory: opts.recordHistory !== false });
  reportElementStatus(`Deleted ${customElementTypeLabel(element.type)} element.`);
  return true;
}

// ---- Drawing ------------------------------------------------------------------------------

function elementIsDarkTheme() {
  return renderIsDark();
}

// Handles use the accent's light-theme base in every theme.
const CUSTOM_ELEMENT_HANDLE_ACCENTS = Object.freeze({
  blue: "#2f65e8", purple: "#7c3aed", pink: "#db2777", orange: "#f97316", green: "#16a34a", teal: "#0891b2", black: "#111827",
});

function elementAccentBaseColor() {
  const key = String((state.settings && state.settings.accentColor) || "").trim().toLowerCase();
  return Object.prototype.hasOwnProperty.call(CUSTOM_ELEMENT_HANDLE_ACCENTS, key) ? CUSTOM_ELEMENT_HANDLE_ACCENTS[key] : "#2f65e8";
}

// The world rectangle the canvas shows, grown by what strokes, heads and handles may add.
function readElementWorldViewport() {
  const canvas = dom.canvas;
  const width = canvas ? Number(canvas.width) || 0 : 0;
  const height = canvas ? Number(canvas.height) || 0 : 0;
  if (width <= 0 || height <= 0) return null;
  const scale = elementViewScale();
  const panX = Number(state.view.panX) || 0;
  const panY = Number(state.view.panY) || 0;
  const margin = 32 / scale;
  return { left: -panX / scale - margin, top: -panY / scale - margin, right: (width - panX) / scale + margin, bottom: (height - panY) / scale + margin };
}

function isCustomElementOutsideView(element, viewport) {
  let b = getCustomElementBounds(element);
  if (element.type === "text" && typeof getCustomElementTextPaintBounds === "function") b = getCustomElementTextPaintBounds(element, b);
  return b.right < viewport.left || b.left > viewport.right || b.bottom < viewport.top || b.top > viewport.bottom;
}

const CUSTOM_ELEMENT_OUTLINE_TYPES = new Set(["rectangle", "triangle", "circle", "line", "arrow"]);

// Consecutive outlines of one colour and width are stroked as one path: thousands of notes and
// arrows in the default colour cost a handful of strokes instead of one each. List order is kept,
// since a batch ends at any element drawn on its own.
function drawCustomElements() {
  if (!ctx) return;
  const viewport = readElementWorldViewport();
  const scale = elementViewScale();
  const selectedId = state.view.selectedElementId;
  let batchKey = "";
  const flush = () => {
    if (!batchKey) return;
    ctx.stroke();
    batchKey = "";
  };
  ctx.save();
  try {
    ctx.lineCap = "round";
    ctx.lineJoin = "round";
    for (const element of readCustomElementList()) {
      if (!element || typeof element !== "object") continue;
      if (viewport && isCustomElementOutsideView(element, viewport)) continue;
      if (!CUSTOM_ELEMENT_OUTLINE_TYPES.has(element.type) || element.id === selectedId) {
        flush();
        drawSingleCustomElement(element);
        ctx.lineCap = "round";
        ctx.lineJoin = "round";
        continue;
      }
      const color = elementStrokeColor(element);
      const width = Math.max(1.2, normalizeElementStrokeWidth(element.strokeWidth)) / scale;
      const key = `${color}|${width}`;
      if (key !== batchKey) {
        flush();
        batchKey = key;
        ctx.strokeStyle = color;
        ctx.lineWidth = width;
        ctx.beginPath();
      }
      traceCustomElementOutline(element, getCustomElementBounds(element), scale);
    }
    flush();
  } finally {
    ctx.restore();
  }
}

// Adds the element's outline to the current path (shapes, lines and arrowheads).
function traceCustomElementOutline(element, bounds, scale) {
  switch (element.type) {
    case "rectangle":
      ctx.rect(bounds.left, bounds.top, bounds.right - bounds.left, bounds.bottom - bounds.top);
      break;
    case "triangle": {
      const [apex, right, left] = triangleElementCorners(bounds);
      ctx.moveTo(apex.x, apex.y);
      ctx.lineTo(right.x, right.y);
      ctx.lineTo(left.x, left.y);
      ctx.closePath();
      break;
    }
    case "circle": {
      const radius = Math.max(6, Math.min(bounds.right - bounds.left, bounds.bottom - bounds.top) / 2);
      const cx = (bounds.left + bounds.right) / 2;
      const cy = (bounds.top + bounds.bottom) / 2;
      ctx.moveTo(cx + radius, cy);
      ctx.arc(cx, cy, radius, 0, Math.PI * 2);
      break;
    }
    case "line":
    case "arrow": {
      const points = getLineElementPoints(element);
      ctx.moveTo(points[0].x, points[0].y);
      for (let i = 1; i < points.length; i += 1) ctx.lineTo(points[i].x, points[i].y);
      if (element.type === "arrow") traceArrowElementHead(element, points, scale);
      break;
    }
    default:
      break;
  }
}

// An open head at the tip, along the last segment.
function traceArrowElementHead(element, points, scale) {
  const tip = points[points.length - 1];
  const from = points[points.length - 2];
  const dx = tip.x - from.x;
  const dy = tip.y - from.y;
  const length = Math.hypot(dx, dy);
  if (length < 0.001) return;
  const width = Number(element.width) || 0;
  const headPx = width === 0 ? 80 : clampElementValue(0.12 * width, 9, 22);
  const head = headPx / scale;
  const half = 0.62 * head;
  const ux = dx / length;
  const uy = dy / length;
  const baseX = tip.x - ux * head;
  const baseY = tip.y - uy * head;
  ctx.moveTo(baseX - uy * half, baseY + ux * half);
  ctx.lineTo(tip.x, tip.y);
  ctx.lineTo(baseX + uy * half, baseY - ux * half);
}

// The picture an element shows, looked up once per element and source: the lookup checks and
// rebuilds the whole data address, which for a large picture costs more than drawing it. A new
// picture cache (another investigation or workspace) is looked up afresh.
let elementPictureLookups = new WeakMap();

function readElementPicture(element, source) {
  if (!source || typeof getElementImageFromCache !== "function") return null;
  const held = elementPictureLookups.get(element);
  if (held && held.source === source && held.cache === state.ui.elementImageCache) return held.image;
  const image = getElementImageFromCache(source);
  if (image) elementPictureLookups.set(element, { source, cache: state.ui.elementImageCache, image });
  return image;
}

function drawImageElementBody(element, bounds) {
  const source = element.imageSrc || "";
  const image = readElementPicture(element, source);
  const width = bounds.right - bounds.left;
  const height = bounds.bottom - bounds.top;
  if (image && image.complete === true && Number(image.naturalWidth) > 0) {
    ctx.drawImage(image, bounds.left, bounds.top, width, height);
    return;
  }
  const size = clampElementValue(0.26 * height, 10, 28);
  ctx.font = formatCanvasUiFont(size);
  ctx.fillStyle = elementIsDarkTheme() ? "rgba(232, 240, 255, 0.9)" : "rgba(30, 38, 51, 0.85)";
  ctx.textAlign = "center";
  ctx.textBaseline = "middle";
  ctx.fillText("Image", (bounds.left + bounds.right) / 2, (bounds.top + bounds.bottom) / 2);
}

function drawElementSelection(element, bounds, scale) {
  const dark = elementIsDarkTheme();
  if (!isLineLikeElementType(element.type)) {
    ctx.save();
    if (typeof ctx.setLineDash === "function") ctx.setLineDash([6 / scale, 4 / scale]);
    ctx.lineWidth = 1.5 / scale;
    ctx.strokeStyle = dark ? "rgba(245, 249, 255, 0.96)" : "rgba(20, 23, 31, 0.95)";
    ctx.beginPath();
    ctx.rect(bounds.left, bounds.top, bounds.right - bounds.left, bounds.bottom - bounds.top);
    ctx.stroke();
    ctx.restore();
  }
  const fill = elementAccentBaseColor();
  const outline = dark ? "rgba(10, 16, 25, 0.9)" : "rgba(250, 251, 255, 0.96)";
  for (const handle of getCustomElementResizeHandles(element)) {
    ctx.beginPath();
    ctx.arc(handle.x, handle.y, 4.5 / scale, 0, Math.PI * 2);
    ctx.fillStyle = fill;
    ctx.fill();
    ctx.lineWidth = 1.4 / scale;
    ctx.strokeStyle = outline;
    ctx.stroke();
  }
}

function drawSingleCustomElement(element) {
  if (!ctx || !element) return;
  const scale = elementViewScale();
  const exporting = state.ui && state.ui.graphExportRendering === true;
  const editing = !exporting && typeof isTextElementEditingActive === "function" && isTextElementEditingActive(element.id);
  const bounds = getCustomElementBounds(element);
  const color = elementStrokeColor(element);
  ctx.save();
  ctx.strokeStyle = color;
  ctx.fillStyle = color;
  ctx.lineWidth = Math.max(1.2, normalizeElementStrokeWidth(element.strokeWidth)) / scale;
  ctx.lineCap = "round";
  ctx.lineJoin = "round";
  if (CUSTOM_ELEMENT_OUTLINE_TYPES.has(element.type)) {
    ctx.beginPath();
    traceCustomElementOutline(element, bounds, scale);
    ctx.stroke();
  } else if (element.type === "text") {
    if (!editing && typeof drawCustomElementText === "function") drawCustomElementText(element, bounds, color);
  } else if (element.type === "image") {
    drawImageElementBody(element, bounds);
  }
  ctx.restore();
  if (!exporting && !editing && state.view.selectedElementId === element.id) {
    ctx.save();
    drawElementSelection(element, bounds, scale);
    ctx.restore();
  }
}
