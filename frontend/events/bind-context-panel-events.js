"use strict";
// Listeners of the detail panels, their confirmation dialogs and the grouped transactions
// dialog's confirmation. Sliders, number fields and colour pickers preview while they move and
// commit once on change; chips and shape buttons commit at once.

function openColorChooser(input) {
  if (!input) return;
  if (typeof input.showPicker === "function") {
    try {
      input.showPicker();
      return;
    } catch {
      // Refused without a user gesture in some web views: the plain click below still works.
    }
  }
  input.click();
}

function bindColorControls(input, swatch, palette, attribute, sync, apply) {
  if (input) {
    input.addEventListener("input", () => {
      sync();
      apply({ previewOnly: true });
    });
    input.addEventListener("change", () => {
      sync();
      apply();
    });
  }
  if (swatch && input) {
    swatch.addEventListener("click", (event) => {
      event.preventDefault();
      event.stopPropagation();
      openColorChooser(input);
    });
  }
  if (palette && input) {
    palette.addEventListener("click", (event) => {
      const chip = event.target && event.target.closest ? event.target.closest(`[${attribute}]`) : null;
      if (!chip || !palette.contains(chip)) return;
      input.value = chip.getAttribute(attribute);
      sync();
      apply();
    });
  }
}

function isWebLinkAddress(href) {
  return /^https?:\/\//i.test(String(href || "").trim());
}

function bindExplorerLink(link, message) {
  if (!link) return;
  link.addEventListener("click", (event) => {
    if (isWebLinkAddress(link.getAttribute("href"))) return;
    event.preventDefault();
    if (typeof setStatus === "function") setStatus(message);
  });
}

function bindPanelButton(element, handler) {
  if (element) element.addEventListener("click", handler);
}

function bindNodeSizeControls() {
  const apply = (options) => callIfPresent("applyNodeContextChanges", options);
  const slider = dom.nodeSizeInput;
  const number = dom.nodeSizeNumber;
  if (slider) {
    slider.addEventListener("input", () => {
      syncNodeContextSizeValue(slider.value);
      apply({ previewOnly: true });
    });
    slider.addEventListener("change", () => {
      syncNodeContextSizeValue(slider.value);
      apply();
    });
  }
  if (number) {
    const readNumber = () => (String(number.value).trim() === "" ? NODE_PANEL_SIZE_DEFAULT : number.value);
    number.addEventListener("input", () => {
      const size = clampPanelNodeSize(readNumber());
      if (slider) slider.value = String(size);
      if (dom.nodeSizeValuePill) dom.nodeSizeValuePill.textContent = String(size);
      apply({ previewOnly: true });
    });
    number.addEventListener("change", () => {
      syncNodeContextSizeValue(readNumber());
      apply();
    });
  }
  const shapes = dom.nodeShapeButtons;
  if (shapes) {
    shapes.addEventListener("click", (event) => {
      const button = event.target && event.target.closest ? event.target.closest("[data-node-shape]") : null;
      if (!button || !shapes.contains(button)) return;
      setNodeContextSelectedShape(button.getAttribute("data-node-shape"));
      apply();
    });
  }
}

function bindNodeMoreActionsMenu(openDialog) {
  const button = dom.nodeMoreActionsBtn;
  const menu = dom.nodeMoreActionsMenu;
  if (button && menu) {
    button.addEventListener("click", (event) => {
      event.stopPropagation();
      const open = menu.hidden;
      menu.hidden = !open;
      button.setAttribute("aria-expanded", open ? "true" : "false");
    });
    menu.addEventListener("click", (event) => event.stopPropagation());
    document.addEventListener("click", () => closeNodeMoreActionsMenu());
    document.addEventListener("keydown", (event) => {
      if (event.key === "Escape" && !menu.hidden) closeNodeMoreActionsMenu();
    });
  }
  bindPanelButton(dom.nodeMoreActionResetBtn, () => {
    closeNodeMoreActionsMenu();
    callIfPresent("resetSelectedNodeStyle");
  });
  bindPanelButton(dom.nodeMoreActionDeleteBtn, () => {
    closeNodeMoreActionsMenu();
    requestDeleteNode(undefined, { openDialog });
  });
}

