"use strict";
// Notifications: every outcome the page reports goes through setStatus and shows as a toast
// in a stack of at most three. Also the small shared formatters.

const TOAST_TONES = Object.freeze(["ready", "info", "success", "warn", "error", "progress"]);
const TOAST_STACK_LIMIT = 3;
const TOAST_MIN_DURATION_MS = 1100;
const TOAST_PERSIST_DURATION_MS = 9000;
const TOAST_ERROR_DURATION_MS = 7000;
const TOAST_DEFAULT_DURATION_MS = 4200;
const TOAST_LEAVE_MS = 210;

const STATUS_ERROR_PHRASES = Object.freeze(["error", "failed", "failure", "invalid", "exception", "could not", "unable to"]);
const STATUS_WARN_PHRASES = Object.freeze([
  "canceled", "cancelled", "nothing to", "no address", "no node", "no directed path", "no visible graph",
  "no manual labels", "no imported labels", "no labels", "no selected labels", "no selected imported labels",
  "no transactions", "no visible transactions", "no relation", "no relations", "cannot", "select ", "enter ",
  "enable ", "unavailable", "unsupported", "not found", "warning", "missing", "at least one", "already present",
]);
const STATUS_PROGRESS_PHRASES = Object.freeze(["parsing", "loading", "opening", "saving", "rendering"]);
const STATUS_SUCCESS_PHRASES = Object.freeze([
  "saved", "loaded", "imported", "appended", "added", "exported", "selected", "restored", "refreshed", "cleared",
  "removed", "created", "opened", "closed", "copied",
]);
const STATUS_SHOWN_PHRASES = Object.freeze([
  "saving project", "saving investigation", "loaded project", "opened investigation", "saved investigation",
  "created investigation", "project saved", "project downloaded", "opened new project", "opened new workspace",
  "closed project", "closed investigation", "closed workspace", "cleared", "imported", "appended", "exported",
  "downloaded", "label saved", "label removed", "labels removed", "label database refreshed", "removed",
  "autosave warning", "copied", "copy",
]);
const STATUS_SHOWN_BUSY_PHRASES = Object.freeze(["parsing", "loading", "opening"]);

function statusText(value) {
  if (value === undefined || value === null) return "";
  try {
    return String(value);
  } catch {
    return "";
  }
}

// Names are quoted in messages; a workspace called "Failed payouts" must not turn a success
// into a failure, so quoted parts take no part in the wording tests.
function stripQuotedNames(text) {
  return text.replace(/"[^"\n]*"/g, '""').replace(/\u201c[^\u201d\n]*\u201d/g, '""');
}

function containsAny(text, phrases) {
  return phrases.some((phrase) => text.includes(phrase));
}

function inferStatusTone(message) {
  const lower = stripQuotedNames(statusText(message).trim()).toLowerCase();
  if (lower === "" || lower === "ready") return "ready";
  if (containsAny(lower, STATUS_ERROR_PHRASES)) return "error";
  if (containsAny(lower, STATUS_WARN_PHRASES)) return "warn";
  if (containsAny(lower, STATUS_PROGRESS_PHRASES)) return "progress";
  if (containsAny(lower, STATUS_SUCCESS_PHRASES)) return "success";
  return "info";
}

function normalizeStatusTone(tone) {
  const text = statusText(tone).trim().toLowerCase();
  return TOAST_TONES.includes(text) ? text : "info";
}

function shouldShowStatusToast(message, tone) {
  const lower = stripQuotedNames(statusText(message).trim()).toLowerCase();
  if (lower === "" || lower === "ready") return false;
  if (tone === "error" || tone === "warn" || tone === "progress") return true;
  if (containsAny(lower, STATUS_SHOWN_PHRASES)) return true;
  return containsAny(lower, STATUS_SHOWN_BUSY_PHRASES);
}

function stripStatusText(text) {
  return statusText(text).trim().replace(/\.$/, "").trim();
}

function upperFirst(text) {
  return text ? text.charAt(0).toUpperCase() + text.slice(1) : text;
}

const STATUS_EXPORT_SUBJECTS = "imported labelbook|my labelbook|grouped transaction|investigation|workspace|labelbook|graph|csv";
const STATUS_CONTEXT_PREFIX = /^(project|workspace|investigation|csv|png|graph|label|labelbook|import|export)/i;

