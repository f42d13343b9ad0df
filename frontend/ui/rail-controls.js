"use strict";
// Tool rail palettes, element insert mode and image loading, zoom operations, the time range
// with playback, and the focus tests that gate the keyboard shortcuts.

const ZOOM_BUTTON_STEP_PERCENT = 10;
const ZOOM_WHEEL_STEP_FACTOR = 1.12;
const RAIL_PALETTE_DEFAULT_GAP = 12;
const RAIL_PALETTE_DEFAULT_OPTICAL_TOP = -1;
const RAIL_PALETTE_MARGIN = 8;
const RAIL_NARROW_QUERY = "(max-width: 760px)";
const PLAYBACK_TICK_MS = 350;
const PLAYBACK_STEP_PCT = 1;
const TIME_SLIDER_STEPS_PER_PCT = 10;
const ELEMENT_INSERT_TYPES = Object.freeze(["rectangle", "triangle", "circle", "line", "arrow", "text", "image"]);

// ---- Focus tests and theme ----------------------------------------------------------------

function isTypingIntoInputField() {
  if (typeof document === "undefined") return false;
  const active = document.activeElement;
  if (!active) return false;
  const tag = String(active.tagName || "").toUpperCase();
  return tag === "INPUT" || tag === "TEXTAREA" || tag === "SELECT" || active.isContentEditable === true;
}

function isAnyModalOpen() {
  if (typeof document === "undefined") return false;
  for (const dialog of document.querySelectorAll(".ui-modal")) {
    const docked = dialog.hasAttribute("data-dock-panel") || dialog.classList.contains("docked-panel");
    if (!docked && isElementShown(dialog)) return true;
  }
  for (const backdrop of document.querySelectorAll(".modal-backdrop")) if (isElementShown(backdrop)) return true;
  return false;
}

function isDarkTheme() {
  const theme = state.settings ? state.settings.theme : "";
  return resolveEffectiveTheme(theme) === "dark";
}

// ---- Palettes -----------------------------------------------------------------------------

function readStyleNumber(element, name, fallback) {
  if (!element || typeof getComputedStyle !== "function") return fallback;
  const value = parseFloat(getComputedStyle(element).getPropertyValue(name));
  return Number.isFinite(value) ? value : fallback;
}

function positionRailMenu(menu, button) {
  if (!menu || menu.hidden || !button || typeof window === "undefined") return;
  if (typeof window.matchMedia === "function" && window.matchMedia(RAIL_NARROW_QUERY).matches) {
    menu.style.left = "";
    menu.style.top = "";
    return;
  }
  const stage = dom.graphStage || menu.offsetParent;
  if (!stage) return;
  const stageBox = stage.getBoundingClientRect();
  const rail = button.closest(".tool-rail");
  const anchor = (rail || button).getBoundingClientRect();
  const buttonBox = button.getBoundingClientRect();
  const gap = readStyleNumber(menu, "--rail-palette-gap", RAIL_PALETTE_DEFAULT_GAP);
  const opticalTop = readStyleNumber(menu, "--rail-palette-optical-top", RAIL_PALETTE_DEFAULT_OPTICAL_TOP);
  const borderTop = stage.clientTop || 0;
  const left = Math.max(RAIL_PALETTE_MARGIN, anchor.right - stageBox.left + gap);
  const maxTop = Math.max(RAIL_PALETTE_MARGIN, stageBox.height - menu.offsetHeight - RAIL_PALETTE_MARGIN);
  const top = Math.min(maxTop, Math.max(RAIL_PALETTE_MARGIN, buttonBox.top - stageBox.top - borderTop + opticalTop));
  menu.style.left = `${left}px`;
  menu.style.top = `${top}px`;
}

function positionRailCsvMenu() {
  positionRailMenu(dom.railCsvMenu, dom.railCsvBtn);
}

function positionRailElementMenu() {
  positionRailMenu(dom.railElementMenu, dom.railAddElementBtn);
}

function isRailMenuOpen(menu) {
  return Boolean(menu) && menu.hidden === false;
}

