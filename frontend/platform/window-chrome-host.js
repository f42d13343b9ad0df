// Binds the title bar's window buttons, double click and resize edges to the host's window
// interface. Loaded on demand, in the desktop runtime only.

const RESIZE_DIRECTIONS = Object.freeze([
  "North", "NorthEast", "East", "SouthEast", "South", "SouthWest", "West", "NorthWest",
]);
const DRAG_REGION_ATTRIBUTE = "data-tavlo-drag-region";
const NO_TOGGLE_SELECTOR = "button, input, label, select, textarea, a, [role='menuitem'], [data-window-control]";

function invoke(command, args) {
  return window.__TAVLO_INTERNALS__.invoke(command, args);
}

// Every host call keeps the chrome usable when it fails: a console line, nothing for the user.
async function guarded(action, call) {
  try {
    return await call();
  } catch {
    console.error(`Could not ${action} the desktop window.`);
    return undefined;
  }
}

function isInsideDragRegion(element) {
  return Boolean(element && typeof element.closest === "function" && element.closest(`[${DRAG_REGION_ATTRIBUTE}]`));
}

export function shouldToggleOnDoubleClick(target) {
  if (!target || typeof target.closest !== "function") return false;
  return isInsideDragRegion(target) && !target.closest(NO_TOGGLE_SELECTOR);
}

export async function bindDesktopWindowChrome() {
  const root = document.documentElement;
  const bar = document.getElementById("desktopTitlebar");
  const minimize = document.getElementById("desktopWindowMinimize");
  const maximize = document.getElementById("desktopWindowMaximize");
  const close = document.getElementById("desktopWindowClose");
  if (!bar || !minimize || !maximize || !close) return false;
  const handles = document.getElementById("desktopWindowResizeHandles");

  bar.hidden = false;
  if (handles) handles.hidden = false;
  root.setAttribute("data-window-chrome-state", "ready");
  const setFocused = (focused) => root.setAttribute("data-window-focused", focused ? "true" : "false");
  setFocused(typeof document.hasFocus === "function" ? document.hasFocus() : true);

  const showMaximized = (maximized) => {
    root.setAttribute("data-window-maximized", maximized ? "true" : "false");
    maximize.setAttribute("aria-pressed", maximized ? "true" : "false");
    const label = maximized ? "Restore" : "Maximize";
    maximize.setAttribute("aria-label", label);
    maximize.title = label;
  };
  const readMaximized = async () => {
    const maximized = await guarded("read the state of", () => invoke("window.is_maximized"));
    if (typeof maximized === "boolean") showMaximized(maximized);
  };
  // Resize bursts ask the host at most once per frame.
  let readScheduled = false;
  const scheduleMaximizedRead = () => {
    if (readScheduled) return;
    readScheduled = true;
    requestAnimationFrame(() => {
      readScheduled = false;
      readMaximized();
    });
  };
  const toggleMaximized = async () => {
    await guarded("resize", () => invoke("window.toggle_maximize"));
    await readMaximized();
  };

  minimize.addEventListener("click", () => guarded("minimize", () => invoke("window.minimize")));
  maximize.addEventListener("click", () => toggleMaximized());
  close.addEventListener("click", () => guarded("close", () => invoke("window.close")));

  bar.addEventListener("dblclick", (event) => {
    if (!shouldToggleOnDoubleClick(event.target)) return;
    event.preventDefault();
    toggleMaximized();
  });

  if (handles) {
    handles.addEventListener("mousedown", (event) => {
      if (event.button !== 0) return;
      const handle = event.target && typeof event.target.closest === "function"
        ? event.target.closest("[data-window-resize]") : null;
      const direction = handle ? handle.getAttribute("data-window-resize") : "";
      if (!RESIZE_DIRECTIONS.includes(direction)) return;
      event.preventDefault();
      guarded("resize", () => invoke("window.start_resize_dragging", { value: direction }));
    });
  }

  window.addEventListener("resize", scheduleMaximizedRead);
  window.addEventListener("focus", () => setFocused(true));
  window.addEventListener("blur", () => setFocused(false));
  // The host announces its own resizes and focus changes as window events.
  try {
    window.addEventListener("tavlo-window-resized", scheduleMaximizedRead);
  } catch {
    console.error("Could not listen for resize changes on the desktop window.");
  }
  try {
    window.addEventListener("tavlo-window-focus-changed", (event) => {
      setFocused(Boolean(event.detail && event.detail.focused));
    });
  } catch {
    console.error("Could not listen for focus changes on the desktop window.");
  }

  await readMaximized();
  return true;
}
