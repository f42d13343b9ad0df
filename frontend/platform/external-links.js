"use strict";
// The page's one gate for web addresses: only plain https addresses ever reach the desktop's
// browser or a browser tab, and a new-window link never navigates the page or opens a second web view.

const EXTERNAL_URL_MAX_LENGTH = 4096;
const TAVLO_DOCUMENTATION_URL = "https://docs.tavlo.app/";

function normalizeExternalHttpsUrl(value) {
  const text = String(value === undefined || value === null ? "" : value).trim();
  if (!text || text.length > EXTERNAL_URL_MAX_LENGTH) return "";
  // Control characters are refused outright: URL parsing would silently strip tabs and breaks.
  if (/[\u0000-\u001f\u007f]/.test(text)) return "";
  let parsed;
  try {
    parsed = new URL(text);
  } catch {
    return "";
  }
  if (parsed.protocol !== "https:" || !parsed.hostname || parsed.username || parsed.password) return "";
  return parsed.href;
}

function setSafeExternalLink(link, value) {
  const safe = normalizeExternalHttpsUrl(value);
  if (!link) return safe;
  link.setAttribute("href", safe || "#");
  link.setAttribute("target", "_blank");
  link.setAttribute("rel", "noopener noreferrer");
  return safe;
}

function getDesktopOpenUrlHandler() {
  const publicApi = window.__TAVLO__;
  if (publicApi && publicApi.opener && typeof publicApi.opener.openUrl === "function") {
    return (url) => publicApi.opener.openUrl(url);
  }
  const internals = window.__TAVLO_INTERNALS__;
  if (internals && typeof internals.invoke === "function") {
    return (url) => internals.invoke("opener.open_url", { url });
  }
  return null;
}

// The plain browser has no host opener: the address goes to a new tab, cut off from this page.
function openUrlInBrowserTab(url) {
  if (typeof window === "undefined" || typeof window.open !== "function") return false;
  window.open(url, "_blank", "noopener");
  return true;
}

async function openExternalUrl(address) {
  const safe = normalizeExternalHttpsUrl(address);
  if (!safe) return false;
  const open = getDesktopOpenUrlHandler();
  if (!open) return openUrlInBrowserTab(safe);
  await open(safe);
  return true;
}

function openTavloDocumentation() {
  return openExternalUrl(TAVLO_DOCUMENTATION_URL);
}

function externalLinkFailureText(error) {
  const raw = error && typeof error === "object" && "message" in error ? error.message : error;
  const text = cleanLabel(raw);
  return text || "Could not open explorer link.";
}

function handleExternalLinkClick(event) {
  if (event.defaultPrevented || event.button !== 0) return;
  if (event.metaKey || event.altKey || event.ctrlKey || event.shiftKey) return;
  const target = event.target;
  const link = target && typeof target.closest === "function" ? target.closest("a[href]") : null;
  if (!link || link.getAttribute("target") !== "_blank") return;
  event.preventDefault();
  const safe = normalizeExternalHttpsUrl(link.getAttribute("href"));
  if (!safe) return;
  openExternalUrl(safe).catch((error) => {
    if (typeof setStatus === "function") {
      setStatus(externalLinkFailureText(error), { tone: "error", force: true });
    }
  });
}

if (typeof document !== "undefined" && typeof document.addEventListener === "function") {
  document.addEventListener("click", handleExternalLinkClick, true);
}
