// The console in a real browser against the built runtime: every page by its own address, the
// token flow against a token-protected runtime, the live event feed; skills and applications
// managed from their pages, and a page left open while the runtime stops and comes back.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { ARTIFACTS, WAIT_MS, runtimeAndBrowser, watchedPage } from './runtime.mjs';
import { WIDTHS, assertTablesFit, pageProblems, requestsSettled } from './layout.mjs';

const PAGES = [
  ['/', '运行总览'],
  ['/brain', '大脑与链'],
  ['/memory/episodic', '情景记忆'],
  ['/memory/cognition', '认知图谱'],
  ['/memory/recall', '记忆召回'],
  ['/llm', '模型网关总览'],
  ['/llm/channels', '模型渠道'],
  ['/llm/groups', '渠道组'],
  ['/llm/routes', '用途路由'],
  ['/llm/health', '模型健康'],
  ['/llm/logs', '调用日志'],
  ['/llm/dashboard', '调用仪表盘'],
  ['/plugins', '插件'],
  ['/applications', '应用'],
  ['/skills', '技能'],
  ['/tools', '工具'],
  ['/persona', '人格'],
  ['/config', '系统设置'],
  // Paths that lead elsewhere.
  ['/memory', '情景记忆', '/memory/episodic'],
  ['/models', '模型渠道', '/llm/channels'],
  ['/llm/models', '模型渠道', '/llm/channels'],
];

const TIMEOUT = WAIT_MS;

async function until(what, fn) {
  for (let i = 0; i < 300; i++) {
    if (await fn()) return;
    await new Promise((r) => setTimeout(r, 200));
  }
  throw new Error(`gave up waiting for ${what}`);
}

// A hook that calls a web endpoint with a secret header, on an event that never comes.
const HOOK_SECRET = 'Bearer hook-secret-value';
const HOOKS = [
  'hooks:',
  '  - id: notify-web',
  '    event: console.test.never',
  '    priority: 20',
  '    handler:',
  '      type: http',
  '      url: http://127.0.0.1:9/hook',
  '      headers:',
  `        Authorization: "${HOOK_SECRET}"`,
  '        X-Trace: console-test',
  '',
].join('\n');

// The sqlite3 program (scripts/install-deps.sh installs it): it writes a row the console's
// routes cannot.
const SQLITE3 = ['/usr/bin/sqlite3', '/usr/local/bin/sqlite3'].find((p) => fs.existsSync(p));

function onlyLoopback(rt, requests) {
  for (const r of requests) {
    const u = new URL(r.url());
    assert.equal(u.hostname, '127.0.0.1', `request left loopback: ${r.url()}`);
    assert.equal(Number(u.port), rt.port, `request to another port: ${r.url()}`);
  }
}

