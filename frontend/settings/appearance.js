"use strict";
// Device preferences (appearance and the general settings kept per device), their mirror in the
// desktop's global configuration file, how they are applied to the page, and the settings dialog.
// Pure normalisers first, then storage, then the page attributes, then the dialog.

const DEVICE_PREFERENCES_VERSION = 1;
const DEVICE_PREFERENCES_STORAGE_KEY = "tavlo.device-preferences.v1";
const DEVICE_PREFERENCES_LEGACY_STORAGE_KEY = "coin-route-plotter.device-preferences.v1";
const GLOBAL_CONFIG_VERSION = 1;
// The backend refuses a larger file; a hand-edited one must not stall the page either.
const GLOBAL_CONFIG_MAX_BYTES = 1024 * 1024;
const DEFAULT_NODE_SIZE_MIN = 4;
const DEFAULT_NODE_SIZE_MAX = 30;
const DEFAULT_NODE_SIZE_FALLBACK = 10;
const APPEARANCE_DEFAULT_NODE_SHAPES = Object.freeze(["circle", "square", "triangle", "star", "hexagon"]);
const APPEARANCE_DARK_SCHEME_QUERY = "(prefers-color-scheme: dark)";
const SETTINGS_NARROW_QUERY = "(max-width: 820px)";
const SETTINGS_SAVED_NOTICE_MS = 1800;
const SETTINGS_PAGES = Object.freeze(["general", "appearance", "updates"]);
const APPEARANCE_SETTING_KEYS = Object.freeze(["theme", "fontSize", "accentColor", "defaultNodeShape", "defaultNodeSize"]);

const APPEARANCE_ACCENT_COLORS = Object.freeze({
  blue: Object.freeze({ base: "#2f65e8", activeText: "#ffffff" }),
  purple: Object.freeze({ base: "#7c3aed", activeText: "#ffffff" }),
  pink: Object.freeze({ base: "#db2777", activeText: "#ffffff" }),
  orange: Object.freeze({ base: "#f97316", activeText: "#111827" }),
  green: Object.freeze({ base: "#16a34a", activeText: "#ffffff" }),
  teal: Object.freeze({ base: "#0891b2", activeText: "#ffffff" }),
  black: Object.freeze({ base: "#111827", activeText: "#ffffff", darkBase: "#e5e7eb", darkActiveText: "#111827" }),
});

// ---------------------------------------------------------------------------------------------
// Normalisers: each accepts anything and never throws.

// Text of a stored value; objects and symbols count as nothing rather than "[object Object]".
function preferenceText(value) {
  if (typeof value === "string") return value;
  if (typeof value === "number" || typeof value === "boolean") return String(value);
  return "";
}

function isPlainPreferenceObject(value) {
  return Boolean(value) && typeof value === "object" && !Array.isArray(value);
}

function normalizeTheme(value) {
  const text = preferenceText(value).toLowerCase();
  return text === "dark" || text === "system" ? text : "light";
}

function systemPrefersDarkScheme() {
  try {
    if (typeof matchMedia !== "function") return false;
    const query = matchMedia(APPEARANCE_DARK_SCHEME_QUERY);
    return Boolean(query && query.matches);
  } catch {
    return false;
  }
}

function resolveEffectiveTheme(value) {
  const theme = normalizeTheme(value);
  if (theme !== "system") return theme;
  return systemPrefersDarkScheme() ? "dark" : "light";
}

function normalizeFontSize(value) {
  const text = preferenceText(value).toLowerCase();
  return text === "small" || text === "large" ? text : "medium";
}

function normalizeAccentColor(value) {
  const text = preferenceText(value).toLowerCase();
  return Object.prototype.hasOwnProperty.call(APPEARANCE_ACCENT_COLORS, text) ? text : "blue";
}

function normalizeDefaultNodeShape(value) {
  let text = preferenceText(value).trim().toLowerCase();
  if (text === "rectangle") text = "square";
  return APPEARANCE_DEFAULT_NODE_SHAPES.includes(text) ? text : DEFAULT_APPEARANCE_SETTINGS.defaultNodeShape;
}

// Empty text and null convert to 0 and so clamp to the smallest size; text that is no number gives 10.
function normalizeDefaultNodeSize(value) {
  let number;
  try {
    number = typeof value === "symbol" ? NaN : Number(value);
  } catch {
    number = NaN;
  }
  const rounded = Number.isFinite(number) ? Math.floor(number + 0.5) : DEFAULT_NODE_SIZE_FALLBACK;
  return Math.min(DEFAULT_NODE_SIZE_MAX, Math.max(DEFAULT_NODE_SIZE_MIN, rounded));
}

function normalizeDefaultWorkspaceOnLaunch(value) {
  const text = preferenceText(value).toLowerCase();
  return text === "first" || text === "new" ? text : "last-opened";
}

function normalizeDefaultGraphLayout(value) {
  const text = preferenceText(value).toLowerCase();
  return text === "preserve" || text === "fit" ? text : "auto";
}

function normalizeAutoLayoutMode(value) {
  return preferenceText(value).toLowerCase() === "flow" ? "flow" : "investigation";
}

function normalizeShowGridSetting(value, theme) {
  if (typeof value === "boolean") return value;
  return resolveEffectiveTheme(theme) === "light";
}

function getGeneralSettingsSnapshot(settings = state.settings) {
  const source = isPlainPreferenceObject(settings) ? settings : {};
  return {
    confirmBeforeDeleteNodes: source.confirmBeforeDeleteNodes !== false,
    defaultWorkspaceOnLaunch: normalizeDefaultWorkspaceOnLaunch(source.defaultWorkspaceOnLaunch),
    defaultGraphLayout: normalizeDefaultGraphLayout(source.defaultGraphLayout),
    autoLayoutMode: normalizeAutoLayoutMode(source.autoLayoutMode),
    autoHideGraphTextOnZoomOut: Boolean(source.autoHideGraphTextOnZoomOut),
    autoSaveWorkspace: source.autoSaveWorkspace !== false,
    restorePreviousWorkspace: source.restorePreviousWorkspace !== false,
  };
}

function getDefaultNodeStyleSettings(settings = state.settings) {
  const source = isPlainPreferenceObject(settings) ? settings : {};
  return {
    shape: normalizeDefaultNodeShape(source.defaultNodeShape),
    size: normalizeDefaultNodeSize(source.defaultNodeSize),
  };
}

