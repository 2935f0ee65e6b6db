// Geometry checks of the console as it is shown, run in the page: each gives a list of what is
// wrong (empty when nothing is), so that a failure names every fault at once.
import assert from 'node:assert/strict';

export const WIDTHS = [1280, 1920];

// Every visible table lies within the window and the page does not scroll sideways; every
// control of every table row (its buttons and switches) is wholly visible: inside the window
// and not cut off by a table that scrolls or clips it.
export function tableProblems(page) {
  return page.evaluate(() => {
    const problems = [];
    const W = window.innerWidth;
    const page = document.documentElement.scrollWidth;
    if (page > W + 1) problems.push(`the page is ${page} px wide in a ${W} px window`);
    const shown = (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden';
    // The part of `el` left visible by the window and every ancestor that clips sideways.
    const visible = (el) => {
      const r = el.getBoundingClientRect();
      let left = Math.max(r.left, 0);
      let right = Math.min(r.right, W);
      for (let a = el.parentElement; a; a = a.parentElement) {
        if (getComputedStyle(a).overflowX === 'visible') continue;
        const ar = a.getBoundingClientRect();
        left = Math.max(left, ar.left);
        right = Math.min(right, ar.right);
      }
      return { r, left, right };
    };
    const label = (el) => (el.innerText || el.getAttribute('aria-label') || el.className).trim().slice(0, 40);
    for (const wrap of document.querySelectorAll('.ant-table-wrapper')) {
      if (!shown(wrap)) continue;
      const r = wrap.getBoundingClientRect();
      if (r.left < -1 || r.right > W + 1) problems.push(`a table spans ${Math.round(r.left)}..${Math.round(r.right)} px in a ${W} px window`);
    }
    for (const row of document.querySelectorAll('tr.ant-table-row')) {
      if (!shown(row)) continue;
      for (const c of row.querySelectorAll('button, .ant-switch')) {
        if (c.closest('tr.ant-table-row') !== row || !shown(c)) continue;
        const v = visible(c);
        if (v.left > v.r.left + 1 || v.right < v.r.right - 1) {
          problems.push(
            `"${label(c)}" of the row "${label(row)}" spans ${Math.round(v.r.left)}..${Math.round(v.r.right)} px, ` +
              `visible ${Math.round(v.left)}..${Math.round(v.right)} px`,
          );
        }
      }
    }
    return problems;
  });
}

// Every toast on screen leaves every control that could be used at that point uncovered. A
// control under a drawer's or dialog's mask cannot be used anyway and does not count.
export function toastProblems(page) {
  return page.evaluate(() => {
    const toasts = [...document.querySelectorAll('.ant-message-notice-content')]
      .map((t) => ({ t, r: t.getBoundingClientRect() }))
      .filter(({ r }) => r.width > 0 && r.height > 0);
    if (!toasts.length) return [];
    const problems = [];
    const controls = document.querySelectorAll(
      'button, a[href], input, textarea, [role="button"], [role="tab"], [role="switch"], [role="menuitem"], .ant-select',
    );
    for (const c of controls) {
      const r = c.getBoundingClientRect();
      if (!r.width || !r.height) continue;
      for (const { t, r: tr } of toasts) {
        if (r.right <= tr.left || r.left >= tr.right || r.bottom <= tr.top || r.top >= tr.bottom) continue;
        const x = (Math.max(r.left, tr.left) + Math.min(r.right, tr.right)) / 2;
        const y = (Math.max(r.top, tr.top) + Math.min(r.bottom, tr.bottom)) / 2;
        // The topmost element there apart from the toasts; the control counts when it is that.
        const top = document.elementsFromPoint(x, y).find((e) => !e.closest('.ant-message'));
        if (top && (c === top || c.contains(top))) {
          problems.push(`the toast "${t.innerText.trim()}" covers "${(c.innerText || c.getAttribute('aria-label') || c.className).trim().slice(0, 40)}"`);
        }
      }
    }
    return problems;
  });
}

export async function assertTablesFit(page, where) {
  assert.deepEqual(await tableProblems(page), [], `tables on ${where} at ${page.viewportSize().width} px`);
}

export async function assertNoToastOverControls(page, where) {
  assert.deepEqual(await toastProblems(page), [], `toasts on ${where} at ${page.viewportSize().width} px`);
}

// The requests the page has made so far have all been answered, and none came while waiting.
export async function requestsSettled(rec) {
  for (let seen = -1; seen !== rec.requests.length; ) {
    seen = rec.requests.length;
    await Promise.all(rec.requests.slice(0, seen).map((r) => r.response().catch(() => null)));
  }
}

// The control is what a click at its centre reaches: nothing lies over it.
export async function assertUncovered(locator, what) {
  const hit = await locator.evaluate((el) => {
    const r = el.getBoundingClientRect();
    const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return top && (top === el || el.contains(top)) ? '' : (top?.outerHTML ?? 'nothing').slice(0, 200);
  });
  assert.equal(hit, '', `${what} is covered by ${hit}`);
}

// A drawer just saved closes with its ✕ at once: no toast or anything else lies over it.
export async function closeDrawerAtOnce(page, drawer, where) {
  await assertNoToastOverControls(page, where);
  const close = drawer.locator('.ant-drawer-close');
  await assertUncovered(close, `the close button of ${where}`);
  await close.click();
  await drawer.waitFor({ state: 'hidden' });
}

// The English words of states, kinds and roles the server reports, which the console shows by
// their Chinese names: one of these as the whole text of a tag or a table cell is a fault.
const ENGLISH_STATES = [
  'active', 'completed', 'archived', 'paused', 'closed', 'open', 'loaded', 'running', 'stopped', 'error',
  'failed', 'refused', 'disabled', 'enabled', 'success', 'timeout', 'canceled', 'healthy', 'cooling', 'unknown',
  'thinking', 'perception', 'tool_call', 'tool_result', 'transmission', 'assistant', 'user', 'system', 'true', 'false',
];

// What keeps a page from reading as the console's own in Chinese: the page wider than the
// window, a table wider than its area (it would scroll sideways inside the page), a column
// header without a Chinese word, a state shown in English, a block of raw JSON shown as page
// content (raw JSON belongs in a folded "原始 JSON" part), a main part of the page (the
// menu included) out of reach at the window's height.
export function pageProblems(page) {
  return page.evaluate((english) => {
    const problems = [];
    const W = window.innerWidth;
    const cjk = /[\u3400-\u9fff]/;
    if (document.documentElement.scrollWidth > W + 1) problems.push(`the page is ${document.documentElement.scrollWidth} px wide in a ${W} px window`);
    const shown = (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden';
    const main = document.querySelector('main') ?? document.body;
    for (const sc of main.querySelectorAll('.ant-table-content, .ant-table-body')) {
      if (!shown(sc)) continue;
      if (sc.scrollWidth > sc.clientWidth + 1) {
        const head = [...sc.querySelectorAll('th')].map((t) => t.innerText.trim()).filter(Boolean).slice(0, 3).join('|');
        problems.push(`a table (${head}) is ${sc.scrollWidth} px wide in its ${sc.clientWidth} px area`);
      }
    }
    for (const th of main.querySelectorAll('th.ant-table-cell')) {
      const t = th.innerText.trim();
      if (!shown(th) || !t || t === 'ID') continue;
      if (!cjk.test(t)) problems.push(`the column header "${t}" is not Chinese`);
    }
    const words = new Set(english);
    for (const el of document.querySelectorAll('.ant-tag, td.ant-table-cell, .cell-text, .ant-descriptions-item-content, .ant-badge-status-text, .stream-state-text')) {
      if (!shown(el)) continue;
      const t = el.innerText.trim();
      if (words.has(t)) problems.push(`"${t}" is shown in English`);
    }
    for (const pre of main.querySelectorAll('pre')) {
      if (!shown(pre) || pre.closest('details')) continue;
      const t = pre.innerText.trim();
      if (!/^[[{]/.test(t) || t.length < 3) continue;
      try {
        JSON.parse(t);
        problems.push(`raw JSON as page content: ${t.slice(0, 60)}`);
      } catch {
        /* not JSON */
      }
    }
    return problems;
  }, ENGLISH_STATES).then(async (problems) => [...problems, ...(await englishProblems(page))]);
}

// Words that are no English sentence but names: acronyms, products and protocols, and words
// that Chinese technical text uses as they are.
const NAMES = new Set([
  'API', 'ID', 'IDs', 'JSON', 'MCP', 'HTTP', 'HTTPS', 'URL', 'TLS', 'LLM', 'SSE', 'PID', 'QR', 'IM', 'UTC', 'UUID',
  'YAML', 'XML', 'CPU', 'OS', 'SKILL', 'md', 'zip', 'token', 'Token', 'tokens', 'Mavrel', 'MavrelIM', 'Milvus',
  'Tavily', 'SearXNG', 'Brave', 'Telegram', 'Feishu', 'Lark', 'WeChat', 'Tailscale', 'OpenAI', 'Anthropic', 'Ollama',
  'Zhipu', 'Bearer', 'Inter', 'g', 'clang', 'iLink', 'Asia', 'Shanghai',
]);

// English words an operator reads outside names, paths and code: every visible text of the
// page but code, preformatted text, form fields and what is folded away. A word counts when it
// is letters only (identifiers with digits, dots, dashes or slashes are names) and is not the
// name of something the runtime holds (a plug-in, tool, skill, application, channel, model,
// hook or chain), which the page asks the runtime for.
export function englishProblems(page) {
  return page.evaluate(async (allowed) => {
    const names = new Set(allowed);
    const take = (v) => {
      if (typeof v !== 'string') return;
      for (const w of v.split(/[^A-Za-z]+/)) if (w) names.add(w);
    };
    const lists = ['/api/plugins', '/api/tools', '/api/skills', '/api/applications', '/api/llm/channels', '/api/llm/models', '/api/hooks', '/api/chains', '/api/llm/groups', '/api/applications/instances'];
    await Promise.all(
      lists.map(async (p) => {
        const r = await fetch(p).catch(() => null);
        if (!r?.ok) return;
        const rows = await r.json().catch(() => []);
        for (const row of Array.isArray(rows) ? rows : []) {
          for (const k of ['id', 'name', 'model_key', 'upstream_model_id', 'display_name', 'purpose', 'event_pattern', 'application_id', 'platform']) take(row?.[k]);
        }
      }),
    );
    const problems = [];
    const skip = 'code, pre, kbd, samp, textarea, input, script, style, details, .ant-select-selection-item, .ant-select-selection-search, [data-verbatim]';
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    const seen = new Set();
    // A text that the page lets wrap at a <wbr> is one text on both sides of it.
    const isWbr = (x) => x?.nodeType === 1 && x.nodeName === 'WBR';
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const el = n.parentElement;
      if (!el || el.closest(skip)) continue;
      if (!el.getClientRects().length || getComputedStyle(el).visibility === 'hidden') continue;
      if (el.closest('[aria-hidden="true"], .ant-message, .ant-tooltip, .ant-popover')) continue;
      if (isWbr(n.previousSibling) && n.previousSibling.previousSibling?.nodeType === 3) continue;
      let text = n.data;
      for (let x = n.nextSibling; isWbr(x) && x.nextSibling?.nodeType === 3; x = x.nextSibling.nextSibling) text += x.nextSibling.data;
      // Whole runs of identifier characters; only runs of letters can be a word.
      for (const run of text.match(/[A-Za-z0-9_./:@#~+-]+/g) ?? []) {
        const w = run.replace(/^[.:\-]+|[.:\-]+$/g, '');
        if (!/^[A-Za-z]{2,}$/.test(w) || names.has(w) || seen.has(w)) continue;
        seen.add(w);
        problems.push(`the English word "${w}" in "${text.trim().slice(0, 60)}"`);
      }
    }
    // What a screen reader says: every label, and every hover text that is a sentence (a single
    // word there is the runtime's own value beside its Chinese name, a name).
    for (const el of document.querySelectorAll('[aria-label], [title]')) {
      if (el.closest('[aria-hidden="true"], details, [data-verbatim]')) continue;
      for (const [attr, sentence] of [['aria-label', false], ['title', true]]) {
        const v = el.getAttribute(attr);
        if (!v || /[\u3400-\u9fff]/.test(v)) continue;
        const words = (v.match(/[A-Za-z0-9_./:@#~+-]+/g) ?? [])
          .map((run) => run.replace(/^[.:\-]+|[.:\-]+$/g, ''))
          .filter((w) => /^[A-Za-z]{2,}$/.test(w) && !names.has(w));
        if (!words.length || (sentence && words.length < 2)) continue;
        const key = `${attr}=${v}`;
        if (seen.has(key)) continue;
        seen.add(key);
        problems.push(`the English ${attr} "${v.slice(0, 60)}"`);
      }
    }
    return problems;
  }, [...NAMES]);
}

// Every entry of the page list lies inside the window without scrolling it.
export function menuProblems(page) {
  return page.evaluate(() => {
    const H = window.innerHeight;
    return [...document.querySelectorAll('[role="menuitem"]')]
      .map((a) => ({ t: a.innerText.trim(), r: a.getBoundingClientRect() }))
      .filter(({ r }) => r.top < 0 || r.bottom > H + 1)
      .map(({ t, r }) => `the menu entry ${t} is at ${Math.round(r.top)}..${Math.round(r.bottom)} px in a ${H} px window`);
  });
}