function setRailCsvButtonState(open) {
  const button = dom.railCsvBtn;
  if (!button) return;
  button.classList.toggle("is-active", open);
  button.setAttribute("aria-expanded", open ? "true" : "false");
}

function openRailCsvMenu() {
  if (!dom.railCsvMenu) return;
  closeRailElementMenu();
  dom.railCsvMenu.hidden = false;
  setRailCsvButtonState(true);
  positionRailCsvMenu();
}

function closeRailCsvMenu() {
  if (dom.railCsvMenu) dom.railCsvMenu.hidden = true;
  setRailCsvButtonState(false);
}

function toggleRailCsvMenu() {
  if (isRailMenuOpen(dom.railCsvMenu)) closeRailCsvMenu();
  else openRailCsvMenu();
  return isRailMenuOpen(dom.railCsvMenu);
}

function openRailElementMenu() {
  if (!dom.railElementMenu) return;
  closeRailCsvMenu();
  dom.railElementMenu.hidden = false;
  updateRailElementButtonState();
  positionRailElementMenu();
}

function closeRailElementMenu() {
  if (dom.railElementMenu) dom.railElementMenu.hidden = true;
  updateRailElementButtonState();
}

function toggleRailElementMenu() {
  if (isRailMenuOpen(dom.railElementMenu)) closeRailElementMenu();
  else openRailElementMenu();
  return isRailMenuOpen(dom.railElementMenu);
}

// Enabled options of a palette that are not inside a hidden part.
function listRailMenuOptions(menu) {
  if (!menu) return [];
  return Array.from(menu.querySelectorAll('[role="menuitem"]')).filter((item) => !item.disabled && !item.closest("[hidden]"));
}

// ---- Insert mode --------------------------------------------------------------------------

function setElementInsertMode(type, options) {
  const value = String(type ?? "").trim().toLowerCase();
  if (!ELEMENT_INSERT_TYPES.includes(value)) return false;
  const ui = state.ui;
  ui.elementInsertType = value;
  ui.pendingElementImageAsset = value === "image" && options && options.imageAsset ? options.imageAsset : null;
  updateRailElementButtonState();
  if (typeof setStatus === "function") {
    setStatus(value === "image"
      ? "Image ready. Click and drag on canvas to place it."
      : `Add ${customElementTypeLabel(value)} mode. Click and drag on canvas to place.`);
  }
  return true;
}

function clearElementInsertMode(options) {
  const opts = options && typeof options === "object" ? options : {};
  state.ui.elementInsertType = "";
  if (!opts.keepImageAsset) state.ui.pendingElementImageAsset = null;
  updateRailElementButtonState();
  if (!opts.silent && typeof setStatus === "function") setStatus("Element insert mode cleared.");
}

function updateRailElementButtonState() {
  const type = String(state.ui.elementInsertType || "");
  const surface = dom.canvasWrap || dom.canvas;
  if (surface && surface.classList) {
    surface.classList.toggle("is-placing-element", Boolean(type));
    if (type) surface.setAttribute("data-element-insert-type", type);
    else surface.removeAttribute("data-element-insert-type");
  }
  const open = isRailMenuOpen(dom.railElementMenu);
  const button = dom.railAddElementBtn;
  if (button) {
    button.classList.toggle("is-active", open || Boolean(type));
    button.setAttribute("aria-expanded", open ? "true" : "false");
    button.title = type ? `Add element mode: ${customElementTypeLabel(type)}` : "Add element";
  }
  if (dom.railElementMenu) {
    for (const option of dom.railElementMenu.querySelectorAll("[data-element-type]")) {
      option.classList.toggle("is-active", Boolean(type) && option.getAttribute("data-element-type") === type);
    }
  }
}

// ---- Images -------------------------------------------------------------------------------

function openImageElementPicker() {
  const input = dom.imageElementInput;
  if (!input) return;
  input.accept = "image/*";
  input.click();
}

function readFileAsDataUrl(file) {
  return new Promise((resolve, reject) => {
    try {
      const reader = new FileReader();
      reader.onload = () => resolve(String(reader.result || ""));
      reader.onerror = () => reject(new Error("Could not read file."));
      reader.readAsDataURL(file);
    } catch {
      reject(new Error("Could not read file."));
    }
  });
}

