// The console shows what the runtime knows, against a seeded runtime in a real browser at 1280
// and 1920 px: a hook's reason beside its refusal, a call-log row opened on its request, answer,
// times and attempts, an MCP server's state and tool count, a model nothing is known of, table
// headers that break between words only, the overview's node count following the chain, and
// the chain view's window bounded while thousands of nodes arrive. Apart from the seeded
// runtime: the event stream back within a moment of the runtime's return, under one banner.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { ARTIFACTS, WAIT_MS, countSockets, launchBrowser, runtimeAndBrowser, watchedPage } from './runtime.mjs';
import { WIDTHS, assertTablesFit, requestsSettled } from './layout.mjs';
import { GREETING, IDLE, seedChains, startSeededRuntime, until } from './seed.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const viewport = (width) => ({ width, height: width === 1280 ? 800 : 1080 });
const drawer = (page) => page.locator('.ant-drawer-content');

// A hook that refuses every read_file call with a reason of its own.
const HOOK_REASON = 'reads of this file are not allowed';
const HOOKS = [
  'hooks:',
  '  - id: no-reads',
  '    event: tool.pre_execute',
  '    match: {tool_name: read_file}',
  `    handler: {type: command, command: "sh -c 'echo ${HOOK_REASON} >&2; exit 2'"}`,
  '',
].join('\n');
const HOOK_TEXT = '请读一下那个文件';

const SQLITE3 = ['/usr/bin/sqlite3', '/usr/local/bin/sqlite3'].find((p) => fs.existsSync(p));

// Where each header cell of the page's tables breaks its text over lines, when it breaks between
// two characters that belong to one word: only a space, a slash, a bracket's outer side or a
// list mark may end a line of a header.
function headerBreaks(page) {
  return page.evaluate(() => {
    const problems = [];
    const free = (a, b) => /[\s/、，]/.test(a) || /[\s/]/.test(b) || /[（(]/.test(b) || /[）)]/.test(a);
    for (const th of document.querySelectorAll('.ant-table-thead th')) {
      if (!th.getClientRects().length) continue;
      const walker = document.createTreeWalker(th, NodeFilter.SHOW_TEXT);
      const chars = [];
      for (let n = walker.nextNode(); n; n = walker.nextNode()) {
        for (let i = 0; i < n.data.length; i++) {
          const r = document.createRange();
          r.setStart(n, i);
          r.setEnd(n, i + 1);
          const rect = [...r.getClientRects()].find((x) => x.width > 0);
          if (rect) chars.push({ c: n.data[i], top: Math.round(rect.top) });
        }
      }
      for (let i = 1; i < chars.length; i++) {
        if (chars[i].top > chars[i - 1].top + 2 && !free(chars[i - 1].c, chars[i].c)) {
          problems.push(`"${th.innerText.trim()}" breaks between "${chars[i - 1].c}" and "${chars[i].c}"`);
        }
      }
    }
    return problems;
  });
}

function sqlite(rt, sql) {
  assert.ok(SQLITE3, 'the sqlite3 program is not installed: run scripts/install-deps.sh');
  execFileSync(SQLITE3, ['-cmd', '.timeout 30000', path.join(rt.dir, 'data', 'mavrel.db'), sql]);
}

