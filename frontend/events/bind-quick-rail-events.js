"use strict";
// Listeners of the tool rail, its two palettes, the image chooser and the zoom dock.

function focusFirstRailOption(menu) {
  const first = listRailMenuOptions(menu)[0];
  if (first && typeof first.focus === "function") first.focus();
}

function bindRailPaletteKeys(menu, button, close) {
  if (!menu) return;
  menu.addEventListener("keydown", (event) => {
    const options = listRailMenuOptions(menu);
    const at = options.indexOf(document.activeElement);
    const focusAt = (index) => {
      if (!options.length) return;
      const wrapped = ((index % options.length) + options.length) % options.length;
      options[wrapped].focus();
    };
    switch (event.key) {
      case "Escape":
        event.preventDefault();
        event.stopPropagation();
        close();
        if (button) button.focus();
        break;
      case "Tab":
        close();
        break;
      case "ArrowRight":
      case "ArrowDown":
        event.preventDefault();
        focusAt(at + 1);
        break;
      case "ArrowLeft":
      case "ArrowUp":
        event.preventDefault();
        focusAt(at < 0 ? -1 : at - 1);
        break;
      case "Home":
        event.preventDefault();
        focusAt(0);
        break;
      case "End":
        event.preventDefault();
        focusAt(options.length - 1);
        break;
      default:
        break;
    }
  });
}

function bindRailPaletteButton(button, menu, open, toggle) {
  if (!button) return;
  button.addEventListener("click", (event) => {
    // The window's click closes every menu; this one opens a palette.
    event.stopPropagation();
    if (toggle()) focusFirstRailOption(menu);
  });
  button.addEventListener("keydown", (event) => {
    if (event.key !== "ArrowDown") return;
    event.preventDefault();
    open();
    focusFirstRailOption(menu);
  });
}

function bindZoomDock(ctx) {
  const d = ctx.dom || dom;
  if (d.zoomInBtn) d.zoomInBtn.addEventListener("click", () => zoomInButtonStep());
  if (d.zoomOutBtn) d.zoomOutBtn.addEventListener("click", () => zoomOutButtonStep());
  const field = d.zoomValue;
  if (field) {
    let discard = false;
    field.addEventListener("focus", () => {
      discard = false;
      if (typeof field.select === "function") field.select();
    });
    field.addEventListener("keydown", (event) => {
      if (event.key === "Enter") {
        event.preventDefault();
        field.blur();
      } else if (event.key === "Escape") {
        event.preventDefault();
        event.stopPropagation();
        discard = true;
        field.blur();
      }
    });
    // Enter and any other way of leaving apply the typed value; Escape leaves without it. The
    // redraw writes the current zoom back, so a discarded or invalid entry reverts.
    field.addEventListener("blur", () => {
      if (!discard) applyZoomPercent(parseZoomPercentInput(field.value));
      discard = false;
      requestRender(false);
    });
  }
  if (d.layoutBtn) {
    d.layoutBtn.addEventListener("click", () => {
      if (typeof ctx.runAutoLayout === "function") ctx.runAutoLayout();
    });
  }
  if (d.layoutLockBtn) {
    d.layoutLockBtn.addEventListener("click", () => {
      if (typeof setLayoutLocked === "function" && typeof isLayoutLocked === "function") setLayoutLocked(!isLayoutLocked());
    });
  }
}

function toggleGridFromRail() {
  const enabled = !(state.settings && state.settings.showGrid === true);
  if (typeof setGridEnabled === "function") {
    setGridEnabled(enabled);
  } else {
    state.settings.showGrid = enabled;
    commitStateChange({});
  }
  if (dom.railGridBtn) dom.railGridBtn.setAttribute("aria-pressed", enabled ? "true" : "false");
  if (typeof setStatus === "function") setStatus(enabled ? "Grid enabled." : "Grid hidden.");
}

// Listeners are attached once per page; a second call would double every action.
let quickRailEventsBound = false;

function bindQuickRailEvents(context) {
  if (quickRailEventsBound) return false;
  quickRailEventsBound = true;
  const ctx = context || {};
  const d = ctx.dom || dom;

  bindRailPaletteButton(d.railCsvBtn, d.railCsvMenu, openRailCsvMenu, toggleRailCsvMenu);
  bindRailPaletteKeys(d.railCsvMenu, d.railCsvBtn, closeRailCsvMenu);
  if (d.railCsvMenu) {
    d.railCsvMenu.addEventListener("click", (event) => {
      const option = event.target.closest("[data-csv-action]");
      event.stopPropagation();
      if (!option) return;
      closeRailCsvMenu();
      const target = option.getAttribute("data-csv-action") === "append" ? d.appendBtn : d.importReplaceBtn;
      if (target) target.click();
    });
  }

  bindRailPaletteButton(d.railAddElementBtn, d.railElementMenu, openRailElementMenu, toggleRailElementMenu);
  bindRailPaletteKeys(d.railElementMenu, d.railAddElementBtn, closeRailElementMenu);
  if (d.railElementMenu) {
    d.railElementMenu.addEventListener("click", (event) => {
      const option = event.target.closest("[data-element-type]");
      event.stopPropagation();
      if (!option) return;
      const type = option.getAttribute("data-element-type");
      closeRailElementMenu();
      if (d.railAddElementBtn) d.railAddElementBtn.focus();
      if (type === "image") openImageElementPicker();
      else setElementInsertMode(type);
    });
  }
  if (d.imageElementInput) {
    d.imageElementInput.addEventListener("change", () => handleImageElementFileChosen(d.imageElementInput));
  }

  if (d.railSearchBtn) {
    d.railSearchBtn.addEventListener("click", () => {
      if (typeof ctx.openSearchDialog === "function") ctx.openSearchDialog();
    });
  }
  if (d.railTraceBtn) {
    d.railTraceBtn.addEventListener("click", () => {
      if (typeof ctx.openTraceDialog === "function") ctx.openTraceDialog();
    });
  }
  if (d.railGridBtn) d.railGridBtn.addEventListener("click", toggleGridFromRail);
  if (d.railUndoBtn) {
    d.railUndoBtn.addEventListener("click", () => {
      if (typeof performUndoAction === "function") performUndoAction();
    });
  }
  if (d.railRedoBtn) {
    d.railRedoBtn.addEventListener("click", () => {
      if (typeof performRedoAction === "function") performRedoAction();
    });
  }
  bindZoomDock(ctx);
  updateRailElementButtonState();
}
