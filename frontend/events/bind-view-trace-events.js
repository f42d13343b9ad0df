"use strict";
// Listeners of the View Controls panel (leaf collapse, time range, playback) and of the search
// and trace panels.

function onEnterKey(input, action) {
  if (!input) return;
  input.addEventListener("keydown", (event) => {
    if (event.key !== "Enter") return;
    event.preventDefault();
    action();
  });
}

function bindViewControls(d) {
  if (d.collapseLeavesCheckbox) {
    d.collapseLeavesCheckbox.addEventListener("change", () => {
      state.settings.collapseLeaves = d.collapseLeavesCheckbox.checked === true;
      rebuildGraph({ preserveLayout: false, recordHistory: true, visualOnly: true });
    });
  }
  if (d.timeFilterCheckbox) {
    d.timeFilterCheckbox.addEventListener("change", () => {
      state.settings.timeFilterEnabled = d.timeFilterCheckbox.checked === true;
      refreshTimeRangeLabel();
      rebuildGraph({ preserveLayout: true, recordHistory: true, visualOnly: true });
    });
  }
  if (d.timeStartRange) d.timeStartRange.addEventListener("input", () => applyTimeSliderInput("start"));
  if (d.timeEndRange) d.timeEndRange.addEventListener("input", () => applyTimeSliderInput("end"));
  if (d.timePlayBtn) d.timePlayBtn.addEventListener("click", () => togglePlayback());
  if (d.timeResetBtn) d.timeResetBtn.addEventListener("click", () => resetTimeRange());
  writeTimeSliders();
  refreshTimeRangeLabel();
}

function bindSearchPanel(d) {
  const run = () => performSearch(d.searchInput ? d.searchInput.value : "");
  if (d.searchBtn) d.searchBtn.addEventListener("click", run);
  onEnterKey(d.searchInput, run);
  if (d.searchResultsBox) {
    d.searchResultsBox.addEventListener("click", (event) => {
      const button = event.target.closest("[data-search-node-id]");
      if (button) chooseSearchResult(button.getAttribute("data-search-node-id"));
    });
  }
}

function bindTracePanel(d) {
  if (d.traceBtn) d.traceBtn.addEventListener("click", () => performTrace());
  onEnterKey(d.traceFromInput, () => performTrace());
  onEnterKey(d.traceToInput, () => performTrace());
  if (d.clearTraceBtn) d.clearTraceBtn.addEventListener("click", () => clearTracePath({ clearInputs: true }));
  if (d.tracePathLimitInput) {
    d.tracePathLimitInput.addEventListener("change", () => applyTracePathLimitChange(d.tracePathLimitInput.value));
  }
  syncTracePathLimitControls();
}

// Listeners are attached once per page; a second call would double every action.
let viewAndTraceEventsBound = false;

function bindViewAndTraceEvents(context) {
  if (viewAndTraceEventsBound) return false;
  viewAndTraceEventsBound = true;
  const ctx = context || {};
  const d = ctx.dom || dom;
  bindViewControls(d);
  bindSearchPanel(d);
  bindTracePanel(d);
}
