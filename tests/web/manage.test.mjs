// What the routes let an operator change, done from the console at 1280 and 1920 px: a channel
// model edited (its time limits too), switched off and deleted; a route's hedge delay and total
// budget; the call log telling hedges and lost races in words; an MCP server added through its
// form; and 删除 offered for exactly the skills the route deletes.
import { after, before, test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { ARTIFACTS, WAIT_MS, runtimeAndBrowser, watchedPage } from './runtime.mjs';
import { WIDTHS, assertTablesFit, requestsSettled } from './layout.mjs';
import { FAKE_MODELS, startModelServer } from './fakes.mjs';

const here = path.dirname(new URL(import.meta.url).pathname);
const TIMEOUT = WAIT_MS;
const PURPOSE = 'memory_narrative';

async function until(what, fn) {
  for (let i = 0; i < 300; i++) {
    const v = await fn();
    if (v) return v;
    await new Promise((r) => setTimeout(r, 200));
  }
  throw new Error(`gave up waiting for ${what}`);
}

const viewport = (width) => ({ width, height: width === 1280 ? 800 : 1080 });

// Requests the page sent to a path matching `re`, with their parsed bodies.
const sent = (rec, method, re) =>
  rec.requests
    .filter((r) => r.method() === method && re.test(new URL(r.url()).pathname))
    .map((r) => ({ path: decodeURIComponent(new URL(r.url()).pathname), body: r.postData() ? JSON.parse(r.postData()) : undefined }));

// Every element matched by `selector` holds its text on one line.
async function brokenValues(page, selector) {
  return page.locator(selector).evaluateAll((els) =>
    els
      .filter((el) => el.getClientRects().length > 0 && el.textContent.trim())
      .filter((el) => el.getBoundingClientRect().height > 1.5 * parseFloat(getComputedStyle(el).lineHeight))
      .map((el) => el.textContent),
  );
}

const SKILL = (name) => `---\nname: ${name}\ndescription: 整理笔记\n---\n先读笔记，再整理。\n`;

describe('the console offers what the routes allow', () => {
  let model;
  const s = runtimeAndBrowser({}, async (rt) => {
    // One skill installed (in the install directory) and one put in the skills folder by hand.
    for (const dir of ['external/installed-notes', 'loose-notes']) {
      fs.mkdirSync(path.join(rt.dir, 'skills', dir), { recursive: true });
      fs.writeFileSync(path.join(rt.dir, 'skills', dir, 'SKILL.md'), SKILL(path.basename(dir)));
    }
    model = await startModelServer();
  });
  const api = async (method, p, body) => {
    const r = await fetch(s.rt.url + p, {
      method,
      headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await r.text();
    assert.ok(r.ok, `${method} ${p}: ${r.status} ${text}`);
    return text ? JSON.parse(text) : undefined;
  };
  let channel;
  const models = async () => api('GET', `/api/llm/models?channel_id=${channel.id}`);
  const modelOf = async (upstream) => (await models()).find((m) => m.upstream_model_id === upstream);

  // A channel over the fake model service, its models synced and probed once.
  before(async () => {
    // The brain stays still: the only model calls are the probes made here.
    await api('PUT', '/api/config/brain.enabled', { value: false });
    channel = await api('POST', '/api/llm/channels', { name: 'fake-main', protocol: 'openai', api_base: `${model.url}/v1` });
    await api('POST', `/api/llm/channels/${channel.id}/sync-models`);
    await api('POST', `/api/llm/channels/${channel.id}/test`);
    assert.equal((await models()).length, FAKE_MODELS.length);
  });

  test('a channel model is edited with its time limits, switched off and on, and deleted, at each width', async () => {
    const context = await s.browser.newContext();
    const { page, rec } = await watchedPage(context);
    for (const [i, width] of WIDTHS.entries()) {
      await page.setViewportSize(viewport(width));
      const upstream = FAKE_MODELS[i];
      const before = await modelOf(upstream);
      // Set outside the editor: the editor's save must keep what it does not change.
      await api('PUT', `/api/llm/models/${before.id}`, {
        upstream_model_id: upstream,
        model_key: before.model_key,
        supports_tools: true,
        supports_vision: true,
        read_idle_timeout_seconds: 45,
      });
      // A route over the model, for the deletion to clear.
      await api('PUT', `/api/llm/routes/${PURPOSE}`, {
        candidates: [{ target_type: 'channel', channel_id: channel.id, channel_model_id: before.id }],
      });

      await page.goto(s.rt.url + '/llm/channels', { timeout: TIMEOUT });
      await page.getByRole('row', { name: /fake-main/ }).getByRole('button', { name: '展开行' }).click();
      const row = page.locator(`[data-testid="channel-models-${channel.id}"]`).getByRole('row', { name: new RegExp(upstream) });
      await row.getByText('读取停顿 45 秒', { exact: true }).waitFor();
      await requestsSettled(rec);
      await assertTablesFit(page, '/llm/channels with its models shown');
      // The address stays on one line.
      assert.deepEqual(await brokenValues(page, 'td .nowrap'), [], `values broken at ${width} px`);

      await row.getByRole('button', { name: '编辑' }).click();
      const dialog = page.getByRole('dialog', { name: new RegExp(`编辑模型「${before.model_key}」`) });
      await dialog.getByLabel('显示名称（留空则同模型标识）').fill(`笔记模型 ${width}`);
      await dialog.getByRole('spinbutton', { name: '首次响应超时' }).fill('60');
      await dialog.getByRole('spinbutton', { name: '单次总超时' }).fill('600');
      assert.equal(await dialog.getByRole('spinbutton', { name: '读取停顿超时' }).inputValue(), '45');
      await page.screenshot({ path: path.join(ARTIFACTS, `manage_model_editor_${width}.png`) });
      await dialog.getByRole('button', { name: '保存' }).click();
      await page.getByText(`模型「${before.model_key}」已保存`).waitFor();
      const edited = await modelOf(upstream);
      assert.deepEqual(
        [edited.display_name, edited.first_token_timeout_seconds, edited.total_timeout_seconds, edited.read_idle_timeout_seconds, edited.connect_timeout_seconds],
        [`笔记模型 ${width}`, 60, 600, 45, undefined],
      );
      assert.deepEqual([edited.supports_tools, edited.supports_vision, edited.enabled], [true, true, true]);
      await row.getByText('首次响应 60 秒 · 读取停顿 45 秒 · 单次总 600 秒').waitFor();

      // Switched off, the model keeps every other field; switched on again.
      await row.getByRole('button', { name: '停用' }).click();
      await page.getByText(`模型「${before.model_key}」已停用：路由不再使用它`).waitFor();
      const off = await modelOf(upstream);
      assert.deepEqual([off.enabled, off.first_token_timeout_seconds, off.supports_vision, off.display_name], [false, 60, true, `笔记模型 ${width}`]);
      await row.getByRole('button', { name: '启用' }).click();
      await page.getByText(`模型「${before.model_key}」已启用`).waitFor();
      assert.equal((await modelOf(upstream)).enabled, true);
      await page.screenshot({ path: path.join(ARTIFACTS, `manage_model_row_${width}.png`), fullPage: true });

      // Deleting asks first, and takes the route's candidate over the model with it.
      await row.getByRole('button', { name: '删除' }).click();
      await page.locator('.ant-popconfirm:visible').getByRole('button', { name: '删除' }).click();
      await page.getByText(`模型「${before.model_key}」已删除`).waitFor();
      await row.waitFor({ state: 'detached' });
      assert.equal(await modelOf(upstream), undefined);
      const route = (await api('GET', '/api/llm/routes')).find((r) => r.purpose === PURPOSE);
      assert.deepEqual(route.candidates.filter((c) => c.channel_model_id === before.id), []);
    }
    assert.deepEqual(
      sent(rec, 'PUT', /^\/api\/llm\/models\/\d+$/).map((p) => Object.keys(p.body).includes('upstream_model_id')),
      [true, true, true, true, true, true],
    );
    assert.deepEqual(rec.consoleErrors, []);
    assert.deepEqual(rec.failed, []);
    await context.close();
  });

  test('the route editor shows and saves the hedge delay and the total budget; the table counts hedges', async () => {
    const target = await api('POST', `/api/llm/channels/${channel.id}/models`, { upstream_model_id: 'route-model', supports_tools: true });
    await api('PUT', `/api/llm/routes/${PURPOSE}`, {
      candidates: [{ target_type: 'channel', channel_id: channel.id, channel_model_id: target.id }],
    });
    const context = await s.browser.newContext();
    const { page, rec } = await watchedPage(context);
    const stored = async () => (await api('GET', '/api/llm/routes')).find((r) => r.purpose === PURPOSE);
    // What is typed, what the save sends and keeps, what the table shows.
    const cases = [
      { width: 1280, typed: '12', budget: '90', sent: 12, kept: 12, shown: '12 秒' },
      { width: 1920, typed: '0', budget: '90', sent: 0, kept: 0, shown: '不对冲' },
      { width: 1280, typed: '', budget: '0', sent: null, kept: undefined, shown: '30 秒（默认）' },
    ];
    for (const c of cases) {
      await page.setViewportSize(viewport(c.width));
      await page.goto(s.rt.url + '/llm/routes', { timeout: TIMEOUT });
      const row = page.getByRole('row', { name: new RegExp(PURPOSE) });
      await row.getByRole('button', { name: '编辑' }).click();
      const dialog = page.getByRole('dialog', { name: /编辑路由/ });
      const hedge = dialog.getByRole('spinbutton', { name: '对冲延迟（秒）' });
      await hedge.waitFor();
      await hedge.fill(c.typed);
      await dialog.getByRole('spinbutton', { name: '总预算（秒，0 为不限）' }).fill(c.budget);
      await page.screenshot({ path: path.join(ARTIFACTS, `manage_route_editor_${c.width}_${c.typed || 'blank'}.png`) });
      await dialog.getByRole('button', { name: '保存' }).click();
      // The toast names the purpose in Chinese, its id beside.
      await page.getByText(`路由「记忆叙述（${PURPOSE}）」已保存`).waitFor();
      const put = sent(rec, 'PUT', /^\/api\/llm\/routes\//).at(-1);
      assert.equal(put.body.hedge_delay_seconds, c.sent, `sent for "${c.typed}"`);
      assert.equal(put.body.total_budget_seconds, Number(c.budget));
      const r = await stored();
      assert.equal(r.hedge_delay_seconds ?? undefined, c.kept, `kept for "${c.typed}"`);
      assert.equal(r.total_budget_seconds, Number(c.budget));
      await row.getByText(c.shown, { exact: true }).waitFor();
      await row.getByText(Number(c.budget) > 0 ? `${c.budget} 秒` : '不限', { exact: true }).waitFor();

      // Opened again, the editor shows what was saved.
      await row.getByRole('button', { name: '编辑' }).click();
      assert.equal(await hedge.inputValue(), c.typed);
      await dialog.getByRole('button', { name: '取消' }).click();
      await requestsSettled(rec);
      await assertTablesFit(page, '/llm/routes');
    }
    assert.deepEqual(rec.consoleErrors, []);
    assert.deepEqual(rec.failed, []);
    await context.close();
  });

  test('the call log tells a hedge and a lost race in words, filters by a known purpose, and keeps times whole', async () => {
    // Rows as the gateway writes them, each column the record does not name at its empty value.
    const db = path.join(s.rt.dir, 'data', 'mavrel.db');
    // A long model name, as providers give them, must not widen the table past the window.
    const common = {
      purpose: PURPOSE,
      channel_id: channel.id,
      model_name: 'route-model-with-a-rather-long-name-2024-07-18',
      chain_id: '5b0e7c1e-3f57-4c1a-9d55-0f0c8d2a6b11',
      latency_ms: 1200,
    };
    const rows = [
      { ...common, trigger: 'hedge', outcome: 'success', success: 1, attempt_number: 2 },
      { ...common, trigger: 'traffic', outcome: 'canceled', success: 0, error_code: 'race_lost', error: 'overtaken by attempt 2', attempt_number: 1 },
      { ...common, trigger: 'traffic', outcome: 'timeout', success: 0, error_code: 'timeout', error: 'first_token timeout after 30s', attempt_number: 1 },
    ];
    execFileSync('/usr/bin/python3', [
      '-c',
      [
        'import datetime, json, sqlite3, sys, uuid',
        'c = sqlite3.connect(sys.argv[1], timeout=30)',
        'cols = c.execute("pragma table_info(llm_call_logs)").fetchall()',
        'now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%f") + "000Z"',
        'numeric = ("INT", "REAL", "FLOA", "DOUB", "NUM", "BOOL")',
        'for r in json.loads(sys.argv[2]):',
        '    v = {"id": str(uuid.uuid4()), "created_at": now}',
        '    for _, name, kind, notnull, default, _pk in cols:',
        '        if name in r: v[name] = r[name]',
        '        elif name not in v and notnull and default is None:',
        '            v[name] = 0 if any(t in kind.upper() for t in numeric) else ""',
        '    c.execute("insert into llm_call_logs (%s) values (%s)" % (",".join(\'"%s"\' % k for k in v), ",".join("?" * len(v))), list(v.values()))',
        'c.commit()',
      ].join('\n'),
      db,
      JSON.stringify(rows),
    ]);
    const context = await s.browser.newContext();
    const { page, rec } = await watchedPage(context);
    for (const width of WIDTHS) {
      await page.setViewportSize(viewport(width));
      await page.goto(s.rt.url + '/llm/logs', { timeout: TIMEOUT });
      // The purpose is picked from the known ones; no free text to guess a key into.
      const form = page.locator('form').first();
      assert.equal(await form.locator('input[type="text"]:not([role="combobox"])').count(), 0);
      await form.getByRole('combobox', { name: '用途' }).fill('记忆叙述');
      await page.locator('.ant-select-item-option', { hasText: `（${PURPOSE}）` }).click();
      await until('the filtered rows', async () => sent(rec, 'GET', /^\/api\/llm\/logs$/).length && (await page.getByRole('row').count()) === rows.length + 1);
      const asked = rec.requests.filter((r) => r.url().includes('/api/llm/logs')).at(-1);
      assert.equal(new URL(asked.url()).searchParams.get('purpose'), PURPOSE);
      const hedgeRow = page.getByRole('row').filter({ has: page.getByText('对冲', { exact: true }) });
      await hedgeRow.getByText('成功', { exact: true }).waitFor();
      const lostRow = page.getByRole('row').filter({ hasText: '竞速落败（未计为故障）' });
      await lostRow.getByText('被先送来内容的尝试取代').waitFor();
      assert.equal(await lostRow.getByText('race_lost').count(), 0);
      await requestsSettled(rec);
      await assertTablesFit(page, '/llm/logs');
      assert.deepEqual(await brokenValues(page, 'td .nowrap'), [], `values broken at ${width} px`);
      await page.screenshot({ path: path.join(ARTIFACTS, `manage_call_log_${width}.png`), fullPage: true });
      const overflow = await page.locator('.ant-table-content').first().evaluate((el) => el.scrollWidth - el.clientWidth);
      assert.ok(overflow <= 1, `the call log scrolls sideways by ${overflow} px at ${width} px`);
    }

    // The routes table counts the hedge.
    await page.goto(s.rt.url + '/llm/routes', { timeout: TIMEOUT });
    const route = (await api('GET', '/api/llm/routes')).find((r) => r.purpose === PURPOSE);
    assert.equal(route.recent_hedges, 1);
    await page.getByRole('row', { name: new RegExp(PURPOSE) }).getByTestId('recent-hedges').getByText('1', { exact: true }).waitFor();
    assert.deepEqual(rec.consoleErrors, []);
    assert.deepEqual(rec.failed, []);
    await context.close();
  });

  test('an MCP server added through the form is saved into mcp.servers_json and started', async () => {
    const record = path.join(s.rt.dir, 'mcp-record.jsonl');
    const script = path.resolve(here, '../../src/mcpadapter/testdata/scripted_server.py');
    // A list stored before, in the form of an object around it and with a member the form does
    // not show: the form's saves keep both.
    const kept = { id: 'kept', transport: 'stdio', command: ['/usr/bin/python3', '-S', script, 'normal'] };
    await api('PUT', '/api/config/mcp.servers_json', { value: JSON.stringify({ servers: [kept] }) });
    const context = await s.browser.newContext();
    const { page, rec } = await watchedPage(context);
    for (const [i, width] of WIDTHS.entries()) {
      const id = `notes${i}`;
      await page.setViewportSize(viewport(width));
      await page.goto(s.rt.url + '/config', { timeout: TIMEOUT });
      await page.getByRole('tab', { name: /^MCP 服务/ }).click();
      const field = page.getByTestId('mcp-servers');
      await field.getByRole('button', { name: '添加 MCP 服务' }).click();
      const dialog = page.getByRole('dialog', { name: '添加 MCP 服务' });
      await dialog.getByLabel('标识').fill(id);
      await dialog.getByLabel('名称（可选）').fill(`笔记服务 ${i}`);
      await dialog.getByLabel('命令').fill('/usr/bin/python3');
      for (const [n, arg] of ['-S', script, 'normal'].entries()) {
        await dialog.getByRole('button', { name: '添加参数' }).click();
        await dialog.getByLabel(`参数 ${n + 1}`).fill(arg);
      }
      await dialog.getByRole('button', { name: '添加环境变量' }).click();
      await dialog.getByLabel('变量名 1').fill('MCP_SCRIPT_RECORD');
      await dialog.getByLabel('变量值 1').fill(`${record}.${i}`);
      await page.screenshot({ path: path.join(ARTIFACTS, `manage_mcp_dialog_${width}.png`) });
      await dialog.getByRole('button', { name: '添加', exact: true }).click();
      await dialog.waitFor({ state: 'hidden' });
      await field.getByRole('row', { name: new RegExp(id) }).getByText('MCP_SCRIPT_RECORD').waitFor();
      await requestsSettled(rec);
      await assertTablesFit(page, '/config MCP servers');
      await page.screenshot({ path: path.join(ARTIFACTS, `manage_mcp_list_${width}.png`), fullPage: true });
      // The raw view shows the same list.
      await field.getByRole('tab', { name: '原始 JSON' }).click();
      assert.ok((await field.locator('textarea').inputValue()).includes(`"id": "${id}"`));

      await page.getByRole('button', { name: '保存更改（1）' }).click();
      await page.getByText('已保存 1 项设置').first().waitFor();
      const put = sent(rec, 'PUT', /^\/api\/config\/mcp\.servers_json$/).at(-1);
      const { servers } = JSON.parse(put.body.value);
      assert.deepEqual(servers[0], kept);
      assert.deepEqual(servers.at(-1), {
        id,
        name: `笔记服务 ${i}`,
        command: ['/usr/bin/python3', '-S', script, 'normal'],
        env: { MCP_SCRIPT_RECORD: `${record}.${i}` },
      });
      assert.equal(servers.length, i + 2, 'a server added before was lost');
      // Started with its environment: its tools are registered and it wrote what it was sent.
      await until(`the tools of ${id}`, async () => (await api('GET', '/api/tools')).some((t) => t.name === `mcp_${id}_echo`));
      assert.ok(fs.readFileSync(`${record}.${i}`, 'utf8').includes('"initialize"'));
    }
    assert.deepEqual(rec.consoleErrors, []);
    assert.deepEqual(rec.failed, []);
    await context.close();
  });

  test('删除 is offered for the installed skill alone, and each skill says where it comes from', async () => {
    const context = await s.browser.newContext();
    const { page, rec } = await watchedPage(context);
    const listed = await api('GET', '/api/skills');
    assert.deepEqual(
      listed.map((x) => [x.name, x.source, x.deletable]),
      [
        ['installed-notes', 'external', true],
        ['loose-notes', 'external', false],
      ],
    );
    for (const width of WIDTHS) {
      await page.setViewportSize(viewport(width));
      await page.goto(s.rt.url + '/skills', { timeout: TIMEOUT });
      const loose = page.getByRole('row').filter({ hasText: 'loose-notes' });
      const installed = page.getByRole('row').filter({ hasText: 'installed-notes' });
      await loose.getByText('技能目录', { exact: true }).waitFor();
      await installed.getByText('已安装', { exact: true }).waitFor();
      assert.equal(await loose.getByRole('button', { name: '删除' }).count(), 0);
      assert.equal(await installed.getByRole('button', { name: '删除' }).count(), 1);
      await requestsSettled(rec);
      await assertTablesFit(page, '/skills');
      await page.screenshot({ path: path.join(ARTIFACTS, `manage_skills_${width}.png`), fullPage: true });
    }
    const installed = page.getByRole('row').filter({ hasText: 'installed-notes' });
    await installed.getByRole('button', { name: '删除' }).click();
    await page.locator('.ant-popconfirm:visible').getByRole('button', { name: '删除' }).click();
    await installed.waitFor({ state: 'detached' });
    assert.deepEqual((await api('GET', '/api/skills')).map((x) => x.name), ['loose-notes']);
    assert.deepEqual(rec.consoleErrors, []);
    assert.deepEqual(rec.failed, []);
    await context.close();
  });
  after(async () => {
    await model?.close();
  });
});
