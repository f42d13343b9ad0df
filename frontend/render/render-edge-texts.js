"use strict";
// The graph canvas, continued: flow texts and their cached bitmaps.

// ---- Edge texts ---------------------------------------------------------------------------

function cutEdgeText(text, limit) {
  if (text.length <= limit) return text;
  return `${text.slice(0, Math.max(6, limit - 3))}...`;
}

function resolveEdgeAnnotationPlacement(line, scale) {
  let x;
  let y;
  let angle;
  if (line.isSelfLoop) {
    const point = sampleEdgeLinePoint(line, line.loopAnnotationT);
    x = point.x + line.loopAnnotationOffsetX;
    y = point.y + line.loopAnnotationOffsetY;
    angle = -Math.PI / 2;
  } else {
    const point = line.isCurved ? sampleEdgeLinePoint(line, 0.5) : { x: (line.startX + line.endX) / 2, y: (line.startY + line.endY) / 2 };
    x = point.x;
    y = point.y;
    angle = Math.atan2(line.endY - line.startY, line.endX - line.startX);
    if (angle > Math.PI / 2) angle -= Math.PI;
    else if (angle < -Math.PI / 2) angle += Math.PI;
  }
  return { x, y, angle, length: edgeScreenLength(line, scale) };
}

// The node label plan and the edge layer both ask for the same flows' descriptors within a frame.
function buildEdgeAnnotationDescriptor(edge, line, options) {
  if (!edge || !line) return null;
  const waive = Boolean(options && options.waiveLengthRule);
  const texts = graphFrameMemo && graphFrameMemo.edgeTexts;
  if (!texts) return buildEdgeAnnotationDescriptorUncached(edge, line, waive);
  // Kept by edge object, one map per length rule: no key text is built for every look-up.
  const memo = waive ? texts.waived : texts.ruled;
  let descriptor = memo.get(edge);
  if (descriptor === undefined || (descriptor && descriptor.line !== line)) {
    descriptor = findKeptEdgeAnnotationDescriptor(edge, line, waive);
    if (descriptor === undefined) descriptor = keepEdgeAnnotationDescriptor(edge, line, waive);
    memo.set(edge, descriptor);
  }
  return descriptor;
}

// As buildEdgeAnnotationDescriptor, for the plan of the texts on the canvas: a flow with no
// descriptor yet whose texts surely miss the canvas gets null, its texts left unmeasured.
function readOnCanvasEdgeAnnotationDescriptor(edge, line, waive, canvas) {
  const texts = graphFrameMemo && graphFrameMemo.edgeTexts;
  const memo = texts ? (waive ? texts.waived : texts.ruled) : null;
  let descriptor = memo ? memo.get(edge) : undefined;
  if (descriptor !== undefined && !(descriptor && descriptor.line !== line)) return descriptor;
  descriptor = memo ? findKeptEdgeAnnotationDescriptor(edge, line, waive) : undefined;
  if (descriptor === undefined) {
    if (edgeTextsSurelyOffCanvas(edge, line, waive, canvas)) return null;
    descriptor = memo ? keepEdgeAnnotationDescriptor(edge, line, waive) : buildEdgeAnnotationDescriptorUncached(edge, line, waive);
  }
  if (memo) memo.set(edge, descriptor);
  return descriptor;
}

// A flow's descriptor kept across frames by flow id, with what it was worked out from: its text
// lines, its geometry (kept by flow while its ends stay), the change mark, the view and the text
// size. A graph change (an undo, a time-window step) makes new flow objects for the same flows,
// and a frame asks for a few thousand of them.
const keptEdgeDescriptors = { ruled: new Map(), waived: new Map() };
const KEPT_EDGE_DESCRIPTOR_LIMIT = 200000;

// Works out a flow's descriptor and keeps it.
function keepEdgeAnnotationDescriptor(edge, line, waive) {
  const descriptor = buildEdgeAnnotationDescriptorUncached(edge, line, waive);
  // Lines measured without a context are asked for again; so is the descriptor.
  if (!ctx) return descriptor;
  const keptByFlow = waive ? keptEdgeDescriptors.waived : keptEdgeDescriptors.ruled;
  if (keptByFlow.size >= KEPT_EDGE_DESCRIPTOR_LIMIT) keptByFlow.clear();
  keptByFlow.set(edge.id, {
    line, lines: readEdgeTextLines(edge), change: edge.changeLikely === true, scale: readViewScale(), u: renderFontScale(),
    panX: Number(state.view.panX) || 0, panY: Number(state.view.panY) || 0, descriptor,
  });
  return descriptor;
}

// The kept descriptor of a flow while all it was worked out from stays; undefined otherwise.
function findKeptEdgeAnnotationDescriptor(edge, line, waive) {
  const kept = (waive ? keptEdgeDescriptors.waived : keptEdgeDescriptors.ruled).get(edge.id);
  if (!kept || kept.line !== line) return undefined;
  if (kept.lines !== readEdgeTextLines(edge) || kept.change !== (edge.changeLikely === true) || kept.scale !== readViewScale()
    || kept.u !== renderFontScale() || kept.panX !== (Number(state.view.panX) || 0) || kept.panY !== (Number(state.view.panY) || 0)) {
    return undefined;
  }
  if (kept.descriptor && kept.descriptor.edge !== edge) kept.descriptor = { ...kept.descriptor, edge };
  return kept.descriptor;
}

