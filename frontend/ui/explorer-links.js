"use strict";
// Block-explorer links: one public explorer per network, fixed page paths.

const NETWORK_EXPLORER_CONFIG = {
  tron: { host: "https://tronscan.org", addressPath: "/#/address/", txPath: "/transaction/", txSuffix: "/overview" },
  xrp: { host: "https://livenet.xrpl.org", addressPath: "/account/", txPath: "/tx/", txSuffix: "" },
  bitcoin: { host: "https://mempool.space", addressPath: "/address/", txPath: "/tx/", txSuffix: "" },
  solana: { host: "https://solscan.io", addressPath: "/account/", txPath: "/tx/", txSuffix: "" },
  ethereum: { host: "https://etherscan.io", addressPath: "/address/", txPath: "/tx/", txSuffix: "" },
  base: { host: "https://basescan.org", addressPath: "/address/", txPath: "/tx/", txSuffix: "" },
  arbitrum: { host: "https://arbiscan.io", addressPath: "/address/", txPath: "/tx/", txSuffix: "" },
  optimism: { host: "https://optimistic.etherscan.io", addressPath: "/address/", txPath: "/tx/", txSuffix: "" },
  polygon: { host: "https://polygonscan.com", addressPath: "/address/", txPath: "/tx/", txSuffix: "" },
  bsc: { host: "https://bscscan.com", addressPath: "/address/", txPath: "/tx/", txSuffix: "" },
};

function getExplorerRowForChain(chain) {
  if (!chain) return null;
  const key = chain === "evm" ? getDefaultEvmNetworkKey() : chain;
  return NETWORK_EXPLORER_CONFIG[key] || null;
}

function getExplorerRow(networkKey, chainCode) {
  const network = normalizeNodeNetwork(networkKey, chainCode);
  if (network && NETWORK_EXPLORER_CONFIG[network]) return NETWORK_EXPLORER_CONFIG[network];
  return getExplorerRowForChain(normalizeNodeChain(chainCode));
}

function getTransactionExplorerUrl(txHash, chainCode, networkKey) {
  let hash = cleanLabel(txHash);
  if (!hash) return "";
  const chain = normalizeNodeChain(cleanLabel(chainCode) || cleanLabel(networkKey));
  if ((chain === "tron" || chain === "bitcoin" || chain === "xrp") && /^0x[0-9a-f]{64}$/i.test(hash)) {
    hash = hash.slice(2).toLowerCase();
  }
  const row = getExplorerRow(networkKey, cleanLabel(chainCode) || chain);
  if (!row) return "";
  return `${row.host}${row.txPath}${encodeURIComponent(hash)}${row.txSuffix}`;
}

function getAddressExplorerUrl(address, chainCode, networkKey) {
  const normalized = normalizeAddress(address);
  if (!normalized) return "";
  const row = getExplorerRow(networkKey, chainCode)
    || getExplorerRowForChain(normalizeNodeChain(detectAddressChain(normalized)));
  if (!row) return "";
  return `${row.host}${row.addressPath}${encodeURIComponent(normalized)}`;
}
