"use strict";
// Copying text, and the panels' copy commands (node address, cluster members, flow hash).
// The asynchronous clipboard needs a secure context; where it is missing or refuses, a hidden
// text area and the document's copy command stand in.

function copyTextWithTextArea(text) {
  if (typeof document === "undefined" || !document.body) return false;
  const area = document.createElement("textarea");
  area.value = text;
  area.setAttribute("readonly", "");
  area.style.position = "fixed";
  area.style.left = "-9999px";
  area.style.top = "-9999px";
  document.body.appendChild(area);
  let copied = false;
  try {
    area.select();
    area.setSelectionRange(0, text.length);
    copied = document.execCommand("copy") === true;
  } catch {
    copied = false;
  }
  area.remove();
  return copied;
}

async function copyTextToClipboard(text) {
  const value = text === null || text === undefined ? "" : String(text);
  if (!value) return false;
  const nav = typeof navigator !== "undefined" ? navigator : null;
  const secure = typeof window !== "undefined" && window.isSecureContext === true;
  if (nav && nav.clipboard && typeof nav.clipboard.writeText === "function" && secure) {
    try {
      await nav.clipboard.writeText(value);
      return true;
    } catch {
      // Permission refused or no focus: the text-area copy below may still work.
    }
  }
  return copyTextWithTextArea(value);
}

function reportClipboardStatus(message, options) {
  if (typeof setStatus === "function") setStatus(message, options);
}

function readSelectedGraphNodeForCopy() {
  const id = state.view.selectedNodeId;
  const nodes = state.graph && state.graph.nodes;
  return id !== null && id !== undefined && nodes && typeof nodes.get === "function" ? nodes.get(id) || null : null;
}

async function copySelectedClusterMemberAddresses(node) {
  const target = node || readSelectedGraphNodeForCopy();
  const members = target && typeof getClusterMemberAddresses === "function" ? getClusterMemberAddresses(target) : [];
  if (!members.length) {
    reportClipboardStatus("No cluster member addresses available to copy.");
    return false;
  }
  const copied = await copyTextToClipboard(members.join("\n"));
  if (!copied) {
    reportClipboardStatus("Could not copy cluster member addresses.", { tone: "error" });
    return false;
  }
  // Grouped like every other count the page shows.
  const what = members.length === 1
    ? "1 cluster member address"
    : `${members.length.toLocaleString("en-US")} cluster member addresses`;
  reportClipboardStatus(`Copied ${what}.`, { tone: "success", force: true });
  return true;
}

async function copySelectedNodeAddress() {
  const node = readSelectedGraphNodeForCopy();
  if (node && typeof isCollapsedClusterNode === "function" && isCollapsedClusterNode(node)) {
    return copySelectedClusterMemberAddresses(node);
  }
  if (node && node.virtual) return false;
  const address = node ? String(node.address || node.id || "").trim() : "";
  if (!address) {
    reportClipboardStatus("No address available to copy.");
    return false;
  }
  const copied = await copyTextToClipboard(address);
  if (copied) reportClipboardStatus("Copied full node address.", { tone: "success", force: true });
  else reportClipboardStatus("Could not copy address.", { tone: "error" });
  return copied;
}

function setEdgeContextStatusText(text) {
  if (dom.edgeContextStatus) dom.edgeContextStatus.textContent = text;
}

async function copySelectedEdgeHash() {
  const id = state.view.selectedEdgeId;
  const edges = state.graph && state.graph.edges;
  const edge = id !== null && id !== undefined && edges && typeof edges.get === "function" ? edges.get(id) : null;
  let hash = "";
  let grouped = false;
  if (edge) {
    const rows = typeof collectEdgeTransactionRows === "function" ? collectEdgeTransactionRows(edge) : [];
    grouped = rows.length > 1 || (rows.length === 0 && isGroupedEdge(edge));
    hash = grouped ? "" : resolveFlowPanelHash(edge, rows);
  }
  if (!hash) {
    setEdgeContextStatusText(grouped ? "Grouped flow has multiple tx hashes. Open grouped transactions." : "No tx hash found for this flow.");
    reportClipboardStatus(grouped ? "Grouped flow has multiple hashes; open grouped transactions." : "No tx hash available to copy.");
    return false;
  }
  const copied = await copyTextToClipboard(hash);
  if (copied) {
    setEdgeContextStatusText("Tx hash copied.");
    reportClipboardStatus("Copied tx hash.", { tone: "success", force: true });
  } else {
    setEdgeContextStatusText("Copy failed. Clipboard permission denied.");
    reportClipboardStatus("Could not copy tx hash.", { tone: "error" });
  }
  return copied;
}
