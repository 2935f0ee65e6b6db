// Values that a person reads as one (a time, an address) and that the console must never break
// across lines: each such value in a visible text of the page, found by the same forms the
// console keeps whole, is laid out on one line, or it is named.
export function breakProblems(page) {
  return page.evaluate(() => {
    const WHOLE =
      /\d{4}-\d\d-\d\d[ T]\d\d:\d\d(?::\d\d)?|\b\d\d:\d\d:\d\d\b|[a-z][a-z0-9+.-]*:\/\/[^\s<>"'）]+|\b(?:\d{1,3}\.){3}\d{1,3}(?::\d+)?\b/gi;
    const problems = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const el = n.parentElement;
      if (!el || el.closest('details:not([open]), textarea, input, script, style')) continue;
      if (!el.getClientRects().length || getComputedStyle(el).visibility === 'hidden') continue;
      for (const m of n.data.matchAll(WHOLE)) {
        const r = document.createRange();
        r.setStart(n, m.index);
        r.setEnd(n, m.index + m[0].length);
        const tops = new Set([...r.getClientRects()].filter((x) => x.width > 0).map((x) => Math.round(x.top)));
        if (tops.size > 1) problems.push(`"${m[0]}" is broken over ${tops.size} lines`);
      }
    }
    return problems;
  });
}
