"use strict";
// File and Export menu actions, the CSV import entry with its limits, the mapping dialog's
// buttons, the browser's project/workspace choosers and the label-book buttons. Each action
// picks its runtime and hands the work to its owner.

const CSV_ACTION_BYTES_PER_MIB = 1024 * 1024;

function getCsvImportLimits() {
  return {
    maxBytes: CSV_IMPORT_MAX_BYTES,
    maxRows: CSV_IMPORT_MAX_ROWS,
  };
}

function formatImportCount(value) {
  return Number(value || 0).toLocaleString("en-US");
}

// A size equal to the limit passes.
function assertCsvFileSizeWithinLimit(size) {
  const { maxBytes } = getCsvImportLimits();
  if (Number(size) > maxBytes) {
    throw csvImportError("CSV_TOO_LARGE", `CSV too large. Max file size is ${formatImportCount(Math.floor(maxBytes / CSV_ACTION_BYTES_PER_MIB))} MB.`);
  }
}

function assertParsedCsvWithinLimits(parsed) {
  const headers = parsed && Array.isArray(parsed.headers) ? parsed.headers : [];
  const rows = parsed && Array.isArray(parsed.rows) ? parsed.rows : [];
  if (!headers.length || !rows.length) throw csvImportError("CSV_EMPTY", "CSV contains no rows.");
  const { maxRows } = getCsvImportLimits();
  if (rows.length > maxRows) {
    throw csvImportError("CSV_TOO_MANY_ROWS", `CSV has too many rows (${formatImportCount(rows.length)}). Max supported rows: ${formatImportCount(maxRows)}.`);
  }
}

function importRuntimeIsDesktop() {
  return typeof isDesktopInvestigationRuntime === "function" && Boolean(isDesktopInvestigationRuntime());
}

function reportImportActionError(error, code, fallbackMessage, context) {
  if (typeof setStatusForError === "function") {
    const normalized = typeof normalizeAppError === "function" ? normalizeAppError(error, code, fallbackMessage) : error;
    return setStatusForError(normalized, context);
  }
  const message = (error && (error.userMessage || error.message)) || fallbackMessage;
  if (typeof setStatus === "function") setStatus(`${context}: ${message}`, { tone: "error", force: true });
  return error;
}

function reportImportStatus(message, options) {
  if (typeof setStatus === "function") setStatus(message, options);
}

function rejectionText(error) {
  if (error && typeof error === "object" && typeof error.message === "string") return error.message;
  return String(error);
}

// The chosen CSV file: size check, worker parse, row checks, column guess, then the mapping
// dialog. Nothing in the project or the investigation folder changes here.
async function handleCsvFileChosen(file, mode, importButtons) {
  if (!file) return false;
  setButtonsDisabled(importButtons, true);
  try {
    assertCsvFileSizeWithinLimit(file.size);
    reportImportStatus(`Parsing ${file.name}...`, { tone: "progress", persist: true, busy: true });
    const head = new Uint8Array(await file.slice(0, CSV_TEXT_SNIFF_BYTES).arrayBuffer());
    if (!looksLikeCsvTextBytes(head)) throw csvImportError("CSV_NOT_TEXT", "This file is not a text CSV file.");
    // The worker reads the file itself: a large file is neither decoded nor copied on this thread.
    const parsed = await parseCsvWithWorker(file);
    assertParsedCsvWithinLimits(parsed);
    const mapping = detectColumnMapping(parsed.headers);
    openMappingModal({
      mode: mode === "append" ? "append" : "replace",
      fileName: file.name,
      sourcePath: "",
      sourceFile: file,
      // The delimiter tells how a decimal comma may be written in this file.
      parsed: { headers: parsed.headers, rows: parsed.rows, delimiter: parsed.delimiter },
      mapping,
    });
    reportImportStatus(`Mapping ready for ${file.name}.`);
    return true;
  } catch (error) {
    reportImportActionError(error, "CSV_PARSE_FAILED", "CSV parsing failed.", "Import parse error");
    return false;
  } finally {
    setButtonsDisabled(importButtons, false);
  }
}

// The best-effort copy of the CSV into the open investigation, made only once the import is
// confirmed so that a cancelled mapping leaves nothing behind in the folder.
async function storeCsvSourceCopy(pending) {
  if (!pending || pending.sourcePath || !pending.sourceFile) return;
  if (typeof storeBrowserFileInInvestigation !== "function") return;
  try {
    const stored = await storeBrowserFileInInvestigation(pending.sourceFile, "source-csv");
    pending.sourcePath = stored && stored.relativePath ? String(stored.relativePath) : "";
  } catch (error) {
    console.warn("Could not copy CSV source into investigation.", error);
  }
}