// A flow's text lines as drawn and their widths at the reference size, kept across frames by flow
// id while its texts, the font and the measured widths stay: trimming, cutting and looking up the
// widths of every flow near the view in every frame cost more than placing the texts. The widths
// are measured when first asked for (see readEdgeTextLineWidths): most flows near a far-out view
// have their texts off the canvas, and measuring a new text costs more than all the rest of it.
const edgeTextLines = new Map();

function readEdgeTextLines(edge) {
  const amountSource = edge.displayAmountText;
  const timeSource = edge.displayTimeText;
  const font = ctx ? readReferenceFont("") : "";
  const known = edgeTextLines.get(edge.id);
  if (known && known.amountSource === amountSource && known.timeSource === timeSource && known.font === font
    && known.epoch === textWidthCacheEpoch) {
    return known;
  }
  const amountText = cutEdgeText(renderCleanText(amountSource), 42);
  const timeText = cutEdgeText(renderCleanText(timeSource), 32);
  const lines = { amountSource, timeSource, font, epoch: textWidthCacheEpoch, amountText, timeText, amountWidth: -1, timeWidth: -1 };
  // Without a context nothing can be measured: ask again next time.
  if (ctx) {
    if (edgeTextLines.size >= KEPT_EDGE_DESCRIPTOR_LIMIT) edgeTextLines.clear();
    edgeTextLines.set(edge.id, lines);
  }
  return lines;
}

function readEdgeTextLineWidths(lines) {
  if (lines.amountWidth < 0) {
    lines.amountWidth = lines.amountText && ctx ? readReferenceTextWidth(lines.amountText, "") : 0;
    lines.timeWidth = lines.timeText && ctx ? readReferenceTextWidth(lines.timeText, "") : 0;
  }
  return lines;
}

// Upper bounds of text widths at the reference size, from the widths of single characters. Only
// texts of printable ASCII have one: each character is one glyph of one face there, and kerning
// moves a glyph by a small part of its width, far less than the margin given.
const edgeTextCharWidths = { font: "", epoch: -1, widths: new Float64Array(128) };

function boundEdgeTextWidth(text, font) {
  const table = edgeTextCharWidths;
  if (table.font !== font || table.epoch !== textWidthCacheEpoch) {
    table.font = font;
    table.epoch = textWidthCacheEpoch;
    table.widths.fill(-1);
  }
  const widths = table.widths;
  let sum = 0;
  for (let i = 0; i < text.length; i += 1) {
    const code = text.charCodeAt(i);
    if (code < 32 || code > 126) return Infinity;
    let width = widths[code];
    if (width < 0) {
      width = readReferenceTextWidth(text[i], "");
      widths[code] = width;
    }
    sum += width;
  }
  return sum * 1.5 + TEXT_WIDTH_REFERENCE_PX;
}

// Whether a flow's texts lie outside the canvas whatever their measured widths, or it has none to
// show: its block is placed as in buildEdgeAnnotationDescriptorUncached with each width at its
// upper bound, and the real block lies within that one. A flow found outside is kept so, as a
// descriptor is, while the view, the canvas and its texts and geometry stay.
const keptOffCanvasEdgeTexts = { ruled: new Map(), waived: new Map() };

function edgeTextsSurelyOffCanvas(edge, line, waive, canvas) {
  if (!ctx) return false;
  const lines = readEdgeTextLines(edge);
  const change = edge.changeLikely === true;
  const scale = readViewScale();
  const u = renderFontScale();
  const panX = Number(state.view.panX) || 0;
  const panY = Number(state.view.panY) || 0;
  const keptByFlow = waive ? keptOffCanvasEdgeTexts.waived : keptOffCanvasEdgeTexts.ruled;
  const kept = keptByFlow.get(edge.id);
  if (kept && kept.line === line && kept.lines === lines && kept.change === change && kept.scale === scale && kept.u === u
    && kept.panX === panX && kept.panY === panY && kept.width === canvas.width && kept.height === canvas.height) {
    return true;
  }
  if (!boundedEdgeTextsOffCanvas(edge, line, waive, canvas, lines)) return false;
  if (keptByFlow.size >= KEPT_EDGE_DESCRIPTOR_LIMIT) keptByFlow.clear();
  keptByFlow.set(edge.id, { line, lines, change, scale, u, panX, panY, width: canvas.width, height: canvas.height });
  return true;
}

function boundedEdgeTextsOffCanvas(edge, line, waive, canvas, texts) {
  const { amountText, timeText } = texts;
  if (!amountText && !timeText) return true;
  const scale = readViewScale();
  const placement = resolveEdgeAnnotationPlacement(line, scale);
  if (placement.length < GRAPH_EDGE_ANNOTATION_MIN_LENGTH_PX && !waive) return true;
  const amountBound = amountText ? boundEdgeTextWidth(amountText, texts.font) : 0;
  const timeBound = timeText ? boundEdgeTextWidth(timeText, texts.font) : 0;
  if (!Number.isFinite(amountBound) || !Number.isFinite(timeBound)) return false;
  const { screenRect } = placeEdgeTextBlock(placement, scale, amountText, timeText, amountBound, timeBound, edge.changeLikely === true);
  const { left, right, top, bottom } = screenRect;
  // Compared as rectTouchesCanvas does; a NaN anywhere leaves the flow to the real test.
  if (!(Number.isFinite(left) && Number.isFinite(right) && Number.isFinite(top) && Number.isFinite(bottom))) return false;
  return right < 0 || left > canvas.width || bottom < 0 || top > canvas.height;
}