async function readImageElementAsset(file) {
  if (!file) throw new Error("No image file selected.");
  if (typeof assertCustomElementImageFileAllowed === "function") assertCustomElementImageFileAllowed(file);
  let stored = null;
  const desktop = typeof isDesktopInvestigationRuntime === "function" && isDesktopInvestigationRuntime();
  if (desktop && state.io.investigationPath && typeof storeBrowserFileInInvestigation === "function") {
    try {
      stored = await storeBrowserFileInInvestigation(file, "image");
    } catch (error) {
      console.warn("Could not store the image in the investigation:", error);
    }
  }
  const dataUrl = await readFileAsDataUrl(file);
  const imageSrc = typeof sanitizeCustomElementImageSrc === "function" ? sanitizeCustomElementImageSrc(dataUrl) : "";
  if (!imageSrc) throw new Error("Could not read a safe local image file.");
  const rawPath = stored && stored.relativePath ? String(stored.relativePath) : "";
  const imagePath = rawPath && typeof normalizeInvestigationRelativePath === "function" ? normalizeInvestigationRelativePath(rawPath) || "" : rawPath;
  return {
    imageSrc,
    imagePath,
    imageMimeType: String(file.type || "").trim().toLowerCase(),
    imageName: (stored && stored.fileName) || file.name || "image",
  };
}

async function handleImageElementFileChosen(input) {
  const file = input && input.files && input.files[0];
  if (!file) return;
  try {
    const asset = await readImageElementAsset(file);
    setElementInsertMode("image", { imageAsset: asset });
  } catch (error) {
    const message = error && error.message ? error.message : String(error);
    if (typeof setStatus === "function") setStatus(`Image load failed: ${message}`, { tone: "error" });
  } finally {
    input.value = "";
  }
}

// ---- Zoom ---------------------------------------------------------------------------------

function zoomInStepFactor() {
  return ZOOM_WHEEL_STEP_FACTOR;
}

function zoomOutStepFactor() {
  return 1 / ZOOM_WHEEL_STEP_FACTOR;
}

// With `options.preview` (a wheel step) the frame is a scaled copy until the wheel rests.
function zoomGraphAtPoint(factor, x, y, options) {
  const renderOptions = options && options.preview === true ? { zoomPreview: true } : undefined;
  const f = Number(factor);
  if (!Number.isFinite(f) || f <= 0) return false;
  const view = state.view;
  const current = Number(view.scale);
  const scale = Number.isFinite(current) && current > 0 ? current : 1;
  const px = Number(x) || 0;
  const py = Number(y) || 0;
  const panX = Number(view.panX) || 0;
  const panY = Number(view.panY) || 0;
  const worldX = (px - panX) / scale;
  const worldY = (py - panY) / scale;
  const next = Math.min(VIEW_ZOOM_MAX_SCALE, Math.max(VIEW_ZOOM_MIN_SCALE, scale * f));
  view.scale = next;
  if (next === scale) {
    // At a limit the view stays exactly where it is (no rounding drift of the pan).
    requestRender(false, renderOptions);
    return true;
  }
  view.panX = px - worldX * next;
  view.panY = py - worldY * next;
  requestRender(false, renderOptions);
  return true;
}

// "150 %" -> 150; blank or not a number -> NaN.
function parseZoomPercentInput(text) {
  const cleaned = String(text ?? "").replace(/%/g, "").trim();
  return cleaned === "" ? NaN : Number(cleaned);
}

function readCanvasDisplaySize() {
  const canvas = dom.canvas;
  const width = canvas ? Number(canvas.clientWidth) || Number(canvas.width) || 0 : 0;
  const height = canvas ? Number(canvas.clientHeight) || Number(canvas.height) || 0 : 0;
  return { width: width || VIEW_FALLBACK_WIDTH, height: height || VIEW_FALLBACK_HEIGHT };
}

