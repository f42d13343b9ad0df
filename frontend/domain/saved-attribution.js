"use strict";
// Reading the shared evidence ledger for the graph: the current evidence of an address, the
// attribution label a hit shows, and which subjects a workspace's graph refers to.

function attributionLedgerOf(sourceState) {
  const model = sourceState && typeof sourceState === "object" ? sourceState : (typeof state !== "undefined" ? state : null);
  const ledger = model && model.attributionEvidence;
  return ledger && typeof ledger === "object" && ledger.subjects && typeof ledger.subjects === "object" ? ledger : null;
}

function readAttributionMapEntry(map, keys) {
  if (!map || typeof map !== "object") return "";
  for (const key of keys) {
    if (key && Object.prototype.hasOwnProperty.call(map, key) && map[key]) return String(map[key]);
  }
  return "";
}

// The canonical subject of a node or address, with chain and network taken from the project's
// maps when the caller does not know them.
function resolveAttributionSubjectForNode(query, sourceState) {
  const input = query && typeof query === "object" ? query : {};
  const model = sourceState && typeof sourceState === "object" ? sourceState : (typeof state !== "undefined" ? state : {});
  const hint = cleanLabel(input.chain) || cleanLabel(input.chainCode) || cleanLabel(input.networkKey) || cleanLabel(input.network);
  const rawId = cleanLabel(input.nodeId);
  const address = cleanLabel(input.address) || (rawId ? normalizeAddress(rawId) : "");
  const nodeId = rawId ? normalizeNodeIdentityKey(rawId, hint) : "";
  const keys = [nodeId, rawId, address];
  const chain = cleanLabel(input.chain) || cleanLabel(input.chainCode)
    || readAttributionMapEntry(model.nodeChains, keys) || (nodeId ? getExplicitNodeChain(nodeId) : "");
  const networkKey = cleanLabel(input.networkKey) || cleanLabel(input.network) || readAttributionMapEntry(model.nodeNetworks, keys);
  return resolveAttributionSubject({ nodeId, address, chain, networkKey });
}

function resolveSelectedAttributionEvidence(query, sourceState) {
  const ledger = attributionLedgerOf(sourceState);
  if (!ledger || !ledger.versions) return null;
  // Nothing to look up in the common case of a ledger without evidence.
  for (const _ in ledger.subjects) {
    const subject = resolveAttributionSubjectForNode(query, sourceState);
    if (!subject || !Object.prototype.hasOwnProperty.call(ledger.subjects, subject.identityKey)) return null;
    const id = ledger.subjects[subject.identityKey].currentEvidenceId;
    const version = id && Object.prototype.hasOwnProperty.call(ledger.versions, id) ? ledger.versions[id] : null;
    return version && version.subject && version.subject.identityKey === subject.identityKey ? version : null;
  }
  return null;
}

function resolveSavedAttributionLabelForAddress(address, options = {}) {
  const opts = options && typeof options === "object" ? options : {};
  const evidence = resolveSelectedAttributionEvidence({
    address,
    chain: opts.chain || opts.chainCode,
    networkKey: opts.networkKey || opts.network,
  });
  if (!evidence || evidence.lookupStatus !== "hit") return "";
  return cleanLabel(evidence.attribution && evidence.attribution.label);
}

function resolveImportedLabelForAddress(address) {
  return typeof state !== "undefined" && state ? resolveLocalLabel(state.csvLabels, address) : "";
}

function formatSavedAttributionLabelForAddress(label, address) {
  const text = String(label ?? "").trim();
  const target = String(address ?? "").trim();
  if (!target) return text;
  const short = target.length > 14 ? `${target.slice(0, 6)}...${target.slice(-4)}` : target;
  return `${text} (${short})`;
}

// The subjects of the workspace's graph that the ledger knows, as a workspace state.
function buildWorkspaceAttributionReferenceState(sourceState) {
  const model = sourceState && typeof sourceState === "object" ? sourceState : state;
  const ledger = normalizeAttributionEvidenceLedger(model.attributionEvidence);
  const result = createEmptyAttributionState();
  if (!Object.keys(ledger.subjects).length) return result;
  const nodes = model.graph && model.graph.nodes && typeof model.graph.nodes.values === "function" ? model.graph.nodes : new Map();
  for (const node of nodes.values()) {
    if (!node || node.isVirtual || node.virtual) continue;
    const subject = resolveAttributionSubjectForNode({
      nodeId: node.id,
      address: node.address,
      chainCode: node.chainCode,
      networkKey: node.networkKey,
    }, model);
    if (!subject || !Object.prototype.hasOwnProperty.call(ledger.subjects, subject.identityKey)) continue;
    const entry = ledger.subjects[subject.identityKey];
    result.subjects[subject.identityKey] = {
      selectedEvidenceId: entry.currentEvidenceId,
      candidateEvidenceIds: entry.candidateEvidenceIds.slice(),
      historyEvidenceIds: entry.historyEvidenceIds.slice(),
      acknowledgedEvidenceIds: entry.acknowledgedEvidenceIds.slice(),
      latestAttempt: entry.latestAttempt,
    };
  }
  return normalizeAttributionState(result, { ledger });
}
