"use strict";
// Drop-downs drawn by the page in place of the platform's select lists. The native select stays
// the single holder of the value, options and "change" events; only its look is replaced.

const CUSTOM_SELECT_SCOPED_CLASS_PREFIX = "tavlo-custom-select--";
const CUSTOM_SELECT_NATIVE_CLASS = "tavlo-custom-select-native";
const CUSTOM_SELECT_EXCLUDED_CLASSES = Object.freeze(["label-add-native-select", "settings-hidden-select"]);

const customSelectRegistry = new WeakMap();
// Strong list for closing menus; a WeakMap cannot be iterated.
const customSelectEntries = new Set();

function isCustomSelectCandidate(select) {
  if (!select || select.tagName !== "SELECT") return false;
  // Only the select's own hidden flag counts: selects in closed dialogs are enhanced too.
  if (select.hidden) return false;
  if (select.multiple) return false;
  if (Number(select.size) > 1) return false;
  return !CUSTOM_SELECT_EXCLUDED_CLASSES.some((name) => select.classList.contains(name));
}

function getSelectedOptionText(select) {
  const options = Array.from(select.options);
  let option = select.selectedIndex >= 0 ? options[select.selectedIndex] : null;
  if (!option) option = options.find((candidate) => candidate.value === select.value) || null;
  if (!option) return "";
  return option.text || option.value;
}

function buildCustomSelectOptionButton(option, selectValue) {
  const button = document.createElement("button");
  button.type = "button";
  button.className = "tavlo-custom-select-option";
  button.setAttribute("role", "option");
  button.setAttribute("data-value", option.value);
  const text = option.text || option.value;
  button.textContent = text;
  button.title = text;
  button.disabled = Boolean(option.disabled);
  button.setAttribute("aria-selected", option.value === selectValue ? "true" : "false");
  return button;
}

function syncCustomSelect(select, options = {}) {
  const entry = select ? customSelectRegistry.get(select) : null;
  if (!entry) return;
  const opts = options && typeof options === "object" ? options : {};
  if (opts.rebuild) {
    entry.menu.replaceChildren(...Array.from(select.options).map((option) => buildCustomSelectOptionButton(option, select.value)));
  }
  for (const name of Array.from(entry.root.classList)) {
    if (name.startsWith(CUSTOM_SELECT_SCOPED_CLASS_PREFIX)) entry.root.classList.remove(name);
  }
  for (const name of Array.from(select.classList)) {
    if (name !== CUSTOM_SELECT_NATIVE_CLASS) entry.root.classList.add(`${CUSTOM_SELECT_SCOPED_CLASS_PREFIX}${name}`);
  }
  const text = getSelectedOptionText(select);
  entry.value.textContent = text;
  entry.value.title = text;
  entry.trigger.disabled = Boolean(select.disabled);
  entry.root.classList.toggle("is-disabled", Boolean(select.disabled));
  for (const button of entry.menu.querySelectorAll(".tavlo-custom-select-option")) {
    button.setAttribute("aria-selected", button.getAttribute("data-value") === select.value ? "true" : "false");
  }
}

function setCustomSelectOpen(entry, open) {
  entry.menu.hidden = !open;
  entry.trigger.setAttribute("aria-expanded", open ? "true" : "false");
  entry.root.classList.toggle("is-open", open);
}

function closeCustomSelect(select) {
  const entry = select ? customSelectRegistry.get(select) : null;
  if (entry) setCustomSelectOpen(entry, false);
}

function closeAllCustomSelects(exceptSelect) {
  for (const entry of customSelectEntries) {
    if (!entry.select.isConnected) {
      customSelectEntries.delete(entry);
      continue;
    }
    if (entry.select !== exceptSelect) setCustomSelectOpen(entry, false);
  }
}

function toggleCustomSelectFromTrigger(select) {
  const entry = customSelectRegistry.get(select);
  if (!entry || select.disabled) return;
  const opening = entry.menu.hidden;
  syncCustomSelect(select, { rebuild: true });
  closeAllCustomSelects(select);
  setCustomSelectOpen(entry, opening);
}

function enhanceCustomSelect(select) {
  if (customSelectRegistry.has(select) || !isCustomSelectCandidate(select)) return;
  const root = document.createElement("div");
  root.className = "tavlo-custom-select";
  const trigger = document.createElement("button");
  trigger.type = "button";
  trigger.className = "tavlo-custom-select-trigger";
  trigger.setAttribute("aria-haspopup", "listbox");
  trigger.setAttribute("aria-expanded", "false");
  const label = select.getAttribute("aria-label");
  if (label) trigger.setAttribute("aria-label", label);
  const value = document.createElement("span");
  value.className = "tavlo-custom-select-value";
  const chevron = document.createElement("span");
  chevron.className = "tavlo-custom-select-chevron";
  chevron.setAttribute("aria-hidden", "true");
  trigger.append(value, chevron);
  const menu = document.createElement("div");
  menu.className = "tavlo-custom-select-menu";
  menu.setAttribute("role", "listbox");
  menu.hidden = true;
  root.append(trigger, menu);

  select.classList.add(CUSTOM_SELECT_NATIVE_CLASS);
  select.insertAdjacentElement("afterend", root);

  trigger.addEventListener("click", (event) => {
    event.stopPropagation();
    toggleCustomSelectFromTrigger(select);
  });
  trigger.addEventListener("keydown", (event) => {
    if (event.key === "Escape") {
      closeCustomSelect(select);
    } else if (event.key === "Enter" || event.key === " ") {
      event.preventDefault();
      toggleCustomSelectFromTrigger(select);
    }
  });
  menu.addEventListener("click", (event) => {
    event.stopPropagation();
    const target = event.target instanceof Element ? event.target.closest(".tavlo-custom-select-option") : null;
    if (!target || !menu.contains(target) || target.disabled) return;
    select.value = target.getAttribute("data-value");
    select.dispatchEvent(new Event("change", { bubbles: true }));
    closeCustomSelect(select);
  });

  const observer = typeof MutationObserver === "function"
    ? new MutationObserver(() => syncCustomSelect(select, { rebuild: true }))
    : null;
  if (observer) {
    observer.observe(select, { childList: true, subtree: true, attributes: true, attributeFilter: ["class", "disabled"] });
  }
  const entry = { select, root, trigger, value, menu, observer };
  customSelectRegistry.set(select, entry);
  customSelectEntries.add(entry);
  syncCustomSelect(select, { rebuild: true });
}

function initializeCustomSelects(root) {
  if (typeof document === "undefined") return;
  const scope = root && typeof root.querySelectorAll === "function" ? root : document;
  const selects = scope.tagName === "SELECT" ? [scope] : Array.from(scope.querySelectorAll("select"));
  for (const select of selects) enhanceCustomSelect(select);
}

if (typeof document !== "undefined") {
  document.addEventListener("change", (event) => {
    const target = event.target;
    if (target && target.tagName === "SELECT") syncCustomSelect(target, { rebuild: true });
  });
  document.addEventListener("click", () => closeAllCustomSelects());
  document.addEventListener("keydown", (event) => {
    if (event.key === "Escape") closeAllCustomSelects();
  });
}