function applyZoomPercent(percent) {
  const value = Number(percent);
  if (!Number.isFinite(value) || value <= 0) return false;
  const target = Math.min(VIEW_ZOOM_MAX_SCALE, Math.max(VIEW_ZOOM_MIN_SCALE, value / 100));
  const current = Number(state.view.scale) > 0 ? Number(state.view.scale) : 1;
  const { width, height } = readCanvasDisplaySize();
  return zoomGraphAtPoint(target / current, width / 2, height / 2);
}

function currentZoomPercent() {
  const scale = Number(state.view.scale);
  return Math.round((Number.isFinite(scale) && scale > 0 ? scale : 1) * 100);
}

function zoomInButtonStep() {
  return applyZoomPercent(currentZoomPercent() + ZOOM_BUTTON_STEP_PERCENT);
}

function zoomOutButtonStep() {
  return applyZoomPercent(currentZoomPercent() - ZOOM_BUTTON_STEP_PERCENT);
}

// ---- Time range ---------------------------------------------------------------------------

function hasTimeRangeData() {
  const meta = state.meta || {};
  return Number.isFinite(meta.timeMin) && Number.isFinite(meta.timeMax);
}

function clampPct(value) {
  const number = Number(value);
  return Number.isFinite(number) ? Math.min(100, Math.max(0, number)) : 0;
}

// New start and end percentages after one slider moved; the other one is pushed along.
function resolveTimeSliderChange(moved, startSliderValue, endSliderValue) {
  let start = clampPct(Number(startSliderValue) / TIME_SLIDER_STEPS_PER_PCT);
  let end = clampPct(Number(endSliderValue) / TIME_SLIDER_STEPS_PER_PCT);
  if (start > end) {
    if (moved === "start") end = start;
    else start = end;
  }
  return { start, end };
}

function writeTimeSliders() {
  const settings = state.settings;
  if (dom.timeStartRange) dom.timeStartRange.value = String(Math.round(clampPct(settings.timeStartPct) * TIME_SLIDER_STEPS_PER_PCT));
  if (dom.timeEndRange) dom.timeEndRange.value = String(Math.round(clampPct(settings.timeEndPct) * TIME_SLIDER_STEPS_PER_PCT));
}

function formatTimeReadout(ms) {
  if (typeof formatDateTime === "function") return formatDateTime(ms);
  const date = new Date(ms);
  return Number.isFinite(date.getTime()) ? date.toISOString().slice(0, 19).replace("T", " ") : "";
}

function setTimeReadout(readout, slider, text) {
  if (readout) {
    readout.textContent = text;
    readout.title = text;
  }
  if (slider) slider.setAttribute("aria-valuetext", text);
}

// The caption over the readouts: "All time" unless the filter is on and narrows the range.
function describeTimeRangeCaption(available, settings) {
  if (!available || settings.timeFilterEnabled !== true) return "All time";
  const start = clampPct(settings.timeStartPct);
  const end = clampPct(settings.timeEndPct);
  return Math.min(start, end) > 0 || Math.max(start, end) < 100 ? "Time window applied" : "All time";
}

function refreshTimeRangeLabel() {
  const settings = state.settings;
  const available = hasTimeRangeData();
  const section = dom.timeRangeSection;
  for (const control of [dom.timeStartRange, dom.timeEndRange, dom.timePlayBtn, dom.timeResetBtn, dom.timeFilterCheckbox]) {
    if (control) control.disabled = !available;
  }
  if (dom.timeRangeControl && dom.timeRangeControl.style) {
    dom.timeRangeControl.style.setProperty("--range-start", `${clampPct(settings.timeStartPct)}%`);
    dom.timeRangeControl.style.setProperty("--range-end", `${clampPct(settings.timeEndPct)}%`);
  }
  if (section && section.classList) {
    section.classList.toggle("is-time-disabled", !available);
    section.classList.toggle("is-time-inactive", available && settings.timeFilterEnabled !== true);
  }
  if (dom.timeRangeLabel) dom.timeRangeLabel.textContent = describeTimeRangeCaption(available, settings);
  if (!available) {
    setTimeReadout(dom.timeStartReadout, dom.timeStartRange, "No timestamp data");
    setTimeReadout(dom.timeEndReadout, dom.timeEndRange, "No timestamp data");
    return;
  }
  const [start, end] = getActiveTimeWindow();
  setTimeReadout(dom.timeStartReadout, dom.timeStartRange, formatTimeReadout(start));
  setTimeReadout(dom.timeEndReadout, dom.timeEndRange, formatTimeReadout(end));
}

