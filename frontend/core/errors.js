"use strict";
// The page's error record and the helpers that turn any failure into a message for the user.

const APP_ERROR_CODES = Object.freeze({
  UNKNOWN: "UNKNOWN",
  CSV_TOO_LARGE: "CSV_TOO_LARGE",
  CSV_EMPTY: "CSV_EMPTY",
  CSV_TOO_MANY_ROWS: "CSV_TOO_MANY_ROWS",
  CSV_PARSE_FAILED: "CSV_PARSE_FAILED",
  CSV_MAPPING_INVALID: "CSV_MAPPING_INVALID",
  CSV_IMPORT_EMPTY: "CSV_IMPORT_EMPTY",
  CSV_IMPORT_DUPLICATES_ONLY: "CSV_IMPORT_DUPLICATES_ONLY",
  CSV_IMPORT_FAILED: "CSV_IMPORT_FAILED",
  PROJECT_TOO_LARGE: "PROJECT_TOO_LARGE",
  API_PROFILE_IMPORT_TOO_LARGE: "API_PROFILE_IMPORT_TOO_LARGE",
  API_PROFILE_INVALID: "API_PROFILE_INVALID",
  STORAGE_LIMIT: "STORAGE_LIMIT",
  PROJECT_VERSION_UNSUPPORTED: "PROJECT_VERSION_UNSUPPORTED",
  API_REQUEST_FAILED: "API_REQUEST_FAILED",
  VALIDATION_FAILED: "VALIDATION_FAILED",
});

function appErrorText(value) {
  if (value === undefined || value === null) return "";
  try {
    return String(value).trim();
  } catch {
    return "";
  }
}

function firstNonEmptyText(...values) {
  for (const value of values) {
    const text = appErrorText(value);
    if (text) return text;
  }
  return "";
}

class AppError extends Error {
  constructor(options = {}) {
    const opts = options && typeof options === "object" ? options : {};
    const code = firstNonEmptyText(opts.code) || "UNKNOWN";
    const userMessage = firstNonEmptyText(opts.userMessage, opts.message) || "Something went wrong.";
    super(firstNonEmptyText(opts.message, opts.userMessage, opts.code) || "Application error");
    this.name = "AppError";
    this.code = code;
    this.userMessage = userMessage;
    this.detail = appErrorText(opts.detail);
    this.cause = opts.cause;
    this.meta = opts.meta && typeof opts.meta === "object" ? { ...opts.meta } : {};
  }
}

function createAppError(code, userMessage, options = {}) {
  const opts = options && typeof options === "object" ? options : {};
  return new AppError({
    code,
    userMessage,
    message: userMessage,
    detail: opts.detail,
    cause: opts.cause,
    meta: opts.meta,
  });
}

function readMember(value, name) {
  try {
    return value !== null && (typeof value === "object" || typeof value === "function") ? value[name] : undefined;
  } catch {
    return undefined;
  }
}

function normalizeAppError(error, fallbackCode = "UNKNOWN", fallbackMessage = "Something went wrong.") {
  if (error instanceof AppError) return error;
  const message = appErrorText(readMember(error, "message")) || appErrorText(fallbackMessage) || "Something went wrong.";
  return new AppError({
    code: appErrorText(readMember(error, "code")) || appErrorText(fallbackCode) || "UNKNOWN",
    message,
    userMessage: message,
    detail: readMember(error, "detail"),
    cause: error,
  });
}

function formatAppErrorStatus(error, context) {
  const normalized = normalizeAppError(error);
  const prefix = appErrorText(context);
  return prefix ? `${prefix}: ${normalized.userMessage}` : normalized.userMessage;
}

function setStatusForError(error, context, options = {}) {
  const normalized = normalizeAppError(error);
  const opts = options && typeof options === "object" ? options : {};
  const hasExplicitDetail = Array.isArray(opts.detail) ? opts.detail.length > 0 : appErrorText(opts.detail) !== "";
  if (typeof setStatus === "function") {
    setStatus(formatAppErrorStatus(normalized, context), {
      tone: "error",
      force: true,
      persist: true,
      durationMs: opts.durationMs,
      detail: hasExplicitDetail ? opts.detail : normalized.detail,
    });
  }
  return normalized;
}