describe('console without a token', () => {
  const s = runtimeAndBrowser({ hooks: HOOKS });

  test('the tools page lists the hooks beside the tools, secrets masked, and switches a tool off and on', async () => {
    const context = await s.browser.newContext();
    const { page, rec } = await watchedPage(context);
    await page.goto(s.rt.url + '/tools', { timeout: TIMEOUT });
    const hooks = page.getByTestId('hook-list');
    const hook = hooks.getByRole('row').filter({ hasText: 'notify-web' });
    await hook.waitFor({ timeout: TIMEOUT });
    for (const text of ['console.test.never', 'http', '20', 'console-test', '••••••••']) {
      assert.ok((await hook.innerText()).includes(text), `the hook row lacks ${text}: ${await hook.innerText()}`);
    }
    assert.equal(await page.getByText('hook-secret-value').count(), 0, 'a hook secret was shown');
    await page.screenshot({ path: path.join(ARTIFACTS, 'tools_hooks.png'), fullPage: true });

    const tool = async () => (await (await fetch(`${s.rt.url}/api/tools/read_file`)).json()).is_enabled;
    const setting = async () => (await (await fetch(`${s.rt.url}/api/config/tools.disabled_tools`)).json())['tools.disabled_tools'];
    const toggle = page.getByRole('switch', { name: '启用 read_file' });
    // A tool of the runtime's own code is shown as built in.
    const readFile = page.getByRole('row').filter({ has: toggle });
    assert.ok((await readFile.innerText()).includes('内置'), `read_file's row: ${await readFile.innerText()}`);
    assert.equal(await page.getByText('进程内插件').count(), 0);
    await toggle.click();
    await page.getByText('工具「read_file」已停用').waitFor({ timeout: TIMEOUT });
    assert.equal(await tool(), false);
    assert.equal(await setting(), 'read_file');
    await toggle.click();
    await page.getByText('工具「read_file」已启用').waitFor({ timeout: TIMEOUT });
    assert.equal(await tool(), true);
    assert.equal(await setting(), '');
    assert.deepEqual(rec.consoleErrors, []);
    assert.deepEqual(rec.failed, []);
    await context.close();
  });

  test('every page loads by its own address with its Chinese heading and no console error', async (t) => {
    const context = await s.browser.newContext();
    const notBuilt = new Set();
    for (const [p, heading, landsOn] of PAGES) {
      const { page, rec } = await watchedPage(context);
      await page.goto(s.rt.url + p, { timeout: TIMEOUT });
      await page.getByRole('heading', { level: 3, name: heading }).waitFor({ timeout: TIMEOUT });
      assert.equal(new URL(page.url()).pathname, landsOn ?? p);
      // Every request the page made is answered before they are judged.
      await requestsSettled(rec);
      await page.screenshot({ path: path.join(ARTIFACTS, `page${p.replaceAll('/', '_') || '_'}.png`), fullPage: true });
      // The build's two style sheets hold every library style the page shows: nothing is
      // generated in the browser (it would be, were the second sheet's map not read).
      const generated = await page.evaluate(() =>
        [...document.querySelectorAll('style[data-css-hash]')].map((el) => el.textContent.slice(0, 80)).filter(Boolean),
      );
      assert.deepEqual(generated, [], `library styles generated in the browser on ${p}`);
      assert.deepEqual(rec.consoleErrors, [], `console errors on ${p}`);
      assert.deepEqual(rec.failed, [], `failed requests on ${p}`);
      onlyLoopback(s.rt, rec.requests);
      rec.notBuilt.forEach((x) => notBuilt.add(x));
      await page.close();
    }
    if (notBuilt.size) t.diagnostic(`routes answering 501: ${[...notBuilt].sort().join(' ')}`);
    await context.close();
  });

  test('a memory the embedding endpoint refused is listed with its reason on the episodic page, and no notice where none is', async (t) => {
    assert.ok(SQLITE3, 'the sqlite3 program is not installed: run scripts/install-deps.sh');
    // A memory as the vector sync leaves it after two refusals, written into the running
    // runtime's database (it waits for the runtime's write lock, if any).
    const id = '7d0c2a4e-1b3f-4c5d-8e9f-0a1b2c3d4e5f';
    const at = '2026-01-02T03:04:05.000000000Z';
    execFileSync(SQLITE3, [
      '-cmd',
      '.timeout 30000',
      path.join(s.rt.dir, 'data', 'mavrel.db'),
      'INSERT INTO episodic_memories (id, content, vector_synced, vector_refused, vector_retry_at, vector_refusals, ' +
        `event_time, created_at, updated_at) VALUES ('${id}', '一段被拒收的记忆', 0, 'embedding api 400: text refused', ` +
        `'2030-01-02T03:04:05.000000000Z', 2, '${at}', '${at}', '${at}')`,
    ]);
    const context = await s.browser.newContext({ timezoneId: 'UTC' });
    const { page, rec } = await watchedPage(context);
    for (const width of WIDTHS) {
      await page.setViewportSize({ width, height: width === 1280 ? 800 : 1080 });
      await page.goto(s.rt.url + '/memory/episodic', { timeout: TIMEOUT });
      const notice = page.getByTestId('vector-refused');
      await notice.getByText('有 1 条情景记忆被向量嵌入服务拒收，没有进入向量索引').waitFor();
      await notice.getByText('按语义召回时找不到这些情景记忆；系统稍后会再次请求嵌入。').waitFor();
      await notice.getByText('查看被拒收的情景记忆').click();
      const row = notice.getByRole('row').filter({ hasText: id });
      const cells = await row.getByRole('cell').allInnerTexts();
      assert.deepEqual(cells, [id, 'embedding api 400: text refused', '2', '2030-01-02 03:04:05']);
      for (const header of ['记忆 ID', '拒收原因', '拒收次数', '下次重试']) {
        await notice.getByRole('columnheader', { name: header }).waitFor();
      }
      await requestsSettled(rec);
      assert.deepEqual(await pageProblems(page), [], `the episodic page at ${width} px`);
      const generated = await page.evaluate(() => document.querySelectorAll('style[data-css-hash]').length);
      assert.equal(generated, 0, 'library styles generated in the browser for the notice');
      await page.screenshot({ path: path.join(ARTIFACTS, `memory_refused_${width}.png`), fullPage: true });
    }
    // The stats the cognition page reads name no refused node: it shows no notice.
    assert.equal((await (await fetch(`${s.rt.url}/api/memory/stats`)).json()).vector_refused.cognitive_nodes, 0);
    const stats = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/memory/stats');
    await page.goto(s.rt.url + '/memory/cognition', { timeout: TIMEOUT });
    await stats;
    await page.getByRole('heading', { level: 3, name: '认知图谱' }).waitFor();
    await requestsSettled(rec);
    assert.equal(await page.getByTestId('vector-refused').count(), 0);
    assert.deepEqual(rec.consoleErrors, []);
    assert.deepEqual(rec.failed, []);
    await context.close();
  });

  test("the pages share one event stream on the page's own host, and the console never writes to it", async () => {
    const context = await s.browser.newContext();
    const { page, rec } = await watchedPage(context);
    const sockets = [];
    page.on('websocket', (ws) => {
      sockets.push(ws);
      ws.on('framesent', (f) => assert.fail(`the console sent a frame: ${f.payload}`));
    });
    await page.goto(s.rt.url + '/', { timeout: TIMEOUT });
    await page.getByText('事件流已连接').waitFor({ timeout: TIMEOUT });
    // Several pages share one stream.
    await page.getByRole('menuitem', { name: '工具', exact: true }).click();
    await page.getByRole('menuitem', { name: '总览', exact: true }).click();
    await page.getByRole('heading', { level: 3, name: '运行总览' }).waitFor();
    assert.equal(sockets.length, 1);
    assert.match(sockets[0].url(), new RegExp(`^ws://127\\.0\\.0\\.1:${s.rt.port}/ws/brain`));
    assert.deepEqual(rec.consoleErrors, []);
    await context.close();
  });

  test('a click on the overview as the page first shows it, before the console has taken it over, is handled once it has', async () => {
    const context = await s.browser.newContext();
    const { page, rec } = await watchedPage(context);
    // With the entry held back the page shows the overview as the build rendered it, and no
    // code of the console runs; a slow machine or link gives the same moment.
    let release;
    const held = new Promise((r) => (release = r));
    await page.route(/\/static\/js\/main\.[^/]*\.js$/, async (route) => {
      await held;
      await route.continue();
    });
    await page.goto(s.rt.url + '/', { timeout: TIMEOUT, waitUntil: 'commit' });
    await page.getByRole('heading', { level: 3, name: '运行总览' }).waitFor({ timeout: TIMEOUT });
    await page.getByRole('button', { name: '重置数据' }).click();
    release();
    const dialog = page.getByRole('dialog', { name: '重置数据' });
    await dialog.getByText('将清除：链与节点、记忆、运行时数据').waitFor();
    await dialog.getByRole('button', { name: '取消' }).click();
    await dialog.waitFor({ state: 'hidden' });
    assert.equal(rec.requests.filter((r) => new URL(r.url()).pathname === '/api/status/reset-data').length, 0);
    assert.deepEqual(rec.consoleErrors, []);
    assert.deepEqual(rec.failed, []);
    await context.close();
  });

  test('while the health answer says the database is away every page says so, and the banner goes once it is back', async () => {
    const context = await s.browser.newContext();
    const { page, rec } = await watchedPage(context);
    const since = '2026-01-02T03:04:05Z';
    // The runtime's own answer with the store away, as its probe reports an outage.
    await page.route('**/api/health', async (route) => {
      const r = await route.fetch();
      const body = { ...(await r.json()), store: 'away', store_away_since: since, store_away_seconds: 42 };
      await route.fulfill({ response: r, json: body });
    });
    await page.goto(s.rt.url + '/tools', { timeout: TIMEOUT });
    const banner = page.getByTestId('store-away');
    await banner.getByText('数据库无法连接').waitFor({ timeout: TIMEOUT });
    await banner.getByText(/数据库恢复后会自动继续/).waitFor();
    await page.getByRole('menuitem', { name: '总览', exact: true }).click();
    await banner.waitFor();
    await page.screenshot({ path: path.join(ARTIFACTS, 'store_away_overview.png'), fullPage: true });
    await page.unroute('**/api/health');
    await banner.waitFor({ state: 'detached', timeout: TIMEOUT });
    assert.deepEqual(rec.consoleErrors, []);
    await context.close();
  });
});