// Splits a message into a short title and a detail line, by the house wording of messages.
function inferStatusTitleAndDetail(message, tone) {
  const text = statusText(message).trim();
  let match = /^(created|opened|saved)\s+investigation\s+([\s\S]+?)\.?$/i.exec(text);
  if (match) return { title: `Investigation ${match[1].toLowerCase()}`, detail: match[2].trim() };
  if (/^closed investigation\.?$/i.test(text)) return { title: "Investigation closed", detail: "" };
  match = /^project\s+(saved|downloaded):\s+([\s\S]+)$/i.exec(text);
  if (match) return { title: `Project ${match[1].toLowerCase()}`, detail: stripStatusText(match[2]) };
  match = /^loaded\s+(?:(empty)\s+)?project( in new workspace)?:\s+([\s\S]+)$/i.exec(text);
  if (match) {
    const title = `${match[1] ? "Empty project loaded" : "Project loaded"}${match[2] ? " in new workspace" : ""}`;
    return { title, detail: stripStatusText(match[3]) };
  }
  match = /^opened new workspace\s+([\s\S]+?)\.?$/i.exec(text);
  if (match) return { title: "Workspace opened", detail: match[1].trim() };
  match = /^imported workspace:?\s+([\s\S]+?)\.?$/i.exec(text);
  if (match) return { title: "Workspace imported", detail: match[1].trim() };
  match = /^closed workspace tab\s+([^.]*)\.\s*([\s\S]*)$/i.exec(text);
  if (match) {
    const further = match[2].trim();
    return { title: "Workspace tab closed", detail: further ? `${match[1].trim()}\n${further}` : match[1].trim() };
  }
  match = new RegExp(`^(${STATUS_EXPORT_SUBJECTS})\\s+exported(?:\\s+to\\s+([\\s\\S]+?))?\\.?$`, "i").exec(text);
  if (match) return { title: `${upperFirst(match[1])} exported`, detail: match[2] ? stripStatusText(match[2]) : "" };
  match = new RegExp(`^(${STATUS_EXPORT_SUBJECTS})\\s+export canceled\\.?$`, "i").exec(text);
  if (match) return { title: `${upperFirst(match[1])} export canceled`, detail: "" };
  match = /^copied\s+([\s\S]+?)\.?$/i.exec(text);
  if (match) return { title: "Copied", detail: match[1].trim() };
  if (tone === "error") {
    match = /^([^:]{3,64}):\s+([\s\S]+)$/.exec(text);
    if (match) return { title: stripStatusText(match[1]), detail: stripStatusText(match[2]) };
  }
  match = /^([\s\S]+?[.!?])\s+([\s\S]+)$/.exec(text);
  if (match) return { title: stripStatusText(match[1]), detail: match[2].trim() };
  match = /^([^:]{3,64}):\s+([\s\S]+)$/.exec(text);
  if (match && STATUS_CONTEXT_PREFIX.test(match[1])) {
    return { title: stripStatusText(match[1]), detail: stripStatusText(match[2]) };
  }
  return { title: stripStatusText(text), detail: "" };
}

function explicitStatusDetail(detail) {
  if (Array.isArray(detail)) {
    return detail.map((item) => statusText(item).trim()).filter(Boolean).join("\n");
  }
  return statusText(detail).trim();
}

// The title and detail lines a toast shows for a message and its options.
function buildStatusToastContent(message, options = {}) {
  const opts = options && typeof options === "object" ? options : {};
  const text = statusText(message).trim();
  const tone = normalizeStatusTone(opts.tone !== undefined && opts.tone !== null ? opts.tone : inferStatusTone(text));
  const explicitTitle = statusText(opts.title).trim();
  const explicitDetail = explicitStatusDetail(opts.detail);
  const inferred = inferStatusTitleAndDetail(text, tone);
  const title = explicitTitle || inferred.title || text;
  const lines = [];
  const inferredShown = !explicitTitle && inferred.detail !== "";
  if (inferredShown) lines.push(inferred.detail);
  if (explicitDetail && !(inferredShown && explicitDetail === inferred.detail) && explicitDetail !== title) {
    lines.push(explicitDetail);
  }
  return { tone, title, detail: lines.join("\n") };
}

function getToastDurationMs(tone, options = {}) {
  const opts = options && typeof options === "object" ? options : {};
  const requested = typeof opts.durationMs === "number" ? opts.durationMs : Number.NaN;
  if (Number.isFinite(requested)) return Math.max(TOAST_MIN_DURATION_MS, requested);
  if (opts.persist || opts.busy) return TOAST_PERSIST_DURATION_MS;
  return tone === "error" ? TOAST_ERROR_DURATION_MS : TOAST_DEFAULT_DURATION_MS;
}

