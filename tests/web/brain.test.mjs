// Click-throughs of the console in a real browser against a seeded runtime: the brain page's
// chain tree, a node's model call, the call logs' filters, ensure and spawn, the refused and
// the allowed permanent delete; the overview's live feed and data reset; and the event
// stream's reconnect schedule across a restart of the runtime, under the page's own clock; an
// application opened and closed and a skill archive uploaded on their pages.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { ARTIFACTS, Runtime, WAIT_MS, countSockets, launchBrowser, runtimeAndBrowser, watchedPage } from './runtime.mjs';
import { WIDTHS, assertNoToastOverControls, assertTablesFit, menuProblems, pageProblems, requestsSettled } from './layout.mjs';
import {
  CHILD_PURPOSE,
  GRANDCHILD_PURPOSE,
  GREETING,
  REFUSED_TEXT,
  TIMEOUT_TEXT,
  seedChains,
  setRequestLogLimit,
  startSeededRuntime,
  until,
} from './seed.mjs';

const TIMEOUT = WAIT_MS;

async function openBrain(browser, rt) {
  const context = await browser.newContext();
  const { page, rec } = await watchedPage(context);
  await page.goto(rt.url + '/brain', { timeout: TIMEOUT });
  await page.getByRole('heading', { level: 3, name: '大脑与链' }).waitFor({ timeout: TIMEOUT });
  return { context, page, rec };
}

const drawer = (page) => page.locator('.ant-drawer-content');

// Every page of the menu, by the menu entry that leads to it and the heading it shows.
const MENU_PAGES = [
  ['总览', '运行总览'],
  ['大脑', '大脑与链'],
  ['情景记忆', '情景记忆'],
  ['认知图谱', '认知图谱'],
  ['记忆召回', '记忆召回'],
  ['网关总览', '模型网关总览'],
  ['渠道', '模型渠道'],
  ['渠道组', '渠道组'],
  ['路由', '用途路由'],
  ['健康', '模型健康'],
  ['调用日志', '调用日志'],
  ['仪表盘', '调用仪表盘'],
  ['插件', '插件'],
  ['应用', '应用'],
  ['技能', '技能'],
  ['工具', '工具'],
  ['人格', '人格'],
  ['设置', '系统设置'],
];
const SIZES = [
  { width: 1280, height: 800 },
  { width: 1920, height: 1080 },
];

// A page of the menu opened by its entry, once its heading shows and its requests are answered.
async function openFromMenu(page, rec, entry, heading) {
  await page.getByRole('menuitem', { name: entry, exact: true }).click();
  await page.getByRole('heading', { level: 3, name: heading }).waitFor();
  await requestsSettled(rec);
  // A page's tables and views are in once no spinner is left.
  await until(`${heading} loaded`, async () => (await page.locator('main .ant-spin-spinning').count()) === 0);
}
// An episodic memory written straight into the runtime's own database, as the learning would
// leave it, so that a recall has something to find without a model that extracts memories.
async function seedMemory(rt, content) {
  const db = findFile(rt.dir, 'mavrel.db');
  const now = new Date().toISOString().replace(/\.(\d{3})Z$/, '.$1000000Z');
  const id = crypto.randomUUID();
  execFileSync('sqlite3', [
    db,
    `INSERT INTO episodic_memories (id, content, importance_score, access_count, vector_synced, event_time, created_at, updated_at) ` +
      `VALUES ('${id}', '${content}', 0.8, 0, 0, '${now}', '${now}', '${now}');`,
  ]);
  return id;
}

function findFile(dir, name) {
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isFile() && e.name === name) return p;
    if (e.isDirectory()) {
      const f = findFile(p, name);
      if (f) return f;
    }
  }
  return undefined;
}

const chainRow = (page, text) => page.getByRole('row').filter({ hasText: text });
// The last request of the page that `match` picks; read once the page shows what it led to, so
// that no wait hangs on one answer that a slow machine may bring late or a re-render may replace.
function lastRequest(rec, match) {
  const r = rec.requests.filter(match).at(-1);
  assert.ok(r, 'the page made no such request');
  return r;
}
const confirmPopup = (page) => page.locator('.ant-popconfirm:visible');