function getUiFontScale() {
  const size = normalizeFontSize(state.settings ? state.settings.fontSize : "");
  if (size === "small") return 0.88;
  if (size === "large") return 1.18;
  return 1;
}

// ---------------------------------------------------------------------------------------------
// Device preferences.

function defaultDevicePreferences() {
  return {
    version: DEVICE_PREFERENCES_VERSION,
    appearance: {
      theme: DEFAULT_APPEARANCE_SETTINGS.theme,
      fontSize: DEFAULT_APPEARANCE_SETTINGS.fontSize,
      accentColor: DEFAULT_APPEARANCE_SETTINGS.accentColor,
      defaultNodeShape: DEFAULT_APPEARANCE_SETTINGS.defaultNodeShape,
      defaultNodeSize: DEFAULT_APPEARANCE_SETTINGS.defaultNodeSize,
    },
    general: getGeneralSettingsSnapshot(DEFAULT_WORKSPACE_SETTINGS),
  };
}

// Appearance values come from the `appearance` object, else from the older flat form at the top.
function pickAppearanceValue(raw, appearance, key, emptyFallsThrough) {
  const missing = (value) => value === undefined || value === null || (emptyFallsThrough && value === "");
  if (appearance && !missing(appearance[key])) return appearance[key];
  if (!missing(raw[key])) return raw[key];
  return DEFAULT_APPEARANCE_SETTINGS[key];
}

function normalizeDevicePreferences(raw) {
  const source = isPlainPreferenceObject(raw) ? raw : {};
  const appearance = isPlainPreferenceObject(source.appearance) ? source.appearance : null;
  return {
    version: DEVICE_PREFERENCES_VERSION,
    appearance: {
      theme: normalizeTheme(pickAppearanceValue(source, appearance, "theme", true)),
      fontSize: normalizeFontSize(pickAppearanceValue(source, appearance, "fontSize", true)),
      accentColor: normalizeAccentColor(pickAppearanceValue(source, appearance, "accentColor", true)),
      defaultNodeShape: normalizeDefaultNodeShape(pickAppearanceValue(source, appearance, "defaultNodeShape", true)),
      defaultNodeSize: normalizeDefaultNodeSize(pickAppearanceValue(source, appearance, "defaultNodeSize", false)),
    },
    general: isPlainPreferenceObject(source.general)
      ? getGeneralSettingsSnapshot(source.general)
      : getGeneralSettingsSnapshot(DEFAULT_WORKSPACE_SETTINGS),
  };
}

function readStoredDevicePreferencesText() {
  return readLocalStorageWithLegacy(DEVICE_PREFERENCES_STORAGE_KEY, [DEVICE_PREFERENCES_LEGACY_STORAGE_KEY]);
}