function cancelCsvMapping() {
  closeMappingModal();
  reportImportStatus("Import canceled.");
}

// Import button: a failure keeps the dialog open with its pending import.
async function runCsvMappingImport(importButton) {
  if (importButton) importButton.disabled = true;
  try {
    const pending = state.ui.pendingCsvImport;
    if (!pending) {
      closeMappingModal();
      return false;
    }
    // A preview still being worked out finishes first: the import then reuses its analysis.
    if (typeof whenCsvImportPreviewSettled === "function") await whenCsvImportPreviewSettled();
    if (state.ui.pendingCsvImport !== pending) return false;
    const mapping = getMappingFromModal();
    await storeCsvSourceCopy(pending);
    await importParsedCsv(pending, mapping);
    closeMappingModal();
    return true;
  } catch (error) {
    reportImportActionError(error, "CSV_IMPORT_FAILED", "CSV import failed.", "Import error");
    return false;
  } finally {
    if (importButton) importButton.disabled = false;
  }
}

function openFileChooser(input) {
  if (!input) return false;
  input.value = "";
  input.click();
  return true;
}

async function openInvestigationOrProjectAction(projectButtons, projectInput) {
  setButtonsDisabled(projectButtons, true);
  let reenableNow = true;
  try {
    if (typeof flushPendingProjectAutosave === "function") await flushPendingProjectAutosave();
    if (importRuntimeIsDesktop()) {
      if (typeof openInvestigationFlow === "function") await openInvestigationFlow();
      return;
    }
    if (typeof supportsFileSystemAccess === "function" && supportsFileSystemAccess() && typeof openProjectWithPicker === "function") {
      reportImportStatus("Opening project picker...", { tone: "progress", persist: true, busy: true });
      try {
        const picked = await openProjectWithPicker();
        if (!picked) {
          reportImportStatus("Load canceled.");
          return;
        }
        await openProjectInWorkspace(picked.text, {
          projectFileHandle: picked.handle || picked.fileHandle || null,
          fileName: picked.fileName || picked.name || "",
          silent: true,
        });
      } catch (error) {
        if (error && (error.name === "AbortError" || error.code === "ABORT_ERR")) {
          reportImportStatus("Load canceled.");
          return;
        }
        reportImportActionError(error, "VALIDATION_FAILED", "Project load failed.", "Project load error");
      }
      return;
    }
    // The chooser's own change handler disables the buttons while it loads.
    setButtonsDisabled(projectButtons, false);
    reenableNow = false;
    openFileChooser(projectInput);
  } catch (error) {
    reportImportActionError(error, "VALIDATION_FAILED", "Project load failed.", "Project load error");
  } finally {
    if (reenableNow) setButtonsDisabled(projectButtons, false);
  }
}

// Browser project and workspace files. The size is checked before the file is read.
async function loadChosenProjectFile(file, projectButtons, kind) {
  if (!file) return false;
  const workspace = kind === "workspace";
  setButtonsDisabled(projectButtons, true);
  try {
    if (typeof flushPendingProjectAutosave === "function") await flushPendingProjectAutosave();
    if (typeof assertProjectFileSizeWithinLimit === "function") {
      assertProjectFileSizeWithinLimit(file, workspace ? "Workspace file" : "Project file");
    }
    reportImportStatus(workspace ? `Importing workspace ${quoteProjectName(file.name)}...` : `Loading ${quoteProjectName(file.name)}...`, { tone: "progress", persist: true, busy: true });
    const text = await file.text();
    if (workspace) {
      await openWorkspaceSnapshotAsNewWorkspace(text, { titleHint: file.name, fileName: file.name, silent: true });
    } else {
      await openProjectInWorkspace(text, { projectFileHandle: null, fileName: file.name, silent: true });
    }
    return true;
  } catch (error) {
    reportImportActionError(
      error,
      "VALIDATION_FAILED",
      workspace ? "Workspace import failed." : "Project load failed.",
      workspace ? "Workspace import error" : "Project load error",
    );
    return false;
  } finally {
    setButtonsDisabled(projectButtons, false);
  }
}

