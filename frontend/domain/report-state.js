"use strict";
// The report draft older projects carry. Nothing edits or exports it any more; it is read,
// cleaned and written back so that no user text is lost on a round trip.

const REPORT_DRAFT_VERSION = 1;
const REPORT_DRAFT_LINE_FIELDS = Object.freeze({ title: 160, preparedBy: 120, reference: 120 });
const REPORT_DRAFT_TEXT_FIELDS = Object.freeze({
  executiveSummary: 8000,
  findings: 12000,
  conclusion: 8000,
  limitations: 8000,
});
const REPORT_DRAFT_FLAGS = Object.freeze(["includeGraph", "includeEntities", "includeSources", "includeTransactions"]);
const REPORT_DRAFT_UPDATED_AT_MAX = 64;

function isPlainReportObject(value) {
  return Boolean(value) && typeof value === "object" && !Array.isArray(value);
}

function createDefaultReportDraft(overrides) {
  const draft = {
    version: REPORT_DRAFT_VERSION,
    title: "",
    preparedBy: "",
    reference: "",
    executiveSummary: "",
    findings: "",
    conclusion: "",
    limitations: "",
    includeGraph: true,
    includeEntities: true,
    includeSources: true,
    includeTransactions: true,
    updatedAt: "",
  };
  return isPlainReportObject(overrides) ? normalizeReportDraft({ ...draft, ...overrides }) : draft;
}

function cleanReportLine(value, limit) {
  if (typeof value !== "string") return "";
  return value.replace(/\s+/g, " ").trim().slice(0, limit);
}

function cleanReportNarrative(value, limit) {
  if (typeof value !== "string") return "";
  return value.replace(/\r\n?/g, "\n").replace(/\u0000/g, "").trim().slice(0, limit);
}

function normalizeReportDraft(raw) {
  const source = isPlainReportObject(raw) ? raw : {};
  const draft = { version: REPORT_DRAFT_VERSION };
  for (const [field, limit] of Object.entries(REPORT_DRAFT_LINE_FIELDS)) draft[field] = cleanReportLine(source[field], limit);
  for (const [field, limit] of Object.entries(REPORT_DRAFT_TEXT_FIELDS)) draft[field] = cleanReportNarrative(source[field], limit);
  for (const flag of REPORT_DRAFT_FLAGS) draft[flag] = source[flag] !== false;
  draft.updatedAt = typeof source.updatedAt === "string" ? source.updatedAt.slice(0, REPORT_DRAFT_UPDATED_AT_MAX) : "";
  return draft;
}

function validateReportDraftPayload(raw) {
  if (raw === null || raw === undefined) return;
  if (!isPlainReportObject(raw)) throw new Error("Report draft must be an object.");
  const limits = { ...REPORT_DRAFT_LINE_FIELDS, ...REPORT_DRAFT_TEXT_FIELDS, updatedAt: REPORT_DRAFT_UPDATED_AT_MAX };
  for (const [field, limit] of Object.entries(limits)) {
    const value = raw[field];
    if (value === undefined || value === null) continue;
    if (typeof value !== "string") throw new Error(`Report field ${field} must be text.`);
    if (value.length > limit) throw new Error(`Report field ${field} is too long.`);
  }
  for (const flag of REPORT_DRAFT_FLAGS) {
    const value = raw[flag];
    if (value !== undefined && value !== null && typeof value !== "boolean") {
      throw new Error(`Report option ${flag} must be true or false.`);
    }
  }
}

function reportDraftHasContent(raw) {
  const draft = normalizeReportDraft(raw);
  return ["preparedBy", "reference", "executiveSummary", "findings", "conclusion", "limitations"].some((field) => draft[field] !== "");
}
