'use strict';
// Runs in the page: lists every visible button and link that has no accessible name, draws
// nothing (no text, icon, picture or background of its own), or cannot be reached (outside the
// viewport and not inside a scrollable box that reaches it). Each finding names the control.
function auditVisibleControls() {
  const findings = [];
  const transparent = (colour) => !colour || colour === 'transparent' || /rgba\([^)]*,\s*0\)$/.test(colour);
  const describe = (el) => {
    const id = el.id ? `#${el.id}` : '';
    const cls = typeof el.className === 'string' && el.className ? `.${el.className.trim().split(/\s+/).join('.')}` : '';
    const owner = el.closest('[id]');
    return `${el.tagName.toLowerCase()}${id}${cls}${owner && owner !== el ? ` in #${owner.id}` : ''}`;
  };
  const shown = (el) => {
    const rect = el.getBoundingClientRect();
    if (rect.width < 2 || rect.height < 2) return false;
    return el.checkVisibility({ checkOpacity: true, checkVisibilityCSS: true });
  };
  const accessibleName = (el) => {
    const labelled = el.getAttribute('aria-labelledby');
    const fromIds = labelled ? labelled.split(/\s+/).map((id) => document.getElementById(id)?.textContent || '').join(' ') : '';
    return (el.getAttribute('aria-label') || fromIds || el.innerText || el.getAttribute('title')
      || Array.from(el.querySelectorAll('img[alt]')).map((img) => img.alt).join(' ')).trim();
  };
  // A box paints something when it shows a colour, a picture, a mask or a visible border.
  const paints = (style) => !transparent(style.backgroundColor) || style.backgroundImage !== 'none'
    || (style.maskImage && style.maskImage !== 'none') || (style.webkitMaskImage && style.webkitMaskImage !== 'none')
    || ['Top', 'Right', 'Bottom', 'Left'].some((side) => parseFloat(style[`border${side}Width`]) > 0 && !transparent(style[`border${side}Color`]));
  const pseudoDraws = (el) => ['::before', '::after'].some((which) => {
    const style = getComputedStyle(el, which);
    if (style.content === 'none' || style.content === 'normal' || style.display === 'none') return false;
    return style.content !== '""' || paints(style);
  });
  const draws = (el) => {
    if (el.innerText.trim()) return true;
    if (!transparent(getComputedStyle(el).backgroundColor) || pseudoDraws(el)) return true;
    return Array.from(el.querySelectorAll('*')).some((child) => {
      const rect = child.getBoundingClientRect();
      if (rect.width < 1 || rect.height < 1) return false;
      if (/^(img|svg|canvas)$/i.test(child.tagName)) return true;
      return paints(getComputedStyle(child)) || pseudoDraws(child);
    });
  };
  const scrollsToward = (box, rect) => {
    const style = getComputedStyle(box);
    const outer = box.getBoundingClientRect();
    const ok = (overflow, start, end, boxStart, boxEnd, scrollSize, clientSize, scrolled) => {
      if (start >= boxStart - 1 && end <= boxEnd + 1) return true;
      if (!/auto|scroll/.test(overflow) || scrollSize <= clientSize) return false;
      const offset = start - boxStart + scrolled;
      return offset >= -1 && offset + (end - start) <= scrollSize + 1;
    };
    return ok(style.overflowX, rect.left, rect.right, outer.left, outer.right, box.scrollWidth, box.clientWidth, box.scrollLeft)
      && ok(style.overflowY, rect.top, rect.bottom, outer.top, outer.bottom, box.scrollHeight, box.clientHeight, box.scrollTop);
  };
  const reachable = (el) => {
    let rect = el.getBoundingClientRect();
    for (let box = el.parentElement; box && box !== document.body; box = box.parentElement) {
      const style = getComputedStyle(box);
      if (style.overflowX === 'visible' && style.overflowY === 'visible') continue;
      if (!scrollsToward(box, rect)) return false;
      rect = box.getBoundingClientRect();
    }
    return rect.left >= -1 && rect.top >= -1 && rect.right <= innerWidth + 1 && rect.bottom <= innerHeight + 1;
  };
  for (const el of document.querySelectorAll('button, a[href], [role="button"]')) {
    if (!shown(el)) continue;
    if (!accessibleName(el)) findings.push(`${describe(el)} has no accessible name`);
    if (!draws(el)) findings.push(`${describe(el)} draws nothing`);
    if (!reachable(el)) findings.push(`${describe(el)} cannot be reached`);
  }
  return findings;
}

module.exports = { auditVisibleControls };