describe('console with a token', () => {
  const TOKEN = 'web-console-test-token-0123456789';
  const s = runtimeAndBrowser({ token: TOKEN });

  test('401 opens the panel; a saved token shows the data; regenerate replaces it; clear forgets it', async () => {
    const context = await s.browser.newContext();
    context.setDefaultTimeout(WAIT_MS);
    const page = await context.newPage();
    // The panel may open on another request's 401 before the status request has its answer.
    const refused = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/status' && r.status() === 401);
    await page.goto(s.rt.url + '/', { timeout: TIMEOUT });
    const dialog = page.getByRole('dialog', { name: '访问令牌' });
    await dialog.waitFor({ timeout: TIMEOUT });
    await refused;
    await page.screenshot({ path: path.join(ARTIFACTS, 'token_panel.png') });

    await dialog.getByLabel('管理令牌').fill(TOKEN);
    const reload = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/auth/token' && r.status() === 200);
    await dialog.getByRole('button', { name: '保存' }).click();
    await reload;
    assert.equal(await page.evaluate(() => localStorage.getItem('mavrel.admin.api_token')), TOKEN);
    // The page's data comes once the token is in place.
    await page.reload();
    await page.getByText('事件流已连接').waitFor({ timeout: TIMEOUT });
    const mainChain = await (await fetch(`${s.rt.url}/api/status`, { headers: { Authorization: `Bearer ${TOKEN}` } })).json();
    await page.getByText(String(mainChain.main_chain)).first().waitFor({ timeout: TIMEOUT });

    // Regenerate from the overview's panel: the new token is stored and the old one refused.
    const regen = page.waitForResponse((r) => r.url().endsWith('/api/auth/token/regenerate'));
    await page.getByRole('button', { name: '重新生成令牌' }).first().click();
    assert.equal((await regen).status(), 200);
    const fresh = await page.evaluate(() => localStorage.getItem('mavrel.admin.api_token'));
    assert.match(fresh, /^[0-9a-f]{64}$/);
    const old = await fetch(`${s.rt.url}/api/status`, { headers: { Authorization: `Bearer ${TOKEN}` } });
    assert.equal(old.status, 401);
    const now = await fetch(`${s.rt.url}/api/status`, { headers: { 'X-Mavrel-Token': fresh } });
    assert.equal(now.status, 200);

    await page.getByRole('button', { name: '清除本地令牌' }).first().click();
    assert.equal(await page.evaluate(() => localStorage.getItem('mavrel.admin.api_token')), null);
    await context.close();
  });
});