// The text block of a flow at `placement`, its texts `amountWidthPx` and `timeWidthPx` wide at the
// reference size: sizes in world units and its bounds on the screen.
function placeEdgeTextBlock(placement, scale, amountText, timeText, amountWidthPx, timeWidthPx, change) {
  const u = renderFontScale();
  const gap = (9 * u) / scale;
  const amountSize = (9.3 * u) / scale;
  const timeSize = (8.2 * u) / scale;
  const halo = 2.2 / scale;
  const badgeRadius = (4.8 * u) / scale;
  const badgeGap = (3.4 * u) / scale;
  const amountTextWidth = amountText ? (amountWidthPx * amountSize) / TEXT_WIDTH_REFERENCE_PX : 0;
  const amountWidth = amountTextWidth + (change ? 2 * badgeRadius + badgeGap : 0);
  const timeWidth = timeText ? (timeWidthPx * timeSize) / TEXT_WIDTH_REFERENCE_PX : 0;
  const halfWidth = Math.max(amountText || change ? amountWidth : 0, timeWidth) / 2 + halo;
  const top = amountText ? -gap - (0.58 * amountSize + halo) : gap - (0.58 * timeSize + halo);
  const bottom = timeText ? gap + (0.58 * timeSize + halo) : -gap + (0.58 * amountSize + halo);
  const halfHeight = (bottom - top) / 2;
  const offset = (top + bottom) / 2;
  const cos = Math.cos(placement.angle);
  const sin = Math.sin(placement.angle);
  // The block's centre sits `offset` along the rotated frame's y axis.
  const centerX = placement.x - sin * offset;
  const centerY = placement.y + cos * offset;
  const boundsW = Math.abs(cos) * halfWidth + Math.abs(sin) * halfHeight;
  const boundsH = Math.abs(sin) * halfWidth + Math.abs(cos) * halfHeight;
  const panX = Number(state.view.panX) || 0;
  const panY = Number(state.view.panY) || 0;
  return {
    gap,
    amountSize,
    timeSize,
    halo,
    badgeRadius,
    badgeGap,
    amountTextWidth,
    screenRect: {
      left: (centerX - boundsW) * scale + panX,
      top: (centerY - boundsH) * scale + panY,
      right: (centerX + boundsW) * scale + panX,
      bottom: (centerY + boundsH) * scale + panY,
    },
  };
}

function buildEdgeAnnotationDescriptorUncached(edge, line, waiveLengthRule) {
  const texts = readEdgeTextLines(edge);
  const { amountText, timeText } = texts;
  if (!amountText && !timeText) return null;
  const scale = readViewScale();
  const placement = resolveEdgeAnnotationPlacement(line, scale);
  if (placement.length < GRAPH_EDGE_ANNOTATION_MIN_LENGTH_PX && !waiveLengthRule) return null;
  readEdgeTextLineWidths(texts);
  const change = edge.changeLikely === true;
  const block = placeEdgeTextBlock(placement, scale, amountText, timeText, texts.amountWidth, texts.timeWidth, change);
  return {
    edge,
    line,
    amountText,
    timeText,
    changeLikely: change,
    x: placement.x,
    y: placement.y,
    angle: placement.angle,
    gap: block.gap,
    amountSize: block.amountSize,
    timeSize: block.timeSize,
    halo: block.halo,
    badgeRadius: block.badgeRadius,
    badgeGap: block.badgeGap,
    amountTextWidth: block.amountTextWidth,
    screenRect: block.screenRect,
  };
}

function edgeAnnotationPriority(edge) {
  if (edge.id === state.view.selectedEdgeId) return 1000;
  if (state.ui.hoveredGraphEdgeId && edge.id === state.ui.hoveredGraphEdgeId) return 900;
  return isEdgeOnTrace(edge) ? 800 : 100;
}