describe('brain page on a seeded runtime', () => {
  let s;
  let ids;
  let browser;
  before(async () => {
    s = await startSeededRuntime();
    ids = await seedChains(s);
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await s?.stop();
  });

  test("the chain tree leads to a node and its model call: diagnosis, prompt, messages, tools, response, usage", async () => {
    const { context, page, rec } = await openBrain(browser, s.rt);
    const tree = page.getByRole('tree');
    await tree.getByText(CHILD_PURPOSE).waitFor({ timeout: TIMEOUT });
    // The tree holds the main chain's direct children only; the table has every chain.
    assert.equal(await tree.getByText(GRANDCHILD_PURPOSE).count(), 0);
    await chainRow(page, GRANDCHILD_PURPOSE).waitFor();

    await tree.getByText('主链').click();
    const d = drawer(page);
    // The chain's own record names it (its tool results may name it too).
    await d.locator('.ant-descriptions').getByText(ids.main, { exact: true }).waitFor();
    const greeting = d.getByTestId('chain-node').filter({ hasText: GREETING });
    await greeting.waitFor();
    // A perception node has no model call of its own, and offers none.
    assert.equal(await greeting.getByRole('button', { name: '模型调用' }).count(), 0);
    await greeting.locator('[data-testid="node-view"][data-kind="perception"]').getByText(GREETING).waitFor();

    // The thinking node whose model call was shown the greeting.
    const nodes = await s.api('GET', `/api/chains/${ids.main}/nodes?limit=1000`);
    const answer = nodes.find((n) => n.id === ids.greetingAnswer);
    const thought = d.getByTestId('chain-node').filter({ hasText: new RegExp(`思考\\s*#${answer.sequence}(?!\\d)`) });
    await thought.getByRole('button', { name: '模型调用' }).click();
    const call = thought.getByTestId('call-view');
    await call.getByText('模型调用完成。').waitFor();
    await call.getByText('成功', { exact: true }).first().waitFor();
    await call.getByText('model-fake').first().waitFor();
    // The prompt tab shows the extracted prompt text.
    assert.match(await call.locator('.ant-tabs-tabpane-active').innerText(), /Mavrel/);
    await call.getByRole('tab', { name: /^消息/ }).click();
    await call.locator('.ant-tabs-tabpane-active').getByText(GREETING).first().waitFor();
    await call.getByRole('tab', { name: /^工具/ }).click();
    await call.locator('.ant-tabs-tabpane-active .ant-tag').getByText('idle_mode', { exact: true }).waitFor();
    await call.getByRole('tab', { name: '响应' }).click();
    await call.locator('.ant-tabs-tabpane-active').getByText('空闲。').first().waitFor();
    assert.match(await call.locator('.ant-tabs-tabpane-active').innerText(), /call_idle/);
    await call.getByRole('tab', { name: '用量' }).click();
    const usage = await call.locator('.ant-tabs-tabpane-active').innerText();
    assert.match(usage, /输入 token\s+11/);
    assert.match(usage, /输出 token\s+7/);
    await page.screenshot({ path: path.join(ARTIFACTS, 'brain_node_call.png'), fullPage: true });
    assert.deepEqual(rec.consoleErrors, []);
    assert.deepEqual(rec.failed, []);
    await context.close();
  });

  test('the call logs show all calls, the timed-out ones only, or the failed ones only, each with its diagnosis', async () => {
    const { context, page, rec } = await openBrain(browser, s.rt);
    await chainRow(page, '主链').getByText('main', { exact: true }).click();
    const d = drawer(page);
    await d.getByRole('tab', { name: '调用日志' }).click();
    const entries = d.getByTestId('call-logs').locator('.ant-collapse-item');
    // Every call of the seed: the answered greeting, the slow one and the refused one.
    await until('three calls in the list', async () => (await entries.count()) >= 3);

    // A filter is in once it is the chosen one and its entries are those the route gives for it.
    const filtered = async (label, query) => {
      await d.getByText(label, { exact: true }).click();
      return until(`${label}: its entries shown`, async () => {
        if ((await d.locator('.ant-segmented-item-selected').filter({ hasText: new RegExp(`^${label}$`) }).count()) !== 1) return null;
        const body = await s.api('GET', `/api/chains/${ids.main}/llm-logs?offset=0&limit=50${query}`);
        return (await entries.count()) === body.length ? body : null;
      });
    };
    const timeouts = await filtered('仅超时', '&timeouts_only=true');
    assert.ok(timeouts.length >= 1);
    assert.ok(timeouts.every((l) => l.outcome === 'timeout'));
    await entries.first().getByText('已发出请求但未收到首个有效响应', { exact: false }).first().waitFor();
    await entries.first().click();
    await d.getByText('first_token', { exact: true }).first().waitFor();
    await d.getByText('service_no_first_response').first().waitFor();

    const failures = await filtered('仅失败', '&failures_only=true');
    assert.ok(failures.every((l) => l.success === false));
    assert.ok(failures.some((l) => l.outcome === 'error'));
    assert.ok(failures.some((l) => l.outcome === 'timeout'));
    const refused = entries.filter({ hasText: '模型或网关返回错误' }).first();
    await refused.click();
    await refused.getByText(/fake refusal of this request/).first().waitFor();
    await refused.getByRole('tab', { name: /^消息/ }).click();
    await refused.getByText(REFUSED_TEXT).first().waitFor();

    await filtered('全部', '');
    assert.ok((await entries.count()) >= 3);
    await entries.filter({ hasText: '模型调用完成。' }).first().waitFor();
    await page.screenshot({ path: path.join(ARTIFACTS, 'brain_call_logs.png'), fullPage: true });
    assert.deepEqual(rec.consoleErrors, []);
    assert.deepEqual(rec.failed, []);
    // The slow call's text reached the model in its request.
    assert.ok(s.fake.requests.some((r) => r.body.includes(TIMEOUT_TEXT)));
    await context.close();
  });

  test('a call logged within the default limits shows how many tools it offered and their names, what it received, and what was cut', async () => {
    const DEFAULT_LIMIT = 2048;
    const text = '按默认上限记录的这一条消息';
    await setRequestLogLimit(s.api, DEFAULT_LIMIT);
    let log;
    try {
      const asked = s.fake.requests.length;
      await s.ingest(text);
      const sent = await until('the think about the message at the fake', () =>
        s.fake.requests.slice(asked).find((r) => r.body.includes(text) && Array.isArray(r.json?.tools)),
      );
      const names = sent.json.tools.map((t) => t.function?.name ?? t.name);
      assert.ok(names.length > 1 && JSON.stringify(sent.json.tools).length > DEFAULT_LIMIT, 'the tools would fit the limit whole');
      log = await until('its call logged with its tools cut', async () =>
        (await s.api('GET', `/api/chains/${ids.main}/llm-logs?limit=50`)).find(
          (l) => l.success && l.request_tools?.truncated === true && l.request_tools.count === names.length,
        ),
      );
      assert.deepEqual(log.request_tools.names, names);
      assert.ok(log.connected, 'an answered call is logged as connected');
      assert.ok(log.received_bytes > 0);
    } finally {
      await setRequestLogLimit(s.api, 1 << 20);
    }

    const { context, page, rec } = await openBrain(browser, s.rt);
    await chainRow(page, '主链').getByText('main', { exact: true }).click();
    const d = drawer(page);
    await d.getByRole('tab', { name: '调用日志' }).click();
    // The entry of that call.
    const entry = d.getByTestId('call-logs').locator('.ant-collapse-item').filter({ has: page.locator(`[data-call-id="${log.id}"]`) });
    await entry.click();
    const call = entry.getByTestId('call-view');
    await call.getByText('模型调用完成。').waitFor();
    const field = (label) => call.locator('.ant-descriptions-item-label', { hasText: new RegExp(`^${label}$`) }).locator('xpath=following-sibling::td[1]');
    assert.equal((await field('已连接').innerText()).trim(), '是');
    assert.equal((await field('接收字节').innerText()).trim(), String(log.received_bytes));

    await call.getByRole('tab', { name: `工具（${log.request_tools.count}）` }).click();
    const pane = call.locator('.ant-tabs-tabpane-active');
    await pane.getByText(`原始 ${log.request_tools.original_bytes.toLocaleString('en-US')} 字节`, { exact: false }).waitFor();
    assert.deepEqual(await pane.getByTestId('call-tool-names').locator('.ant-tag').allInnerTexts(), log.request_tools.names);

    // The prompt: as much of it as the row holds, or, when the row holds none, why and how large.
    await call.getByRole('tab', { name: '提示词' }).click();
    const prompt = await call.locator('.ant-tabs-tabpane-active').innerText();
    if (log.request_xml) {
      assert.ok(prompt.includes(log.request_xml.slice(0, 200)), prompt);
    } else {
      const dropped = JSON.stringify(log.request_messages).match(/original_bytes=(\d+) messages=(\d+)/);
      assert.ok(dropped, `the row holds neither a prompt nor the size of its messages: ${JSON.stringify(log.request_messages)}`);
      assert.match(prompt, new RegExp(`原始 ${Number(dropped[1]).toLocaleString('en-US')} 字节`));
      assert.match(prompt, /调用日志中没有记录提示词/);
    }
    await page.screenshot({ path: path.join(ARTIFACTS, 'brain_call_cut.png'), fullPage: true });
    assert.deepEqual(rec.consoleErrors, []);
    assert.deepEqual(rec.failed, []);
    await context.close();
  });

  test('with data in them, every table keeps its rows\' controls in the window at 1280 and 1920 px, a channel expanded too', async () => {
    // Several channels, each with the models it lists, and a group of two of them.
    s.fake.models = ['model-fake', 'model-layout-a', 'model-layout-b-with-a-rather-long-upstream-name'];
    const channels = [];
    for (const name of ['layout-one', 'layout-two', 'layout-three']) {
      const c = await s.api('POST', '/api/llm/channels', { name, protocol: 'openai', api_base: `${s.fake.baseURL}/v1`, api_key: 'layout-key' });
      await s.api('POST', `/api/llm/channels/${c.id}/sync-models`);
      channels.push(c);
    }
    await s.api('POST', '/api/llm/groups', {
      name: 'layout-group',
      description: '两个渠道轮流承担调用',
      members: channels.slice(0, 2).map((c, i) => ({ channel_id: c.id, priority: i, weight: 10 })),
    });
    const plugins = (await s.api('GET', '/api/plugins')).map((p) => p.id);
    assert.ok(plugins.length > 1);
    const row = (page, text) => page.getByRole('row').filter({ hasText: text }).first();
    const PAGES = [
      ['/llm/channels', (page) => row(page, 'layout-three').waitFor()],
      ['/llm/groups', (page) => row(page, 'layout-group').waitFor()],
      ['/llm/routes', (page) => row(page, 'brain_thinking').waitFor()],
      ['/llm/health', (page) => page.getByTestId('health-models').getByRole('row').filter({ hasText: 'model-fake' }).first().waitFor()],
      ['/llm/logs', (page) => row(page, '成功').waitFor()],
      ['/plugins', async (page) => { for (const id of plugins) await row(page, id).waitFor(); }],
      ['/brain', (page) => row(page, CHILD_PURPOSE).waitFor()],
      ['/tools', (page) => row(page, 'read_file').waitFor()],
    ];
    const context = await browser.newContext();
    const { page, rec } = await watchedPage(context);
    for (const width of WIDTHS) {
      await page.setViewportSize({ width, height: 900 });
      for (const [p, ready] of PAGES) {
        await page.goto(s.rt.url + p);
        await ready(page);
        await assertTablesFit(page, p);
        await page.screenshot({ path: path.join(ARTIFACTS, `layout_${width}${p.replaceAll('/', '_')}.png`), fullPage: true });
      }
      // Each channel opened on its models: the channels' and the models' tables stay in the window.
      await page.goto(s.rt.url + '/llm/channels');
      const outer = page.locator('.ant-table-content').first();
      await row(page, 'layout-three').waitFor();
      const before = await outer.evaluate((e) => e.scrollWidth);
      for (const c of channels) {
        await page.getByRole('row', { name: new RegExp(c.name) }).getByRole('button', { name: '展开行' }).click();
        await page.getByTestId(`channel-models-${c.id}`).getByRole('row').filter({ hasText: 'model-layout-b-with-a-rather-long-upstream-name' }).waitFor();
      }
      await assertTablesFit(page, '/llm/channels with every channel expanded');
      assert.ok((await outer.evaluate((e) => e.scrollWidth)) <= Math.max(before, await outer.evaluate((e) => e.clientWidth)) + 1, 'expanding widened the channels table');
      await page.screenshot({ path: path.join(ARTIFACTS, `layout_${width}_llm_channels_expanded.png`), fullPage: true });
    }
    assert.deepEqual(rec.consoleErrors, []);
    assert.deepEqual(rec.failed, []);
    await context.close();
  });

  test('every page of the menu, with data, at 1280x800 and 1920x1080: Chinese headers and states, nothing wider than the window, no raw JSON, the menu in view', async () => {
    const context = await browser.newContext();
    const { page, rec } = await watchedPage(context);
    for (const size of SIZES) {
      await page.setViewportSize(size);
      await page.goto(s.rt.url + '/');
      await page.getByRole('heading', { level: 3, name: '运行总览' }).waitFor();
      for (const [entry, heading] of MENU_PAGES) {
        await openFromMenu(page, rec, entry, heading);
        const where = `${heading} at ${size.width}x${size.height}`;
        assert.deepEqual(await pageProblems(page), [], where);
        assert.deepEqual(await menuProblems(page), [], where);
        await page.screenshot({ path: path.join(ARTIFACTS, `menu_${size.width}_${entry}.png`), fullPage: true });
      }
    }
    assert.deepEqual(rec.consoleErrors, []);
    assert.deepEqual(rec.failed.filter((f) => !f.includes('/api/memory/recall')), []);
    await context.close();
  });

  test('a node, a recall result and the gateway overview are shown as views, their raw JSON one click away', async () => {
    // Enough nodes on the main chain for the drawer to page back.
    const count = async () => (await s.api('GET', `/api/chains/${ids.main}/nodes?limit=1000`)).length;
    for (let i = 0; (await count()) < 60; i++) {
      assert.ok(i < 40, 'the main chain did not grow');
      const before = await count();
      await s.ingest(`第 ${i} 条补充消息`);
      await until(`node count past ${before}`, async () => (await count()) > before);
    }
    const all = await s.api('GET', `/api/chains/${ids.main}/nodes?limit=1000`);
    const oldest = Math.min(...all.map((n) => n.sequence));

    const { context, page, rec } = await openBrain(browser, s.rt);
    // The chain may still grow: the newest node shown is at least the newest before the drawer
    // opened, and at most the newest once it shows.
    const newestOf = async () => Math.max(...(await s.api('GET', `/api/chains/${ids.main}/nodes?limit=50`)).map((n) => n.sequence));
    const newestBefore = await newestOf();
    await chainRow(page, '主链').getByText('main', { exact: true }).click();
    const d = drawer(page);
    const nodes = d.getByTestId('chain-node');
    await d.getByTestId('node-window').getByText('显示最新的 50 个节点').waitFor();
    // Newest first.
    const seqs = async () => (await nodes.locator(':scope > .ant-space').allInnerTexts()).map((t) => Number(t.match(/#(\d+)/)?.[1]));
    const shown = await seqs();
    assert.ok(shown[0] >= newestBefore && shown[0] <= (await newestOf()), `newest shown #${shown[0]}, before #${newestBefore}`);
    assert.deepEqual(shown, [...shown].sort((a, b) => b - a));
    // A thought is its text and each tool call once, its arguments as a small table; only it
    // offers its model call.
    const thought = nodes.filter({ has: page.locator('[data-kind="thinking"]') }).filter({ hasText: 'idle_mode' }).first();
    await thought.getByRole('button', { name: '模型调用' }).waitFor();
    assert.equal(await thought.getByTestId('node-tool-call').count(), 1);
    const args = thought.locator('table.args-table');
    assert.match(await args.innerText(), /enabled\s+true/);
    assert.match(await args.innerText(), /reason\s+done/);
    assert.equal(await thought.getByTestId('node-view').getByText('args_raw').count(), 0);
    for (const kind of ['perception', 'tool_call', 'tool_result']) {
      const n = nodes.filter({ has: page.locator(`[data-kind="${kind}"]`) }).first();
      await n.waitFor();
      assert.equal(await n.getByRole('button', { name: '模型调用' }).count(), 0, `a ${kind} node offers a model call`);
    }
    // The raw JSON is folded, and shows when asked for.
    const raw = thought.locator('details.raw-json');
    assert.equal(await raw.locator('pre').isVisible(), false);
    await raw.locator('summary').click();
    assert.match(await raw.locator('pre').innerText(), /"tool_calls"/);
    assert.deepEqual(await pageProblems(page), []);
    // Idle thoughts hidden on request; older nodes paged in.
    const total = await nodes.count();
    await d.getByRole('switch', { name: '隐藏空闲的思考' }).click();
    await until('idle thoughts hidden', async () => (await nodes.count()) < total);
    assert.equal(await nodes.filter({ has: page.locator('[data-kind="thinking"]') }).filter({ hasText: 'idle_mode' }).count(), 0);
    await d.getByRole('switch', { name: '隐藏空闲的思考' }).click();
    await d.getByRole('button', { name: '加载更早的节点' }).click();
    await until('older nodes paged in', async () => (await nodes.count()) > 50);
    await d.getByText(`#${oldest}`, { exact: true }).waitFor();
    await page.screenshot({ path: path.join(ARTIFACTS, 'views_chain_nodes.png'), fullPage: true });
    await d.locator('.ant-drawer-close').click();

    // The gateway overview: figures with Chinese labels and units, the success rate a percentage.
    await page.getByRole('menuitem', { name: '网关总览', exact: true }).click();
    const figures = page.getByTestId('gateway-overview');
    await figures.waitFor();
    const overview = await s.api('GET', '/api/llm/overview');
    const text = await figures.innerText();
    assert.match(text, /近 24 小时调用\s+[\d,]+\s*次/);
    const rate = ((overview.success_24h / overview.calls_24h) * 100).toFixed(1);
    assert.match(text, new RegExp(`近 24 小时成功率\\s+${rate.replace('.', '\\.')}\\s*%`));
    assert.match(text, /平均延迟\s+[\d,]+\s*毫秒/);
    assert.deepEqual(await pageProblems(page), []);
    await page.screenshot({ path: path.join(ARTIFACTS, 'views_gateway_overview.png'), fullPage: true });

    // A recall result: the memories found, each with its score.
    await seedMemory(s.rt, '用户最喜欢的饮料是乌龙茶');
    // The memories themselves, not a summary of them by the fake model.
    await s.api('PUT', '/api/config/memory.recall.result_mode', { value: 'pruned' });
    await page.getByRole('menuitem', { name: '记忆召回', exact: true }).click();
    await page.getByLabel('查询内容').fill('乌龙茶');
    // The chosen value covers the search input; the select itself takes the click.
    await page.locator('.ant-select').filter({ has: page.getByRole('combobox', { name: '召回方式' }) }).click();
    await page.locator('.ant-select-item-option', { hasText: /^情景记忆$/ }).click();
    // The list closes with an animation, and its options' own words stay on the page until then.
    await page.locator('.ant-select-dropdown:not(.ant-select-dropdown-hidden)').waitFor({ state: 'hidden' });
    await page.getByRole('button', { name: '召回' }).click();
    const result = page.getByTestId('recall-result');
    const memory = result.getByTestId('recall-memory').filter({ hasText: '乌龙茶' });
    await memory.waitFor().catch(async (e) => {
      const shownNow = await page.locator('main').innerText().catch(() => '');
      throw new Error(`the recall shows no memory of 乌龙茶: ${e.message}\n${shownNow.slice(0, 600)}`);
    });
    // Without a summary model the reply names the memories by id: each is read and shown with
    // its importance and strength (a summarised reply carries each memory's score as well).
    assert.match(await memory.innerText(), /重要性 0\.80/);
    assert.match(await memory.innerText(), /强度 \d\.\d{2}/);
    assert.equal(await result.locator('details.raw-json pre').first().isVisible(), false);
    assert.deepEqual(await pageProblems(page), []);
    await page.screenshot({ path: path.join(ARTIFACTS, 'views_recall.png'), fullPage: true });
    assert.deepEqual(rec.consoleErrors, []);
    await context.close();
  });

  test('ensure opens a chain for a routing key once and finds it the second time; spawn starts a child', async () => {
    const { context, page, rec } = await openBrain(browser, s.rt);
    await page.getByRole('button', { name: '按路由键确保子链' }).click();
    const dialog = page.getByRole('dialog', { name: '按路由键确保子链' });
    // The key is required.
    await dialog.getByRole('button', { name: '确保' }).click();
    await dialog.getByText('请输入路由键').waitFor();
    await dialog.getByLabel('路由键').fill('telegram:4242');
    await dialog.getByLabel(/目的/).fill('路由键专用链');
    await dialog.getByRole('button', { name: '确保' }).click();
    const created = await dialog.getByText(/^已创建：路由键 telegram:4242 → 链 /).textContent();
    const chainId = created.split('链 ').pop().trim();
    await dialog.getByRole('button', { name: '确保' }).click();
    await dialog.getByText(`已存在：路由键 telegram:4242 → 链 ${chainId}`).waitFor();
    await dialog.locator('.ant-modal-footer').getByRole('button', { name: '关闭' }).click();
    await chainRow(page, 'telegram:4242').getByText('路由键专用链').waitFor();

    await page.getByRole('button', { name: '派生子链' }).click();
    const spawn = page.getByRole('dialog', { name: '派生子链' });
    await spawn.getByLabel('目的').fill('浏览器里派生的子链');
    await spawn.getByRole('button', { name: '派生' }).click();
    const spawned = (await spawn.getByText(/^已派生子链 /).textContent()).replace('已派生子链 ', '').trim();
    await spawn.locator('.ant-modal-footer').getByRole('button', { name: '关闭' }).click();
    await page.getByRole('tree').getByText('浏览器里派生的子链').waitFor();

    const tree = await s.api('GET', '/api/chains/tree');
    const children = tree.children.map((c) => c.id);
    assert.ok(children.includes(chainId), 'the ensured chain is a child of the main chain');
    assert.ok(children.includes(spawned), 'the spawned chain is a child of the main chain');
    assert.equal(tree.children.find((c) => c.id === spawned).purpose, '浏览器里派生的子链');
    assert.deepEqual(rec.consoleErrors, []);
    assert.deepEqual(rec.failed, []);
    await context.close();
  });

  test('close, resume and archive move a chain through its states; the archive sends its reason and drops the routing key', async () => {
    const purpose = '待归档的链';
    const made = await s.api('POST', `/api/chains/ensure?routing_key=web:archive&purpose=${encodeURIComponent(purpose)}`);
    const { context, page, rec } = await openBrain(browser, s.rt);
    const row = chainRow(page, purpose);
    await row.getByText('web:archive').waitFor();
    await row.getByRole('button', { name: '关闭' }).click();
    await row.getByText('已完成', { exact: true }).waitFor();
    await page.getByText('链已关闭').first().waitFor();
    await assertNoToastOverControls(page, '/brain');
    // A closed chain offers resume and no close; an active one the other way round.
    assert.equal(await row.getByRole('button', { name: '关闭' }).count(), 0);
    await row.getByRole('button', { name: '恢复' }).click();
    await row.getByText('活跃', { exact: true }).waitFor();
    await row.getByRole('button', { name: '关闭' }).waitFor();
    assert.equal(await row.getByRole('button', { name: '恢复' }).count(), 0);

    await row.getByRole('button', { name: '归档' }).click();
    const dialog = page.getByRole('dialog', { name: `归档链 「${purpose}」` });
    await dialog.getByLabel('归档原因').fill('浏览器测试结束');
    await dialog.getByRole('button', { name: '归档' }).click();
    await row.getByText('已归档', { exact: true }).waitFor();
    const archived = lastRequest(rec, (r) => r.method() === 'DELETE' && r.url().endsWith(`/api/chains/${made.chain_id}`));
    assert.deepEqual(JSON.parse(archived.postData()), { reason: '浏览器测试结束' });
    assert.equal(await row.getByText('web:archive').count(), 0);
    const chain = await s.api('GET', `/api/chains/${made.chain_id}`);
    assert.equal(chain.status, 'archived');

    // The status filter asks the server for archived chains only.
    await page.getByRole('combobox', { name: '按状态筛选' }).click();
    await page.locator('.ant-select-item-option[title="已归档"]').click();
    const body = await s.api('GET', '/api/chains/enriched?offset=0&limit=20&status=archived');
    assert.ok(body.items.length >= 1 && body.items.every((c) => c.status === 'archived'));
    const rows = page.locator('tbody tr.ant-table-row');
    await until('only archived rows', async () =>
      (await rows.count()) === body.items.length && (await rows.filter({ hasText: '已归档' }).count()) === body.items.length);
    lastRequest(rec, (r) => r.url().includes('/api/chains/enriched?') && r.url().includes('status=archived'));
    assert.deepEqual(rec.consoleErrors, []);
    assert.deepEqual(rec.failed, []);
    await context.close();
  });

  test('a chain with a child is refused with its children_count; once the child is gone it is deleted', async () => {
    const { context, page, rec } = await openBrain(browser, s.rt);
    const del = async (purpose) => {
      await chainRow(page, purpose).getByRole('button', { name: '永久删除' }).click();
      const pop = confirmPopup(page);
      // The confirmation names what goes.
      await pop.getByText(new RegExp(`将永久删除链 「${purpose}」`)).waitFor();
      await pop.getByRole('button', { name: '永久删除' }).click();
    };
    await del(CHILD_PURPOSE);
    await page.getByText(/children_count: 1）/).first().waitFor();
    await page.getByText(/chain has child chains; delete them first/).first().waitFor();
    await page.screenshot({ path: path.join(ARTIFACTS, 'brain_delete_409.png'), fullPage: true });
    assert.ok((await s.api('GET', `/api/chains/${ids.child}`)).id);
    // The browser reports the refused request; nothing else went wrong.
    assert.equal(rec.consoleErrors.length, 1);
    assert.match(rec.consoleErrors[0], /status of 409/);
    rec.consoleErrors.length = 0;
    assert.deepEqual(rec.failed.map((f) => f.replace(/ http.*\/api/, ' /api')), [`409 DELETE /api/chains/${ids.child}/permanent`]);

    await del(GRANDCHILD_PURPOSE);
    await page.getByText('链已永久删除').first().waitFor();
    await until('the grandchild gone from the table', async () => (await chainRow(page, GRANDCHILD_PURPOSE).count()) === 0);
    await del(CHILD_PURPOSE);
    await until('the child gone from the table', async () => (await chainRow(page, CHILD_PURPOSE).count()) === 0);
    const left = (await s.api('GET', '/api/chains')).map((c) => c.id);
    assert.ok(!left.includes(ids.child) && !left.includes(ids.grandchild));
    assert.ok(left.includes(ids.main));
    assert.deepEqual(rec.consoleErrors, []);
    await context.close();
  });

  test("the gateway's health page shows each model's state and releases it; the call log filters by outcome and channel", async () => {
    const context = await browser.newContext();
    const { page, rec } = await watchedPage(context);
    const [channel] = await s.api('GET', '/api/llm/channels');
    await page.goto(s.rt.url + '/llm/health', { timeout: TIMEOUT });
    const model = page.getByTestId('health-models').getByRole('row').filter({ hasText: `${channel.name} / model-fake` });
    await model.waitFor({ timeout: TIMEOUT });
    const [health] = await s.api('GET', '/api/llm/health');
    const label = { healthy: '健康', cooling: '冷却中', probing: '探测中', degraded: '降级', unknown: '未知' };
    for (const st of [health.channel_state.state, health.model_state.state]) await model.getByText(label[st], { exact: true }).first().waitFor();
    await model.getByRole('button', { name: '解除冷却' }).click();
    await page.getByText('模型「model-fake」已解除冷却').waitFor({ timeout: TIMEOUT });
    lastRequest(rec, (r) => r.url().endsWith(`/api/llm/models/${health.channel_model_id}/clear-cooldown`));
    // The recent state changes, each as its two states.
    const [event] = await s.api('GET', '/api/llm/health/events?limit=100');
    assert.ok(event, 'the seeded calls left no health event');
    const eventRow = page.getByTestId('health-events').getByRole('row').filter({ hasText: channel.name }).first();
    await eventRow.getByText(label[event.to_state], { exact: true }).waitFor({ timeout: TIMEOUT });
    await eventRow.getByText(event.source, { exact: true }).waitFor();
    await page.screenshot({ path: path.join(ARTIFACTS, 'llm_health.png'), fullPage: true });

    await page.getByRole('menuitem', { name: '调用日志', exact: true }).click();
    await page.getByRole('heading', { level: 3, name: '调用日志' }).waitFor({ timeout: TIMEOUT });
    const logRows = () => page.locator('.ant-table-tbody tr.ant-table-row');
    await page.getByText('超时', { exact: true }).first().waitFor({ timeout: TIMEOUT });
    await page.getByText('失败', { exact: true }).first().waitFor();
    await page.getByText('成功', { exact: true }).first().waitFor();
    const logsAsked = () => rec.requests.filter((r) => new URL(r.url()).pathname === '/api/llm/logs').map((r) => new URL(r.url()).searchParams);

    // The outcome filter goes to the route, and only its rows show.
    const timeouts = await s.api('GET', '/api/llm/logs?outcome=timeout');
    assert.ok(timeouts.length >= 1);
    await page.locator('.ant-select[aria-label="结果"]').click();
    await page.locator('.ant-select-item-option', { hasText: /^超时$/ }).click();
    await until('only the timed-out calls listed', async () => (await logRows().count()) === timeouts.length && (await logRows().filter({ hasText: '成功' }).count()) === 0);
    assert.equal(logsAsked().at(-1).get('outcome'), 'timeout');
    await page.screenshot({ path: path.join(ARTIFACTS, 'llm_logs_timeouts.png'), fullPage: true });

    // The channel filter joins it; a purpose that no call has leaves the table empty.
    await page.locator('.ant-select[aria-label="渠道"]').click();
    await page.locator('.ant-select-item-option', { hasText: channel.name }).click();
    await until('the channel asked for', async () => logsAsked().at(-1).get('channel_id') === String(channel.id));
    assert.equal(logsAsked().at(-1).get('outcome'), 'timeout');
    await page.getByRole('combobox', { name: '用途' }).fill('tool_multimodal');
    await page.locator('.ant-select-item-option', { hasText: '（tool_multimodal）' }).click();
    await page.locator('.ant-empty-description', { hasText: '没有符合筛选条件的调用' }).waitFor({ timeout: TIMEOUT });
    assert.equal(logsAsked().at(-1).get('purpose'), 'tool_multimodal');
    await page.getByRole('button', { name: '重置' }).click();
    await until('every call listed again', async () => (await logRows().filter({ hasText: '成功' }).count()) > 0);
    assert.deepEqual([...logsAsked().at(-1).keys()].sort(), ['limit', 'offset']);
    assert.deepEqual(rec.consoleErrors, []);
    assert.deepEqual(rec.failed, []);
    await context.close();
  });

  test('a message posted to the ingest endpoint appears in the live feed', async () => {
    const context = await browser.newContext();
    const { page, rec } = await watchedPage(context);
    await page.goto(s.rt.url + '/', { timeout: TIMEOUT });
    await page.getByText('事件流已连接').waitFor({ timeout: TIMEOUT });
    const feed = page.getByTestId('event-feed');
    // The event names the message by its uid, which the ingest answer gives.
    const chat = `live-feed-${Date.now()}`;
    const uids = [];
    // The stream subscribes once its upgrade is done, which the page cannot see: messages are
    // posted until an event of one of them arrives.
    const shown = await until('an ingested message in the feed', async () => {
      uids.push((await s.ingest('控制台实时消息', chat)).message_uid);
      for (const uid of uids) if ((await feed.getByText(uid, { exact: false }).count()) > 0) return uid;
      return null;
    }, 150);
    assert.match(await feed.locator('li').filter({ hasText: shown }).first().innerText(), new RegExp(chat));
    // Under its Chinese title, its kind kept on the entry.
    await feed.locator('li[data-type="perception.message.received"] .ant-tag').filter({ hasText: '收到消息' }).first().waitFor();
    await page.screenshot({ path: path.join(ARTIFACTS, 'overview_live_feed.png'), fullPage: true });
    assert.deepEqual(rec.consoleErrors, []);
    assert.deepEqual(rec.failed, []);
    await context.close();
  });

  test('a data reset confirmed in the overview dialog empties the chains and seeds a new main chain', async () => {
    const context = await browser.newContext();
    const { page, rec } = await watchedPage(context);
    await page.goto(s.rt.url + '/', { timeout: TIMEOUT });
    await page.getByRole('heading', { level: 3, name: '运行总览' }).waitFor({ timeout: TIMEOUT });
    await page.getByRole('button', { name: '重置数据' }).click();
    const dialog = page.getByRole('dialog', { name: '重置数据' });
    await dialog.getByText('将清除：链与节点、记忆、运行时数据').waitFor();
    await dialog.getByRole('button', { name: '确认重置' }).click();
    await page.getByText(/^Reset completed for: /).first().waitFor();
    const body = JSON.parse(lastRequest(rec, (r) => new URL(r.url()).pathname === '/api/status/reset-data').postData());
    assert.deepEqual(body, {
      chains: true,
      memory: true,
      runtime: true,
      persona: false,
      config: false,
      models: false,
      plugins: false,
      delete_files: false,
    });
    const chains = await until('the new main chain', async () => {
      const list = await s.api('GET', '/api/chains');
      return list.length >= 1 && !list.some((c) => c.id === ids.main) ? list : null;
    });
    assert.deepEqual(chains.map((c) => c.is_main), [true]);
    assert.deepEqual(rec.consoleErrors, []);
    assert.deepEqual(rec.failed, []);
    await context.close();
  });
});

describe('event stream across a restart of the runtime', () => {
  const s = runtimeAndBrowser({});

  test('the stream reconnects after 2, 4, 8, 16 and 30 s by the page clock, and is open again once the runtime is back', async () => {
    const context = await s.browser.newContext();
    await countSockets(context);
    const { page } = await watchedPage(context);
    await page.clock.install();
    await page.goto(s.rt.url + '/', { timeout: TIMEOUT });
    await page.getByText('事件流已连接').waitFor({ timeout: TIMEOUT });
    await page.clock.pauseAt(Date.now() + 1000);
    const sockets = () => page.evaluate(() => ({ ...window.__sockets }));
    const closedAt = (n) => until(`socket ${n} closed`, async () => (await sockets()).closed >= n);

    await s.rt.stop();
    await closedAt(1);
    let made = 1;
    for (const delay of [2, 4, 8, 16, 30, 30]) {
      await page.clock.runFor(delay * 1000 - 1);
      assert.equal((await sockets()).made, made, `no new attempt before ${delay} s`);
      await page.clock.runFor(1);
      made += 1;
      assert.equal((await sockets()).made, made, `an attempt after ${delay} s`);
      await closedAt(made);
    }

    await s.rt.start();
    await page.clock.runFor(30_000);
    assert.equal((await sockets()).made, made + 1);
    await until('the stream open again', async () => (await sockets()).opened === 2);
    await page.getByText('事件流已连接').waitFor({ timeout: TIMEOUT });
    await context.close();
  });

  test('with the runtime stopped, a page never opened shows a Chinese notice with a retry in its place, opened pages show their failed loads, and the retry works once it is back', async () => {
    const context = await s.browser.newContext();
    const { page } = await watchedPage(context);
    await page.goto(s.rt.url + '/', { timeout: TIMEOUT });
    await page.getByText('事件流已连接').waitFor({ timeout: TIMEOUT });
    // The gateway's overview opened before the runtime goes.
    await page.getByRole('menuitem', { name: '网关总览', exact: true }).click();
    await page.getByTestId('gateway-overview').waitFor();
    await page.getByRole('menuitem', { name: '渠道', exact: true }).click();
    await page.getByRole('heading', { level: 3, name: '模型渠道' }).waitFor();
    await page.getByRole('menuitem', { name: '总览', exact: true }).click();
    const mainChain = (await (await fetch(`${s.rt.url}/api/status`)).json()).main_chain;
    await page.getByText(mainChain).waitFor();

    await s.rt.stop();
    await page.getByText(/事件流未连接/).waitFor();
    // The overview's figures stay, marked as stale in a line under the page's one banner.
    await page.getByTestId('stale-data').getByText(/运行状态：以下是 .* 的旧数据/).waitFor();
    await page.getByText(mainChain).waitFor();
    await page.screenshot({ path: path.join(ARTIFACTS, 'stopped_overview.png'), fullPage: true });
    // A page never opened: its module cannot be fetched.
    await page.getByRole('menuitem', { name: '插件', exact: true }).click();
    const failed = page.getByTestId('page-failed');
    await failed.getByText('页面加载失败：无法连接到运行时').waitFor();
    assert.ok(await page.getByRole('menuitem', { name: '总览', exact: true }).isVisible(), 'the menu is gone');
    await failed.getByRole('button', { name: '重试' }).click();
    await failed.getByText('仍然无法连接到运行时').waitFor();
    await page.screenshot({ path: path.join(ARTIFACTS, 'stopped_plugins.png'), fullPage: true });
    // A page opened before: its request fails in Chinese, with a retry and no empty state.
    await page.getByRole('menuitem', { name: '网关总览', exact: true }).click();
    const error = page.getByTestId('load-error');
    await error.getByText('网关总览加载失败').waitFor();
    await error.getByText(/无法连接到运行时/).waitFor();
    await error.getByRole('button', { name: '重试' }).waitFor();
    assert.equal(await page.locator('main .ant-empty').count(), 0, 'an empty state for a failed load');
    await page.screenshot({ path: path.join(ARTIFACTS, 'stopped_gateway_overview.png'), fullPage: true });

    await s.rt.start();
    await error.getByRole('button', { name: '重试' }).click();
    await page.getByTestId('gateway-overview').waitFor();
    await page.getByRole('menuitem', { name: '插件', exact: true }).click();
    // The runtime answering again loads the page by itself within a moment; while the notice is
    // still there, its retry does it.
    await page
      .getByTestId('page-failed')
      .getByRole('button', { name: '重试' })
      .click({ timeout: 10_000 })
      .catch(() => {});
    await page.getByRole('heading', { level: 3, name: '插件' }).waitFor();
    await page.getByRole('row').filter({ hasText: 'http-api' }).first().waitFor();
    await page.getByText('事件流已连接').waitFor({ timeout: TIMEOUT });
    await context.close();
  });
});

describe('applications and skills pages', () => {
  const here = path.dirname(new URL(import.meta.url).pathname);
  let rt;
  let browser;
  before(async () => {
    // The fake application of tests/fakes as an installed package, opened as a real instance.
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'web-rt-'));
    fs.mkdirSync(path.join(dir, 'applications', 'notes'), { recursive: true });
    fs.writeFileSync(
      path.join(dir, 'applications', 'notes', 'application.json'),
      JSON.stringify({
        id: 'notes',
        name: '笔记应用',
        description: '记下和查找笔记',
        keywords: ['notes'],
        command: ['/usr/bin/python3', '-S', path.join(here, '../fakes/applications/fake_app.py'), 'notes'],
      }),
    );
    rt = new Runtime({ dir });
    await rt.start();
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await rt?.stop();
    if (rt) fs.rmSync(rt.dir, { recursive: true, force: true });
  });

  test('an application is opened on the main chain and closed again', async () => {
    const context = await browser.newContext();
    const { page, rec } = await watchedPage(context);
    await page.goto(rt.url + '/applications', { timeout: TIMEOUT });
    await page.getByRole('heading', { level: 3, name: '应用' }).waitFor({ timeout: TIMEOUT });
    await chainRow(page, '笔记应用').getByRole('button', { name: '打开' }).click();
    const opened = page.getByRole('row').filter({ hasText: '已打开' });
    await opened.first().waitFor();
    const [{ instance_id: instance }] = await (await fetch(`${rt.url}/api/applications/instances`)).json();
    const main = (await (await fetch(`${rt.url}/api/chains/main`)).json()).id;
    const row = chainRow(page, instance);
    await row.getByText('已打开', { exact: true }).waitFor();
    assert.equal(await opened.count(), 1);
    await row.getByText(main).waitFor();
    for (const width of WIDTHS) {
      await page.setViewportSize({ width, height: 900 });
      await assertTablesFit(page, '/applications');
    }
    await page.screenshot({ path: path.join(ARTIFACTS, 'applications_open.png'), fullPage: true });

    await row.getByRole('button', { name: '关闭' }).click();
    await page.getByText('应用已关闭').first().waitFor();
    await until('the instance gone from the list', async () => (await chainRow(page, instance).count()) === 0);
    assert.deepEqual(await (await fetch(`${rt.url}/api/applications/instances`)).json(), []);
    assert.deepEqual(rec.consoleErrors, []);
    assert.deepEqual(rec.failed, []);
    await context.close();
  });

  test('a skill archive uploaded on the skills page is listed', async () => {
    const zip = path.join(rt.dir, 'web-upload-skill.zip');
    const skill = '---\nname: web-upload-skill\ndescription: 浏览器上传的技能\n---\n\n先查看笔记，再回答。\n';
    execFileSync('/usr/bin/python3', [
      '-c',
      'import sys, zipfile\nwith zipfile.ZipFile(sys.argv[1], "w") as z: z.writestr("web-upload-skill/SKILL.md", sys.argv[2])',
      zip,
      skill,
    ]);
    const context = await browser.newContext();
    const { page, rec } = await watchedPage(context);
    await page.goto(rt.url + '/skills', { timeout: TIMEOUT });
    await page.getByRole('heading', { level: 3, name: '技能' }).waitFor({ timeout: TIMEOUT });
    await page.locator('input[type=file]').setInputFiles(zip);
    await page.getByText('技能已上传').first().waitFor();
    await chainRow(page, 'web-upload-skill').waitFor();
    for (const width of WIDTHS) {
      await page.setViewportSize({ width, height: 900 });
      await assertTablesFit(page, '/skills');
    }
    const listed = await (await fetch(`${rt.url}/api/skills`)).json();
    assert.ok(JSON.stringify(listed).includes('web-upload-skill'));
    assert.deepEqual(rec.consoleErrors, []);
    assert.deepEqual(rec.failed, []);
    await context.close();
  });
});
