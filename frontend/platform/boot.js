"use strict";
// Runs in the head before the first paint: marks the desktop runtime, starts listening for
// close requests, and applies the stored theme and accent so the page never flashes light.
(function tavloBoot() {
  // A copy of the accent palette: the appearance script loads much later.
  const BOOT_ACCENT_COLORS = {
    blue: { base: "#2f65e8", activeText: "#ffffff" },
    purple: { base: "#7c3aed", activeText: "#ffffff" },
    pink: { base: "#db2777", activeText: "#ffffff" },
    orange: { base: "#f97316", activeText: "#111827" },
    green: { base: "#16a34a", activeText: "#ffffff" },
    teal: { base: "#0891b2", activeText: "#ffffff" },
    black: { base: "#111827", activeText: "#ffffff", darkBase: "#e5e7eb", darkActiveText: "#111827" },
  };

  function silently(step) {
    try {
      step();
    } catch {
      // A failed pre-paint step leaves the style sheet's defaults.
    }
  }

  function markDesktopRuntime() {
    const publicApi = window.__TAVLO__;
    const internals = window.__TAVLO_INTERNALS__;
    const hasPublicInvoke = Boolean(publicApi && publicApi.core && typeof publicApi.core.invoke === "function");
    const hasBridgeInvoke = Boolean(internals && typeof internals.invoke === "function");
    if (hasPublicInvoke || hasBridgeInvoke) document.documentElement.classList.add("desktop-runtime");
  }

  function captureEarlyDesktopCloseRequests() {
    window.__TAVLO_PENDING_CLOSE_REQUEST__ = false;
    if (typeof window.addEventListener !== "function") return;
    window.addEventListener("tavlo-close-requested", () => {
      window.__TAVLO_PENDING_CLOSE_REQUEST__ = true;
    });
  }

  function readStoredAppearance() {
    let raw = window.localStorage.getItem("tavlo.device-preferences.v1");
    if (typeof raw !== "string" || raw === "") raw = window.localStorage.getItem("coin-route-plotter.device-preferences.v1");
    if (typeof raw !== "string" || raw === "") return {};
    const parsed = JSON.parse(raw);
    const appearance = parsed && typeof parsed === "object" ? parsed.appearance : null;
    return appearance && typeof appearance === "object" && !Array.isArray(appearance) ? appearance : {};
  }

  function resolveBootTheme(preference) {
    if (preference !== "system") return preference;
    if (typeof window.matchMedia !== "function") return "system";
    return window.matchMedia("(prefers-color-scheme: dark)").matches ? "dark" : "light";
  }

  function accentProperties(accentName, effectiveTheme) {
    const entry = BOOT_ACCENT_COLORS[accentName];
    if (!entry) return null;
    const dark = effectiveTheme === "dark";
    const base = dark && entry.darkBase ? entry.darkBase : entry.base;
    const activeText = dark && entry.darkActiveText ? entry.darkActiveText : entry.activeText;
    const soft = dark ? 28 : 12;
    const line = dark ? 68 : 42;
    const hover = dark ? 82 : 86;
    return {
      "--accent": base,
      "--focus": base,
      "--chrome-active": base,
      "--chrome-active-text": activeText,
      "--rail-primary-bg": base,
      "--accent-soft": `color-mix(in srgb, ${base} ${soft}%, var(--panel) ${100 - soft}%)`,
      "--accent-line": `color-mix(in srgb, ${base} ${line}%, var(--line) ${100 - line}%)`,
      "--rail-primary-bg-hover": `color-mix(in srgb, ${base} ${hover}%, var(--panel) ${100 - hover}%)`,
      "--rail-primary-border": `color-mix(in srgb, ${base} 76%, var(--line) 24%)`,
    };
  }

  function applyBootDeviceAppearance() {
    const appearance = readStoredAppearance();
    const themeText = String(appearance.theme ?? "").toLowerCase();
    const preference = themeText === "dark" || themeText === "system" ? themeText : "light";
    const effective = resolveBootTheme(preference);
    const accentText = String(appearance.accentColor ?? "").toLowerCase();
    const accent = Object.prototype.hasOwnProperty.call(BOOT_ACCENT_COLORS, accentText)
      ? accentProperties(accentText, effective)
      : null;
    const applyTo = (element) => {
      if (!element) return;
      element.setAttribute("data-theme-preference", preference);
      element.setAttribute("data-theme", effective);
      if (accent) for (const [name, value] of Object.entries(accent)) element.style.setProperty(name, value);
    };
    applyTo(document.documentElement);
    if (document.body) {
      applyTo(document.body);
    } else {
      document.addEventListener("DOMContentLoaded", () => silently(() => applyTo(document.body)), { once: true });
    }
  }

  silently(markDesktopRuntime);
  silently(captureEarlyDesktopCloseRequests);
  silently(applyBootDeviceAppearance);
})();