function formatLabelbookSummary(summary, limit) {
  const parts = [`${formatImportCount(summary.processed)} processed`, `${formatImportCount(summary.added)} newly added`];
  if (summary.duplicate) parts.push(`${formatImportCount(summary.duplicate)} duplicates skipped`);
  if (summary.invalid) parts.push(`${formatImportCount(summary.invalid)} invalid rows skipped`);
  if (summary.capacityReached) parts.push(`label capacity reached (${formatImportCount(limit)})`);
  return `${parts.join(", ")}.`;
}

async function importChosenLabelbook(file) {
  if (!file) return false;
  try {
    const maxBytes = LABELBOOK_IMPORT_MAX_BYTES;
    if (file.size > maxBytes) {
      throw csvImportError("CSV_TOO_LARGE", `Label file too large. Max file size is ${formatImportCount(Math.floor(maxBytes / CSV_ACTION_BYTES_PER_MIB))} MB.`);
    }
    reportImportStatus(`Importing labels from ${quoteProjectName(file.name)}...`, { tone: "progress", persist: true, busy: true });
    const text = await file.text();
    if (typeof storeBrowserFileInInvestigation === "function") {
      try {
        await storeBrowserFileInInvestigation(file, /\.json$/i.test(file.name) ? "source-json" : "source-csv");
      } catch (error) {
        console.warn("Could not copy label source into investigation.", error);
      }
    }
    const limit = PROJECT_MAX_LABEL_ENTRIES;
    const summary = (await importLabelbook(text, file.name, { maxEntries: limit })) || {};
    if (state.ui) state.ui.labelDbTab = "imported";
    if (summary.added > 0) {
      if (typeof rebuildGraph === "function") rebuildGraph({ preserveLayout: true, recordHistory: false });
      if (typeof syncAllWorkspaceSnapshots === "function") syncAllWorkspaceSnapshots();
    }
    if (typeof renderLabelDatabase === "function") renderLabelDatabase();
    reportImportStatus(formatLabelbookSummary(summary, limit), { tone: summary.added > 0 ? "success" : "info", force: true });
    return true;
  } catch (error) {
    reportImportStatus(`Label import error: ${(error && (error.userMessage || error.message)) || String(error)}`, { tone: "error", force: true });
    return false;
  }
}

async function exportLabelbookAction() {
  const importedTab = state.ui && state.ui.labelDbTab === "imported";
  const source = importedTab ? state.csvLabels : state.labels;
  if (!source || !Object.keys(source).length) {
    reportImportStatus(importedTab ? "No imported labels to export." : "No manual labels to export.");
    return false;
  }
  try {
    const csv = buildLabelbookCsv(source);
    const fileName = importedTab ? "tavlo-labelbook-imported.csv" : "tavlo-labelbook-my.csv";
    const result = await saveTextExport(csv, fileName, "text/csv", "csv", "labels");
    if (!result || result.canceled || !result.saved) {
      reportImportStatus("Labelbook export canceled.");
      return false;
    }
    const destination = formatExportDestination(result, fileName);
    reportImportStatus(`${importedTab ? "Imported labelbook" : "My labelbook"} exported to ${destination}.`, { tone: "success" });
    return true;
  } catch (error) {
    reportImportStatus(`Labelbook export failed: ${rejectionText(error)}`, { tone: "error", force: true });
    return false;
  }
}

let importProjectEventsBound = false;