describe('skills, applications and hooks managed from the console', () => {
  const here = path.dirname(new URL(import.meta.url).pathname);
  // A command hook with its settings and a payload filter, beside the runtime's own hooks.
  const COMMAND_HOOKS = [
    'hooks:',
    '  - id: no-etc',
    '    event: tool.pre_execute',
    '    match: {tool_name: terminal}',
    '    handler:',
    '      type: command',
    '      command: sh config/no-etc.sh',
    '',
  ].join('\n');
  const s = runtimeAndBrowser({ hooks: COMMAND_HOOKS }, () => {
    for (const w of WIDTHS) putSkill(`greeter-${w}`);
  });
  const skillDir = (name) => path.join(s.rt.dir, 'skills', 'external', name);
  const putSkill = (name) => {
    fs.mkdirSync(skillDir(name), { recursive: true });
    fs.writeFileSync(path.join(skillDir(name), 'SKILL.md'), `---\nname: ${name}\ndescription: 问候来访的人\n---\n先问好，再回答。\n`);
  };
  // An application package in a folder of its own, outside the application directories.
  const putPackage = (id) => {
    const dir = path.join(s.rt.dir, 'incoming', id);
    fs.mkdirSync(dir, { recursive: true });
    fs.writeFileSync(
      path.join(dir, 'application.json'),
      JSON.stringify({
        id,
        name: `问候应用 ${id}`,
        description: '打个招呼',
        command: ['/usr/bin/python3', '-S', path.join(here, '../fakes/applications/fake_app.py'), 'notes'],
      }),
    );
    return dir;
  };
  const json = async (p) => (await fetch(s.rt.url + p)).json();

  test('at 1280 and 1920 px a skill is activated, deactivated and deleted, and an application installed from a folder, all in Chinese', async () => {
    const context = await s.browser.newContext();
    const { page, rec } = await watchedPage(context);
    const main = (await json('/api/chains/main')).id;
    for (const width of WIDTHS) {
      await page.setViewportSize({ width, height: width === 1280 ? 800 : 1080 });
      const name = `greeter-${width}`;
      await page.goto(s.rt.url + '/skills', { timeout: TIMEOUT });
      const row = page.getByRole('row').filter({ hasText: name });
      const state = row.getByTestId('skill-state');
      await state.getByText('未激活', { exact: true }).waitFor();
      await row.getByText('已安装', { exact: true }).waitFor();

      await row.getByRole('button', { name: '激活' }).click();
      await state.getByText('已激活', { exact: true }).waitFor();
      const skill = async () => (await json('/api/skills')).find((x) => x.name === name);
      assert.equal((await skill()).is_active, true);
      const stored = async () => (await json('/api/config/skill.active_chain_skills'))['skill.active_chain_skills'];
      assert.deepEqual((await stored())[main], [name]);
      await requestsSettled(rec);
      assert.deepEqual(await pageProblems(page), [], `the skills page at ${width} px`);
      await assertTablesFit(page, '/skills');
      await page.screenshot({ path: path.join(ARTIFACTS, `skills_active_${width}.png`), fullPage: true });

      await row.getByRole('button', { name: '停用' }).click();
      await state.getByText('未激活', { exact: true }).waitFor();
      assert.equal((await skill()).is_active, false);
      await row.getByRole('button', { name: '激活' }).click();
      await state.getByText('已激活', { exact: true }).waitFor();

      // Deleting asks first; the skill goes from the list, the disk and the chain it was on.
      await row.getByRole('button', { name: '删除' }).click();
      await page.locator('.ant-popconfirm:visible').getByRole('button', { name: '删除' }).click();
      await page.getByText(`技能「${name}」已删除`).first().waitFor();
      await row.waitFor({ state: 'detached' });
      assert.equal(await skill(), undefined);
      assert.equal(fs.existsSync(skillDir(name)), false);
      assert.equal((await stored())[main], undefined);

      // An application installed from its folder; the same folder again is refused in Chinese.
      const id = `hello-${width}`;
      const folder = putPackage(id);
      await page.getByRole('menuitem', { name: '应用', exact: true }).click();
      await page.getByRole('heading', { level: 3, name: '应用' }).waitFor();
      const install = async () => {
        await page.getByRole('button', { name: '安装应用' }).click();
        const dialog = page.getByRole('dialog', { name: '安装应用' });
        await dialog.getByLabel('应用目录').fill(folder);
        await dialog.getByRole('button', { name: '安装' }).click();
        return dialog;
      };
      await install();
      await page.getByText(`应用「问候应用 ${id}」已安装`).first().waitFor();
      const app = page.getByRole('row').filter({ hasText: id });
      await app.getByText('用户安装', { exact: true }).waitFor();
      await app.getByText('清单里的启动命令', { exact: true }).waitFor();
      assert.ok((await json('/api/applications')).some((a) => a.id === id));
      assert.ok(fs.existsSync(path.join(s.rt.dir, 'user_applications', id, 'application.json')));
      const again = await install();
      const refusal = again.getByRole('alert');
      await refusal.getByText('同名的应用已经安装过了（HTTP 400）').waitFor();
      await refusal.getByText('原文').click();
      await refusal.getByText(`application ${id} is already installed`).waitFor();
      await page.screenshot({ path: path.join(ARTIFACTS, `applications_install_refused_${width}.png`), fullPage: true });
      await again.getByRole('button', { name: '取消' }).click();
      await again.waitFor({ state: 'hidden' });
      await requestsSettled(rec);
      assert.deepEqual(await pageProblems(page), [], `the applications page at ${width} px`);
      await assertTablesFit(page, '/applications');

      // The hooks in words: the command hook's settings and filter, the runtime's own unnamed ones.
      await page.getByRole('menuitem', { name: '工具', exact: true }).click();
      const hooks = page.getByTestId('hook-list');
      const hook = hooks.getByRole('row').filter({ hasText: 'no-etc' });
      await hook.getByText('运行命令', { exact: true }).waitFor();
      await hook.getByText('sh config/no-etc.sh', { exact: true }).waitFor();
      await hook.getByText('tool_name = terminal', { exact: true }).waitFor();
      assert.ok((await hooks.getByText('程序内置（无名称）').count()) >= 1);
      await requestsSettled(rec);
      assert.deepEqual(await pageProblems(page), [], `the tools page at ${width} px`);
      await assertTablesFit(page, '/tools');
      await page.screenshot({ path: path.join(ARTIFACTS, `tools_hooks_${width}.png`), fullPage: true });
    }
    // The refused second install, on purpose.
    const unexpected = (xs) => xs.filter((f) => !f.includes('/api/applications/install'));
    assert.deepEqual(unexpected(rec.consoleErrors), []);
    assert.deepEqual(unexpected(rec.failed), []);
    await context.close();
  });

  test('a page open while the runtime stops warns and switches its controls off, and reads its data again by itself once the runtime is back', async () => {
    const context = await s.browser.newContext();
    const { page, rec } = await watchedPage(context);
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.goto(s.rt.url + '/plugins', { timeout: TIMEOUT });
    const row = page.getByRole('row').filter({ hasText: 'http-api' }).first();
    const reload = row.getByRole('button', { name: '重载' });
    await reload.waitFor();
    assert.equal(await reload.isEnabled(), true);
    await page.getByText('事件流已连接').waitFor();

    await s.rt.stop();
    const warning = page.getByTestId('runtime-down');
    await warning.getByText('无法连接到运行时').waitFor();
    await warning.getByText(/运行时恢复后页面会自动刷新/).waitFor();
    // The old rows stay, but nothing on them can be pressed.
    assert.equal(await reload.isDisabled(), true);
    for (const width of WIDTHS) {
      await page.setViewportSize({ width, height: width === 1280 ? 800 : 1080 });
      await page.screenshot({ path: path.join(ARTIFACTS, `stopped_open_plugins_${width}.png`), fullPage: true });
    }
    const asked = rec.requests.length;
    await s.rt.start();
    // Back without a click: the warning goes and what was shown is read anew.
    await warning.waitFor({ state: 'detached' });
    await until('the plug-ins read again', async () =>
      rec.requests.slice(asked).some((r) => new URL(r.url()).pathname === '/api/plugins'),
    );
    await until('the controls on again', () => reload.isEnabled());

    // A page that could not be fetched while the runtime was gone loads once it is back.
    await s.rt.stop();
    await warning.waitFor();
    await page.getByRole('menuitem', { name: '技能', exact: true }).click();
    await page.getByTestId('page-failed').waitFor();
    await page.screenshot({ path: path.join(ARTIFACTS, 'stopped_failed_page.png'), fullPage: true });
    await s.rt.start();
    await page.getByRole('heading', { level: 3, name: '技能' }).waitFor();
    await warning.waitFor({ state: 'detached' });
    assert.deepEqual(rec.consoleErrors.filter((e) => !/Failed to load resource|ERR_CONNECTION_REFUSED|Failed to fetch|dynamically imported module/.test(e)), []);
    await context.close();
  });
});