function buildEdgeAnnotationRenderPlan(entries, labelOccupancy, options) {
  const opts = options && typeof options === "object" ? options : {};
  const list = Array.isArray(entries) ? entries : [];
  const drawnCount = Number.isFinite(opts.drawnEdgeCount) ? opts.drawnEdgeCount : list.length;
  const ordinary = shouldDrawEdgeAnnotations(drawnCount);
  const canvas = readCanvasSize();
  const candidates = [];
  for (const entry of list) {
    if (!entry || !entry.edge || !entry.geometry) continue;
    const focused = isEdgeFocused(entry.edge);
    if (!opts.forceAllAnnotations && !ordinary && !focused) continue;
    const waive = Boolean(focused || opts.forceAllAnnotations);
    const onCanvasOnly = !focused && !opts.includeOffscreen;
    const descriptor = onCanvasOnly
      ? readOnCanvasEdgeAnnotationDescriptor(entry.edge, entry.geometry, waive, canvas)
      : buildEdgeAnnotationDescriptor(entry.edge, entry.geometry, { waiveLengthRule: waive });
    if (!descriptor) continue;
    if (onCanvasOnly && !rectTouchesCanvas(descriptor.screenRect, canvas)) continue;
    candidates.push({ descriptor, focused, index: entry.index, priority: edgeAnnotationPriority(entry.edge) });
  }
  candidates.sort((a, b) => b.priority - a.priority || a.index - b.index);
  const accepted = [];
  for (const candidate of candidates) {
    if (candidate.focused || opts.allowOverlap) {
      if (labelOccupancy) labelOccupancy.reserve(candidate.descriptor.screenRect, GRAPH_LABEL_COLLISION_PADDING_PX);
      accepted.push(candidate);
    } else if (!labelOccupancy || labelOccupancy.tryReserve(candidate.descriptor.screenRect, GRAPH_LABEL_COLLISION_PADDING_PX)) {
      accepted.push(candidate);
    }
  }
  accepted.sort((a, b) => a.priority - b.priority || a.index - b.index);
  return accepted.map((candidate) => candidate.descriptor);
}

function drawEdgeTextLine(text, x, y, font, fill, style) {
  ctx.font = font;
  ctx.strokeStyle = style.halo;
  ctx.strokeText(text, x, y);
  ctx.fillStyle = fill;
  ctx.fillText(text, x, y);
}

// Draws one flow's texts in its rotated frame, whose transform the caller has set.
function drawEdgeAnnotation(descriptor, style) {
  ctx.lineWidth = descriptor.halo;
  if (descriptor.amountText || descriptor.changeLikely) {
    const badgeSpan = descriptor.changeLikely ? 2 * descriptor.badgeRadius + descriptor.badgeGap : 0;
    const total = descriptor.amountTextWidth + badgeSpan;
    if (descriptor.changeLikely) {
      const bx = -total / 2 + descriptor.badgeRadius;
      ctx.beginPath();
      ctx.arc(bx, -descriptor.gap, descriptor.badgeRadius, 0, Math.PI * 2);
      ctx.fillStyle = "#f5c84c";
      ctx.fill();
      ctx.lineWidth = style.badgeBorderWidth;
      ctx.strokeStyle = style.badgeBorder;
      ctx.stroke();
      ctx.lineWidth = descriptor.halo;
      ctx.font = style.badgeFont;
      ctx.fillStyle = "#1a1d24";
      ctx.fillText("C", bx, -descriptor.gap + style.badgeDrop);
    }
    if (descriptor.amountText) {
      const textCenter = -total / 2 + badgeSpan + descriptor.amountTextWidth / 2;
      drawEdgeTextLine(descriptor.amountText, textCenter, -descriptor.gap, style.amountFont, style.amountFill, style);
    }
  }
  if (descriptor.timeText) drawEdgeTextLine(descriptor.timeText, 0, descriptor.gap, style.timeFont, style.timeFill, style);
}

// Flow texts keep one size on screen at every zoom. A text drawn turned to its flow's angle is
// rasterised glyph by glyph afresh (every angle is new to the glyph cache), halo included, which
// was most of a frame's cost; upright text in screen pixels reuses cached glyphs. So each text line
// is painted once upright into shared atlas pages and copied from there, turned; copies out of a
// few large pages are also much cheaper than out of many small bitmaps. When the pages are full the
// atlas is emptied and refilled, so a frame with more distinct texts than fit paints in rounds.
const EDGE_TEXT_ATLAS_WIDTH = 2048;
const EDGE_TEXT_ATLAS_HEIGHT = 1024;
// Pages are added only as texts need them (8 MB each). A far-out frame of a large graph shows
// over ten thousand distinct texts; with fewer pages than those need, every frame would paint
// its texts again in rounds, which cost twice what the copies do.
const EDGE_TEXT_ATLAS_MAX_PAGES = 12;
// Free pixels around every slot, so the filtering of a turned copy never picks up a neighbour.
const EDGE_TEXT_ATLAS_GUTTER = 2;
const edgeTextAtlas = { pages: [], slots: new Map(), unavailable: false };
const EDGE_TEXT_ATLAS_FULL = Object.freeze({ full: true });

function createSpriteSurface(width, height) {
  if (typeof OffscreenCanvas === "function") return new OffscreenCanvas(width, height);
  if (typeof document === "undefined" || !document || typeof document.createElement !== "function") return null;
  const canvas = document.createElement("canvas");
  canvas.width = width;
  canvas.height = height;
  return canvas;
}

function clearEdgeTextSprites() {
  clearEdgeTextSlots();
  dropTurnedEdgeTexts();
  // The kept flow layer shows texts painted from them.
  if (typeof dropKeptFlowLayer === "function") dropKeptFlowLayer();
}

function clearEdgeTextSlots() {
  // Emptied group by group: a frame's style may hold on to a group.
  for (const slots of edgeTextAtlas.slots.values()) slots.clear();
  for (const page of edgeTextAtlas.pages) {
    page.ctx.setTransform(1, 0, 0, 1, 0, 0);
    page.ctx.clearRect(0, 0, EDGE_TEXT_ATLAS_WIDTH, EDGE_TEXT_ATLAS_HEIGHT);
    page.x = 0;
    page.y = 0;
    page.rowHeight = 0;
  }
  edgeTextAtlas.used = 0;
}