// Slider moves and playback ticks rebuild at most once per animation frame.
let timeRangeRebuildPending = false;

function scheduleTimeRangeRebuild() {
  if (timeRangeRebuildPending) return;
  timeRangeRebuildPending = true;
  const run = () => {
    timeRangeRebuildPending = false;
    rebuildGraph({ preserveLayout: true, visualOnly: true });
    // Already inside a frame: the rebuilt graph is drawn in it, not one frame later.
    if (state.ui.renderPending && typeof flushPendingRender === "function") flushPendingRender();
  };
  if (typeof requestAnimationFrame === "function") requestAnimationFrame(run);
  else setTimeout(run, 16);
}

// Read by the actions benchmark to wait for the frame a time-slider move leads to.
function isTimeRangeRebuildPending() {
  return timeRangeRebuildPending;
}

function applyTimeSliderInput(moved) {
  const { start, end } = resolveTimeSliderChange(moved, dom.timeStartRange ? dom.timeStartRange.value : 0,
    dom.timeEndRange ? dom.timeEndRange.value : 1000);
  state.settings.timeStartPct = start;
  state.settings.timeEndPct = end;
  writeTimeSliders();
  refreshTimeRangeLabel();
  if (state.settings.timeFilterEnabled === true) scheduleTimeRangeRebuild();
}

function setPlaybackButtonText(text) {
  if (dom.timePlayBtn) dom.timePlayBtn.textContent = text;
}

function stopPlayback() {
  const ui = state.ui;
  if (ui.playbackTimerId !== null && ui.playbackTimerId !== undefined) clearInterval(ui.playbackTimerId);
  ui.playbackTimerId = null;
  setPlaybackButtonText("Playback");
}

function stopPlaybackIfTimeUnavailable() {
  if (!hasTimeRangeData()) stopPlayback();
}

function playbackTick() {
  const settings = state.settings;
  // A tick waits for the rebuild of the one before it instead of queueing another behind it.
  if (timeRangeRebuildPending) return;
  if (clampPct(settings.timeEndPct) >= 100) {
    stopPlayback();
    return;
  }
  settings.timeEndPct = Math.min(100, clampPct(settings.timeEndPct) + PLAYBACK_STEP_PCT);
  if (clampPct(settings.timeStartPct) > settings.timeEndPct) settings.timeStartPct = settings.timeEndPct;
  writeTimeSliders();
  refreshTimeRangeLabel();
  scheduleTimeRangeRebuild();
}

function togglePlayback() {
  const ui = state.ui;
  if (ui.playbackTimerId !== null && ui.playbackTimerId !== undefined) {
    stopPlayback();
    return false;
  }
  if (!hasTimeRangeData()) return false;
  const settings = state.settings;
  settings.timeFilterEnabled = true;
  if (dom.timeFilterCheckbox) dom.timeFilterCheckbox.checked = true;
  // From a range that already ends at the last transfer, play from the start rather than stop at once.
  if (clampPct(settings.timeEndPct) >= 100) settings.timeEndPct = clampPct(settings.timeStartPct);
  writeTimeSliders();
  refreshTimeRangeLabel();
  scheduleTimeRangeRebuild();
  setPlaybackButtonText("Pause");
  ui.playbackTimerId = setInterval(playbackTick, PLAYBACK_TICK_MS);
  return true;
}

function resetTimeRange() {
  stopPlayback();
  state.settings.timeStartPct = 0;
  state.settings.timeEndPct = 100;
  writeTimeSliders();
  refreshTimeRangeLabel();
  if (state.settings.timeFilterEnabled === true) scheduleTimeRangeRebuild();
}