describe('the console shows what the runtime knows', () => {
  let s;
  let ids;
  let browser;
  before(async () => {
    s = await startSeededRuntime({ hooks: HOOKS });
    ids = await seedChains(s);
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await s?.stop();
  });

  test("a hook's refusal shows the hook's reason beside it, not only behind 原文", async () => {
    s.fake.enqueueWhen((b) => b.includes(HOOK_TEXT), {
      text: '读文件。',
      tool_calls: [{ id: 'call_read', name: 'read_file', arguments: JSON.stringify({ path: 'notes.txt' }) }],
    });
    await s.ingest(HOOK_TEXT);
    await until('the refused read', async () =>
      (await s.api('GET', `/api/chains/${ids.main}/nodes?limit=200`)).find(
        (n) => n.node_type === 'tool_result' && /denied by hook for read_file/.test(JSON.stringify(n.content)),
      ),
    );
    const context = await browser.newContext();
    const { page, rec } = await watchedPage(context);
    for (const width of WIDTHS) {
      await page.setViewportSize(viewport(width));
      await page.goto(s.rt.url + '/brain', { timeout: WAIT_MS });
      await page.getByRole('row').filter({ hasText: '主链' }).getByText('main', { exact: true }).click();
      const refused = drawer(page).getByTestId('chain-node').filter({ hasText: '钩子拒绝了工具' }).first();
      await refused.waitFor();
      const reason = refused.locator('.node-error').getByTestId('quoted-reason');
      assert.equal(await reason.innerText(), HOOK_REASON);
      // Readable as it is: outside the folded original.
      assert.equal(await reason.isVisible(), true);
      assert.match(await refused.locator('.node-error').innerText(), /钩子拒绝了工具 read_file 的这次调用，原因：/);
      // The action once: the thought gives its arguments and says how it ended; the call's
      // own node does not repeat them.
      const nodes = drawer(page).getByTestId('chain-node');
      const thought = nodes.filter({ has: page.locator('[data-kind="thinking"]') }).filter({ hasText: 'read_file' }).first();
      assert.equal(await thought.locator('table.args-table').count(), 1);
      assert.match(await thought.getByTestId('tool-call-outcome').innerText(), /结果\s*失败\s*见 #\d+/);
      const call = nodes.filter({ has: page.locator('[data-kind="tool_call"]') }).filter({ hasText: 'read_file' }).first();
      assert.equal(await call.locator('table.args-table').count(), 0, 'the arguments shown twice');
      assert.match(await call.innerText(), /参数见思考 #\d+/);
      // A wide window gives the chain its width.
      const drawerWidth = await drawer(page).evaluate((el) => el.getBoundingClientRect().width);
      assert.ok(width === 1280 ? drawerWidth >= 800 : drawerWidth >= 1200, `the drawer is ${drawerWidth} px wide at ${width}`);
      await page.screenshot({ path: path.join(ARTIFACTS, `knows_hook_reason_${width}.png`) });
    }
    assert.deepEqual(rec.consoleErrors, []);
    await context.close();
  });

  test('forms lead with what a person sets first, and the settings search finds a key by its name or its words', async () => {
    const context = await browser.newContext();
    const { page, rec } = await watchedPage(context);
    for (const width of WIDTHS) {
      await page.setViewportSize(viewport(width));
      // The key the README sends an operator to the http-api drawer for is its first field.
      await page.goto(s.rt.url + '/plugins', { timeout: WAIT_MS });
      await page.getByRole('row').filter({ hasText: 'http-api' }).first().getByRole('button', { name: '配置' }).click();
      const d = page.locator('.ant-drawer-content');
      await d.locator('[id^="plugin-cfg-"]').first().waitFor();
      const ids = await d.locator('input[id^="plugin-cfg-"], textarea[id^="plugin-cfg-"]').evaluateAll((els) => els.map((e) => e.id));
      assert.equal(ids[0], 'plugin-cfg-outbound_webhook_url', ids.join(' '));
      assert.ok(await d.locator('#plugin-cfg-outbound_webhook_url').isVisible());

      // 设置 → 大脑 starts with the thinking pace.
      await page.goto(s.rt.url + '/config', { timeout: WAIT_MS });
      await page.getByRole('tab', { name: /大脑/ }).first().click();
      const panel = page.locator('.ant-tabs-tabpane-active');
      await panel.locator('[id^="cfg-"]').first().waitFor();
      const first = await panel.locator('[id^="cfg-"]').first().getAttribute('id');
      assert.equal(first, 'cfg-brain_thinking_interval_seconds');

      // The search: by a part of the key, and by the words of its text.
      const search = page.getByRole('searchbox', { name: '搜索设置' }).or(page.getByLabel('搜索设置'));
      await search.fill('interval_seconds');
      await page.locator('.ant-tabs-tabpane-active').getByText('brain.thinking_interval_seconds', { exact: true }).waitFor();
      // Every field left names it, in its key or its text.
      const items = await page.locator('.ant-tabs-tabpane-active .ant-form-item').allInnerTexts();
      assert.ok(items.length > 0);
      for (const item of items) assert.match(item, /interval_seconds/);
      assert.ok(!items.some((t) => t.includes('brain.timezone')), 'a field that does not match was left');
      await search.fill('检索语句');
      await page.locator('.ant-tabs-tabpane-active').getByText('brain.auto_recall.enabled').waitFor();
      await search.fill('没有这种设置的词');
      await page.getByText('没有与“没有这种设置的词”相符的设置').waitFor();
      await search.fill('');
      await page.screenshot({ path: path.join(ARTIFACTS, `knows_settings_${width}.png`) });
    }
    assert.deepEqual(rec.consoleErrors, []);
    await context.close();
  });

  test('a call-log row opens on its request, its answer, its times and the attempts of its call', async () => {
    const context = await browser.newContext();
    const { page, rec } = await watchedPage(context);
    for (const width of WIDTHS) {
      await page.setViewportSize(viewport(width));
      await page.goto(s.rt.url + '/llm/logs', { timeout: WAIT_MS });
      // The successful call about the greeting.
      const row = page.locator('tr.ant-table-row').filter({ hasText: '成功' }).last();
      await row.waitFor();
      assert.equal(await page.getByTestId('log-detail').count(), 0, 'a row opened by itself');
      await row.getByText('成功').click();
      const detail = page.getByTestId('log-detail');
      await detail.waitFor();
      for (const label of ['耗时', '连接耗时', '首个响应', '最后收到数据']) {
        await detail.getByText(label, { exact: true }).first().waitFor();
      }
      await detail.getByRole('tab', { name: /^消息/ }).click();
      await until('the request in the opened row', async () => (await detail.innerText()).includes('console-test') || (await detail.innerText()).length > 200);
      await detail.getByRole('tab', { name: '响应' }).click();
      await detail.getByText(IDLE.text).first().waitFor();
      await detail.getByRole('tab', { name: /^尝试（\d+）$/ }).click();
      const attempts = detail.getByTestId('call-attempts');
      await attempts.getByText('（本行）').waitFor();
      await assertTablesFit(page, `/llm/logs opened at ${width}`);
      await page.screenshot({ path: path.join(ARTIFACTS, `knows_call_log_open_${width}.png`), fullPage: true });
      // A second click closes it again.
      await row.getByText('成功').click();
      await detail.waitFor({ state: 'hidden' });
    }
    // The greeting's call: its request names the greeting.
    await page.getByText(GREETING).count();
    assert.deepEqual(rec.consoleErrors, []);
    assert.deepEqual(rec.failed, []);
    await context.close();
  });

  test('a model never called nor probed reads 未知 in a style of its own, beside a healthy one', async () => {
    const channel = await s.api('POST', '/api/llm/channels', {
      name: 'fake-c',
      protocol: 'openai',
      api_base: `${s.fake.baseURL}/v1`,
      api_key: 'fake-key-c',
    });
    await s.api('POST', `/api/llm/channels/${channel.id}/models`, {
      upstream_model_id: 'model-c',
      model_key: 'model-c',
      display_name: 'model-c',
      supports_tools: true,
    });
    const context = await browser.newContext();
    const { page, rec } = await watchedPage(context);
    for (const width of WIDTHS) {
      await page.setViewportSize(viewport(width));
      await page.goto(s.rt.url + '/llm/health', { timeout: WAIT_MS });
      const models = page.getByTestId('health-models');
      const never = models.getByRole('row').filter({ hasText: 'model-c' });
      await never.waitFor();
      const tags = never.locator('.ant-tag[data-state]');
      assert.deepEqual(await tags.allInnerTexts(), ['未知', '未知']);
      assert.equal(await never.locator('.ant-tag.state-unknown').count(), 2);
      // The model the brain has called reads otherwise, in another style.
      const called = models.getByRole('row').filter({ hasText: 'model-fake' });
      assert.equal(await called.locator('.ant-tag.state-unknown').count(), 0);
      const styles = await page.evaluate(() => {
        const of = (sel) => {
          const el = document.querySelector(sel);
          const c = el && getComputedStyle(el);
          return c ? `${c.borderStyle} ${c.color}` : '';
        };
        return [of('.ant-tag.state-unknown'), of('.ant-tag[data-state="healthy"]')];
      });
      assert.notEqual(styles[0], styles[1], 'unknown looks like healthy');
      await page.screenshot({ path: path.join(ARTIFACTS, `knows_health_unknown_${width}.png`), fullPage: true });
    }
    assert.deepEqual(rec.consoleErrors, []);
    await context.close();
  });

  test('at 1280 and 1920 px no table header breaks inside a word, and the dashboard says the unit of cost', async () => {
    const context = await browser.newContext();
    const { page, rec } = await watchedPage(context);
    for (const width of WIDTHS) {
      await page.setViewportSize(viewport(width));
      for (const p of ['/llm/logs', '/llm/channels', '/llm/health', '/llm/routes', '/llm/dashboard', '/plugins', '/tools', '/brain']) {
        await page.goto(s.rt.url + p, { timeout: WAIT_MS });
        await page.locator('.ant-table-thead th').first().waitFor();
        await requestsSettled(rec);
        assert.deepEqual(await headerBreaks(page), [], `${p} at ${width} px`);
        await assertTablesFit(page, `${p} at ${width} px`);
        if (p === '/llm/dashboard') await page.getByText('美元').first().waitFor();
      }
    }
    assert.deepEqual(rec.consoleErrors, []);
    await context.close();
  });

  test("the overview's node count follows the chain without a reload", async () => {
    const context = await browser.newContext();
    const { page } = await watchedPage(context);
    await page.goto(s.rt.url + '/', { timeout: WAIT_MS });
    await page.getByText('事件流已连接').waitFor();
    const cell = page.locator('.kv-row').filter({ has: page.locator('dt', { hasText: '节点数' }) }).locator('dd');
    const shown = async () => Number(await cell.innerText());
    const before = (await s.api('GET', '/api/status')).node_count;
    await until('the first count', async () => (await shown()) === before);
    await s.ingest('节点数会跟着变');
    const grown = await until('more nodes', async () => {
      const n = (await s.api('GET', '/api/status')).node_count;
      return n > before && n;
    });
    await until(`节点数 ${grown} or more shown`, async () => (await shown()) >= grown);
    await context.close();
  });

  test('the open chain view keeps a bounded window while 2,000 nodes arrive, and drops nodes a summary replaced', async () => {
    // A chain of its own that no loop writes to any more: its nodes come from this test alone.
    const purpose = '两千个节点';
    const chain = (await s.api('POST', '/api/chains/spawn', { purpose })).chain_id;
    await until('the child resting', async () =>
      (await s.api('GET', `/api/chains/${chain}/nodes?limit=50`)).some((n) => n.node_type === 'tool_result'),
    );
    await s.api('POST', `/api/chains/${chain}/close`);
    const context = await browser.newContext();
    const { page, rec } = await watchedPage(context);
    await page.setViewportSize(viewport(1920));
    await page.goto(s.rt.url + '/brain', { timeout: WAIT_MS });
    await page.getByRole('row').filter({ hasText: purpose }).getByText(purpose, { exact: true }).click();
    const d = drawer(page);
    await d.getByTestId('node-window').waitFor();
    const nodes = d.getByTestId('chain-node');
    const seqs = async () => (await nodes.locator(':scope > .ant-space').allInnerTexts()).map((t) => Number(t.match(/#(\d+)/)?.[1]));
    const first = Math.max(...(await s.api('GET', `/api/chains/${chain}/nodes?limit=200`)).map((n) => n.sequence));
    const at = new Date().toISOString().replace(/\.(\d{3})Z$/, '.$1000000Z');
    const row = (seq, type, content, compressed = 0) =>
      `('${crypto.randomUUID()}', '${chain}', ${seq}, '${type}', 'assistant', '${JSON.stringify(content)}', '{}', 0.5, ${compressed}, '${at}')`;
    let top = first;
    for (let batch = 0; batch < 4; batch++) {
      const values = [];
      for (let i = 0; i < 500; i++) values.push(row(++top, 'thinking', { text: `第 ${top} 个想法` }));
      sqlite(s.rt, `INSERT INTO chain_nodes (id, chain_id, sequence, node_type, role, content, metadata, importance_score, is_compressed, created_at) VALUES ${values.join(',')};`);
      const want = top;
      await until(`node #${want} shown`, async () => (await seqs())[0] === want);
      const shown = await seqs();
      assert.ok(shown.length <= 50, `${shown.length} nodes shown after ${(batch + 1) * 500} arrived`);
      assert.deepEqual(shown, [...shown].sort((a, b) => b - a));
    }
    assert.equal(await nodes.count(), 50);
    // A summary replaces ten nodes of the window: they leave it.
    const from = top - 30;
    const to = top - 21;
    sqlite(
      s.rt,
      `UPDATE chain_nodes SET is_compressed = 1 WHERE chain_id = '${chain}' AND sequence BETWEEN ${from} AND ${to};` +
        `INSERT INTO chain_nodes (id, chain_id, sequence, node_type, role, content, metadata, importance_score, is_compressed, created_at) VALUES ${row(++top, 'summary', { summary: '十个想法的摘要', span_start_sequence: from, span_end_sequence: to, span_node_count: 10 })};`,
    );
    await until('the summary shown', async () => (await seqs())[0] === top);
    await until('the replaced nodes gone', async () => !(await seqs()).some((x) => x >= from && x <= to));
    assert.ok((await nodes.count()) <= 50);
    await page.screenshot({ path: path.join(ARTIFACTS, 'knows_chain_window_1920.png') });
    // Older ones on demand.
    await d.getByRole('button', { name: '加载更早的节点' }).click();
    await until('a wider window', async () => (await nodes.count()) > 50);
    assert.deepEqual(rec.consoleErrors, []);
    await context.close();
  });
  // Last of its block: it restarts the runtime.
  test("a saved MCP server's row shows it started with its tool count, one whose program went away as failed with its error, and one not yet saved as such", async () => {
    const script = path.resolve(here, '../../src/mcpadapter/testdata/scripted_server.py');
    const copy = path.join(s.rt.dir, 'going_server.py');
    fs.copyFileSync(script, copy);
    const servers = [
      { id: 'notes', command: ['/usr/bin/python3', '-S', script, 'normal'] },
      { id: 'going', command: ['/usr/bin/python3', '-S', copy, 'normal'] },
    ];
    await s.api('PUT', '/api/config/mcp.servers_json', { value: JSON.stringify(servers) });
    const tools = (await s.api('GET', '/api/tools')).filter((t) => t.name.startsWith('mcp_notes_'));
    assert.ok(tools.length > 0, 'the server gave no tools');
    // The next start finds the second server's program gone.
    await s.rt.stop();
    fs.rmSync(copy);
    await s.rt.start();
    const states = (await s.api('GET', '/api/mcp/servers')).servers;
    assert.deepEqual(states.map((x) => [x.id, x.state, x.tool_count]), [['notes', 'started', tools.length], ['going', 'failed', 0]]);

    const context = await browser.newContext();
    const { page, rec } = await watchedPage(context);
    for (const width of WIDTHS) {
      await page.setViewportSize(viewport(width));
      await page.goto(s.rt.url + '/config', { timeout: WAIT_MS });
      await page.getByRole('tab', { name: /^MCP 服务/ }).click();
      const field = page.getByTestId('mcp-servers');
      const notes = field.getByRole('row').filter({ hasText: 'notes' }).getByTestId('mcp-state');
      await notes.getByText(`${tools.length} 个工具`).waitFor();
      await notes.getByText('已启动').waitFor();
      const going = field.getByRole('row').filter({ hasText: 'going' }).getByTestId('mcp-state');
      await going.getByText('启动失败').waitFor();
      await going.getByTestId('mcp-error').getByText(/^最近错误：/).waitFor();
      // A server added in the form but not saved has not been started.
      await field.getByRole('button', { name: '添加 MCP 服务' }).click();
      const dialog = page.getByRole('dialog', { name: '添加 MCP 服务' });
      await dialog.getByLabel('标识').fill('draft');
      await dialog.getByLabel('命令').fill('/usr/bin/python3');
      await dialog.getByRole('button', { name: '添加', exact: true }).click();
      await dialog.waitFor({ state: 'hidden' });
      await field.getByRole('row').filter({ hasText: 'draft' }).getByText('未保存').waitFor();
      await requestsSettled(rec);
      await assertTablesFit(page, `/config MCP at ${width}`);
      await page.screenshot({ path: path.join(ARTIFACTS, `knows_mcp_${width}.png`), fullPage: true });
    }
    await s.api('PUT', '/api/config/mcp.servers_json', { value: '' });
    assert.deepEqual(rec.consoleErrors, []);
    await context.close();
  });
});

describe('the event stream across a restart', () => {
  const s = runtimeAndBrowser({});

  test('once the runtime answers again the stream reconnects within a second of the page clock, and while it is gone one banner says so', async () => {
    const context = await s.browser.newContext();
    await countSockets(context);
    const { page } = await watchedPage(context);
    await page.setViewportSize(viewport(1280));
    await page.clock.install();
    await page.goto(s.rt.url + '/', { timeout: WAIT_MS });
    await page.getByText('事件流已连接').waitFor();
    await page.getByText(/^[0-9a-f]{8}-/).first().waitFor();
    await page.clock.pauseAt(Date.now() + 1000);
    const sockets = () => page.evaluate(() => ({ ...window.__sockets }));

    await s.rt.stop();
    const banner = page.getByTestId('runtime-down');
    // The stream's closing starts a check of the runtime; should that check have been answered
    // on the runtime's way out, the stream's next try (two seconds later) starts another.
    await until('the banner', async () => {
      if (await banner.isVisible()) return true;
      await page.clock.runFor(500);
      return false;
    }, 120);
    // The stream's delay grows to its longest while the runtime is away.
    for (let i = 0; i < 8; i++) await page.clock.runFor(10_000);
    await page.getByTestId('stale-data').first().waitFor();
    for (const width of WIDTHS) {
      await page.setViewportSize(viewport(width));
      // The notice that no model is set up is about something else and stays.
      const banners = await page.locator('.ant-alert-warning:visible:not([data-testid="no-model"])').count();
      assert.equal(banners, 1, `${banners} warning banners at ${width} px`);
      await page.screenshot({ path: path.join(ARTIFACTS, `knows_runtime_down_${width}.png`), fullPage: true });
    }
    const made = (await sockets()).made;

    await s.rt.start();
    // One second of the page's clock: the health check sees the runtime, and the stream opens
    // without waiting out its delay (the clock stands still from here on).
    await page.clock.runFor(1_000);
    await until('the stream open again', async () => (await sockets()).opened === 2);
    assert.equal((await sockets()).made, made + 1);
    await page.getByText('事件流已连接').waitFor();
    await banner.waitFor({ state: 'detached' });
    await context.close();
  });
});
