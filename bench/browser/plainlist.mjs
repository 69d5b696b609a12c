// A plain list to hold the keyword table's scroll against: as many rows of text as the table, in
// a box of the table's place and size laid over the page, all of them in the document (nothing
// virtualised, no script while it scrolls), scrolled top to bottom with the same frame loop. What
// the browser needs to scroll it is the floor for the table on the same machine in the same run.

// Runs in the page: builds the list, scrolls it `step` pixels a frame, removes it and leaves
// { frames, height, rows } in window.__plain.
function scrollPlainList(step, rows) {
  window.__plain = null;
  const table = document.querySelector('[role="grid"][aria-label="Запросы и позиции"]');
  const box = table ? table.getBoundingClientRect() : { left: 0, top: 0, width: innerWidth, height: innerHeight };
  // A body row's height (the header is the first row group), so that the list is as tall.
  const row = table?.querySelector('[role="rowgroup"]:last-child [role="row"]');
  const rowHeight = row ? Math.round(row.getBoundingClientRect().height) : 28;
  const list = document.createElement("div");
  list.style.cssText = `position:fixed;left:${box.left}px;top:${box.top}px;width:${box.width}px;height:${box.height}px;overflow:auto;z-index:1000;background:#fff;color:#222;font:13px sans-serif`;
  const lines = [];
  for (let i = 1; i <= rows; i++) {
    lines.push(`<div style="height:${rowHeight}px;line-height:${rowHeight}px;padding:0 8px;border-bottom:1px solid #ddd;white-space:nowrap">${i} ключевой запрос ${String(i).padStart(5, "0")}</div>`);
  }
  list.innerHTML = lines.join("");
  document.body.appendChild(list);
  const bottom = list.scrollHeight - list.clientHeight;
  const height = list.scrollHeight;
  const frames = [];
  let last = 0;
  let top = 0;
  const frame = (time) => {
    if (last) frames.push(time - last);
    last = time;
    if (top >= bottom) {
      list.remove();
      window.__plain = { frames, height, rows };
      return;
    }
    top = Math.min(bottom, top + step);
    list.scrollTop = top;
    requestAnimationFrame(frame);
  };
  // Two frames first: the list's first drawing is not part of the figures.
  requestAnimationFrame(() => requestAnimationFrame(frame));
  return true;
}

/** The expression that starts the plain list's scroll in a page (Chromium or the window's WebKit). */
export function plainListScroll(step, rows) {
  return `(${scrollPlainList.toString()})(${Number(step)}, ${Number(rows)})`;
}
