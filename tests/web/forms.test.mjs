// The console's forms clicked through in a real browser against the built runtime: a model
// channel created and tested against a fake model service and given a route, the settings
// form sending only what changed, and a plug-in's form keeping its secret, picking a
// directory and showing the plug-in's output as it comes.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { ARTIFACTS, Runtime, WAIT_MS, launchBrowser, watchedPage } from './runtime.mjs';
import { closeDrawerAtOnce } from './layout.mjs';
import { FAKE_MODELS, startModelServer, startTelegramServer } from './fakes.mjs';

const TIMEOUT = WAIT_MS;
const MASK = '••••••••';
const BOT_TOKEN = '123456:web-forms-bot-token';
const PLUGIN = 'telegram-bot';
const APP = 'notes';
const here = path.dirname(new URL(import.meta.url).pathname);

async function until(what, fn) {
  for (let i = 0; i < 300; i++) {
    const v = await fn();
    if (v) return v;
    await new Promise((r) => setTimeout(r, 200));
  }
  throw new Error(`gave up waiting for ${what}`);
}

// The route dialog's purpose is one of the known ones, picked from its list.
async function pickPurpose(page, dialog, purpose) {
  // The list is long: the search narrows it to the one purpose.
  await dialog.getByRole('combobox', { name: '用途' }).fill(purpose);
  await page.locator('.ant-select-item-option', { hasText: `（${purpose}）` }).click();
}