// A page canvas: a document canvas where there is one, since every engine copies out of those.
function createEdgeTextAtlasSurface() {
  if (typeof document === "undefined" || !document || typeof document.createElement !== "function") {
    return createSpriteSurface(EDGE_TEXT_ATLAS_WIDTH, EDGE_TEXT_ATLAS_HEIGHT);
  }
  const canvas = document.createElement("canvas");
  canvas.width = EDGE_TEXT_ATLAS_WIDTH;
  canvas.height = EDGE_TEXT_ATLAS_HEIGHT;
  return canvas;
}

function addEdgeTextAtlasPage() {
  if (edgeTextAtlas.unavailable || edgeTextAtlas.pages.length >= EDGE_TEXT_ATLAS_MAX_PAGES) return null;
  const surface = createEdgeTextAtlasSurface();
  const pageCtx = surface ? acquireCanvasContext(surface) : null;
  if (!pageCtx) {
    edgeTextAtlas.unavailable = true;
    return null;
  }
  const page = { surface, ctx: pageCtx, x: 0, y: 0, rowHeight: 0 };
  edgeTextAtlas.pages.push(page);
  return page;
}

// A free slot of width x height pixels on the open page (rows of slots, left to right), or null.
function allocateEdgeTextSlot(width, height) {
  const w = width + EDGE_TEXT_ATLAS_GUTTER;
  const h = height + EDGE_TEXT_ATLAS_GUTTER;
  if (w > EDGE_TEXT_ATLAS_WIDTH || h > EDGE_TEXT_ATLAS_HEIGHT) return null;
  const pages = edgeTextAtlas.pages;
  let index = edgeTextAtlas.used || 0;
  let page = pages[index] || (index === pages.length ? addEdgeTextAtlasPage() : null);
  while (page) {
    if (page.x + w > EDGE_TEXT_ATLAS_WIDTH) {
      page.x = 0;
      page.y += page.rowHeight;
      page.rowHeight = 0;
    }
    if (page.y + h <= EDGE_TEXT_ATLAS_HEIGHT) {
      const slot = { surface: page.surface, ctx: page.ctx, sx: page.x, sy: page.y, width, height };
      page.x += w;
      page.rowHeight = Math.max(page.rowHeight, h);
      return slot;
    }
    index += 1;
    edgeTextAtlas.used = index;
    page = pages[index] || (index === pages.length ? addEdgeTextAtlasPage() : null);
  }
  return null;
}

// Slots are kept by line kind, theme, badge and font, then by text: the font names the whole family
// list, too long a key to build and hash for every copy. The frame's style keeps the groups it met.
function readEdgeTextSlotGroup(kind, change, font, style) {
  const local = style.slotGroups || (style.slotGroups = new Map());
  const short = `${kind}|${change ? 1 : 0}`;
  let slots = local.get(short);
  if (slots) return slots;
  const group = `${kind}|${style.dark ? 1 : 0}|${change ? 1 : 0}|${font}`;
  slots = edgeTextAtlas.slots.get(group);
  if (!slots) {
    slots = new Map();
    edgeTextAtlas.slots.set(group, slots);
  }
  local.set(short, slots);
  return slots;
}

// The atlas slot of one text line in screen pixels (the amount line carries the change badge),
// painted on first use; null without an atlas, EDGE_TEXT_ATLAS_FULL when no slot is left.
function resolveEdgeTextLineSprite(kind, text, change, style) {
  const u = style.fontScale;
  const size = kind === "amount" ? 9.3 * u : 8.2 * u;
  const font = kind === "amount" ? style.amountFontPx : style.timeFontPx;
  const slots = readEdgeTextSlotGroup(kind, change, font, style);
  const cached = slots.get(text);
  if (cached) return cached;
  if (edgeTextAtlas.unavailable) return null;
  const halo = 2.2;
  const badgeRadius = change ? 4.8 * u : 0;
  const badgeSpan = change ? 2 * badgeRadius + 3.4 * u : 0;
  const textWidth = measureCanvasTextWidth(text, size, "");
  const width = Math.ceil(textWidth + badgeSpan + 2 * halo + 4);
  const height = Math.ceil(Math.max(1.5 * size, 2 * badgeRadius + 2) + 2 * halo + 2);
  const slot = allocateEdgeTextSlot(width, height);
  if (!slot) return edgeTextAtlas.unavailable ? null : EDGE_TEXT_ATLAS_FULL;
  const c = slot.ctx;
  const cx = slot.sx + width / 2;
  const cy = slot.sy + height / 2;
  const left = cx - (textWidth + badgeSpan) / 2;
  c.textAlign = "center";
  c.textBaseline = "middle";
  c.lineJoin = "round";
  if (change) {
    const bx = left + badgeRadius;
    c.beginPath();
    c.arc(bx, cy, badgeRadius, 0, Math.PI * 2);
    c.fillStyle = "#f5c84c";
    c.fill();
    c.lineWidth = 0.75;
    c.strokeStyle = style.badgeBorder;
    c.stroke();
    c.font = style.badgeFontPx;
    c.fillStyle = "#1a1d24";
    c.fillText("C", bx, cy + 0.15 * u);
  }
  if (text) {
    const tx = left + badgeSpan + textWidth / 2;
    c.font = font;
    c.lineWidth = halo;
    c.strokeStyle = style.halo;
    c.strokeText(text, tx, cy);
    c.fillStyle = kind === "amount" ? style.amountFill : style.timeFill;
    c.fillText(text, tx, cy);
  }
  slots.set(text, slot);
  return slot;
}