function getToastStackElement() {
  if (typeof dom !== "undefined" && dom && dom.toastStack) return dom.toastStack;
  return typeof document !== "undefined" ? document.getElementById("toastStack") : null;
}

function dismissToast(toast, options = {}) {
  if (!toast) return;
  const timer = toastTimeouts.get(toast);
  if (timer !== undefined) clearTimeout(timer);
  toastTimeouts.delete(toast);
  if (!toast.isConnected) return;
  if (options && options.immediate) {
    toast.remove();
    return;
  }
  if (toast.classList.contains("is-leaving")) return;
  toast.classList.add("is-leaving");
  setTimeout(() => toast.remove(), TOAST_LEAVE_MS);
}

function buildToastElement(content) {
  const toast = document.createElement("div");
  toast.className = `toast toast-${content.tone}`;
  state.ui.toastCounter = (Number(state.ui.toastCounter) || 0) + 1;
  toast.setAttribute("data-toast-id", String(state.ui.toastCounter));
  toast.setAttribute("data-tone", content.tone);
  const isError = content.tone === "error";
  toast.setAttribute("role", isError ? "alert" : "status");
  toast.setAttribute("aria-live", isError ? "assertive" : "polite");

  const icon = document.createElement("span");
  icon.className = "toast-status-icon";
  icon.setAttribute("aria-hidden", "true");
  const body = document.createElement("div");
  body.className = "toast-body";
  const title = document.createElement("span");
  title.className = "toast-message toast-title";
  title.textContent = content.title;
  body.appendChild(title);
  if (content.detail) {
    const detail = document.createElement("span");
    detail.className = "toast-detail";
    detail.textContent = content.detail;
    body.appendChild(detail);
    toast.classList.add("toast-has-detail");
  }
  const close = document.createElement("button");
  close.type = "button";
  close.className = "toast-close";
  close.textContent = "\u00d7";
  close.setAttribute("aria-label", "Close notification");
  close.addEventListener("click", () => dismissToast(toast));
  toast.append(icon, body, close);
  return toast;
}

function enqueueStatusToast(message, options = {}) {
  const stack = getToastStackElement();
  const text = statusText(message).trim();
  if (!stack || text === "") return;
  const content = buildStatusToastContent(text, options);
  if (content.tone !== "progress") {
    for (const toast of Array.from(stack.querySelectorAll(".toast-progress"))) dismissToast(toast);
  }
  const toast = buildToastElement(content);
  stack.insertBefore(toast, stack.firstChild);
  while (stack.children.length > TOAST_STACK_LIMIT) {
    dismissToast(stack.lastElementChild, { immediate: true });
  }
  toastTimeouts.set(toast, setTimeout(() => dismissToast(toast), getToastDurationMs(content.tone, options)));
}

function setStatus(message, options = {}) {
  const opts = options && typeof options === "object" ? options : {};
  const text = statusText(message);
  const tone = normalizeStatusTone(opts.tone !== undefined && opts.tone !== null ? opts.tone : inferStatusTone(text));
  if (!opts.force && !shouldShowStatusToast(text, tone)) return;
  enqueueStatusToast(text, { ...opts, tone });
}

const EN_US_NUMBER_FORMAT = new Intl.NumberFormat("en-US", { maximumFractionDigits: 3 });
const EN_US_FLOAT_FORMAT = new Intl.NumberFormat("en-US", { minimumFractionDigits: 0, maximumFractionDigits: 3 });

function formatNumber(value) {
  const number = value === undefined || value === null ? 0 : Number(value);
  return EN_US_NUMBER_FORMAT.format(Number.isNaN(number) ? 0 : number);
}

function formatFloat(value) {
  if (typeof value !== "number" || !Number.isFinite(value)) return "-";
  const rounded = Math.round(value * 1000) / 1000;
  return EN_US_FLOAT_FORMAT.format(rounded === 0 ? 0 : rounded);
}

function formatDateTime(ms) {
  const date = toValidDate(ms);
  if (!date) return "-";
  return date.toISOString().replace("T", " ").replace(/\.\d+Z$/, "");
}

function escapeCsvValue(value) {
  let text = value === undefined || value === null ? "" : String(value);
  if (/^[=+\-@\t\r]/.test(text)) text = `'${text}`;
  if (/[",\n\r]/.test(text)) return `"${text.replace(/"/g, '""')}"`;
  return text;
}

function clamp(value, min, max) {
  return Math.max(min, Math.min(max, value));
}
