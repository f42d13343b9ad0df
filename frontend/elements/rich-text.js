"use strict";
// Rich text of text elements: the allow-list sanitiser, the plain text and paint lines derived
// from it, painting on the canvas, and the in-place editor over the element.
// Stored markup is always in the sanitised form; the editor's markup is copied back only at
// flush, preview and session end, so typing never repaints the canvas.

const RICH_TEXT_MAX_LENGTH = 16000;
// Stored markup far beyond what the editor accepts is not parsed in full.
const RICH_TEXT_PARSE_LIMIT = 262144;
const RICH_TEXT_MAX_DEPTH = 64;
const RICH_TEXT_TOO_LONG_MESSAGE = "Text is too long. Max text length is 16,000 characters.";
const RICH_TEXT_ALLOWED_TAGS = new Set(["b", "strong", "i", "em", "u", "s", "strike", "del", "sub", "sup", "br", "div", "p", "span", "ul", "ol", "li"]);
const RICH_TEXT_DROPPED_TAGS = new Set([
  "script", "style", "iframe", "object", "embed", "svg", "math", "img", "video", "audio", "canvas",
  "input", "link", "meta", "template", "frame", "frameset", "noembed", "xmp",
]);
const RICH_TEXT_BLOCK_TAGS = new Set(["div", "p", "li", "ul", "ol"]);
const RICH_TEXT_LINE_HEIGHT = 1.32;
const RICH_TEXT_LOGICAL_SIZE_ATTRIBUTE = "data-text-element-logical-font-size";
const RICH_TEXT_FORMAT_COMMANDS = Object.freeze(["bold", "italic", "underline", "strikeThrough"]);
const RICH_TEXT_CACHE_LIMIT = 1024;
const RICH_TEXT_GREEK_BELOW_PX = 4;

// ---- Plain text ---------------------------------------------------------------------------

function normalizeCustomElementTextAlign(value) {
  const align = String(value ?? "").trim().toLowerCase();
  return align === "left" || align === "right" || align === "center" ? align : "center";
}