// Both line sprites of one flow: {descriptor, amount, time}, null without an atlas, or
// EDGE_TEXT_ATLAS_FULL.
function resolveEdgeTextSprites(descriptor, style) {
  const hasAmountLine = Boolean(descriptor.amountText) || descriptor.changeLikely;
  const amount = hasAmountLine ? resolveEdgeTextLineSprite("amount", descriptor.amountText, descriptor.changeLikely, style) : null;
  if (amount === EDGE_TEXT_ATLAS_FULL || (hasAmountLine && !amount)) return amount;
  const time = descriptor.timeText ? resolveEdgeTextLineSprite("time", descriptor.timeText, false, style) : null;
  if (time === EDGE_TEXT_ATLAS_FULL || (descriptor.timeText && !time)) return time;
  return { descriptor, amount, time };
}

// Copies a line sprite centred on the world point (x, y) of the flow's rotated frame offset by
// `offset` across the line. Straight horizontal texts land on whole pixels to stay sharp. The whole
// slot is copied: a turned copy of only its inked part gives the same bytes in Chromium but not in
// WebKitGTK, which samples a turned copy differently once its source rectangle changes.
function drawEdgeTextSprite(sprite, descriptor, offset, transform, cos, sin) {
  const x = transform.panX + transform.scale * (descriptor.x - sin * offset);
  const y = transform.panY + transform.scale * (descriptor.y + cos * offset);
  const { surface, sx, sy, width, height } = sprite;
  if (Math.abs(sin) < 1e-9) {
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.drawImage(surface, sx, sy, width, height, Math.round(x - width / 2), Math.round(y - height / 2), width, height);
    return;
  }
  ctx.setTransform(cos, sin, -sin, cos, x, y);
  ctx.drawImage(surface, sx, sy, width, height, -width / 2, -height / 2, width, height);
}

function drawEdgeTextSprites(item, transform) {
  const { descriptor } = item;
  const cos = Math.cos(descriptor.angle);
  const sin = Math.sin(descriptor.angle);
  if (item.amount) drawEdgeTextSprite(item.amount, descriptor, -descriptor.gap, transform, cos, sin);
  if (item.time) drawEdgeTextSprite(item.time, descriptor, descriptor.gap, transform, cos, sin);
}

// Flow texts are also kept turned. A copy of an upright slot turned to its flow's angle filters
// every pixel afresh, which was most of a zoomed-out frame's cost; a flow's block of texts turned
// once, to its angle rounded to a fine step, is then copied straight onto whole pixels, a plain
// blend. A block is painted from the upright slots of its lines and kept by texts, badge and step,
// so every flow with the same texts at about the same angle shares it. Pages are reused one at a
// time, only those the current frame has not copied from; a block the pages cannot hold is copied
// turned from its upright slots as before. A new theme or font size drops every block.
const EDGE_TEXT_TURN_STEP = Math.PI / 180;
const TURNED_EDGE_TEXT_PAGE_WIDTH = 2048;
const TURNED_EDGE_TEXT_PAGE_HEIGHT = 1024;
const TURNED_EDGE_TEXT_MAX_PAGES = 12;
const turnedEdgeTexts = { look: "", pages: [], blocks: new Map(), open: 0, frame: 0, unavailable: false };

function resetTurnedEdgeTextPage(page) {
  for (const key of page.keys) turnedEdgeTexts.blocks.delete(key);
  page.keys = [];
  page.ctx.setTransform(1, 0, 0, 1, 0, 0);
  page.ctx.clearRect(0, 0, TURNED_EDGE_TEXT_PAGE_WIDTH, TURNED_EDGE_TEXT_PAGE_HEIGHT);
  page.x = 0;
  page.y = 0;
  page.rowHeight = 0;
}

function dropTurnedEdgeTexts() {
  for (const page of turnedEdgeTexts.pages) resetTurnedEdgeTextPage(page);
  turnedEdgeTexts.blocks.clear();
  turnedEdgeTexts.open = 0;
}

function addTurnedEdgeTextPage() {
  const t = turnedEdgeTexts;
  if (t.unavailable || t.pages.length >= TURNED_EDGE_TEXT_MAX_PAGES) return null;
  let surface = null;
  if (typeof document !== "undefined" && document && typeof document.createElement === "function") {
    surface = document.createElement("canvas");
    surface.width = TURNED_EDGE_TEXT_PAGE_WIDTH;
    surface.height = TURNED_EDGE_TEXT_PAGE_HEIGHT;
  } else {
    surface = createSpriteSurface(TURNED_EDGE_TEXT_PAGE_WIDTH, TURNED_EDGE_TEXT_PAGE_HEIGHT);
  }
  const pageCtx = surface ? acquireCanvasContext(surface) : null;
  if (!pageCtx) {
    t.unavailable = true;
    return null;
  }
  const page = { surface, ctx: pageCtx, x: 0, y: 0, rowHeight: 0, keys: [], frame: t.frame };
  t.pages.push(page);
  t.open = t.pages.length - 1;
  return page;
}