function bindNodePanelEvents(openDialog) {
  bindNodeSizeControls();
  bindColorControls(dom.nodeColorInput, dom.nodeColorValueSwatch, dom.nodeColorPalette, "data-node-color",
    syncNodeContextColorUI, (options) => callIfPresent("applyNodeContextChanges", options));
  bindNodeMoreActionsMenu(openDialog);
  bindPanelButton(dom.nodeEditLabelBtn, () => {
    closeNodeMoreActionsMenu();
    openNodeLabelEditor();
  });
  bindPanelButton(dom.nodeCopyAddressBtn, () => copySelectedNodeAddress());
  bindPanelButton(dom.clusterListMembersBtn, () => toggleClusterMembersList());
  bindPanelButton(dom.clusterCopyAllMembersBtn, () => copySelectedClusterMemberAddresses());
  bindPanelButton(dom.clusterExpandBtn, () => expandSelectedClusterNode());
  bindPanelButton(dom.nodeContextCloseBtn, () => {
    closeNodeMoreActionsMenu();
    callIfPresent("clearSelection");
  });
  bindExplorerLink(dom.nodeOpenAddressLink, "No explorer URL for this node.");
}

function bindEdgePanelEvents(openDialog) {
  bindColorControls(dom.edgeColorInput, dom.edgeColorValueSwatch, dom.edgeColorPalette, "data-edge-color",
    syncEdgeContextColorUI, (options) => callIfPresent("applyEdgeContextChanges", options));
  bindPanelButton(dom.edgeCopyHashBtn, () => copySelectedEdgeHash());
  bindPanelButton(dom.edgeTransactionActionsToggleBtn, () => {
    setEdgeTransactionActionsExpanded(state.ui.edgeTransactionActionsExpanded !== true);
  });
  bindPanelButton(dom.edgeViewGroupedTxBtn, () => openGroupedTransactionsForSelectedEdge({ openDialog }));
  bindPanelButton(dom.edgeResetStyleBtn, () => callIfPresent("resetSelectedEdgeStyle"));
  bindPanelButton(dom.edgeDeleteBtn, () => requestDeleteEdge(undefined, { openDialog }));
  bindPanelButton(dom.edgeContextCloseBtn, () => callIfPresent("clearSelection"));
  bindExplorerLink(dom.edgeOpenHashLink, "No explorer URL for this transaction.");
}

function applyElementFontSizeChange(value, hadEditor) {
  const element = readSelectedPanelElement();
  if (!element) return;
  const size = readPanelElementFontSize({ fontSize: value });
  if (dom.elementFontSizeInput) dom.elementFontSizeInput.value = String(size);
  if (element.type === "text") {
    callIfPresent("applyTextElementFontSize", size);
    if (!hadEditor) {
      if (typeof commitStateChange === "function") commitStateChange({ recordHistory: true });
      if (typeof setStatus === "function") setStatus("Updated text element.");
    }
    return;
  }
  callIfPresent("applyElementContextChanges");
}

function hasActiveTextEditor() {
  return typeof isTextElementEditingActive === "function" ? isTextElementEditingActive() === true : false;
}

function bindElementPanelEvents() {
  const apply = (options) => callIfPresent("applyElementContextChanges", options);
  bindColorControls(dom.elementStrokeColorInput, dom.elementColorValueSwatch, dom.elementColorPalette, "data-element-color",
    syncElementContextColorUI, apply);
  for (const field of [dom.elementStrokeWidthInput, dom.elementStrokeWidthNumber]) {
    if (!field) continue;
    field.addEventListener("input", () => {
      const width = Math.round(normalizeElementStrokeWidth(field.value));
      for (const other of [dom.elementStrokeWidthInput, dom.elementStrokeWidthNumber]) {
        if (other && other !== field) other.value = String(width);
      }
      if (dom.elementStrokeWidthValuePill) dom.elementStrokeWidthValuePill.textContent = String(width);
      apply({ previewOnly: true });
    });
    field.addEventListener("change", () => {
      syncElementStrokeWidthValue(field.value);
      apply();
    });
  }
  const fontField = dom.elementFontSizeInput;
  if (fontField) {
    const remember = () => callIfPresent("rememberActiveTextElementSelection");
    fontField.addEventListener("mousedown", remember);
    fontField.addEventListener("focus", remember);
    fontField.addEventListener("input", () => {
      const value = Number(fontField.value);
      if (!Number.isFinite(value) || value < 8 || value > 96) return;
      const element = readSelectedPanelElement();
      if (element && element.type === "text") callIfPresent("applyTextElementFontSize", value, { preserveControlValue: true, returnFocusTo: fontField });
      else apply({ previewOnly: true });
    });
    fontField.addEventListener("change", () => applyElementFontSizeChange(fontField.value, hasActiveTextEditor()));
  }
  const panel = dom.elementContextPanel;
  if (panel) {
    panel.addEventListener("mousedown", (event) => {
      const target = event.target && event.target.closest
        ? event.target.closest("[data-element-text-command], [data-element-text-align], [data-element-font-size-step]")
        : null;
      if (target) event.preventDefault();
    });
    panel.addEventListener("click", (event) => {
      const target = event.target && event.target.closest ? event.target : null;
      if (!target) return;
      const command = target.closest("[data-element-text-command]");
      if (command) {
        callIfPresent("runTextElementFormatCommand", command.getAttribute("data-element-text-command"));
        return;
      }
      const align = target.closest("[data-element-text-align]");
      if (align) {
        callIfPresent("applyTextElementAlignment", align.getAttribute("data-element-text-align"));
        return;
      }
      const step = target.closest("[data-element-font-size-step]");
      if (step && fontField) {
        const current = readPanelElementFontSize({ fontSize: fontField.value });
        applyElementFontSizeChange(current + Number(step.getAttribute("data-element-font-size-step") || 0), hasActiveTextEditor());
      }
    });
  }
  document.addEventListener("selectionchange", () => callIfPresent("syncTextElementFormatToolbar"));
  bindPanelButton(dom.elementResetStyleBtn, () => callIfPresent("resetSelectedElementStyle"));
  bindPanelButton(dom.elementDeleteBtn, () => callIfPresent("deleteSelectedCustomElement"));
  bindPanelButton(dom.elementContextCloseBtn, () => callIfPresent("clearSelection"));
}