function escapeCustomElementTextHtml(value) {
  return String(value ?? "")
    .replace(/&/g, "&amp;")
    .replace(/</g, "&lt;")
    .replace(/>/g, "&gt;")
    .replace(/"/g, "&quot;")
    .replace(/'/g, "&#39;");
}

function normalizeCustomElementPlainText(value, fallback = "Text") {
  const text = String(value ?? "").replace(/\r\n?/g, "\n").trim();
  if (text) return text;
  const spare = String(fallback ?? "").replace(/\r\n?/g, "\n").trim();
  return spare || "Text";
}

function customElementPlainTextToHtml(value) {
  return normalizeCustomElementPlainText(value)
    .split("\n")
    .map((line) => (line ? `<div>${escapeCustomElementTextHtml(line)}</div>` : "<div><br></div>"))
    .join("");
}

// ---- Sanitising ---------------------------------------------------------------------------

function parseRichTextStyle(styleText) {
  const result = {};
  for (const declaration of String(styleText || "").split(";")) {
    const colon = declaration.indexOf(":");
    if (colon < 0) continue;
    const name = declaration.slice(0, colon).trim().toLowerCase();
    const value = declaration.slice(colon + 1).replace(/!\s*important/i, "").trim().toLowerCase();
    if (!value) continue;
    if (name === "font-size") {
      const number = Number.parseFloat(value);
      if (Number.isFinite(number)) result.fontSize = normalizeElementFontSize(number);
    } else if (name === "text-align") {
      result.textAlign = normalizeCustomElementTextAlign(value);
    } else if (name === "font-weight") {
      const weight = Number(value);
      result.bold = value === "bold" || value === "bolder" || (Number.isFinite(weight) && weight >= 600);
    } else if (name === "font-style") {
      result.italic = value === "italic";
    } else if (name === "text-decoration" || name === "text-decoration-line") {
      result.underline = /\bunderline\b/.test(value);
      result.strike = /\bline-through\b/.test(value);
    }
  }
  return result;
}

function buildRichTextStyle(style) {
  const parts = [];
  if (style.fontSize !== undefined) parts.push(`font-size:${style.fontSize}px`);
  if (style.textAlign) parts.push(`text-align:${style.textAlign}`);
  if (style.bold) parts.push("font-weight:700");
  if (style.italic) parts.push("font-style:italic");
  const lines = [];
  if (style.underline) lines.push("underline");
  if (style.strike) lines.push("line-through");
  if (lines.length) parts.push(`text-decoration:${lines.join(" ")}`);
  return parts.join(";");
}

// Parses markup without running or loading anything: template contents are inert.
function parseInertRichText(markup) {
  if (typeof document === "undefined" || !document || typeof document.createElement !== "function") return null;
  const template = document.createElement("template");
  template.innerHTML = markup;
  return template.content || template;
}

function readRichTextTag(node) {
  return String(node.localName || node.nodeName || "").toLowerCase();
}

// Walks parsed nodes into a plain tree of allowed elements ({tag, style, children}) and texts ({text}).
function collectRichTextNodes(parent, out, depth) {
  for (const node of Array.from(parent.childNodes || [])) {
    if (node.nodeType === 3) {
      if (node.data) out.push({ text: node.data });
      continue;
    }
    if (node.nodeType !== 1) continue;
    const tag = readRichTextTag(node);
    if (RICH_TEXT_DROPPED_TAGS.has(tag)) continue;
    if (depth >= RICH_TEXT_MAX_DEPTH) {
      // Deeper nesting keeps its words but no more structure.
      const text = node.textContent || "";
      if (text) out.push({ text });
      continue;
    }
    if (!RICH_TEXT_ALLOWED_TAGS.has(tag)) {
      collectRichTextNodes(node, out, depth + 1);
      continue;
    }
    const item = {
      tag: tag === "strike" || tag === "del" ? "s" : tag,
      style: buildRichTextStyle(parseRichTextStyle(typeof node.getAttribute === "function" ? node.getAttribute("style") : "")),
      children: [],
    };
    if (tag !== "br") collectRichTextNodes(node, item.children, depth + 1);
    out.push(item);
  }
  return out;
}

function escapeRichTextBudget(text, budget) {
  const escaped = escapeCustomElementTextHtml(text);
  if (escaped.length <= budget) return { html: escaped, complete: true };
  let html = "";
  for (const char of text) {
    const piece = escapeCustomElementTextHtml(char);
    if (html.length + piece.length > budget) break;
    html += piece;
  }
  return { html, complete: false };
}

// Serialises the tree; past the budget it stops on a tag boundary, so the markup stays whole.
function serializeRichTextNodes(nodes, budget) {
  let html = "";
  for (const node of nodes) {
    const left = budget - html.length;
    if (node.text !== undefined) {
      const piece = escapeRichTextBudget(node.text, left);
      html += piece.html;
      if (!piece.complete) return { html, complete: false };
      continue;
    }
    const open = `<${node.tag}${node.style ? ` style="${node.style}"` : ""}>`;
    const close = node.tag === "br" ? "" : `</${node.tag}>`;
    if (open.length + close.length > left) return { html, complete: false };
    const inner = serializeRichTextNodes(node.children, left - open.length - close.length);
    html += open + inner.html + close;
    if (!inner.complete) return { html, complete: false };
  }
  return { html, complete: true };
}

// Cheap stand-in where no parser exists (Node without a DOM): the words, never the markup.
function stripRichTextWithoutParser(markup) {
  const text = String(markup)
    .replace(/<(script|style|iframe|object|embed|svg|math|video|audio|canvas)\b[\s\S]*?<\/\1\s*>/gi, "")
    .replace(/<br\s*\/?>/gi, "\n")
    .replace(/<\/(div|p|li)\s*>/gi, "\n")
    .replace(/<[^>]*>/g, "")
    .replace(/&lt;/g, "<").replace(/&gt;/g, ">").replace(/&quot;/g, "\"").replace(/&#39;/g, "'").replace(/&amp;/g, "&");
  return [{ text }];
}

function richTextTreeHasWords(nodes) {
  for (const node of nodes) {
    if (node.text !== undefined ? node.text.replace(/\u00a0/g, " ").trim() !== "" : richTextTreeHasWords(node.children)) return true;
  }
  return false;
}

let richTextSanitizeCache = new Map();

function rememberRichText(cache, key, value) {
  if (cache.size >= RICH_TEXT_CACHE_LIMIT) cache.clear();
  cache.set(key, value);
  return value;
}

// {html, tree}: html is "" when nothing usable is left.
function sanitizeRichTextCached(markup) {
  const key = String(markup ?? "");
  const hit = richTextSanitizeCache.get(key);
  if (hit) return hit;
  let tree = [];
  if (key.trim()) {
    const source = key.length > RICH_TEXT_PARSE_LIMIT ? key.slice(0, RICH_TEXT_PARSE_LIMIT) : key;
    const parsed = parseInertRichText(source);
    tree = parsed ? collectRichTextNodes(parsed, [], 0) : stripRichTextWithoutParser(source);
  }
  let html = serializeRichTextNodes(tree, RICH_TEXT_MAX_LENGTH).html.trim();
  if (!richTextTreeHasWords(tree)) html = "";
  if (html && html !== key) {
    // Trimming or cutting changed the text: the tree must describe exactly the stored markup.
    const reparsed = parseInertRichText(html);
    if (reparsed) tree = collectRichTextNodes(reparsed, [], 0);
  }
  return rememberRichText(richTextSanitizeCache, key, { html, tree: html ? tree : [] });
}

function sanitizeCustomElementTextHtml(markup, fallback = "Text") {
  const result = sanitizeRichTextCached(markup);
  return result.html || customElementPlainTextToHtml(fallback);
}

function getCustomElementTextHtml(element) {
  if (!element || element.type !== "text") return "";
  if (typeof element.textHtml === "string" && element.textHtml.trim()) {
    return sanitizeCustomElementTextHtml(element.textHtml, element.text);
  }
  return customElementPlainTextToHtml(element.text);
}

// ---- Lines --------------------------------------------------------------------------------

function refineRichTextRunStyle(style, tag, declared) {
  const next = { ...style };
  if (tag === "b" || tag === "strong") next.bold = true;
  if (tag === "i" || tag === "em") next.italic = true;
  if (tag === "u") next.underline = true;
  if (tag === "s") next.strike = true;
  if (tag === "sub" || tag === "sup") {
    next.baseline = tag;
    next.size = Math.max(8, next.size * 0.76);
  }
  if (declared.fontSize !== undefined) next.size = declared.fontSize;
  if (declared.bold) next.bold = true;
  if (declared.italic) next.italic = true;
  if (declared.underline) next.underline = true;
  if (declared.strike) next.strike = true;
  return next;
}

// Lines to paint: a block element or a <br> ends a line, as the editor shows them; a trailing
// <br> in a block adds no empty line. Each line: {align, prefix, runs}.
function buildRichTextLines(tree, baseSize, align) {
  const lines = [];
  let current = null;
  const openLine = (context) => {
    if (!current) {
      current = { align: context.align, prefix: context.prefixBox.text, runs: [] };
      context.prefixBox.text = "";
    }
    return current;
  };
  const closeLine = () => {
    if (current) lines.push(current);
    current = null;
  };
  const walk = (nodes, style, context) => {
    for (const node of nodes) {
      if (node.text !== undefined) {
        const text = node.text.replace(/[\t\n\r\f ]+/g, " ");
        if (!text || (!current && text === " ")) continue;
        openLine(context).runs.push({ text, ...style });
        continue;
      }
      if (node.tag === "br") {
        openLine(context);
        closeLine();
        continue;
      }
      const declared = parseRichTextStyle(node.style);
      const childStyle = refineRichTextRunStyle(style, node.tag, declared);
      if (!RICH_TEXT_BLOCK_TAGS.has(node.tag)) {
        walk(node.children, childStyle, context);
        continue;
      }
      closeLine();
      const before = lines.length;
      const blockContext = { align: declared.textAlign || context.align, prefixBox: context.prefixBox };
      if (node.tag === "ul" || node.tag === "ol") {
        let number = 0;
        for (const child of node.children) {
          if (child.tag === "li") {
            number += 1;
            const prefix = node.tag === "ul" ? "\u2022 " : `${number}. `;
            walk([child], childStyle, { align: blockContext.align, prefixBox: { text: prefix } });
          } else {
            walk([child], childStyle, blockContext);
          }
        }
      } else {
        walk(node.children, childStyle, blockContext);
      }
      closeLine();
      if (lines.length === before && node.tag !== "ul" && node.tag !== "ol") {
        lines.push({ align: blockContext.align, prefix: blockContext.prefixBox.text, runs: [] });
        blockContext.prefixBox.text = "";
      }
    }
  };
  const baseStyle = { size: baseSize, bold: false, italic: false, underline: false, strike: false, baseline: "" };
  walk(tree, baseStyle, { align, prefixBox: { text: "" } });
  closeLine();
  return lines;
}

function customElementPlainTextFromHtml(markup) {
  const result = sanitizeRichTextCached(markup);
  const lines = buildRichTextLines(result.tree, CUSTOM_ELEMENT_DEFAULT_FONT_SIZE, "center");
  const text = lines.map((line) => line.runs.map((run) => run.text).join("").replace(/\u00a0/g, " ")).join("\n");
  return normalizeCustomElementPlainText(text.replace(/[ \t]+\n/g, "\n"));
}

// Per element object: the last markup, size and alignment seen and what was built from them.
let richTextElementCache = new WeakMap();

function readTextElementCacheEntry(element) {
  let entry = richTextElementCache.get(element);
  // Same field values as last time (compared by identity first): nothing to derive again.
  if (entry && entry.rawHtml === element.textHtml && entry.rawText === element.text
    && entry.rawFontSize === element.fontSize && entry.rawAlign === element.textAlign) return entry;
  const html = getCustomElementTextHtml(element);
  const fontSize = normalizeElementFontSize(element.fontSize);
  const align = normalizeCustomElementTextAlign(element.textAlign);
  if (!entry || entry.html !== html || entry.fontSize !== fontSize || entry.align !== align) {
    releaseCustomElementTextSprite(entry);
    entry = { html, fontSize, align, blocks: null, layout: null, sprite: null };
    richTextElementCache.set(element, entry);
  }
  entry.rawHtml = element.textHtml;
  entry.rawText = element.text;
  entry.rawFontSize = element.fontSize;
  entry.rawAlign = element.textAlign;
  return entry;
}

function getCustomElementTextBlocks(element) {
  if (!element || element.type !== "text") return [];
  const entry = readTextElementCacheEntry(element);
  if (entry.blocks) return entry.blocks;
  const lines = buildRichTextLines(sanitizeRichTextCached(entry.html).tree, entry.fontSize, entry.align);
  const blocks = lines.map((line) => ({
    align: line.align,
    prefix: line.prefix,
    runs: line.runs.length ? line.runs : [{ text: " ", size: entry.fontSize, bold: false, italic: false, underline: false, strike: false, baseline: "" }],
  }));
  if (blocks.length === 0) {
    for (const text of normalizeCustomElementPlainText(element.text).split("\n")) {
      blocks.push({ align: entry.align, prefix: "", runs: [{ text: text || " ", size: entry.fontSize, bold: false, italic: false, underline: false, strike: false, baseline: "" }] });
    }
  }
  entry.blocks = blocks;
  return blocks;
}

function richTextLineHeight(block, baseSize) {
  let largest = baseSize;
  for (const run of block.runs) largest = Math.max(largest, run.size);
  return RICH_TEXT_LINE_HEIGHT * largest;
}

function getCustomElementTextContentHeight(element) {
  const base = normalizeElementFontSize(element.fontSize);
  let total = 0;
  for (const block of getCustomElementTextBlocks(element)) total += richTextLineHeight(block, base);
  return Math.max(total, RICH_TEXT_LINE_HEIGHT * base);
}

// ---- Painting -----------------------------------------------------------------------------

function richTextRunFont(run) {
  const weight = run.bold ? 700 : "";
  const style = run.italic ? "italic" : "";
  return formatCanvasUiFont(run.size, weight, style);
}

// Measured once per change of markup, size, alignment or font family; zoom does not matter.
function getCustomElementTextLayout(element) {
  const entry = readTextElementCacheEntry(element);
  const family = typeof formatCanvasUiFont === "function" ? formatCanvasUiFont(1) : "";
  if (entry.layout && entry.layout.family === family) return entry.layout;
  const base = entry.fontSize;
  const lines = [];
  let totalHeight = 0;
  let widest = 0;
  for (const block of getCustomElementTextBlocks(element)) {
    const runs = [];
    if (block.prefix) runs.push({ text: block.prefix, size: base, bold: false, italic: false, underline: false, strike: false, baseline: "" });
    runs.push(...block.runs);
    let width = 0;
    const measured = runs.map((run) => {
      const font = richTextRunFont(run);
      ctx.font = font;
      const runWidth = Number(ctx.measureText(run.text).width) || 0;
      width += runWidth;
      return { ...run, font, width: runWidth };
    });
    const height = richTextLineHeight(block, base);
    lines.push({ align: block.align, runs: measured, width, height });
    totalHeight += height;
    widest = Math.max(widest, width);
  }
  entry.layout = { family, lines, totalHeight: Math.max(totalHeight, RICH_TEXT_LINE_HEIGHT * base), widest };
  return entry.layout;
}

function drawCustomElementText(element, bounds, color) {
  if (!ctx) return;
  const layout = getCustomElementTextLayout(element);
  const exporting = state.ui && state.ui.graphExportRendering === true;
  if (!exporting && drawCustomElementTextSprite(element, bounds, color, layout)) return;
  paintCustomElementTextLines(ctx, element, bounds, color, layout, !exporting);
}

// Paints the lines into `target` in world units. With `greek`, lines too small to read on screen
// become faint bars: at far zoom a view full of notes would otherwise spend its frame on tens of
// thousands of unreadable glyph runs. Exports always paint the glyphs.
function paintCustomElementTextLines(target, element, bounds, color, layout, greek) {
  const base = normalizeElementFontSize(element.fontSize);
  const padding = Math.min(10, Math.max(4, 0.42 * base));
  const centerX = (bounds.left + bounds.right) / 2;
  const scale = elementViewScale();
  let top = (bounds.top + bounds.bottom) / 2 - layout.totalHeight / 2;
  target.fillStyle = color;
  target.textAlign = "left";
  target.textBaseline = "middle";
  let font = "";
  for (const line of layout.lines) {
    const middle = top + line.height / 2;
    let x = centerX - line.width / 2;
    if (line.align === "left") x = bounds.left + padding;
    else if (line.align === "right") x = bounds.right - padding - line.width;
    top += line.height;
    const size = line.height / RICH_TEXT_LINE_HEIGHT;
    if (greek && size * scale < RICH_TEXT_GREEK_BELOW_PX) {
      const alpha = target.globalAlpha;
      target.globalAlpha = alpha * 0.35;
      target.fillRect(x, middle - size * 0.25, line.width, size * 0.5);
      target.globalAlpha = alpha;
      continue;
    }
    for (const run of line.runs) {
      let y = middle;
      if (run.baseline === "sub") y += 0.28 * run.size;
      else if (run.baseline === "sup") y -= 0.32 * run.size;
      if (run.font !== font) {
        font = run.font;
        target.font = font;
      }
      target.fillText(run.text, x, y);
      const thickness = Math.max(1, 0.08 * run.size);
      if (run.underline) target.fillRect(x, y + 0.42 * run.size - thickness / 2, run.width, thickness);
      if (run.strike) target.fillRect(x, y - thickness / 2, run.width, thickness);
      x += run.width;
    }
  }
}

// Text sprites: each text element's lines painted once per zoom level and colour into a small
// bitmap, so pans and redraws copy one picture per note instead of painting every run again.
const RICH_TEXT_SPRITE_MAX_PIXELS = 1500000;
const RICH_TEXT_SPRITE_BUDGET_PIXELS = 24000000;
let richTextSpriteEntries = new Set();
let richTextSpritePixels = 0;
let richTextSpritesUnavailable = false;

function releaseCustomElementTextSprite(entry) {
  if (!entry || !entry.sprite) return;
  richTextSpritePixels = Math.max(0, richTextSpritePixels - entry.sprite.pixelWidth * entry.sprite.pixelHeight);
  richTextSpriteEntries.delete(entry);
  releasePlacedCustomElementTextSprite(entry.sprite);
  const surface = entry.sprite.surface;
  entry.sprite = null;
  // Bitmaps hold their memory until closed.
  if (surface && typeof surface.close === "function") surface.close();
}

function dropCustomElementTextSprites() {
  for (const entry of Array.from(richTextSpriteEntries)) releaseCustomElementTextSprite(entry);
  richTextSpriteEntries = new Set();
  richTextSpritePixels = 0;
  richTextPlacedPixels = 0;
}

function createCustomElementTextSpriteSurface(width, height) {
  if (richTextSpritesUnavailable) return null;
  let surface = null;
  try {
    if (typeof OffscreenCanvas === "function") surface = new OffscreenCanvas(width, height);
    else if (typeof document !== "undefined" && document && typeof document.createElement === "function") {
      surface = document.createElement("canvas");
      surface.width = width;
      surface.height = height;
    }
  } catch {
    surface = null;
  }
  const target = surface && typeof surface.getContext === "function" ? surface.getContext("2d") : null;
  if (!target) {
    richTextSpritesUnavailable = true;
    return null;
  }
  return { surface, target };
}

function drawCustomElementTextSprite(element, bounds, color, layout) {
  const entry = readTextElementCacheEntry(element);
  const scale = elementViewScale();
  const width = bounds.right - bounds.left;
  const height = bounds.bottom - bounds.top;
  let sprite = entry.sprite;
  if (!sprite || sprite.scale !== scale || sprite.color !== color || sprite.layout !== layout || sprite.width !== width || sprite.height !== height) {
    releaseCustomElementTextSprite(entry);
    sprite = buildCustomElementTextSprite(element, bounds, color, layout, scale);
    if (!sprite) return false;
    entry.sprite = sprite;
  }
  const cx = (bounds.left + bounds.right) / 2;
  const cy = (bounds.top + bounds.bottom) / 2;
  const x = cx + sprite.left;
  const y = cy + sprite.top;
  const drawWidth = sprite.pixelWidth / scale;
  const drawHeight = sprite.pixelHeight / scale;
  if (!drawPlacedCustomElementTextSprite(sprite, x, y, drawWidth, drawHeight)) ctx.drawImage(sprite.surface, x, y, drawWidth, drawHeight);
  return true;
}

// Placed copies. A sprite whose corner falls between device pixels is resampled each time it is
// drawn, and with a view full of notes that resampling is most of the frame. A placed copy is that
// resampled picture, made once for one sub-pixel offset on a transparent bitmap and then copied
// at whole pixels, which leaves the same pixels on the canvas. Only a plain draw qualifies (no
// rotation, alpha, blend mode, filter or shadow); anything else resamples as before.
const RICH_TEXT_PLACED_BUDGET_PIXELS = 24000000;
let richTextPlacedPixels = 0;

function releasePlacedCustomElementTextSprite(sprite) {
  const placed = sprite && sprite.placed;
  if (!placed) return;
  sprite.placed = null;
  richTextPlacedPixels = Math.max(0, richTextPlacedPixels - placed.pixelWidth * placed.pixelHeight);
  if (placed.surface && typeof placed.surface.close === "function") placed.surface.close();
}

function readPlainCanvasTransform(target) {
  if (typeof target.getTransform !== "function") return null;
  if (target.globalAlpha !== 1 || target.globalCompositeOperation !== "source-over" || target.imageSmoothingEnabled !== true
    || target.imageSmoothingQuality !== "low" || (target.filter !== undefined && target.filter !== "none")
    || (target.shadowBlur !== 0 && target.shadowBlur !== undefined) || target.shadowOffsetX !== 0 || target.shadowOffsetY !== 0) return null;
  const m = target.getTransform();
  if (!m || m.b !== 0 || m.c !== 0 || !(m.a > 0) || !(m.d > 0)) return null;
  return m;
}

function drawPlacedCustomElementTextSprite(sprite, x, y, width, height) {
  const m = readPlainCanvasTransform(ctx);
  if (!m) return false;
  const deviceX = m.a * x + m.e;
  const deviceY = m.d * y + m.f;
  if (!Number.isFinite(deviceX) || !Number.isFinite(deviceY)) return false;
  // One pixel of room on each side for the resampling's spread.
  const column = Math.floor(deviceX) - 1;
  const row = Math.floor(deviceY) - 1;
  const shiftX = m.e - column;
  const shiftY = m.f - row;
  const fits = (held) => Boolean(held) && held.a === m.a && held.d === m.d && held.shiftX === shiftX && held.shiftY === shiftY
    && held.x === x && held.y === y && held.width === width && held.height === height;
  let placed = sprite.placed;
  if (!fits(placed)) {
    releasePlacedCustomElementTextSprite(sprite);
    // Only an offset met twice in a row gets a copy: a pan by fractions of a pixel changes it on
    // every frame, and a copy made for one frame costs more than resampling once.
    const seen = sprite.lastOffset;
    sprite.lastOffset = { a: m.a, d: m.d, shiftX, shiftY, x, y, width, height };
    if (!fits(seen)) return false;
    const pixelWidth = Math.ceil(width * m.a) + 3;
    const pixelHeight = Math.ceil(height * m.d) + 3;
    if (richTextPlacedPixels + pixelWidth * pixelHeight > RICH_TEXT_PLACED_BUDGET_PIXELS) return false;
    const made = createCustomElementTextSpriteSurface(pixelWidth, pixelHeight);
    if (!made) return false;
    // The same drawing as onto the canvas, moved by whole pixels.
    made.target.setTransform(m.a, 0, 0, m.d, shiftX, shiftY);
    made.target.drawImage(sprite.surface, x, y, width, height);
    let surface = made.surface;
    if (typeof surface.transferToImageBitmap === "function") {
      try {
        surface = surface.transferToImageBitmap();
      } catch {
        surface = made.surface;
      }
    }
    placed = { surface, a: m.a, d: m.d, shiftX, shiftY, x, y, width, height, pixelWidth, pixelHeight };
    sprite.placed = placed;
    richTextPlacedPixels += pixelWidth * pixelHeight;
  }
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.drawImage(placed.surface, column, row);
  ctx.setTransform(m.a, m.b, m.c, m.d, m.e, m.f);
  return true;
}

// Horizontal reach of the painted lines relative to the element's centre.
function measureCustomElementTextExtent(element, width, layout) {
  const padding = Math.min(10, Math.max(4, 0.42 * normalizeElementFontSize(element.fontSize)));
  let left = 0;
  let right = 0;
  for (const line of layout.lines) {
    let start = -line.width / 2;
    if (line.align === "left") start = -width / 2 + padding;
    else if (line.align === "right") start = width / 2 - padding - line.width;
    left = Math.min(left, start);
    right = Math.max(right, start + line.width);
  }
  return { left, right };
}

// The rectangle a text element's sprite covers: the lines' reach plus a margin for sub- and
// superscripts, underlines and a pixel of antialiasing. Relative to the element's centre in world
// units, and its size in pixels at `scale`. Kept per zoom and box size with the layout.
function measureCustomElementTextSpriteBox(element, bounds, layout, scale) {
  const width = bounds.right - bounds.left;
  const height = bounds.bottom - bounds.top;
  const held = layout.spriteBox;
  if (held && held.scale === scale && held.width === width && held.height === height) return held;
  let largest = normalizeElementFontSize(element.fontSize);
  for (const line of layout.lines) largest = Math.max(largest, line.height / RICH_TEXT_LINE_HEIGHT);
  const margin = 0.5 * largest + 2 / scale;
  const extent = measureCustomElementTextExtent(element, width, layout);
  const halfH = Math.max(height, layout.totalHeight) / 2 + margin;
  const box = {
    scale, width, height, halfH,
    left: extent.left - margin,
    pixelWidth: Math.ceil((extent.right - extent.left + 2 * margin) * scale),
    pixelHeight: Math.ceil(2 * halfH * scale),
  };
  layout.spriteBox = box;
  return box;
}

function buildCustomElementTextSprite(element, bounds, color, layout, scale) {
  const width = bounds.right - bounds.left;
  const height = bounds.bottom - bounds.top;
  const { halfH, left, pixelWidth, pixelHeight } = measureCustomElementTextSpriteBox(element, bounds, layout, scale);
  if (pixelWidth < 1 || pixelHeight < 1 || pixelWidth * pixelHeight > RICH_TEXT_SPRITE_MAX_PIXELS) return null;
  if (richTextSpritePixels + pixelWidth * pixelHeight > RICH_TEXT_SPRITE_BUDGET_PIXELS) {
    // Sprites of other zoom levels go first; when the view alone fills the budget the rest of
    // its notes are painted directly rather than evicting sprites still in use.
    for (const held of Array.from(richTextSpriteEntries)) {
      if (held.sprite && held.sprite.scale !== scale) releaseCustomElementTextSprite(held);
    }
    if (richTextSpritePixels + pixelWidth * pixelHeight > RICH_TEXT_SPRITE_BUDGET_PIXELS) return null;
  }
  const made = createCustomElementTextSpriteSurface(pixelWidth, pixelHeight);
  if (!made) return null;
  const cx = (bounds.left + bounds.right) / 2;
  const cy = (bounds.top + bounds.bottom) / 2;
  made.target.setTransform(scale, 0, 0, scale, (-left - cx) * scale, (halfH - cy) * scale);
  paintCustomElementTextLines(made.target, element, bounds, color, layout, true);
  const entry = readTextElementCacheEntry(element);
  richTextSpriteEntries.add(entry);
  richTextSpritePixels += pixelWidth * pixelHeight;
  // A bitmap is the cheapest thing to copy onto the canvas; the painting surface is not needed after.
  let surface = made.surface;
  if (typeof surface.transferToImageBitmap === "function") {
    try {
      surface = surface.transferToImageBitmap();
    } catch {
      surface = made.surface;
    }
  }
  return { surface, scale, color, layout, width, height, left, top: -halfH, pixelWidth, pixelHeight };
}

// World extent a text element paints into (text does not wrap, so it can leave its box): the
// sprite's rectangle, which also holds every glyph, bar and line of painting it directly.
function getCustomElementTextPaintBounds(element, bounds) {
  const layout = getCustomElementTextLayout(element);
  const scale = elementViewScale();
  const box = measureCustomElementTextSpriteBox(element, bounds, layout, scale);
  const left = (bounds.left + bounds.right) / 2 + box.left;
  const top = (bounds.top + bounds.bottom) / 2 - box.halfH;
  return { left, top, right: left + box.pixelWidth / scale, bottom: top + box.pixelHeight / scale };
}

if (typeof document !== "undefined" && document && document.fonts && typeof document.fonts.addEventListener === "function") {
  // Runs measured with a fallback face are wrong once the page font arrives.
  document.fonts.addEventListener("loadingdone", () => {
    dropCustomElementTextSprites();
    richTextElementCache = new WeakMap();
    requestElementRender();
  });
}

// ---- Editor sessions ----------------------------------------------------------------------

let textElementEditSession = null;
let textElementEditTokenCounter = 0;
let textElementInlineEditor = null;
let textElementDocumentListenersBound = false;

function currentTextElementWorkspaceToken() {
  const id = state.workspaces && state.workspaces.activeId;
  return id === null || id === undefined || id === "" ? "workspace:standalone" : `workspace:${id}`;
}

function takeTextElementSnapshot(element) {
  return JSON.stringify({
    text: element.text,
    textHtml: getCustomElementTextHtml(element),
    fontSize: normalizeElementFontSize(element.fontSize),
    strokeColor: elementStrokeColor(element),
    textAlign: normalizeCustomElementTextAlign(element.textAlign),
  });
}

// The element a session may still write into: the same object in the same workspace.
function isTextElementSessionAttached(session) {
  return Boolean(session)
    && session.workspaceToken === currentTextElementWorkspaceToken()
    && session.elementRef.type === "text"
    && Array.isArray(state.customElements) && state.customElements.includes(session.elementRef);
}

function isTextElementSessionValid(session) {
  return isTextElementSessionAttached(session) && state.view.selectedElementId === session.elementId;
}

function isTextElementEditingActive(elementId) {
  const session = textElementEditSession;
  if (!session || !isTextElementSessionValid(session)) return false;
  return elementId === undefined || elementId === null || String(elementId) === session.elementId;
}

function textElementPageDocument() {
  return typeof document !== "undefined" && document && typeof document.createElement === "function" ? document : null;
}

function textElementEditorHost() {
  if (dom.canvasWrap) return dom.canvasWrap;
  return dom.canvas && dom.canvas.parentNode ? dom.canvas.parentNode : null;
}

function ensureTextElementInlineEditor() {
  const doc = textElementPageDocument();
  const host = textElementEditorHost();
  if (!doc || !host) return null;
  if (textElementInlineEditor && textElementInlineEditor.isConnected) return textElementInlineEditor;
  const editor = doc.getElementById("textElementInlineEditor") || doc.createElement("div");
  editor.id = "textElementInlineEditor";
  editor.className = "text-element-inline-editor";
  editor.setAttribute("contenteditable", "true");
  editor.setAttribute("role", "textbox");
  editor.setAttribute("aria-label", "Edit text element");
  editor.setAttribute("spellcheck", "false");
  editor.hidden = true;
  if (editor.parentNode !== host) host.appendChild(editor);
  bindTextElementEditorEvents(editor);
  textElementInlineEditor = editor;
  bindTextElementDocumentEvents(doc);
  return editor;
}

function isInsideTextElementEditingArea(target) {
  if (!target) return false;
  const editor = textElementInlineEditor;
  const panel = dom.elementContextPanel;
  return Boolean((editor && (target === editor || editor.contains(target))) || (panel && (target === panel || panel.contains(target))));
}

function bindTextElementEditorEvents(editor) {
  if (editor.dataset && editor.dataset.textElementEditorBound === "true") return;
  if (editor.dataset) editor.dataset.textElementEditorBound = "true";
  editor.addEventListener("beforeinput", handleTextElementEditorBeforeInput);
  editor.addEventListener("input", handleTextElementEditorInput);
  editor.addEventListener("paste", handleTextElementEditorPaste);
  editor.addEventListener("keydown", handleTextElementEditorKeydown);
  for (const type of ["pointerdown", "mousedown", "click", "dblclick", "wheel"]) {
    editor.addEventListener(type, (event) => event.stopPropagation());
  }
  editor.addEventListener("focusout", () => {
    const token = textElementEditSession && textElementEditSession.token;
    setTimeout(() => {
      const session = textElementEditSession;
      if (!session || session.token !== token) return;
      const active = typeof document !== "undefined" ? document.activeElement : null;
      if (isInsideTextElementEditingArea(active)) return;
      finishActiveTextElementEditSession();
    }, 0);
  });
}

function bindTextElementDocumentEvents(doc) {
  if (textElementDocumentListenersBound) return;
  textElementDocumentListenersBound = true;
  doc.addEventListener("pointerdown", (event) => {
    if (textElementEditSession && !isInsideTextElementEditingArea(event.target)) finishActiveTextElementEditSession();
  }, true);
  doc.addEventListener("focusin", (event) => {
    if (textElementEditSession && !isInsideTextElementEditingArea(event.target)) finishActiveTextElementEditSession();
  });
  doc.addEventListener("selectionchange", () => {
    if (textElementEditSession) syncTextElementFormatToolbar();
  });
}

function textElementEditorMarkupLength(editor) {
  return sanitizeCustomElementTextHtml(readTextElementEditorMarkup(editor, textElementEditSession), "").length;
}

function refuseTooLongTextElementInput() {
  if (typeof setStatus === "function") setStatus(RICH_TEXT_TOO_LONG_MESSAGE, { tone: "error" });
}

// The raw editor markup is always at least as long as what it sanitises to, so the exact
// (parsing) check only runs near the limit.
function wouldTextElementEditorOverflow(editor, addedText) {
  const added = escapeCustomElementTextHtml(addedText || "").length;
  if (editor.innerHTML.length + added <= RICH_TEXT_MAX_LENGTH) return false;
  return textElementEditorMarkupLength(editor) + added > RICH_TEXT_MAX_LENGTH;
}

function handleTextElementEditorBeforeInput(event) {
  if (!textElementEditSession) return;
  const type = String(event.inputType || "");
  if (!type.startsWith("insert")) return;
  const data = typeof event.data === "string" ? event.data : (type === "insertParagraph" || type === "insertLineBreak" ? "<div></div>" : "");
  if (wouldTextElementEditorOverflow(event.currentTarget, data)) {
    event.preventDefault();
    refuseTooLongTextElementInput();
  }
}

function handleTextElementEditorInput(event) {
  const session = textElementEditSession;
  if (!session) return;
  const editor = event.currentTarget;
  if (wouldTextElementEditorOverflow(editor, "")) {
    // Input that slipped past the check (composition, drag and drop) is taken back.
    try {
      document.execCommand("undo");
    } catch {
      // Nothing to take back: the copy below keeps what fits.
    }
    refuseTooLongTextElementInput();
  }
  session.pendingInput = true;
  if (typeof persistToLocalStorage === "function") persistToLocalStorage({ textEditing: true });
}

function handleTextElementEditorPaste(event) {
  event.preventDefault();
  const data = event.clipboardData ? event.clipboardData.getData("text/plain") : "";
  if (!data) return;
  if (wouldTextElementEditorOverflow(event.currentTarget, data)) {
    refuseTooLongTextElementInput();
    return;
  }
  try {
    document.execCommand("insertText", false, data);
  } catch {
    // A web view without the command inserts nothing rather than formatted markup.
  }
}

function handleTextElementEditorKeydown(event) {
  const finish = event.key === "Escape" || (event.key === "Enter" && (event.ctrlKey || event.metaKey));
  // Plain keys belong to the text; shortcuts with Ctrl or Meta (save, for one) still reach the page.
  if (finish || !(event.ctrlKey || event.metaKey)) event.stopPropagation();
  if (!finish) return;
  event.preventDefault();
  finishActiveTextElementEditSession();
}

function hideTextElementInlineEditor(editor) {
  if (!editor) return;
  // A hidden editor must not keep the focus (keys would still go to it).
  const active = editor.ownerDocument && editor.ownerDocument.activeElement;
  if (active && (active === editor || editor.contains(active)) && typeof editor.blur === "function") editor.blur();
  editor.hidden = true;
  editor.replaceChildren();
  editor.removeAttribute("data-element-id");
  editor.removeAttribute("data-workspace-token");
  editor.style.cssText = "";
}

function endTextElementEditSession() {
  textElementEditSession = null;
  hideTextElementInlineEditor(textElementInlineEditor);
}

function discardTextElementEditSession() {
  endTextElementEditSession();
  requestElementRender();
}

// Builds the editor's content from sanitised markup as nodes, never as page markup.
function appendRichTextTree(doc, parent, nodes) {
  for (const node of nodes) {
    if (node.text !== undefined) {
      parent.appendChild(doc.createTextNode(node.text));
      continue;
    }
    const child = doc.createElement(node.tag);
    const declared = parseRichTextStyle(node.style);
    if (node.style) child.setAttribute("style", node.style);
    if (declared.fontSize !== undefined) child.setAttribute(RICH_TEXT_LOGICAL_SIZE_ATTRIBUTE, String(declared.fontSize));
    appendRichTextTree(doc, child, node.children);
    parent.appendChild(child);
  }
}

function fillTextElementEditor(editor, element) {
  const doc = editor.ownerDocument;
  const fragment = doc.createDocumentFragment();
  appendRichTextTree(doc, fragment, sanitizeRichTextCached(getCustomElementTextHtml(element)).tree);
  editor.replaceChildren(fragment);
}

// The editor's markup with logical (world) sizes written back, ready to sanitise.
function readTextElementEditorMarkup(editor, session) {
  const clone = editor.cloneNode(true);
  const scale = session && session.appliedScale > 0 ? session.appliedScale : elementViewScale();
  for (const node of Array.from(clone.querySelectorAll("[style]"))) {
    const logical = node.getAttribute(RICH_TEXT_LOGICAL_SIZE_ATTRIBUTE);
    if (logical !== null) {
      node.style.fontSize = `${normalizeElementFontSize(logical)}px`;
    } else if (node.style.fontSize) {
      // Sizes the web view wrote itself (joining lines, for example) are screen sizes.
      const screen = Number.parseFloat(node.style.fontSize);
      if (Number.isFinite(screen)) node.style.fontSize = `${normalizeElementFontSize(screen / scale)}px`;
    }
    node.removeAttribute(RICH_TEXT_LOGICAL_SIZE_ATTRIBUTE);
  }
  for (const node of Array.from(clone.querySelectorAll(`[${RICH_TEXT_LOGICAL_SIZE_ATTRIBUTE}]`))) {
    node.removeAttribute(RICH_TEXT_LOGICAL_SIZE_ATTRIBUTE);
  }
  return clone.innerHTML;
}

function copyTextElementEditorIntoElement(session, element, options) {
  const editor = textElementInlineEditor;
  if (!editor || !element) return false;
  const html = sanitizeCustomElementTextHtml(readTextElementEditorMarkup(editor, session), element.text);
  element.textHtml = html;
  element.text = customElementPlainTextFromHtml(html);
  element.fontSize = normalizeElementFontSize(element.fontSize);
  const editorAlign = String(editor.style.textAlign || "").trim().toLowerCase();
  element.textAlign = normalizeCustomElementTextAlign(editorAlign || element.textAlign);
  session.pendingInput = false;
  if (options && options.preview) requestElementRender();
  return true;
}

// The element pending typing belongs to: the session's object, or one that replaced it under
// the same id in the same workspace.
function resolveTextElementFlushTarget(session) {
  if (isTextElementSessionAttached(session)) return session.elementRef;
  if (session.workspaceToken !== currentTextElementWorkspaceToken()) return null;
  const replacement = findCustomElementById(session.elementId);
  return replacement && replacement.type === "text" ? replacement : null;
}

function flushPendingTextElementEditor() {
  const session = textElementEditSession;
  if (!session || !session.pendingInput || !textElementInlineEditor) return false;
  const target = resolveTextElementFlushTarget(session);
  if (!target) return false;
  return copyTextElementEditorIntoElement(session, target);
}

function scheduleTextElementEditorFocus(token, action) {
  setTimeout(() => {
    const session = textElementEditSession;
    const editor = textElementInlineEditor;
    if (!session || session.token !== token || !editor || editor.hidden) return;
    if (typeof editor.focus === "function") editor.focus({ preventScroll: true });
    action(editor);
  }, 0);
}

function placeTextElementCaret(editor, options) {
  const doc = editor.ownerDocument;
  const selection = doc.defaultView && typeof doc.defaultView.getSelection === "function" ? doc.defaultView.getSelection() : null;
  if (!selection) return;
  let range = null;
  const x = Number(options.clientX);
  const y = Number(options.clientY);
  if (Number.isFinite(x) && Number.isFinite(y)) {
    const box = editor.getBoundingClientRect();
    const inside = x >= box.left && x <= box.right && y >= box.top && y <= box.bottom;
    if (inside && typeof doc.caretRangeFromPoint === "function") range = doc.caretRangeFromPoint(x, y);
    else if (inside && typeof doc.caretPositionFromPoint === "function") {
      const position = doc.caretPositionFromPoint(x, y);
      if (position) {
        range = doc.createRange();
        range.setStart(position.offsetNode, position.offset);
        range.collapse(true);
      }
    }
    if (range && !editor.contains(range.startContainer)) range = null;
  }
  if (!range) {
    range = doc.createRange();
    range.selectNodeContents(editor);
    if (!options.selectContents) range.collapse(false);
  }
  selection.removeAllRanges();
  selection.addRange(range);
  rememberActiveTextElementSelection();
}

function selectTextElementForEditing(element) {
  if (state.view.selectedElementId === element.id) {
    refreshElementPanel();
    return;
  }
  selectElement(element.id);
}

function beginTextElementEditSession(elementId, options) {
  const opts = options && typeof options === "object" ? options : {};
  const element = findCustomElementById(elementId === undefined || elementId === null ? state.view.selectedElementId : elementId);
  if (!element || element.type !== "text") return false;
  const running = textElementEditSession;
  if (running && running.elementId !== element.id) finishActiveTextElementEditSession();
  selectTextElementForEditing(element);
  const editor = ensureTextElementInlineEditor();
  if (!editor) return false;
  const current = textElementEditSession;
  if (current && current.elementId === element.id && isTextElementSessionValid(current)) {
    editor.hidden = false;
    positionActiveTextElementEditor();
    requestElementRender();
    scheduleTextElementEditorFocus(current.token, (target) => {
      const pointer = Number.isFinite(Number(opts.clientX)) && Number.isFinite(Number(opts.clientY));
      if (pointer) placeTextElementCaret(target, opts);
      else if (opts.preserveSelection === false) placeTextElementCaret(target, { selectContents: opts.selectContents });
      else restoreTextElementSelection();
    });
    return true;
  }
  if (current) finishActiveTextElementEditSession();
  textElementEditTokenCounter += 1;
  const session = {
    token: textElementEditTokenCounter,
    elementId: element.id,
    elementRef: element,
    workspaceToken: currentTextElementWorkspaceToken(),
    snapshot: takeTextElementSnapshot(element),
    pendingInput: false,
    selectionRange: null,
    appliedScale: elementViewScale(),
  };
  textElementEditSession = session;
  editor.hidden = false;
  editor.setAttribute("data-element-id", element.id);
  editor.setAttribute("data-workspace-token", session.workspaceToken);
  fillTextElementEditor(editor, element);
  positionActiveTextElementEditor();
  requestElementRender();
  scheduleTextElementEditorFocus(session.token, (target) => placeTextElementCaret(target, opts));
  return true;
}

function finishActiveTextElementEditSession(options) {
  const opts = options && typeof options === "object" ? options : {};
  const session = textElementEditSession;
  if (!session) return false;
  let target = null;
  let changed = false;
  if (textElementInlineEditor && isTextElementSessionAttached(session)) {
    target = session.elementRef;
    copyTextElementEditorIntoElement(session, target);
    changed = takeTextElementSnapshot(target) !== session.snapshot;
  } else if (textElementInlineEditor && session.pendingInput) {
    // The element was replaced under the same id: unsaved typing still goes into it.
    target = resolveTextElementFlushTarget(session);
    if (target) changed = copyTextElementEditorIntoElement(session, target);
  }
  endTextElementEditSession();
  if (target && changed && opts.recordHistory !== false) {
    refreshElementPanel();
    commitStateChange({ recordHistory: true });
    reportElementStatus("Updated text element.");
    return true;
  }
  refreshElementPanel();
  requestElementRender();
  return false;
}

function snapTextElementPixels(value) {
  const ratio = typeof window !== "undefined" && Number(window.devicePixelRatio) > 0 ? Number(window.devicePixelRatio) : 1;
  return Math.max(1, Math.round(value * ratio) / ratio);
}

function readCanvasOffsetInHost(host) {
  const canvas = dom.canvas;
  if (!canvas || !host || typeof canvas.getBoundingClientRect !== "function" || typeof host.getBoundingClientRect !== "function") {
    return { x: 0, y: 0 };
  }
  const canvasBox = canvas.getBoundingClientRect();
  const hostBox = host.getBoundingClientRect();
  return {
    x: canvasBox.left - hostBox.left - (Number(host.clientLeft) || 0) + (Number(host.scrollLeft) || 0),
    y: canvasBox.top - hostBox.top - (Number(host.clientTop) || 0) + (Number(host.scrollTop) || 0),
  };
}

// Screen geometry of the editor for an element at the current view (pure, for tests and layout).
function computeTextElementEditorBox(element, view) {
  const scale = Number(view.scale) > 0 ? Number(view.scale) : 1;
  const bounds = getCustomElementBounds(element);
  const width = bounds.right - bounds.left;
  const height = bounds.bottom - bounds.top;
  const padding = Math.max(0, (height - getCustomElementTextContentHeight(element)) / 2) * scale;
  return {
    left: bounds.left * scale + (Number(view.panX) || 0),
    top: bounds.top * scale + (Number(view.panY) || 0),
    width: Math.max(36, width) * scale,
    height: Math.max(24, height) * scale,
    paddingTop: padding,
    fontSize: normalizeElementFontSize(element.fontSize) * scale,
  };
}

function positionActiveTextElementEditor() {
  flushPendingTextElementEditor();
  const session = textElementEditSession;
  const editor = textElementInlineEditor;
  if (!session || !editor) return;
  if (!isTextElementSessionValid(session)) {
    // Typing is kept when the element is still there; otherwise the session just ends.
    if (resolveTextElementFlushTarget(session)) finishActiveTextElementEditSession();
    else discardTextElementEditSession();
    return;
  }
  const element = session.elementRef;
  const scale = elementViewScale();
  const box = computeTextElementEditorBox(element, state.view);
  const offset = readCanvasOffsetInHost(editor.parentNode);
  const px = (value) => `${snapTextElementPixels(value)}px`;
  const style = editor.style;
  style.left = px(box.left + offset.x);
  style.top = px(box.top + offset.y);
  style.width = px(box.width);
  style.height = px(box.height);
  style.minWidth = px(36 * scale);
  style.minHeight = px(24 * scale);
  style.paddingTop = box.paddingTop > 0 ? px(box.paddingTop) : "0px";
  style.paddingBottom = style.paddingTop;
  style.paddingLeft = "0px";
  style.paddingRight = "0px";
  style.fontSize = px(box.fontSize);
  style.lineHeight = String(RICH_TEXT_LINE_HEIGHT);
  style.color = elementStrokeColor(element);
  if (!style.textAlign) style.textAlign = normalizeCustomElementTextAlign(element.textAlign);
  style.transform = "none";
  rescaleTextElementEditorSizes(editor, session, scale);
}

function rescaleTextElementEditorSizes(editor, session, scale) {
  const previous = session.appliedScale > 0 ? session.appliedScale : scale;
  for (const node of Array.from(editor.querySelectorAll("[style]"))) {
    let logical = node.getAttribute(RICH_TEXT_LOGICAL_SIZE_ATTRIBUTE);
    if (logical === null && node.style.fontSize) {
      const screen = Number.parseFloat(node.style.fontSize);
      if (!Number.isFinite(screen)) continue;
      logical = String(normalizeElementFontSize(screen / previous));
      node.setAttribute(RICH_TEXT_LOGICAL_SIZE_ATTRIBUTE, logical);
    }
    if (logical !== null) node.style.fontSize = `${snapTextElementPixels(normalizeElementFontSize(logical) * scale)}px`;
  }
  session.appliedScale = scale;
}

function isScreenPointInsideTextElementEditTarget(element, screenX, screenY) {
  if (!element || element.type !== "text") return false;
  const point = elementScreenToWorld(screenX, screenY);
  const margin = Math.max(12 / elementViewScale(), 0.65 * normalizeElementFontSize(element.fontSize));
  const b = getCustomElementBounds(element);
  return point.x >= b.left - margin && point.x <= b.right + margin && point.y >= b.top - margin && point.y <= b.bottom + margin;
}

// ---- Selection and formatting -------------------------------------------------------------

function readTextElementSelection() {
  const doc = textElementPageDocument();
  const view = doc && doc.defaultView;
  return view && typeof view.getSelection === "function" ? view.getSelection() : null;
}

function rememberActiveTextElementSelection() {
  const session = textElementEditSession;
  const editor = textElementInlineEditor;
  const selection = readTextElementSelection();
  if (!session || !editor || !selection || selection.rangeCount === 0) return false;
  const range = selection.getRangeAt(0);
  if (!editor.contains(range.commonAncestorContainer)) return false;
  session.selectionRange = range.cloneRange();
  return true;
}

function restoreTextElementSelection() {
  const session = textElementEditSession;
  const editor = textElementInlineEditor;
  if (!session || !editor) return false;
  if (typeof editor.focus === "function") editor.focus({ preventScroll: true });
  const range = session.selectionRange;
  const selection = readTextElementSelection();
  if (!range || !selection || !editor.contains(range.commonAncestorContainer)) return false;
  selection.removeAllRanges();
  selection.addRange(range);
  return true;
}

function readSelectedTextElement() {
  const element = getSelectedCustomElement();
  return element && element.type === "text" ? element : null;
}

function runTextElementEditorCommand(command, value) {
  try {
    return document.execCommand(command, false, value) !== false;
  } catch {
    return false;
  }
}

function runTextElementFormatCommand(command) {
  if (!RICH_TEXT_FORMAT_COMMANDS.includes(command)) return false;
  const element = readSelectedTextElement();
  if (!element) return false;
  const started = !isTextElementEditingActive(element.id);
  if (started && !beginTextElementEditSession(element.id, { selectContents: true })) return false;
  const session = textElementEditSession;
  const editor = textElementInlineEditor;
  if (!restoreTextElementSelection() && editor) {
    editor.focus({ preventScroll: true });
    // A command on a note not being edited formats all of its text, not an empty caret.
    if (started) placeTextElementCaret(editor, { selectContents: true });
  }
  runTextElementEditorCommand("styleWithCSS", false);
  if (!runTextElementEditorCommand(command)) return false;
  copyTextElementEditorIntoElement(session, session.elementRef, { preview: true });
  rememberActiveTextElementSelection();
  syncTextElementFormatToolbar();
  return true;
}

function applyTextElementAlignment(value) {
  const element = readSelectedTextElement();
  if (!element) return false;
  const align = normalizeCustomElementTextAlign(value);
  const session = isTextElementEditingActive(element.id) ? textElementEditSession : null;
  if (session && textElementInlineEditor) {
    textElementInlineEditor.style.textAlign = align;
    if (!restoreTextElementSelection()) textElementInlineEditor.focus({ preventScroll: true });
    const command = align === "left" ? "justifyLeft" : align === "right" ? "justifyRight" : "justifyCenter";
    runTextElementEditorCommand(command);
    element.textAlign = align;
    copyTextElementEditorIntoElement(session, element, { preview: true });
  } else {
    element.textAlign = align;
    if (typeof commitStateChange === "function") commitStateChange({ recordHistory: true });
    reportElementStatus("Updated text element.");
    requestElementRender();
  }
  syncTextElementFormatToolbar();
  return true;
}

function findSizedTextElementSpan(node, editor) {
  let current = node && node.nodeType === 1 ? node : node && node.parentNode;
  while (current && current !== editor) {
    if (current.nodeType === 1 && current.hasAttribute(RICH_TEXT_LOGICAL_SIZE_ATTRIBUTE)) return current;
    current = current.parentNode;
  }
  return null;
}

function setTextElementSpanSize(span, size, scale) {
  span.setAttribute(RICH_TEXT_LOGICAL_SIZE_ATTRIBUTE, String(size));
  span.style.fontSize = `${snapTextElementPixels(size * scale)}px`;
}

// Sizes the selected content; true when the selection itself was sized.
function applyTextElementFontSizeToSelection(size) {
  const editor = textElementInlineEditor;
  const selection = readTextElementSelection();
  if (!editor || !selection || selection.rangeCount === 0) return false;
  const range = selection.getRangeAt(0);
  if (range.collapsed || !editor.contains(range.commonAncestorContainer)) return false;
  const scale = elementViewScale();
  const selectedText = range.toString();
  const sized = findSizedTextElementSpan(range.commonAncestorContainer, editor);
  let target = null;
  if (sized && sized.textContent === selectedText) {
    setTextElementSpanSize(sized, size, scale);
    target = sized;
  } else {
    const span = editor.ownerDocument.createElement("span");
    span.appendChild(range.extractContents());
    // Inner sizes would hide the new one.
    for (const inner of Array.from(span.querySelectorAll(`[${RICH_TEXT_LOGICAL_SIZE_ATTRIBUTE}]`))) {
      inner.removeAttribute(RICH_TEXT_LOGICAL_SIZE_ATTRIBUTE);
      inner.style.fontSize = "";
      if (!inner.getAttribute("style")) inner.removeAttribute("style");
    }
    setTextElementSpanSize(span, size, scale);
    range.insertNode(span);
    target = span;
  }
  const next = editor.ownerDocument.createRange();
  next.selectNodeContents(target);
  selection.removeAllRanges();
  selection.addRange(next);
  rememberActiveTextElementSelection();
  return true;
}

function applyTextElementFontSize(value, options) {
  const opts = options && typeof options === "object" ? options : {};
  const size = normalizeElementFontSize(value);
  const element = readSelectedTextElement();
  if (!element) return false;
  const session = isTextElementEditingActive(element.id) ? textElementEditSession : null;
  let selectionSized = false;
  if (session) {
    restoreTextElementSelection();
    try {
      selectionSized = applyTextElementFontSizeToSelection(size);
    } catch {
      selectionSized = false;
    }
    if (!selectionSized) {
      element.fontSize = size;
      positionActiveTextElementEditor();
    }
  } else {
    element.fontSize = size;
  }
  if (!opts.preserveControlValue && dom.elementFontSizeInput) dom.elementFontSizeInput.value = String(size);
  if (session) copyTextElementEditorIntoElement(session, element, { preview: true });
  else requestElementRender();
  if (selectionSized) syncTextElementFormatToolbar();
  else refreshElementPanel();
  const control = opts.returnFocusTo;
  if (control && typeof control.focus === "function") {
    const start = control.selectionStart;
    const end = control.selectionEnd;
    setTimeout(() => {
      control.focus({ preventScroll: true });
      try {
        if (start !== null && start !== undefined && typeof control.setSelectionRange === "function") control.setSelectionRange(start, end);
      } catch {
        // Number fields do not support text selection in every web view.
      }
    }, 0);
  }
  return true;
}

function readTextElementSelectionFontSize(element) {
  const editor = textElementInlineEditor;
  const base = normalizeElementFontSize(element.fontSize);
  const selection = readTextElementSelection();
  if (!editor || !selection || selection.rangeCount === 0) return base;
  const range = selection.getRangeAt(0);
  if (!editor.contains(range.commonAncestorContainer)) return base;
  const sizeOf = (node) => {
    const span = findSizedTextElementSpan(node, editor);
    return span ? normalizeElementFontSize(span.getAttribute(RICH_TEXT_LOGICAL_SIZE_ATTRIBUTE)) : base;
  };
  if (range.collapsed) return sizeOf(range.startContainer);
  const sizes = new Set();
  const doc = editor.ownerDocument;
  const walker = doc.createTreeWalker(range.commonAncestorContainer.nodeType === 1 ? range.commonAncestorContainer : range.commonAncestorContainer.parentNode, 4);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    if (!range.intersectsNode(node) || !node.data.trim()) continue;
    sizes.add(sizeOf(node));
  }
  if (sizes.size === 0) return sizeOf(range.startContainer);
  return sizes.size === 1 ? [...sizes][0] : null;
}

function queryTextElementCommandState(command) {
  try {
    return document.queryCommandState(command) === true;
  } catch {
    return false;
  }
}

function syncTextElementFormatToolbar() {
  const doc = textElementPageDocument();
  if (!doc) return;
  const element = readSelectedTextElement();
  const editing = Boolean(element) && isTextElementEditingActive(element.id);
  if (editing) rememberActiveTextElementSelection();
  for (const button of Array.from(doc.querySelectorAll("[data-element-text-command]"))) {
    button.disabled = !element;
    const on = editing && queryTextElementCommandState(button.getAttribute("data-element-text-command"));
    button.classList.toggle("is-active", on);
  }
  const field = dom.elementFontSizeInput;
  if (field) {
    field.disabled = !element;
    if (element && doc.activeElement !== field) {
      const size = editing ? readTextElementSelectionFontSize(element) : normalizeElementFontSize(element.fontSize);
      if (size !== null) field.value = String(size);
    }
  }
  const align = element ? normalizeCustomElementTextAlign(element.textAlign) : "";
  for (const button of Array.from(doc.querySelectorAll("[data-element-text-align]"))) {
    button.disabled = !element;
    button.classList.toggle("is-active", Boolean(element) && button.getAttribute("data-element-text-align") === align);
  }
}