// The page least recently copied from, emptied, unless the current frame copied from every page.
function reuseTurnedEdgeTextPage() {
  const t = turnedEdgeTexts;
  let oldest = -1;
  for (let i = 0; i < t.pages.length; i += 1) {
    if (t.pages[i].frame < t.frame && (oldest < 0 || t.pages[i].frame < t.pages[oldest].frame)) oldest = i;
  }
  if (oldest < 0) return null;
  resetTurnedEdgeTextPage(t.pages[oldest]);
  t.open = oldest;
  return t.pages[oldest];
}

function allocateTurnedEdgeTextSlot(width, height) {
  const w = width + EDGE_TEXT_ATLAS_GUTTER;
  const h = height + EDGE_TEXT_ATLAS_GUTTER;
  if (w > TURNED_EDGE_TEXT_PAGE_WIDTH || h > TURNED_EDGE_TEXT_PAGE_HEIGHT) return null;
  const t = turnedEdgeTexts;
  let page = t.pages[t.open] || null;
  for (;;) {
    if (page) {
      if (page.x + w > TURNED_EDGE_TEXT_PAGE_WIDTH) {
        page.x = 0;
        page.y += page.rowHeight;
        page.rowHeight = 0;
      }
      if (page.y + h <= TURNED_EDGE_TEXT_PAGE_HEIGHT) {
        const slot = { page, sx: page.x, sy: page.y };
        page.x += w;
        page.rowHeight = Math.max(page.rowHeight, h);
        page.frame = t.frame;
        return slot;
      }
    }
    page = t.pages.length < TURNED_EDGE_TEXT_MAX_PAGES ? addTurnedEdgeTextPage() : reuseTurnedEdgeTextPage();
    if (!page) return null;
  }
}

// Starts a frame's use of the blocks: a frame's copies mark the pages they come from.
function openTurnedEdgeTextFrame(style) {
  const t = turnedEdgeTexts;
  t.frame += 1;
  const look = `${style.dark ? 1 : 0}|${style.amountFontPx}|${style.timeFontPx}|${style.badgeFontPx}`;
  if (look !== t.look) {
    dropTurnedEdgeTexts();
    t.look = look;
  }
}

// The amount text's length keeps the key unambiguous whatever the texts hold.
function turnedEdgeTextKey(descriptor, turn) {
  return `${turn}|${descriptor.changeLikely ? 1 : 0}|${descriptor.amountText.length}|${descriptor.amountText}${descriptor.timeText}`;
}

function readTurnedEdgeText(key) {
  const block = turnedEdgeTexts.blocks.get(key);
  if (block) block.page.frame = turnedEdgeTexts.frame;
  return block;
}

// The turned block of a flow whose upright line slots are `item.amount` and `item.time`, at the
// step `item.turn`: where its lines sit and its size, with the flow's text centre on the whole pixel
// (originX, originY). Lines turned by a quarter or not at all sit on whole pixels, as they did when
// copied straight.
function measureTurnedEdgeText(item, style) {
  const turn = item.turn;
  const angle = turn * EDGE_TEXT_TURN_STEP;
  const square = turn % 90 === 0;
  const cos = square ? Math.round(Math.cos(angle)) : Math.cos(angle);
  const sin = square ? Math.round(Math.sin(angle)) : Math.sin(angle);
  const gap = 9 * style.fontScale;
  const lines = [];
  if (item.amount) lines.push({ sprite: item.amount, offset: -gap });
  if (item.time) lines.push({ sprite: item.time, offset: gap });
  if (lines.length === 0) return null;
  let minX = Infinity;
  let minY = Infinity;
  let maxX = -Infinity;
  let maxY = -Infinity;
  for (const line of lines) {
    const { width, height } = line.sprite;
    line.left = square ? Math.round(-width / 2) : -width / 2;
    line.top = square ? Math.round(line.offset - height / 2) : line.offset - height / 2;
    for (const x of [line.left, line.left + width]) {
      for (const y of [line.top, line.top + height]) {
        const tx = cos * x - sin * y;
        const ty = sin * x + cos * y;
        if (tx < minX) minX = tx;
        if (tx > maxX) maxX = tx;
        if (ty < minY) minY = ty;
        if (ty > maxY) maxY = ty;
      }
    }
  }
  // One free pixel on every side for the filtering of the turned lines.
  const originX = Math.ceil(-minX) + 1;
  const originY = Math.ceil(-minY) + 1;
  return { cos, sin, lines, originX, originY, width: originX + Math.ceil(maxX) + 1, height: originY + Math.ceil(maxY) + 1 };
}