function bindImportAndProjectEvents(context) {
  // Binding twice would run every import twice.
  if (importProjectEventsBound) return;
  importProjectEventsBound = true;
  const ctx = context || (typeof bindEventsContext === "object" ? bindEventsContext : {}) || {};
  const el = (id) => (ctx.dom && ctx.dom[id]) || (typeof dom === "object" && dom && dom[id]) || document.getElementById(id);
  const on = (id, type, handler) => {
    const element = el(id);
    if (element) element.addEventListener(type, handler);
    return element;
  };
  const importButtons = ctx.importButtons || ["importReplaceBtn", "appendBtn", "importLabelsBtn"].map(el);
  const projectButtons = ctx.projectIoButtons || ["saveProjectBtn", "loadProjectBtn"].map(el);
  const runGuarded = (fn) => async (...args) => {
    try {
      await fn(...args);
    } catch (error) {
      reportImportStatus((error && (error.userMessage || error.message)) || String(error), { tone: "error", force: true });
    }
  };

  // File menu.
  on("newProjectBtn", "click", runGuarded(async () => {
    if (importRuntimeIsDesktop()) {
      if (typeof createInvestigationFlow === "function") await createInvestigationFlow();
      return;
    }
    if (typeof createAndOpenNewWorkspace === "function") {
      const record = await createAndOpenNewWorkspace({});
      reportImportStatus(`Opened new workspace ${quoteProjectName(record && record.title ? record.title : "")}.`);
    }
  }));
  const chooseCsv = (mode) => () => {
    state.ui.csvMode = mode;
    openFileChooser(el("csvInput"));
  };
  on("importReplaceBtn", "click", chooseCsv("replace"));
  on("appendBtn", "click", chooseCsv("append"));
  on("importWorkspaceBtn", "click", runGuarded(async () => {
    if (importRuntimeIsDesktop()) {
      if (typeof importWorkspacePackage === "function") await importWorkspacePackage();
      return;
    }
    if (!openFileChooser(el("workspaceInput"))) reportImportStatus("Workspace import is unavailable in this environment.");
  }));
  on("saveProjectBtn", "click", runGuarded(async () => {
    const save = ctx.runProjectSaveAction || (typeof runProjectSaveAction === "function" ? runProjectSaveAction : null);
    if (save) await save();
  }));
  on("loadProjectBtn", "click", () => openInvestigationOrProjectAction(projectButtons, el("projectInput")));
  on("closeInvestigationBtn", "click", runGuarded(async () => {
    if (!importRuntimeIsDesktop()) {
      reportImportStatus("Close investigation is available in the desktop app.");
      return;
    }
    if (typeof closeCurrentInvestigationFlow === "function") await closeCurrentInvestigationFlow();
  }));

  on("clearBtn", "click", () => {
    if (typeof ctx.openClearWorkspaceDialog === "function") ctx.openClearWorkspaceDialog();
  });
  on("deleteWorkspaceMenuBtn", "click", () => {
    const activeId = state.workspaces ? state.workspaces.activeId : null;
    if (activeId === null || activeId === undefined) {
      reportImportStatus("No workspace is open.");
      return;
    }
    if (typeof ctx.openDeleteWorkspaceDialog === "function") ctx.openDeleteWorkspaceDialog(activeId);
  });

  // Export menu: each export reports its own outcome.
  const exportAction = (name) => runGuarded(async () => {
    const fn = globalThis[name];
    if (typeof fn === "function") await fn();
  });
  on("exportInvestigationBtn", "click", exportAction("exportCurrentInvestigationPackage"));
  on("exportWorkspaceBtn", "click", exportAction("exportCurrentWorkspacePackage"));
  on("exportCsvBtn", "click", exportAction("exportTransactionsAsCsv"));
  on("exportPngBtn", "click", exportAction("exportGraphAsPng"));

  // CSV entry and mapping dialog.
  on("csvInput", "change", (event) => {
    const input = event.target;
    const file = input && input.files && input.files[0];
    return handleCsvFileChosen(file, state.ui.csvMode, importButtons);
  });
  on("mapCancelBtn", "click", cancelCsvMapping);
  on("mapCloseBtn", "click", cancelCsvMapping);
  const importBtn = el("mapImportBtn");
  if (importBtn) importBtn.addEventListener("click", () => runCsvMappingImport(importBtn));
  for (const id of ["mapFromSelect", "mapToSelect", "mapValueSelect", "mapTokenSelect", "mapTokenSymbolSelect", "mapChainColumnSelect", "mapNetworkColumnSelect", "mapChainSelect", "mapFromLabelSelect", "mapToLabelSelect", "mapTimeSelect", "mapHashSelect"]) {
    on(id, "change", () => {
      if (state.ui.pendingCsvImport) refreshPendingCsvImportPreview();
    });
  }

  // Browser project and workspace files.
  on("projectInput", "change", (event) => loadChosenProjectFile(event.target.files && event.target.files[0], projectButtons, "project"));
  on("workspaceInput", "change", (event) => loadChosenProjectFile(event.target.files && event.target.files[0], projectButtons, "workspace"));

  // Label books.
  on("importLabelsBtn", "click", () => openFileChooser(el("labelbookInput")));
  on("labelbookInput", "change", (event) => importChosenLabelbook(event.target.files && event.target.files[0]));
  on("exportLabelsBtn", "click", () => exportLabelbookAction());

  // The clear, close and delete workspace dialogs are bound with the workspace tabs; the zoom
  // dock's layout buttons with the tool rail.
}