function parseStoredDevicePreferences(text) {
  if (typeof text !== "string" || text === "") return null;
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

function loadDevicePreferences() {
  const parsed = parseStoredDevicePreferences(readStoredDevicePreferencesText());
  return parsed === null ? defaultDevicePreferences() : normalizeDevicePreferences(parsed);
}

function loadStoredDeviceAppearancePreference() {
  const parsed = parseStoredDevicePreferences(readStoredDevicePreferencesText());
  return parsed === null ? null : normalizeDevicePreferences(parsed).appearance;
}

// Writes the normalised preferences to local storage; a failed write is ignored (they still apply).
function writeDevicePreferencesToLocalStorage(preferences) {
  const storage = getPageLocalStorage();
  if (!storage) return false;
  try {
    storage.setItem(DEVICE_PREFERENCES_STORAGE_KEY, JSON.stringify(preferences));
  } catch {
    return false;
  }
  try {
    storage.removeItem(DEVICE_PREFERENCES_LEGACY_STORAGE_KEY);
  } catch {
    // The copy under the current key is what counts from now on.
  }
  return true;
}

function overlayDevicePreferences(base, patch) {
  const source = isPlainPreferenceObject(patch) ? patch : {};
  return {
    ...base,
    ...source,
    appearance: { ...base.appearance, ...(isPlainPreferenceObject(source.appearance) ? source.appearance : {}) },
    general: { ...base.general, ...(isPlainPreferenceObject(source.general) ? source.general : {}) },
  };
}

function saveDevicePreferences(preferences) {
  const normalized = normalizeDevicePreferences(preferences);
  writeDevicePreferencesToLocalStorage(normalized);
  // A save made while the file is still being read is replayed over what the read brings in.
  if (globalConfigReadInFlight) preferenceSavesDuringRead.push(normalized);
  scheduleGlobalConfigWrite();
  return normalized;
}

function persistDevicePreferencesPatch(patch) {
  return saveDevicePreferences(overlayDevicePreferences(loadDevicePreferences(), patch));
}

function applyDevicePreferencesToState(options = {}) {
  const preferences = loadDevicePreferences();
  Object.assign(state.settings, preferences.general);
  Object.assign(state.settings, preferences.appearance);
  state.settings.showGrid = normalizeShowGridSetting(state.settings.showGrid, state.settings.theme);
  if (!options || options.applyControls !== false) applySettingsToControls();
  return preferences;
}

// ---------------------------------------------------------------------------------------------
// The global configuration file (desktop runtime only).

let globalConfigStorageReady = false;
let globalConfigReadInFlight = null;
let preferenceSavesDuringRead = [];
let globalConfigWriteRunning = false;
let globalConfigWriteQueued = false;
let globalConfigWritePromise = null;
const globalConfigReportedProblems = new Set();

function getDesktopInvoke() {
  const scope = typeof window !== "undefined" ? window : globalThis;
  const publicApi = scope.__TAVLO__;
  if (publicApi && publicApi.core && typeof publicApi.core.invoke === "function") {
    return publicApi.core.invoke.bind(publicApi.core);
  }
  const internals = scope.__TAVLO_INTERNALS__;
  if (internals && typeof internals.invoke === "function") return internals.invoke.bind(internals);
  return null;
}

function buildGlobalConfigPayload() {
  return { version: GLOBAL_CONFIG_VERSION, devicePreferences: loadDevicePreferences() };
}

function reportGlobalConfigProblemOnce(kind, message, detail) {
  if (globalConfigReportedProblems.has(kind)) return;
  globalConfigReportedProblems.add(kind);
  try {
    console.warn(message, detail);
  } catch {
    // Console unavailable.
  }
}

function utf8ByteLength(text) {
  if (typeof TextEncoder === "function") return new TextEncoder().encode(text).length;
  return unescape(encodeURIComponent(text)).length;
}

// The file's text as a payload: { version 1, devicePreferences or null }, or null with a reason
// when the file is unusable (too large, not JSON, another version). Pure.
function parseGlobalConfigText(text) {
  if (text === null || text === undefined || text === "") {
    return { payload: { version: GLOBAL_CONFIG_VERSION, devicePreferences: null }, problem: "" };
  }
  if (typeof text !== "string") return { payload: null, problem: "not-text" };
  if (utf8ByteLength(text) > GLOBAL_CONFIG_MAX_BYTES) return { payload: null, problem: "too-large" };
  let parsed;
  try {
    parsed = JSON.parse(text);
  } catch {
    return { payload: null, problem: "not-json" };
  }
  if (isPlainPreferenceObject(parsed) && parsed.version !== undefined && parsed.version !== GLOBAL_CONFIG_VERSION) {
    return { payload: null, problem: "other-version" };
  }
  const preferences = isPlainPreferenceObject(parsed) && isPlainPreferenceObject(parsed.devicePreferences)
    ? normalizeDevicePreferences(parsed.devicePreferences)
    : null;
  return { payload: { version: GLOBAL_CONFIG_VERSION, devicePreferences: preferences }, problem: "" };
}

// The merge decision, pure: which preferences win, and whether the file must be written.
function decideGlobalConfigMerge(filePayload, localPayload) {
  const defaultsText = JSON.stringify(defaultDevicePreferences());
  let merged = null;
  if (filePayload.devicePreferences) merged = filePayload.devicePreferences;
  else if (localPayload.devicePreferences && JSON.stringify(localPayload.devicePreferences) !== defaultsText) {
    merged = localPayload.devicePreferences;
  }
  const mergedPayload = { version: GLOBAL_CONFIG_VERSION, devicePreferences: merged };
  return {
    merged,
    mergedPayload,
    writeFile: JSON.stringify(mergedPayload) !== JSON.stringify(filePayload),
  };
}

const GLOBAL_CONFIG_PROBLEM_TEXT = Object.freeze({
  "not-text": "the answer is not text",
  "too-large": "the file is larger than 1 MB",
  "not-json": "the file is not JSON",
  "other-version": "the file has another version",
});

async function readAndMergeGlobalConfig(invoke) {
  const before = loadDevicePreferences();
  const answer = await invoke("tavlo_read_global_config");
  const local = buildGlobalConfigPayload();
  const { payload: filePayload, problem } = parseGlobalConfigText(answer);
  if (!filePayload) {
    // An unusable file leaves the local preferences in force; the next save replaces it.
    reportGlobalConfigProblemOnce(problem, "Could not initialize file-backed global config.", GLOBAL_CONFIG_PROBLEM_TEXT[problem] || problem);
    return;
  }
  const decision = decideGlobalConfigMerge(filePayload, local);
  const savedMeanwhile = preferenceSavesDuringRead.slice();
  if (decision.merged) writeDevicePreferencesToLocalStorage(decision.merged);
  if (savedMeanwhile.length) {
    // The user changed something while the file was read: keep the file's other values and the change.
    let combined = decision.merged || local.devicePreferences;
    for (const saved of savedMeanwhile) combined = overlayChangedPreferences(combined, saved, before);
    writeDevicePreferencesToLocalStorage(normalizeDevicePreferences(combined));
    return; // The write loop started by that save writes the combined preferences after this read.
  }
  if (decision.writeFile) {
    await invoke("tavlo_write_global_config", { payload: JSON.stringify(decision.mergedPayload, null, 2) });
  }
}

// Applies to `target` only the values in which `saved` differs from what local storage held
// when the read began, so a save during the read changes just what the user changed.
function overlayChangedPreferences(target, saved, before) {
  const result = { ...target, appearance: { ...target.appearance }, general: { ...target.general } };
  for (const group of ["appearance", "general"]) {
    for (const key of Object.keys(saved[group])) {
      if (!before || !before[group] || saved[group][key] !== before[group][key]) result[group][key] = saved[group][key];
    }
  }
  return result;
}

async function initializeGlobalConfigStorage(options = {}) {
  const forceReload = Boolean(options && options.forceReload === true);
  if (globalConfigStorageReady && !forceReload) {
    if (globalConfigReadInFlight) await globalConfigReadInFlight;
    return buildGlobalConfigPayload();
  }
  const invoke = getDesktopInvoke();
  if (!invoke) return buildGlobalConfigPayload();
  globalConfigStorageReady = true;
  preferenceSavesDuringRead = [];
  const reading = (async () => {
    try {
      await readAndMergeGlobalConfig(invoke);
    } catch (error) {
      reportGlobalConfigProblemOnce(`failure:${String(error && error.message ? error.message : error)}`,
        "Could not initialize file-backed global config.", error);
    }
  })();
  globalConfigReadInFlight = reading;
  try {
    await reading;
  } finally {
    if (globalConfigReadInFlight === reading) globalConfigReadInFlight = null;
    preferenceSavesDuringRead = [];
  }
  return buildGlobalConfigPayload();
}

// One write in flight; a burst of saves ends in at most one more write, carrying the values as
// they are when it starts. Resolves with { ok, error }.
async function runGlobalConfigWriteLoop(invoke) {
  try {
    if (globalConfigReadInFlight) await globalConfigReadInFlight;
    while (globalConfigWriteQueued) {
      globalConfigWriteQueued = false;
      await invoke("tavlo_write_global_config", { payload: JSON.stringify(buildGlobalConfigPayload(), null, 2) });
    }
    return { ok: true, error: null };
  } catch (error) {
    try {
      console.warn("Could not write file-backed global config.", error);
    } catch {
      // Console unavailable.
    }
    return { ok: false, error };
  } finally {
    // Cleared right after the last check of the queue, with no await in between, so a save that
    // comes later always starts a new loop.
    globalConfigWriteRunning = false;
  }
}

function scheduleGlobalConfigWrite() {
  const invoke = getDesktopInvoke();
  if (!invoke) return;
  globalConfigWriteQueued = true;
  if (globalConfigWriteRunning) return;
  globalConfigWriteRunning = true;
  globalConfigWritePromise = runGlobalConfigWriteLoop(invoke);
}

// Settles once the preferences saved so far reached the file (at once in a plain browser).
function waitForDevicePreferencesWrite() {
  if (!getDesktopInvoke() || !globalConfigWritePromise) return Promise.resolve({ ok: true, error: null });
  return globalConfigWritePromise;
}

// ---------------------------------------------------------------------------------------------
// Page attributes and accent properties.

function appearanceTargets() {
  if (typeof document === "undefined") return [];
  return [document.documentElement, document.body].filter(Boolean);
}

function appearanceCommit(options) {
  commitStateChange(options);
}

function refreshAppearanceDetailPanels() {
  if (typeof refreshAllPanels === "function") refreshAllPanels();
}

// The custom properties of an accent in a theme; pure.
function accentPropertyValues(accent, effectiveTheme) {
  const entry = APPEARANCE_ACCENT_COLORS[normalizeAccentColor(accent)];
  const dark = effectiveTheme === "dark";
  const base = dark && entry.darkBase ? entry.darkBase : entry.base;
  const activeText = dark && entry.darkActiveText ? entry.darkActiveText : entry.activeText;
  const mix = (lightPct, darkPct, other) => {
    const pct = dark ? darkPct : lightPct;
    return `color-mix(in srgb, ${base} ${pct}%, var(${other}) ${100 - pct}%)`;
  };
  return {
    "--accent": base,
    "--focus": base,
    "--chrome-active": base,
    "--rail-primary-bg": base,
    "--node-editor-pill-text": base,
    "--node-editor-slider-thumb": base,
    "--chrome-active-text": activeText,
    "--accent-soft": mix(12, 28, "--panel"),
    "--accent-line": mix(42, 68, "--line"),
    "--rail-primary-bg-hover": mix(86, 82, "--panel"),
    "--rail-primary-border": mix(76, 76, "--line"),
    "--node-editor-pill-bg": mix(14, 24, "--panel"),
    "--node-editor-pill-border": mix(32, 46, "--line"),
    "--node-editor-slider-track": mix(18, 34, "--panel"),
  };
}

function applyAccentProperties() {
  const values = accentPropertyValues(state.settings.accentColor, resolveEffectiveTheme(state.settings.theme));
  for (const element of appearanceTargets()) {
    for (const [name, value] of Object.entries(values)) element.style.setProperty(name, value);
  }
}

function setThemeAttributes(preference, effective) {
  for (const element of appearanceTargets()) {
    element.setAttribute("data-theme", effective);
    if (preference) element.setAttribute("data-theme-preference", preference);
  }
}

let colorSchemeListenerAttached = false;

function handleSystemColorSchemeChange() {
  if (normalizeTheme(state.settings.theme) !== "system") return;
  setThemeAttributes("", resolveEffectiveTheme("system"));
  applyAccentProperties();
  applyGridVisibility();
  refreshAppearanceDetailPanels();
  appearanceCommit({ persist: false, render: true });
}

function attachColorSchemeListener() {
  if (colorSchemeListenerAttached) return;
  if (typeof matchMedia !== "function") return;
  let query;
  try {
    query = matchMedia(APPEARANCE_DARK_SCHEME_QUERY);
  } catch {
    return;
  }
  if (!query) return;
  if (typeof query.addEventListener === "function") query.addEventListener("change", handleSystemColorSchemeChange);
  else if (typeof query.addListener === "function") query.addListener(handleSystemColorSchemeChange);
  else return;
  colorSchemeListenerAttached = true;
}

function wantsDevicePersist(options) {
  return !options || options.devicePersist !== false;
}

function wantsProjectPersist(options) {
  return !options || options.persist !== false;
}

function applyTheme(theme, options = {}) {
  const preference = normalizeTheme(theme);
  state.settings.theme = preference;
  if (wantsDevicePersist(options)) persistDevicePreferencesPatch({ appearance: { theme: preference } });
  setThemeAttributes(preference, resolveEffectiveTheme(preference));
  attachColorSchemeListener();
  applyAccentProperties();
  syncAppearanceControls();
  applyGridVisibility();
  refreshAppearanceDetailPanels();
  appearanceCommit({ persist: wantsProjectPersist(options), render: true });
}

function applyFontSize(size, options = {}) {
  const value = normalizeFontSize(size);
  state.settings.fontSize = value;
  if (wantsDevicePersist(options)) persistDevicePreferencesPatch({ appearance: { fontSize: value } });
  if (typeof document !== "undefined" && document.body) document.body.setAttribute("data-font-size", value);
  syncAppearanceControls();
  appearanceCommit({ persist: wantsProjectPersist(options), render: true });
}

function applyAccentColor(accent, options = {}) {
  const value = normalizeAccentColor(accent);
  state.settings.accentColor = value;
  if (wantsDevicePersist(options)) persistDevicePreferencesPatch({ appearance: { accentColor: value } });
  applyAccentProperties();
  syncAppearanceControls();
  refreshAppearanceDetailPanels();
  appearanceCommit({ persist: wantsProjectPersist(options), render: true });
}

function finishDefaultNodeStyleChange(options, statusMessage) {
  const style = getDefaultNodeStyleSettings();
  state.settings.defaultNodeShape = style.shape;
  state.settings.defaultNodeSize = style.size;
  if (wantsDevicePersist(options)) {
    persistDevicePreferencesPatch({ appearance: { defaultNodeShape: style.shape, defaultNodeSize: style.size } });
  }
  syncAppearanceControls();
  if (!options || options.commit !== false) appearanceCommit({ persist: false, render: false });
  if ((!options || options.status !== false) && typeof setStatus === "function") setStatus(statusMessage, { force: true });
}

function applyDefaultNodeShape(shape, options = {}) {
  state.settings.defaultNodeShape = normalizeDefaultNodeShape(shape);
  finishDefaultNodeStyleChange(options, "Default node shape updated.");
}

function applyDefaultNodeSize(size, options = {}) {
  state.settings.defaultNodeSize = normalizeDefaultNodeSize(size);
  finishDefaultNodeStyleChange(options, "Default node size updated.");
}

function applyGridVisibility() {
  state.settings.showGrid = normalizeShowGridSetting(state.settings.showGrid, state.settings.theme);
  const button = typeof dom === "object" && dom ? dom.railGridBtn : null;
  if (!button) return;
  const shown = state.settings.showGrid;
  button.classList.toggle("is-active", shown);
  button.setAttribute("aria-pressed", shown ? "true" : "false");
  button.title = shown ? "Hide grid" : "Show grid";
  if (!button.querySelector(".tavlo-icon-grid")) {
    const icon = document.createElement("span");
    icon.className = "tavlo-asset-icon tavlo-icon-grid";
    icon.setAttribute("aria-hidden", "true");
    button.replaceChildren(icon);
  }
}

function setGridEnabled(enabled, options = {}) {
  state.settings.showGrid = Boolean(enabled);
  applyGridVisibility();
  appearanceCommit({ persist: wantsProjectPersist(options), render: true });
}

// ---------------------------------------------------------------------------------------------
// Controls.

function settingsElement(id) {
  if (typeof dom === "object" && dom && dom[id]) return dom[id];
  return typeof document !== "undefined" ? document.getElementById(id) : null;
}

function markOptionGroup(attribute, value) {
  if (typeof document === "undefined") return;
  for (const button of document.querySelectorAll(`[${attribute}]`)) {
    const active = button.getAttribute(attribute) === value;
    button.classList.toggle("is-active", active);
    button.setAttribute("aria-checked", active ? "true" : "false");
    button.tabIndex = active ? 0 : -1;
  }
}

// A history step's load and the appearance it puts back each ask for the controls again; held,
// they are brought in line once, from the settings the step ends with.
let appearanceControlsSyncHeld = 0;
let appearanceControlsSyncMissed = false;

function holdAppearanceControlsSync(work) {
  appearanceControlsSyncHeld += 1;
  try {
    return work();
  } finally {
    appearanceControlsSyncHeld -= 1;
    if (appearanceControlsSyncHeld === 0 && appearanceControlsSyncMissed) {
      appearanceControlsSyncMissed = false;
      syncAppearanceControls();
    }
  }
}

function syncAppearanceControls() {
  if (appearanceControlsSyncHeld > 0) {
    appearanceControlsSyncMissed = true;
    return;
  }
  const settings = state.settings;
  const theme = normalizeTheme(settings.theme);
  const fontSize = normalizeFontSize(settings.fontSize);
  const accent = normalizeAccentColor(settings.accentColor);
  const { shape, size } = getDefaultNodeStyleSettings(settings);
  const themeSelect = settingsElement("settingsThemeSelect");
  if (themeSelect) themeSelect.value = theme;
  const fontSelect = settingsElement("settingsFontSizeSelect");
  if (fontSelect) fontSelect.value = fontSize;
  if (typeof document === "undefined") return;
  const fontGroup = document.querySelector(".settings-font-size-options");
  if (fontGroup) fontGroup.setAttribute("data-selected-size", fontSize);
  markOptionGroup("data-settings-theme-option", theme);
  markOptionGroup("data-settings-font-size-option", fontSize);
  markOptionGroup("data-settings-accent-option", accent);
  const shapeGroup = settingsElement("settingsDefaultNodeShapeButtons");
  if (shapeGroup) {
    shapeGroup.setAttribute("data-selected-shape", shape);
    for (const button of shapeGroup.querySelectorAll(".node-shape-btn[data-node-shape]")) {
      const active = normalizeDefaultNodeShape(button.getAttribute("data-node-shape")) === shape;
      button.classList.toggle("is-active", active);
      button.setAttribute("aria-pressed", active ? "true" : "false");
    }
  }
  const slider = settingsElement("settingsDefaultNodeSizeInput");
  if (slider) slider.value = String(size);
  const number = settingsElement("settingsDefaultNodeSizeNumber");
  if (number && typeof document !== "undefined" && document.activeElement !== number) number.value = String(size);
  const pill = settingsElement("settingsDefaultNodeSizeValuePill");
  if (pill) pill.textContent = String(size);
}

const GENERAL_SETTING_CONTROLS = Object.freeze([
  ["settingsConfirmBeforeDeleteNodesInput", "confirmBeforeDeleteNodes", "checkbox"],
  ["settingsDefaultWorkspaceOnLaunchSelect", "defaultWorkspaceOnLaunch", "select"],
  ["settingsDefaultGraphLayoutSelect", "defaultGraphLayout", "select"],
  ["settingsAutoLayoutModeSelect", "autoLayoutMode", "select"],
  ["settingsAutoHideGraphTextOnZoomOutInput", "autoHideGraphTextOnZoomOut", "checkbox"],
  ["settingsAutoSaveWorkspaceInput", "autoSaveWorkspace", "checkbox"],
  ["settingsRestorePreviousWorkspaceInput", "restorePreviousWorkspace", "checkbox"],
]);

function syncGeneralSettingsControls() {
  const general = getGeneralSettingsSnapshot(state.settings);
  for (const [id, key, kind] of GENERAL_SETTING_CONTROLS) {
    const control = settingsElement(id);
    if (!control) continue;
    if (kind === "checkbox") control.checked = Boolean(general[key]);
    else {
      control.value = general[key];
      if (typeof syncCustomSelect === "function") syncCustomSelect(control, { rebuild: true });
    }
  }
}

function applySettingsToControls() {
  const settings = state.settings;
  Object.assign(settings, normalizeWorkspaceSettings(settings));
  settings.theme = normalizeTheme(settings.theme);
  settings.fontSize = normalizeFontSize(settings.fontSize);
  settings.accentColor = normalizeAccentColor(settings.accentColor);
  settings.defaultNodeShape = normalizeDefaultNodeShape(settings.defaultNodeShape);
  settings.defaultNodeSize = normalizeDefaultNodeSize(settings.defaultNodeSize);
  settings.showGrid = normalizeShowGridSetting(settings.showGrid, settings.theme);

  const leaves = settingsElement("collapseLeavesCheckbox");
  if (leaves) leaves.checked = Boolean(settings.collapseLeaves);
  const timeFilter = settingsElement("timeFilterCheckbox");
  if (timeFilter) timeFilter.checked = Boolean(settings.timeFilterEnabled);
  const start = settingsElement("timeStartRange");
  if (start) start.value = String(Math.round(settings.timeStartPct * 10));
  const end = settingsElement("timeEndRange");
  if (end) end.value = String(Math.round(settings.timeEndPct * 10));

  callIfPresent("syncLayoutLockControls");
  syncAppearanceControls();
  syncGeneralSettingsControls();
  const limitInput = settingsElement("tracePathLimitInput");
  if (limitInput) {
    const limit = Math.floor(Number(settings.tracePathLimit));
    limitInput.value = String(Number.isFinite(limit) && limit > 0 ? Math.min(20, Math.max(1, limit)) : 5);
  }
  callIfPresent("syncTracePathLimitControls");
  callIfPresent("refreshNumberSteppers");

  applyTheme(settings.theme, { persist: false, devicePersist: false });
  applyFontSize(settings.fontSize, { persist: false, devicePersist: false });
  applyAccentColor(settings.accentColor, { persist: false, devicePersist: false });

  callIfPresent("updateElementInsertButtons");
  callIfPresent("refreshTimeRangeLabel");
  resizeCanvasIfItsBoxChanged();
  if (typeof requestRender === "function") requestRender();
}

// Settings applied (an undo step, a workspace load) mostly leave the canvas's box as it was; giving
// the canvas its own size again would still clear it and drop its backing store.
function resizeCanvasIfItsBoxChanged() {
  const canvas = typeof dom === "object" && dom ? dom.canvas : null;
  const wrap = typeof dom === "object" && dom ? dom.canvasWrap : null;
  if (canvas && wrap && typeof wrap.getBoundingClientRect === "function" && canvas.style) {
    const box = wrap.getBoundingClientRect();
    const width = Math.floor(Number(box.width) || 0);
    const height = Math.floor(Number(box.height) || 0);
    if (canvas.width === Math.max(1, width) && canvas.height === Math.max(1, height)
      && canvas.style.width === `${width}px` && canvas.style.height === `${height}px`) {
      callIfPresent("positionRailCsvMenu");
      callIfPresent("positionRailElementMenu");
      return;
    }
  }
  callIfPresent("resizeCanvas");
}

// ---------------------------------------------------------------------------------------------
// Default node style for nodes new to an import.

function captureDefaultNodeStyleExistingNodeIds() {
  const graph = state.graph;
  if (graph && graph.nodes && typeof graph.nodes.keys === "function" && graph.nodes.size > 0) return new Set(graph.nodes.keys());
  if (graph && graph.visibleNodeIds && typeof graph.visibleNodeIds.forEach === "function" && graph.visibleNodeIds.size > 0) {
    return new Set(graph.visibleNodeIds);
  }
  return new Set();
}

function isVirtualGraphNode(id) {
  const nodes = state.graph && state.graph.nodes;
  const node = nodes && typeof nodes.get === "function" ? nodes.get(id) : null;
  return Boolean(node && node.virtual);
}

function hasNodeStyleOverride(id) {
  const overrides = state.nodeStyleOverrides;
  if (!overrides || !Object.prototype.hasOwnProperty.call(overrides, id)) return false;
  const entry = overrides[id];
  return Boolean(entry) && typeof entry === "object" && Object.keys(entry).length > 0;
}

function applyDefaultNodeStylesForTransactions(transactions, options = {}) {
  const list = Array.isArray(transactions) ? transactions : [];
  const existing = options && options.existingNodeIds && typeof options.existingNodeIds.has === "function"
    ? options.existingNodeIds
    : new Set();
  if (!state.nodeStyleOverrides || typeof state.nodeStyleOverrides !== "object") state.nodeStyleOverrides = {};
  const style = getDefaultNodeStyleSettings();
  const stamped = new Set();
  // Imports repeat the same endpoints many times: each endpoint and hint is resolved once.
  // Hint -> (endpoint -> id); a hint that is no text is resolved on every use.
  const resolved = new Map();
  const resolve = (raw, hint) => {
    const hintKey = hint || "";
    if (typeof hintKey !== "string" || typeof raw !== "string") return normalizeNodeIdentityKey(raw, hint);
    let byRaw = resolved.get(hintKey);
    if (byRaw === undefined) {
      byRaw = new Map();
      resolved.set(hintKey, byRaw);
    }
    let id = byRaw.get(raw);
    if (id === undefined) {
      id = normalizeNodeIdentityKey(raw, hint);
      byRaw.set(raw, id);
    }
    return id;
  };
  const endpointNodeIdsOf = options && typeof options.endpointNodeIdsOf === "function" ? options.endpointNodeIdsOf : getTxEndpointNodeIds;
  for (const tx of list) {
    if (!tx || typeof tx !== "object") continue;
    const hint = (options && options.chainCode) || tx.chainCode || tx.chain;
    for (const raw of endpointNodeIdsOf(tx)) {
      const id = resolve(raw, hint);
      if (!id || stamped.has(id)) continue;
      if (isBridgeNodeIdentity(id) || isVirtualGraphNode(id) || existing.has(id) || hasNodeStyleOverride(id)) continue;
      state.nodeStyleOverrides[id] = { size: style.size, shape: style.shape };
      stamped.add(id);
    }
  }
  return stamped.size;
}

// ---------------------------------------------------------------------------------------------
// Settings dialog.

let settingsSaveStatusTimerId = null;
let settingsOrientationWatched = false;

function settingsDialog() {
  return settingsElement("settingsMenu");
}

function isSettingsMenuOpen() {
  const dialog = settingsDialog();
  return Boolean(dialog && !dialog.hidden);
}

function getSettingsTabButtons() {
  return typeof document === "undefined" ? [] : Array.from(document.querySelectorAll("[data-settings-tab]"));
}

function getSettingsTabPanels() {
  return typeof document === "undefined" ? [] : Array.from(document.querySelectorAll("[data-settings-panel]"));
}

function normalizeSettingsPage(name) {
  const text = preferenceText(name).toLowerCase();
  return SETTINGS_PAGES.includes(text) ? text : "general";
}

function activateSettingsTab(name, options = {}) {
  const page = normalizeSettingsPage(name);
  for (const tab of getSettingsTabButtons()) {
    const active = tab.getAttribute("data-settings-tab") === page;
    tab.classList.toggle("is-active", active);
    tab.setAttribute("aria-selected", active ? "true" : "false");
    tab.tabIndex = active ? 0 : -1;
    if (active && options.focus) tab.focus();
  }
  for (const panel of getSettingsTabPanels()) panel.hidden = panel.getAttribute("data-settings-panel") !== page;
  return page;
}

function syncSettingsTabOrientation() {
  if (typeof document === "undefined") return;
  const list = document.querySelector(".settings-nav[role='tablist']");
  if (!list) return;
  let narrow = false;
  try {
    narrow = typeof matchMedia === "function" && matchMedia(SETTINGS_NARROW_QUERY).matches;
  } catch {
    narrow = false;
  }
  list.setAttribute("aria-orientation", narrow ? "horizontal" : "vertical");
}

function watchSettingsTabOrientation() {
  syncSettingsTabOrientation();
  if (settingsOrientationWatched || typeof matchMedia !== "function") return;
  try {
    const query = matchMedia(SETTINGS_NARROW_QUERY);
    if (typeof query.addEventListener === "function") query.addEventListener("change", syncSettingsTabOrientation);
    else if (typeof query.addListener === "function") query.addListener(syncSettingsTabOrientation);
    settingsOrientationWatched = true;
  } catch {
    // Orientation stays as the markup has it.
  }
}

function syncSettingsForm() {
  syncAppearanceControls();
  syncGeneralSettingsControls();
}

function currentAppearanceDraft() {
  const style = getDefaultNodeStyleSettings();
  return {
    theme: normalizeTheme(state.settings.theme),
    fontSize: normalizeFontSize(state.settings.fontSize),
    accentColor: normalizeAccentColor(state.settings.accentColor),
    defaultNodeShape: style.shape,
    defaultNodeSize: style.size,
  };
}

function openSettingsPreviewSession() {
  state.ui.settingsDraft = currentAppearanceDraft();
  return state.ui.settingsDraft;
}

function settingsDraftHasChanges() {
  const draft = state.ui.settingsDraft;
  if (!draft) return false;
  const current = currentAppearanceDraft();
  return APPEARANCE_SETTING_KEYS.some((key) => current[key] !== draft[key]);
}

function setSettingsButtonExpanded(expanded) {
  const button = settingsElement("settingsBtn");
  if (button) button.setAttribute("aria-expanded", expanded ? "true" : "false");
}

function toggleSettingsMenu() {
  if (isSettingsMenuOpen()) {
    closeSettingsMenu();
    return false;
  }
  const dialog = settingsDialog();
  if (!dialog) return false;
  if (typeof closeAllMenus === "function") closeAllMenus();
  showModal(dialog);
  syncSettingsForm();
  openSettingsPreviewSession();
  watchSettingsTabOrientation();
  activateSettingsTab("general");
  setSettingsButtonExpanded(true);
  return true;
}

function closeSettingsMenu(options = {}) {
  const dialog = settingsDialog();
  if (isSettingsMenuOpen() && (!options || options.commit !== false)) commitSettingsFromMenu({ silent: true });
  if (dialog) hideModal(dialog);
  setSettingsButtonExpanded(false);
  notifySettingsSaveStatus("");
}

function readActiveAccentOption() {
  if (typeof document === "undefined") return state.settings.accentColor;
  const active = document.querySelector("[data-settings-accent-option].is-active");
  return active ? active.getAttribute("data-settings-accent-option") : state.settings.accentColor;
}

function previewSettingsFromMenu(options = {}) {
  const themeSelect = settingsElement("settingsThemeSelect");
  const fontSelect = settingsElement("settingsFontSizeSelect");
  const theme = normalizeTheme(themeSelect ? themeSelect.value : state.settings.theme);
  const fontSize = normalizeFontSize(fontSelect ? fontSelect.value : state.settings.fontSize);
  const accent = normalizeAccentColor(readActiveAccentOption());
  applyTheme(theme, { persist: false, devicePersist: false });
  applyFontSize(fontSize, { persist: false, devicePersist: false });
  applyAccentColor(accent, { persist: false, devicePersist: false });
  if (!options || options.devicePersist !== false) persistDevicePreferencesPatch({ appearance: currentAppearanceDraft() });
}

function commitSettingsFromMenu(options = {}) {
  const silent = Boolean(options && options.silent);
  previewSettingsFromMenu({ devicePersist: false });
  if (settingsDraftHasChanges()) {
    persistDevicePreferencesPatch({ appearance: currentAppearanceDraft() });
    appearanceCommit({ render: false });
    if (!silent && typeof setStatus === "function") setStatus("Settings applied.");
    openSettingsPreviewSession();
    return true;
  }
  if (!silent && typeof setStatus === "function") setStatus("No settings changes.");
  return false;
}

function notifySettingsSaveStatus(message, options = {}) {
  const element = settingsElement("settingsSaveStatus");
  if (settingsSaveStatusTimerId !== null) {
    clearTimeout(settingsSaveStatusTimerId);
    settingsSaveStatusTimerId = null;
  }
  if (!element) return;
  const text = preferenceText(message);
  element.textContent = text;
  const tone = options && options.tone ? preferenceText(options.tone) : "";
  if (tone && text) element.setAttribute("data-tone", tone);
  else element.removeAttribute("data-tone");
  const duration = Number(options && options.duration);
  if (text && duration > 0) {
    settingsSaveStatusTimerId = setTimeout(() => {
      settingsSaveStatusTimerId = null;
      element.textContent = "";
      element.removeAttribute("data-tone");
    }, duration);
  }
}

function settingsFailureText(error) {
  if (error && typeof error === "object" && typeof error.message === "string") return error.message;
  return preferenceText(error) || "unknown error";
}

// "Saved" only once the preferences are really stored (in the desktop runtime: written to the file).
function reportSettingsSaved() {
  const outcome = waitForDevicePreferencesWrite();
  const show = (result) => {
    if (result && result.ok) notifySettingsSaveStatus("Saved", { tone: "saved", duration: SETTINGS_SAVED_NOTICE_MS });
    else notifySettingsSaveStatus(`Settings save failed: ${settingsFailureText(result && result.error)}`, { tone: "error" });
  };
  return outcome.then(show, (error) => show({ ok: false, error }));
}

function commitAppearanceControlChange() {
  commitSettingsFromMenu({ silent: true });
  return reportSettingsSaved();
}

function applyGeneralSettingFromControl(key, value) {
  const before = getGeneralSettingsSnapshot();
  state.settings[key] = value;
  const general = getGeneralSettingsSnapshot();
  Object.assign(state.settings, general);
  syncGeneralSettingsControls();
  persistDevicePreferencesPatch({ general });
  if (key === "autoSaveWorkspace" && before.autoSaveWorkspace !== general.autoSaveWorkspace) {
    if (general.autoSaveWorkspace) callIfPresent("scheduleProjectAutosave");
    else {
      callIfPresent("clearScheduledProjectAutosave");
      callIfPresent("clearScheduledInvestigationAutosave");
    }
  }
  // A general setting belongs to the device, not to the investigation: nothing becomes dirty.
  appearanceCommit({ persist: false, render: key === "autoHideGraphTextOnZoomOut" });
  return reportSettingsSaved();
}

function readNodeSizeField(field) {
  const text = field ? String(field.value).trim() : "";
  if (text === "") return getDefaultNodeStyleSettings().size || DEFAULT_NODE_SIZE_FALLBACK;
  return normalizeDefaultNodeSize(text);
}

// Arrow keys over a group of buttons: previous, next (wrapping), first, last. Pure.
function nextIndexForKey(key, index, count) {
  if (count <= 0) return -1;
  if (key === "ArrowLeft" || key === "ArrowUp") return (index - 1 + count) % count;
  if (key === "ArrowRight" || key === "ArrowDown") return (index + 1) % count;
  if (key === "Home") return 0;
  if (key === "End") return count - 1;
  return -1;
}

function isUsableTab(tab) {
  return !tab.hidden && !tab.disabled && !tab.closest("[hidden]");
}

let settingsDialogControlsBound = false;

function bindSettingsDialogControls() {
  if (settingsDialogControlsBound || typeof document === "undefined") return;
  settingsDialogControlsBound = true;
  const on = (id, type, handler) => {
    const element = settingsElement(id);
    if (element) element.addEventListener(type, handler);
  };

  on("settingsCloseBtn", "click", () => closeSettingsMenu());

  for (const tab of getSettingsTabButtons()) {
    tab.addEventListener("click", () => activateSettingsTab(tab.getAttribute("data-settings-tab")));
    tab.addEventListener("keydown", (event) => {
      const tabs = getSettingsTabButtons().filter(isUsableTab);
      const next = nextIndexForKey(event.key, tabs.indexOf(tab), tabs.length);
      if (next < 0) return;
      event.preventDefault();
      activateSettingsTab(tabs[next].getAttribute("data-settings-tab"), { focus: true });
    });
  }

  const themeSelect = settingsElement("settingsThemeSelect");
  const chooseTheme = (value) => {
    if (themeSelect) themeSelect.value = normalizeTheme(value);
    applyTheme(value, { persist: false, devicePersist: true });
    return commitAppearanceControlChange();
  };
  on("settingsThemeSelect", "change", () => chooseTheme(themeSelect.value));
  for (const card of document.querySelectorAll("[data-settings-theme-option]")) {
    card.addEventListener("click", () => chooseTheme(card.getAttribute("data-settings-theme-option")));
  }

  const fontSelect = settingsElement("settingsFontSizeSelect");
  const chooseFontSize = (value) => {
    if (fontSelect) fontSelect.value = normalizeFontSize(value);
    applyFontSize(value, { persist: false, devicePersist: true });
    return commitAppearanceControlChange();
  };
  on("settingsFontSizeSelect", "change", () => chooseFontSize(fontSelect.value));
  const fontOptions = () => Array.from(document.querySelectorAll("[data-settings-font-size-option]"));
  for (const option of fontOptions()) {
    option.addEventListener("click", () => chooseFontSize(option.getAttribute("data-settings-font-size-option")));
    option.addEventListener("keydown", (event) => {
      const options = fontOptions();
      const next = nextIndexForKey(event.key, options.indexOf(option), options.length);
      if (next < 0) return;
      event.preventDefault();
      chooseFontSize(options[next].getAttribute("data-settings-font-size-option"));
      options[next].focus();
    });
  }

  for (const swatch of document.querySelectorAll("[data-settings-accent-option]")) {
    swatch.addEventListener("click", () => {
      applyAccentColor(swatch.getAttribute("data-settings-accent-option"), { persist: false, devicePersist: true });
      return commitAppearanceControlChange();
    });
  }

  const shapeGroup = settingsElement("settingsDefaultNodeShapeButtons");
  if (shapeGroup) {
    for (const button of shapeGroup.querySelectorAll(".node-shape-btn[data-node-shape]")) {
      button.addEventListener("click", () => {
        applyDefaultNodeShape(button.getAttribute("data-node-shape"), { commit: false });
        return commitAppearanceControlChange();
      });
    }
  }

  const slider = settingsElement("settingsDefaultNodeSizeInput");
  const number = settingsElement("settingsDefaultNodeSizeNumber");
  const previewSize = (size) => applyDefaultNodeSize(size, { commit: false, devicePersist: false, status: false });
  if (slider) {
    slider.addEventListener("input", () => {
      if (number) number.value = slider.value;
      previewSize(slider.value);
    });
  }
  if (number) {
    number.addEventListener("input", () => {
      if (String(number.value).trim() === "") return;
      const size = readNodeSizeField(number);
      if (slider) slider.value = String(size);
      previewSize(size);
    });
  }
  for (const field of [slider, number]) {
    if (!field) continue;
    field.addEventListener("change", () => {
      const size = readNodeSizeField(field);
      if (number) number.value = String(size);
      applyDefaultNodeSize(size, { commit: false });
      return commitAppearanceControlChange();
    });
  }

  const generalReaders = {
    checkbox: (control) => Boolean(control.checked),
    select: (control) => control.value,
  };
  for (const [id, key, kind] of GENERAL_SETTING_CONTROLS) {
    on(id, "change", (event) => applyGeneralSettingFromControl(key, generalReaders[kind](event.currentTarget)));
  }
}