// Paints and keeps the measured block of `item`; null when no page has room.
function paintTurnedEdgeText(item, shape) {
  const slot = allocateTurnedEdgeTextSlot(shape.width, shape.height);
  if (!slot) return null;
  const c = slot.page.ctx;
  c.setTransform(shape.cos, shape.sin, -shape.sin, shape.cos, slot.sx + shape.originX, slot.sy + shape.originY);
  for (const { sprite, left, top } of shape.lines) {
    c.drawImage(sprite.surface, sprite.sx, sprite.sy, sprite.width, sprite.height, left, top, sprite.width, sprite.height);
  }
  const block = { page: slot.page, sx: slot.sx, sy: slot.sy, width: shape.width, height: shape.height, originX: shape.originX, originY: shape.originY };
  turnedEdgeTexts.blocks.set(item.key, block);
  slot.page.keys.push(item.key);
  return block;
}

// Paints the blocks a batch still needs, tallest first: rows of blocks of about one height waste
// little of a page.
function paintTurnedEdgeTexts(items, style) {
  const shapes = [];
  for (const item of items) {
    if (!item.key || item.block) continue;
    const shape = measureTurnedEdgeText(item, style);
    if (shape) shapes.push({ item, shape });
  }
  shapes.sort((a, b) => b.shape.height - a.shape.height);
  for (const { item, shape } of shapes) item.block = paintTurnedEdgeText(item, shape);
}

function drawEdgeAnnotations(entries, labelOccupancy, options) {
  return drawAcceptedEdgeAnnotations(buildEdgeAnnotationRenderPlan(entries, labelOccupancy, options));
}

// Draws the flow texts a plan accepted, in its order.
function drawAcceptedEdgeAnnotations(accepted) {
  if (accepted.length === 0) return accepted;
  const dark = renderIsDark();
  const u = renderFontScale();
  const transform = readViewTransform();
  const { scale, panX, panY } = transform;
  const style = {
    dark,
    fontScale: u,
    halo: dark ? "rgba(13, 19, 30, 0.95)" : "rgba(250, 252, 255, 0.95)",
    amountFill: dark ? "rgba(225, 235, 251, 0.93)" : "rgba(20, 26, 35, 0.86)",
    timeFill: dark ? "rgba(180, 196, 220, 0.88)" : "rgba(58, 68, 84, 0.76)",
    amountFont: formatCanvasUiFont((9.3 * u) / scale),
    timeFont: formatCanvasUiFont((8.2 * u) / scale),
    badgeFont: formatCanvasUiFont((7.1 * u) / scale, 700),
    amountFontPx: formatCanvasUiFont(9.3 * u),
    timeFontPx: formatCanvasUiFont(8.2 * u),
    badgeFontPx: formatCanvasUiFont(7.1 * u, 700),
    badgeBorder: dark ? "rgba(7, 11, 18, 0.86)" : "rgba(70, 48, 8, 0.58)",
    badgeBorderWidth: Math.max(0.75 / scale, 0.45),
    badgeDrop: (0.15 * u) / scale,
    slotGroups: null,
  };
  openTurnedEdgeTextFrame(style);
  ctx.save();
  ctx.textAlign = "center";
  ctx.textBaseline = "middle";
  ctx.lineJoin = "round";
  // A batch of flows is painted first, upright slots and then turned blocks, and then copied in
  // drawing order, so no page is painted between two copies out of it; a full upright atlas ends
  // the batch and starts afresh.
  let ready = [];
  const waiting = new Map();
  const copyReady = () => {
    paintTurnedEdgeTexts(ready, style);
    let straight = false;
    for (const item of ready) {
      const block = item.block || (item.twin && item.twin.block);
      if (!block) {
        drawEdgeTextSprites(item.twin ? { ...item.twin, descriptor: item.descriptor } : item, transform);
        straight = false;
        continue;
      }
      if (!straight) {
        ctx.setTransform(1, 0, 0, 1, 0, 0);
        straight = true;
      }
      const x = Math.round(panX + scale * item.descriptor.x) - block.originX;
      const y = Math.round(panY + scale * item.descriptor.y) - block.originY;
      ctx.drawImage(block.page.surface, block.sx, block.sy, block.width, block.height, x, y, block.width, block.height);
    }
    ready = [];
    waiting.clear();
  };
  for (const descriptor of accepted) {
    const turn = Math.round(descriptor.angle / EDGE_TEXT_TURN_STEP);
    const key = turnedEdgeTextKey(descriptor, turn);
    const block = readTurnedEdgeText(key);
    if (block) {
      ready.push({ descriptor, block });
      continue;
    }
    const twin = waiting.get(key);
    if (twin) {
      ready.push({ descriptor, twin });
      continue;
    }
    let item = resolveEdgeTextSprites(descriptor, style);
    if (item === EDGE_TEXT_ATLAS_FULL) {
      copyReady();
      clearEdgeTextSlots();
      item = resolveEdgeTextSprites(descriptor, style);
    }
    if (item && item !== EDGE_TEXT_ATLAS_FULL) {
      item.key = key;
      item.turn = turn;
      ready.push(item);
      waiting.set(key, item);
      continue;
    }
    // No atlas: each flow's frame is the view transform, moved to the text centre and turned.
    copyReady();
    const cos = Math.cos(descriptor.angle);
    const sin = Math.sin(descriptor.angle);
    ctx.setTransform(scale * cos, scale * sin, -scale * sin, scale * cos, panX + scale * descriptor.x, panY + scale * descriptor.y);
    drawEdgeAnnotation(descriptor, style);
  }
  copyReady();
  ctx.restore();
  return accepted;
}