function bindDialogCloseButtons(dialog, onClose) {
  if (!dialog) return;
  for (const button of dialog.querySelectorAll("[data-close-dialog]")) {
    button.addEventListener("click", () => {
      onClose();
      hideModal(dialog);
    });
  }
}

function bindPanelDialogEvents(context) {
  const resetNode = () => (typeof context.clearPendingDeleteNode === "function" ? context.clearPendingDeleteNode() : resetPendingDeleteNode());
  const resetEdge = () => (typeof context.clearPendingDeleteEdge === "function" ? context.clearPendingDeleteEdge() : resetPendingDeleteEdge());
  const resetTx = () => (typeof context.clearPendingDeleteTransaction === "function"
    ? context.clearPendingDeleteTransaction()
    : resetPendingTransactionRemoval());
  bindPanelButton(dom.nodeLabelConfirmBtn, () => saveNodeLabelEditorChanges());
  bindPanelButton(dom.nodeLabelCancelBtn, () => cancelNodeLabelEditor());
  if (dom.nodeLabelModalInput) {
    dom.nodeLabelModalInput.addEventListener("keydown", (event) => {
      if (event.key !== "Enter" || event.isComposing) return;
      event.preventDefault();
      saveNodeLabelEditorChanges();
    });
  }
  bindPanelButton(dom.confirmDeleteNodeBtn, () => confirmPendingDeleteNode());
  bindPanelButton(dom.cancelDeleteNodeBtn, () => {
    resetNode();
    hideModal(dom.deleteNodeModal);
  });
  bindDialogCloseButtons(dom.deleteNodeModal, resetNode);
  bindPanelButton(dom.confirmDeleteEdgeBtn, () => confirmPendingDeleteEdge());
  bindPanelButton(dom.cancelDeleteEdgeBtn, () => {
    resetEdge();
    hideModal(dom.deleteEdgeModal);
  });
  bindDialogCloseButtons(dom.deleteEdgeModal, resetEdge);
  bindPanelButton(dom.confirmDeleteTransactionBtn, () => confirmPendingTransactionRemoval());
  bindPanelButton(dom.cancelDeleteTransactionBtn, () => {
    resetTx();
    hideModal(dom.deleteTransactionModal);
  });
  bindDialogCloseButtons(dom.deleteTransactionModal, resetTx);
  bindDialogCloseButtons(dom.nodeLabelModal, () => {});
  bindDialogCloseButtons(dom.edgeTransactionsModal, () => {});
}

function bindContextPanelEvents(context) {
  const ctx = context && typeof context === "object" ? context : {};
  const openDialog = typeof ctx.openDialog === "function" ? ctx.openDialog : (dialog) => showModal(dialog);
  bindNodePanelEvents(openDialog);
  bindEdgePanelEvents(openDialog);
  bindElementPanelEvents();
  bindPanelDialogEvents(ctx);
}