describe('console forms', () => {
  let rt;
  let browser;
  let model;
  let telegram;
  const apiJSON = async (method, p, body) => {
    const r = await fetch(rt.url + p, {
      method,
      headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await r.text();
    assert.ok(r.ok, `${method} ${p}: ${r.status} ${text}`);
    return text ? JSON.parse(text) : undefined;
  };

  before(async () => {
    model = await startModelServer();
    telegram = await startTelegramServer();
    rt = new Runtime({});
    // The fake application of tests/fakes, installed, for its configuration form.
    fs.mkdirSync(path.join(rt.dir, 'applications', APP), { recursive: true });
    fs.writeFileSync(
      path.join(rt.dir, 'applications', APP, 'application.json'),
      JSON.stringify({
        id: APP,
        name: '笔记应用',
        description: '记下和查找笔记',
        command: ['/usr/bin/python3', '-S', path.join(here, '../fakes/applications/fake_app.py'), 'notes'],
      }),
    );
    await rt.start();
    // The brain stays still, so the only model calls are the ones the test makes.
    await apiJSON('PUT', '/api/config/brain.enabled', { value: false });
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await rt?.stop();
    if (rt) fs.rmSync(rt.dir, { recursive: true, force: true });
    await model?.close();
    await telegram?.close();
  });

  // Requests the page sent to a path matching `re`, with their parsed bodies.
  const sent = (rec, method, re) =>
    rec.requests
      .filter((r) => r.method() === method && re.test(new URL(r.url()).pathname))
      .map((r) => ({ path: decodeURIComponent(new URL(r.url()).pathname), body: r.postData() ? JSON.parse(r.postData()) : undefined }));

  test('a channel is created, tested against the fake model service, and a route saved over it', async () => {
    const context = await browser.newContext();
    const { page, rec } = await watchedPage(context);
    await page.goto(rt.url + '/llm/channels', { timeout: TIMEOUT });
    await page.getByRole('button', { name: '新建渠道' }).click();
    const dialog = page.getByRole('dialog', { name: '新建渠道' });
    await dialog.getByLabel('名称').fill('fake-openai');
    await dialog.getByLabel('接口地址').fill(`${model.url}/v1`);
    await dialog.getByLabel('API 密钥').fill('sk-fake-key');
    await dialog.getByRole('button', { name: '创建' }).click();
    const row = page.getByRole('row', { name: /fake-openai/ });
    await row.waitFor({ timeout: TIMEOUT });
    const [created] = sent(rec, 'POST', /^\/api\/llm\/channels$/);
    assert.deepEqual(
      { name: created.body.name, protocol: created.body.protocol, api_base: created.body.api_base, api_key: created.body.api_key },
      { name: 'fake-openai', protocol: 'openai', api_base: `${model.url}/v1`, api_key: 'sk-fake-key' },
    );

    // A channel without models is tested by discovering them; with models, by a probe call.
    await row.getByRole('button', { name: '测试' }).click();
    await page.getByText(`渠道「fake-openai」测试通过：发现 ${FAKE_MODELS.length} 个模型`).waitFor({ timeout: TIMEOUT });
    const listed = model.requests.find((r) => r.method === 'GET' && r.path === '/v1/models');
    assert.ok(listed, 'the model list was not asked for');
    assert.equal(listed.headers.authorization, 'Bearer sk-fake-key');

    await row.getByRole('button', { name: '测试' }).click();
    await page.getByText(/渠道「fake-openai」测试通过：模型 #\d+ 响应正常/).waitFor({ timeout: TIMEOUT });
    const probe = model.requests.find((r) => r.method === 'POST' && r.path === '/v1/chat/completions');
    assert.ok(probe, 'no chat completion reached the fake model service');
    assert.ok(FAKE_MODELS.includes(probe.json.model), `probed model ${probe.json.model}`);

    // One model of the channel probed from its own row.
    await row.getByRole('button', { name: '展开行' }).click();
    const second = page.locator('[data-testid^="channel-models-"]').getByRole('row', { name: new RegExp(FAKE_MODELS[1]) });
    const probesBefore = model.requests.length;
    await second.getByRole('button', { name: '探测' }).click();
    await page.getByText(new RegExp(`模型「${FAKE_MODELS[1]}」探测成功`)).waitFor({ timeout: TIMEOUT });
    assert.deepEqual(
      model.requests.slice(probesBefore).map((r) => [r.path, r.json?.model]),
      [['/v1/chat/completions', FAKE_MODELS[1]]],
    );
    await page.screenshot({ path: path.join(ARTIFACTS, 'forms_channel_tested.png'), fullPage: true });

    // A route for a purpose of its own, over the channel's second model.
    const channel = (await apiJSON('GET', '/api/llm/channels')).find((c) => c.name === 'fake-openai');
    const target = (await apiJSON('GET', `/api/llm/models?channel_id=${channel.id}`)).find((m) => m.upstream_model_id === FAKE_MODELS[1]);
    await page.getByRole('menuitem', { name: '路由', exact: true }).click();
    await page.getByRole('heading', { level: 3, name: '用途路由' }).waitFor({ timeout: TIMEOUT });
    await page.getByRole('button', { name: '新建路由' }).click();
    const routeDialog = page.getByRole('dialog', { name: '新建路由' });
    await pickPurpose(page, routeDialog, 'tool_param_validator');
    await routeDialog.getByRole('combobox', { name: '渠道', exact: true }).click();
    await page.locator('.ant-select-item-option', { hasText: 'fake-openai' }).click();
    await routeDialog.getByRole('combobox', { name: '模型', exact: true }).click();
    await page.locator('.ant-select-item-option', { hasText: FAKE_MODELS[1] }).click();
    await routeDialog.getByRole('button', { name: '保存' }).click();
    await page.getByRole('row', { name: /tool_param_validator/ }).waitFor({ timeout: TIMEOUT });
    const [saved] = sent(rec, 'PUT', /^\/api\/llm\/routes\//);
    assert.equal(saved.path, '/api/llm/routes/tool_param_validator');
    assert.deepEqual(saved.body.candidates, [{ target_type: 'channel', channel_id: channel.id, channel_model_id: target.id }]);
    const stored = (await apiJSON('GET', '/api/llm/routes')).find((r) => r.purpose === 'tool_param_validator');
    assert.deepEqual(
      stored.candidates.map((c) => [c.target_type, c.channel_id, c.channel_model_id]),
      [['channel', channel.id, target.id]],
    );
    // The route's candidate names its model, not the model's number.
    await page
      .getByRole('row', { name: /tool_param_validator/ })
      .getByText(`渠道 fake-openai / 模型 ${target.model_key || target.upstream_model_id}`, { exact: true })
      .waitFor();
    await page.screenshot({ path: path.join(ARTIFACTS, 'forms_route_saved.png'), fullPage: true });
    assert.deepEqual(rec.consoleErrors, []);
    assert.deepEqual(rec.failed, []);
    await context.close();
  });

  test('a channel group is saved and a route names it', async () => {
    const channel = await apiJSON('POST', '/api/llm/channels', { name: 'group-member', protocol: 'openai', api_base: `${model.url}/v1` });
    const [{ model_key: key }] = await apiJSON('POST', `/api/llm/channels/${channel.id}/sync-models`);
    const context = await browser.newContext();
    const { page, rec } = await watchedPage(context);
    await page.goto(rt.url + '/llm/groups', { timeout: TIMEOUT });
    await page.getByRole('button', { name: '新建渠道组' }).click();
    const dialog = page.getByRole('dialog', { name: '新建渠道组' });
    await dialog.getByLabel('名称').fill('web-forms-group');
    await dialog.getByRole('button', { name: '添加成员' }).click();
    await dialog.getByRole('combobox', { name: '成员渠道' }).click();
    await page.locator('.ant-select-item-option', { hasText: 'group-member' }).click();
    await dialog.getByLabel('优先级').fill('2');
    await dialog.getByLabel('权重').fill('30');
    await dialog.getByRole('button', { name: '保存' }).click();
    await page.getByRole('row', { name: /web-forms-group/ }).getByText('group-member · 优先级 2 · 权重 30').waitFor({ timeout: TIMEOUT });
    const group = (await apiJSON('GET', '/api/llm/groups')).find((g) => g.name === 'web-forms-group');
    assert.deepEqual(
      group.members.map((m) => [m.channel_id, m.priority, m.weight]),
      [[channel.id, 2, 30]],
    );

    await page.getByRole('menuitem', { name: '路由', exact: true }).click();
    await page.getByRole('button', { name: '新建路由' }).click();
    const routeDialog = page.getByRole('dialog', { name: '新建路由' });
    await pickPurpose(page, routeDialog, 'auto_recall_refine');
    // The chosen value covers the search input; the select itself takes the click.
    await routeDialog.locator('.ant-select[aria-label="候选类型"]').click();
    await page.locator('.ant-select-item-option', { hasText: /^渠道组$/ }).click();
    await routeDialog.getByRole('combobox', { name: '渠道组' }).click();
    await page.locator('.ant-select-item-option', { hasText: 'web-forms-group' }).click();
    await routeDialog.getByRole('combobox', { name: '模型标识' }).fill(key);
    await routeDialog.getByRole('button', { name: '保存' }).click();
    await page.getByRole('row', { name: /auto_recall_refine/ }).getByText(`渠道组 web-forms-group / ${key}`).waitFor({ timeout: TIMEOUT });
    const stored = (await apiJSON('GET', '/api/llm/routes')).find((r) => r.purpose === 'auto_recall_refine');
    assert.deepEqual(
      stored.candidates.map((c) => [c.target_type, c.group_id, c.model_key]),
      [['group', group.id, key]],
    );
    assert.deepEqual(rec.consoleErrors, []);
    assert.deepEqual(rec.failed, []);
    await context.close();
  });

  test('settings send only the changed fields, show the server refusal, and never send an untouched secret', async () => {
    const SECRET = 'tools.search.brave_api_key';
    await apiJSON('PUT', `/api/config/${SECRET}`, { value: 'brave-stored-secret' });
    const context = await browser.newContext();
    const { page, rec } = await watchedPage(context);
    const configPuts = () => sent(rec, 'PUT', /^\/api\/config\//);
    await page.goto(rt.url + '/config', { timeout: TIMEOUT });

    await page.getByRole('tab', { name: /^工具/ }).click();
    const secret = page.locator('#cfg-tools_search_brave_api_key');
    await secret.waitFor({ timeout: TIMEOUT });
    assert.equal(await secret.inputValue(), '', 'a stored secret must not be put into its input');
    assert.equal(await secret.getAttribute('placeholder'), '已设置，留空则保持不变');
    await page.locator('#cfg-tools_search_default_num_results').fill('7');

    await page.getByRole('tab', { name: /^大脑/ }).click();
    // Inside the field's own bounds, but not below the hard limit: only the server knows.
    await page.locator('#cfg-brain_compression_trigger_ratio').fill('0.96');

    // The read of the settings that follows the save is held until the refused field has been
    // edited again: an edit made while a save is under way stays.
    let release;
    const held = new Promise((r) => (release = r));
    await page.route(
      '**/api/config/schema',
      async (route) => {
        await held;
        await route.continue();
      },
      { times: 1 },
    );
    await page.getByRole('button', { name: /保存更改/ }).click();
    const refusal = 'brain.compression_trigger_ratio must be less than hard_limit_ratio (0.95)';
    // The rule said in Chinese, the runtime's own words folded beneath it.
    const refused = page.getByRole('alert').filter({ hasText: '以下设置未保存' });
    await refused.getByText('设置项 brain.compression_trigger_ratio 应小于 hard_limit_ratio（0.95）').waitFor({ timeout: TIMEOUT });
    await refused.locator('details summary').first().click();
    await refused.getByText(refusal).waitFor({ timeout: TIMEOUT });
    await page.screenshot({ path: path.join(ARTIFACTS, 'forms_settings_refused.png'), fullPage: true });
    assert.deepEqual(
      configPuts().sort((a, b) => a.path.localeCompare(b.path)),
      [
        { path: '/api/config/brain.compression_trigger_ratio', body: { value: 0.96 } },
        { path: '/api/config/tools.search.default_num_results', body: { value: 7 } },
      ],
    );
    assert.deepEqual(await apiJSON('GET', '/api/config/tools.search.default_num_results'), { 'tools.search.default_num_results': 7 });

    // The refused edit is still there; corrected, it alone goes out.
    const ratio = page.locator('#cfg-brain_compression_trigger_ratio');
    assert.equal(await ratio.inputValue(), '0.96');
    await ratio.fill('0.9');
    release();
    // The save is over once the field saved is no longer counted as changed.
    await page.getByText('已修改 1 项，尚未保存').waitFor({ timeout: TIMEOUT });
    assert.equal(await ratio.inputValue(), '0.9');
    await page.getByRole('button', { name: '保存更改（1）' }).click();
    await page.getByRole('button', { name: '保存更改', exact: true }).waitFor({ timeout: TIMEOUT });
    assert.equal(await page.getByText('以下设置未保存').count(), 0);
    assert.deepEqual(configPuts().slice(2), [{ path: '/api/config/brain.compression_trigger_ratio', body: { value: 0.9 } }]);

    // A new secret typed in is sent, and its input is empty again afterwards.
    await page.getByRole('tab', { name: /^工具/ }).click();
    await secret.fill('brave-new-secret');
    await page.getByRole('button', { name: '保存更改（1）' }).click();
    await page.getByRole('button', { name: '保存更改', exact: true }).waitFor({ timeout: TIMEOUT });
    assert.deepEqual(configPuts().slice(3), [{ path: `/api/config/${SECRET}`, body: { value: 'brave-new-secret' } }]);
    assert.equal(await secret.inputValue(), '');
    assert.ok(configPuts().every((p) => !['***', '****', '••••••••'].includes(p.body.value)), 'a mask was sent back');

    // A text longer than a setting takes is refused beside its field, naming the limit, and
    // never sent; the save bar stays in view while that field, far down the page, is edited.
    await page.setViewportSize({ width: 1280, height: 800 });
    const agent = page.locator('#cfg-tools_fetch_default_user_agent');
    await agent.scrollIntoViewIfNeeded();
    await agent.fill('x'.repeat(5000));
    const item = page.locator('.ant-form-item').filter({ has: agent });
    await item.getByText('最多 2000 个字符').waitFor();
    const bar = await page.getByTestId('config-actions').boundingBox();
    assert.ok(bar && bar.y >= 0 && bar.y + bar.height <= 800, `the save bar is out of view: ${JSON.stringify(bar)}`);
    await page.getByRole('button', { name: '保存更改（1）' }).click();
    await page.getByRole('alert').filter({ hasText: '以下设置未保存' }).getByText(/最多 2000 个字符/).waitFor();
    assert.equal(configPuts().length, 4, 'the over-long value was sent');

    assert.deepEqual(rec.consoleErrors.filter((e) => !e.includes('400')), []);
    assert.deepEqual(rec.failed, [`400 PUT ${rt.url}/api/config/brain.compression_trigger_ratio`]);
    await context.close();
  });

  test('the application form keeps a stored secret sent back masked and replaces it when typed', async () => {
    // The replies mask it, so what the server keeps is read where it keeps it.
    const stored = () =>
      JSON.parse(
        execFileSync('/usr/bin/python3', [
          '-c',
          'import sqlite3, sys\nc = sqlite3.connect("file:" + sys.argv[1] + "?mode=ro", uri=True)\nprint(c.execute("select config from application_states where application_id = ?", (sys.argv[2],)).fetchone()[0])',
          path.join(rt.dir, 'data', 'mavrel.db'),
          APP,
        ]).toString(),
      );
    await apiJSON('PUT', `/api/applications/${APP}/config`, {
      config: { api_key: 'sk-app-stored', endpoint: 'http://127.0.0.1:9/a', retries: 2, nested: { token: 'inner-secret', label: 'x' } },
    });
    const context = await browser.newContext();
    const { page, rec } = await watchedPage(context);
    await page.goto(rt.url + '/applications', { timeout: TIMEOUT });
    await page.getByRole('row', { name: /笔记应用/ }).getByRole('button', { name: '配置' }).click();
    const drawer = page.getByRole('dialog', { name: `应用 ${APP}` });
    const key = drawer.locator('#app-cfg-api_key');
    await key.waitFor({ timeout: TIMEOUT });
    assert.equal(await key.getAttribute('type'), 'password');
    assert.equal(await key.inputValue(), MASK);
    assert.equal(await drawer.locator('#app-cfg-retries').inputValue(), '2');
    assert.ok((await drawer.locator('#app-cfg-nested').inputValue()).includes(MASK));
    assert.equal(await page.getByText('inner-secret').count(), 0);
    await page.screenshot({ path: path.join(ARTIFACTS, 'forms_application_masked.png'), fullPage: true });

    const saves = () => sent(rec, 'PUT', new RegExp(`^/api/applications/${APP}/config$`));
    const save = async () => {
      const done = page.waitForResponse((r) => r.request().method() === 'PUT' && r.url().endsWith(`/api/applications/${APP}/config`));
      await drawer.getByRole('button', { name: '保存配置' }).click();
      assert.equal((await done).status(), 200);
      await page.getByText('应用配置已保存').first().waitFor({ timeout: TIMEOUT });
    };

    // Another member changed: the masks go back as they came and the stored secrets stay.
    await drawer.locator('#app-cfg-endpoint').fill('http://127.0.0.1:9/b');
    await save();
    assert.deepEqual(saves()[0].body.config, {
      api_key: MASK,
      endpoint: 'http://127.0.0.1:9/b',
      retries: 2,
      nested: { token: MASK, label: 'x' },
    });
    assert.deepEqual(stored(), {
      api_key: 'sk-app-stored',
      endpoint: 'http://127.0.0.1:9/b',
      retries: 2,
      nested: { token: 'inner-secret', label: 'x' },
    });

    // A new secret typed in replaces the stored one; a member added on the form is saved too.
    await key.fill('sk-app-new');
    await drawer.getByLabel('新配置项名称').fill('mode');
    await drawer.getByRole('button', { name: '添加配置项' }).click();
    await drawer.locator('#app-cfg-mode').fill('fast');
    await save();
    assert.equal(saves()[1].body.config.api_key, 'sk-app-new');
    const now = stored();
    assert.equal(now.api_key, 'sk-app-new');
    assert.equal(now.mode, 'fast');
    assert.deepEqual(now.nested, { token: 'inner-secret', label: 'x' });
    await until('the mask shown again', async () => (await key.inputValue()) === MASK);
    await closeDrawerAtOnce(page, drawer, 'the saved application drawer');
    assert.deepEqual(rec.consoleErrors, []);
    assert.deepEqual(rec.failed, []);
    await context.close();
  });

  describe('the Telegram plug-in form', () => {
    before(async () => {
      await apiJSON('PUT', `/api/plugins/${PLUGIN}/config`, {
        config: { bot_token: BOT_TOKEN, api_base: telegram.url, poll_timeout_seconds: 1 },
      });
      await until('the plug-in polling the fake Bot API', () => telegram.requests.some((r) => r.path === `/bot${BOT_TOKEN}/getUpdates`));
    });

    async function openDrawer(page) {
      await page.goto(rt.url + '/plugins', { timeout: TIMEOUT });
      await page.getByText('事件流已连接').waitFor({ timeout: TIMEOUT });
      await page.getByRole('row', { name: new RegExp(PLUGIN) }).getByRole('button', { name: '配置' }).click();
      const drawer = page.getByRole('dialog', { name: `插件 Telegram 机器人 ${PLUGIN}` });
      await drawer.locator('#plugin-cfg-bot_token').waitFor({ timeout: TIMEOUT });
      return drawer;
    }

    test('an unchanged save sends the mask back, the stored token keeps working, and the output arrives live', async () => {
      const context = await browser.newContext();
      const { page, rec } = await watchedPage(context);
      const drawer = await openDrawer(page);
      const token = drawer.locator('#plugin-cfg-bot_token');
      assert.equal(await token.getAttribute('type'), 'password');
      assert.equal(await token.inputValue(), MASK);
      await drawer.getByTestId('plugin-runtime-logs').getByText('loading plugin').first().waitFor({ timeout: TIMEOUT });
      await page.screenshot({ path: path.join(ARTIFACTS, 'forms_plugin_masked.png'), fullPage: true });

      const polledBefore = telegram.requests.length;
      const saved = page.waitForResponse((r) => r.request().method() === 'PUT' && r.url().endsWith(`/api/plugins/${PLUGIN}/config`));
      // A save reads the configuration again and draws a new form from it: text typed before
      // that read has come back would go with the old form.
      const reread = page.waitForResponse((r) => r.request().method() === 'GET' && r.url().endsWith(`/api/plugins/${PLUGIN}/config`));
      await drawer.getByRole('button', { name: '保存配置' }).click();
      assert.equal((await saved).status(), 200);
      assert.equal((await reread).status(), 200);
      const [put] = sent(rec, 'PUT', /\/config$/);
      assert.equal(put.body.config.bot_token, MASK);

      // The line the save writes comes over the event stream; the list is not fetched again.
      await drawer.getByTestId('plugin-runtime-logs').getByText('plugin configuration updated').waitFor({ timeout: TIMEOUT });
      assert.equal(sent(rec, 'GET', /\/runtime\/logs$/).length, 1);

      // The plug-in was restarted by the save and polls with the token it had, not the mask.
      await until('polls after the save', () => telegram.requests.slice(polledBefore).filter((r) => r.path.endsWith('/getUpdates')).length >= 2);
      const after = telegram.requests.slice(polledBefore).map((r) => r.path);
      assert.deepEqual([...new Set(after)], [`/bot${BOT_TOKEN}/getUpdates`]);

      // A token typed in replaces the stored one; the input shows the mask again afterwards.
      const NEW_TOKEN = '654321:web-forms-new-token';
      await token.fill(NEW_TOKEN);
      const resaved = page.waitForResponse((r) => r.request().method() === 'PUT' && r.url().endsWith(`/api/plugins/${PLUGIN}/config`));
      await drawer.getByRole('button', { name: '保存配置' }).click();
      assert.equal((await resaved).status(), 200);
      assert.equal(sent(rec, 'PUT', /\/config$/)[1].body.config.bot_token, NEW_TOKEN);
      await until('polls with the new token', () => telegram.requests.some((r) => r.path === `/bot${NEW_TOKEN}/getUpdates`));
      await until('the mask shown again', async () => (await token.inputValue()) === MASK);
      await drawer.getByText('插件配置已保存').first().waitFor();
      await page.screenshot({ path: path.join(ARTIFACTS, 'forms_plugin_saved.png') });
      await closeDrawerAtOnce(page, drawer, 'the saved plug-in drawer');
      assert.deepEqual(rec.consoleErrors, []);
      assert.deepEqual(rec.failed, []);
      await context.close();
    });

    test('the directory picker completes a typed path and chooses the folder it opens', async () => {
      const root = path.join(rt.dir, 'pick');
      for (const d of ['Alpha', 'alpine', 'beta']) fs.mkdirSync(path.join(root, d), { recursive: true });
      fs.symlinkSync(path.join(root, 'beta'), path.join(root, 'alias'));
      const want = fs.realpathSync(path.join(root, 'Alpha'));

      const context = await browser.newContext();
      const { page, rec } = await watchedPage(context);
      const drawer = await openDrawer(page);
      const field = drawer.locator('#plugin-cfg-download_dir');
      await drawer.locator('.ant-space-compact', { has: page.locator('#plugin-cfg-download_dir') }).getByRole('button', { name: '浏览' }).click();
      const picker = page.getByRole('dialog', { name: '选择目录' });
      await picker.getByLabel('目录路径').fill(`${root}/AL`);
      // Type-ahead in any letter case; the symbolic link is no directory of its own.
      await picker.getByRole('button', { name: 'alpine' }).waitFor({ timeout: TIMEOUT });
      const names = await picker.locator('.ant-list-item').allInnerTexts();
      assert.deepEqual(names.map((n) => n.trim()), ['Alpha', 'alpine']);
      await picker.getByRole('button', { name: 'Alpha', exact: true }).click();
      await picker.getByText(want, { exact: true }).waitFor({ timeout: TIMEOUT });
      await page.screenshot({ path: path.join(ARTIFACTS, 'forms_directory_picker.png'), fullPage: true });
      await picker.getByRole('button', { name: '选择此目录' }).click();
      assert.equal(await field.inputValue(), want);

      await drawer.getByRole('button', { name: '保存配置' }).click();
      await until('the chosen directory stored', async () => (await apiJSON('GET', `/api/plugins/${PLUGIN}/config`)).config.download_dir === want);
      assert.deepEqual(rec.consoleErrors, []);
      assert.deepEqual(rec.failed, []);
      await context.close();
    });
  });
});
