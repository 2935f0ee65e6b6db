// What the console says is what happened, in a real browser at 1280 and 1920 px against a
// seeded runtime whose call log keeps its default bounds: the main chain offers nothing it
// cannot do, a plug-in setting the runtime refuses says its rule in Chinese (the runtime's own
// words folded beneath), an opened call-log row of a think holds its messages and its four
// times, and an MCP server that ends before its handshake shows on its row what it wrote last
// on its standard error.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { ARTIFACTS, WAIT_MS, launchBrowser, watchedPage } from './runtime.mjs';
import { WIDTHS, assertTablesFit, pageProblems, requestsSettled } from './layout.mjs';
import { GREETING, startSeededRuntime, until } from './seed.mjs';

const viewport = (width) => ({ width, height: width === 1280 ? 800 : 1080 });
const drawer = (page) => page.locator('.ant-drawer-content');
// A 4xx the test asked for is no failure of the page, nor is the browser's own line about it.
const unexpected = (rec) => rec.failed.filter((f) => !/^4\d\d (PUT|POST) /.test(f));
const pageErrors = (rec) => rec.consoleErrors.filter((e) => !/^Failed to load resource: the server responded with a status of 4\d\d /.test(e));
// The English words of what an element says outside the runtime's own names (code) and words
// (the folded original).
const englishOf = (el) =>
  el.evaluate((root) => {
    const words = [];
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      if (n.parentElement.closest('code, details')) continue;
      for (const w of n.data.match(/[A-Za-z]{2,}/g) ?? []) if (w !== 'HTTP') words.push(w);
    }
    return words;
  });

describe('refusals and call-log rows as the operator reads them', () => {
  let s;
  let browser;
  let main;
  let child;
  before(async () => {
    s = await startSeededRuntime({ requestLogLimit: null });
    browser = await launchBrowser();
    main = (await until('the main chain', () => s.api('GET', '/api/chains/tree'))).main.id;
    child = (await s.api('POST', '/api/chains/spawn', { purpose: '核对一下账目' })).chain_id;
  });
  after(async () => {
    await browser?.close();
    await s?.stop();
  });

  test('the main chain offers no close, in the list and in its drawer; a child chain does', async () => {
    const r = await fetch(`${s.rt.url}/api/chains/${main}/close`, { method: 'POST' });
    assert.equal(r.status, 400);
    assert.deepEqual(await r.json(), { error: 'main chain cannot be closed' });

    const context = await browser.newContext();
    const { page, rec } = await watchedPage(context);
    for (const width of WIDTHS) {
      await page.setViewportSize(viewport(width));
      await page.goto(`${s.rt.url}/brain`, { timeout: WAIT_MS });
      const mainRow = page.getByRole('row').filter({ has: page.getByText('主链', { exact: true }) }).first();
      await mainRow.getByTestId('main-chain-note').waitFor();
      for (const name of ['关闭', '恢复', '归档', '永久删除']) {
        assert.equal(await mainRow.getByRole('button', { name, exact: true }).count(), 0, `the main chain's row offers ${name} at ${width} px`);
      }
      const childRow = page.getByRole('row').filter({ hasText: '核对一下账目' }).first();
      await childRow.getByRole('button', { name: '关闭' }).waitFor();

      await page.getByRole('tree').getByText('主链').click();
      const d = drawer(page);
      await d.getByTestId('main-chain-note').waitFor();
      // The drawer's own close (its X) aside.
      const body = d.locator('.ant-drawer-body');
      for (const name of ['关闭', '恢复', '归档', '永久删除']) {
        assert.equal(await body.getByRole('button', { name, exact: true }).count(), 0, `the main chain's drawer offers ${name} at ${width} px`);
      }
      assert.deepEqual(await pageProblems(page), [], `/brain at ${width} px`);
      await page.screenshot({ path: path.join(ARTIFACTS, `refusals_main_chain_${width}.png`) });
      await page.keyboard.press('Escape');
    }
    assert.deepEqual(rec.consoleErrors, []);
    assert.deepEqual(rec.failed, []);
    await context.close();
  });

  test('a plug-in address the runtime refuses says its rule in Chinese, its own words folded beneath', async () => {
    const before = (await s.api('GET', '/api/plugins/http-api/config')).config.outbound_webhook_url;
    const context = await browser.newContext();
    const { page, rec } = await watchedPage(context);
    for (const width of WIDTHS) {
      await page.setViewportSize(viewport(width));
      await page.goto(`${s.rt.url}/plugins`, { timeout: WAIT_MS });
      await page.getByRole('row').filter({ hasText: 'http-api' }).first().getByRole('button', { name: '配置' }).click();
      const d = drawer(page);
      const field = d.locator('#plugin-cfg-outbound_webhook_url');
      await field.waitFor();
      await field.fill('not a url');
      const answered = page.waitForResponse((x) => x.request().method() === 'PUT' && x.url().endsWith('/api/plugins/http-api/config'));
      await d.getByRole('button', { name: '保存配置' }).click();
      assert.equal((await answered).status(), 400);
      const refusal = d.locator('.runtime-error').filter({ hasText: 'outbound_webhook_url' }).first();
      await refusal.waitFor();
      const said = await refusal.innerText();
      assert.match(said, /插件 http-api 的设置项 outbound_webhook_url 应为 http 或 https 地址，例如 https:\/\/host\/hook（HTTP 400）/, said);
      assert.doesNotMatch(said, /请求的内容不合要求|运行时拒绝了这个请求/);
      await refusal.locator('details.raw-error summary').click();
      assert.match(await refusal.locator('details.raw-error code').innerText(), /must be an http or https URL/);
      assert.deepEqual(await englishOf(refusal), [], `the refusal at ${width} px: ${said}`);
      await page.screenshot({ path: path.join(ARTIFACTS, `refusals_plugin_url_${width}.png`) });
    }
    assert.equal((await s.api('GET', '/api/plugins/http-api/config')).config.outbound_webhook_url, before);
    assert.deepEqual(pageErrors(rec), []);
    assert.deepEqual(unexpected(rec), []);
    await context.close();
  });

  test("an opened call-log row of a think holds its messages whole and its four times", async () => {
    const asked = s.fake.requests.length;
    await s.ingest(GREETING);
    await until('the think about the greeting at the fake', () => s.fake.requests.slice(asked).find((r) => r.body.includes(GREETING)));
    const log = await until('its row in the call log', async () =>
      (await s.api('GET', `/api/chains/${main}/llm-logs?limit=50`)).find(
        (l) => l.success && l.purpose === 'brain_thinking' && JSON.stringify(l.request_messages).includes(GREETING),
      ),
    );
    // The default bound holds the whole prompt: every message is stored as it was sent.
    assert.ok(Array.isArray(log.request_messages) && log.request_messages.length >= 2, JSON.stringify(log.request_messages).slice(0, 300));
    assert.doesNotMatch(JSON.stringify(log.request_messages), /\[mavrel\]|\[truncated \d+ bytes\]/);
    for (const k of ['connect_ms', 'first_response_ms', 'last_activity_ms']) assert.equal(typeof log[k], 'number', `${k}: ${log[k]}`);
    assert.ok(log.connect_ms <= log.first_response_ms && log.first_response_ms <= log.last_activity_ms, JSON.stringify(log));
    assert.ok(log.timeout_ms > 0, `the limit that applied: ${log.timeout_ms}`);

    const context = await browser.newContext();
    const { page, rec } = await watchedPage(context);
    for (const width of WIDTHS) {
      await page.setViewportSize(viewport(width));
      await page.goto(`${s.rt.url}/brain`, { timeout: WAIT_MS });
      await page.getByRole('tree').getByText('主链').click();
      const d = drawer(page);
      await d.getByRole('tab', { name: '调用日志' }).click();
      const entry = d.getByTestId('call-logs').locator('.ant-collapse-item').filter({ has: page.locator(`[data-call-id="${log.id}"]`) });
      await entry.click();
      const call = entry.getByTestId('call-view');
      await call.getByText('模型调用完成。').waitFor();
      const times = {};
      for (const id of ['call-connect-ms', 'call-first-response-ms', 'call-last-activity-ms', 'call-limit']) {
        times[id] = (await call.getByTestId(id).innerText()).trim();
        assert.match(times[id], /^\d[\d,]* 毫秒$/, `${id} at ${width} px`);
      }
      await call.getByRole('tab', { name: `消息（${log.request_messages.length}）` }).click();
      const pane = call.locator('.ant-tabs-tabpane-active');
      await pane.getByText(GREETING).first().waitFor();
      assert.equal(await pane.getByTestId('call-message').count(), log.request_messages.length);
      const text = await pane.innerText();
      assert.doesNotMatch(text, /\[mavrel\]|未记录|已截断/);
      assert.deepEqual(await pageProblems(page), [], `the opened row at ${width} px`);
      await page.screenshot({ path: path.join(ARTIFACTS, `refusals_call_row_${width}.png`) });
      await page.keyboard.press('Escape');
    }
    assert.deepEqual(rec.consoleErrors, []);
    assert.deepEqual(rec.failed, []);
    await context.close();
  });

  test("a save naming an MCP server that ends before its handshake is refused, and the server's row shows its standard error", async () => {
    const said = "Error: Cannot find module '/srv/notes-server/index-MISSING.js'";
    const context = await browser.newContext();
    const { page, rec } = await watchedPage(context);
    for (const width of WIDTHS) {
      const id = `notes${width}`;
      await page.setViewportSize(viewport(width));
      await page.goto(`${s.rt.url}/config`, { timeout: WAIT_MS });
      await page.getByRole('tab', { name: /^MCP 服务/ }).click();
      const field = page.getByTestId('mcp-servers');
      await field.getByRole('button', { name: '添加 MCP 服务' }).click();
      const dialog = page.getByRole('dialog', { name: '添加 MCP 服务' });
      await dialog.getByLabel('标识').fill(id);
      await dialog.getByLabel('命令').fill('/bin/sh');
      for (const [n, arg] of ['-c', `echo "${said}" >&2; exit 1`].entries()) {
        await dialog.getByRole('button', { name: '添加参数' }).click();
        await dialog.getByLabel(`参数 ${n + 1}`).fill(arg);
      }
      await dialog.getByRole('button', { name: '添加', exact: true }).click();
      await dialog.waitFor({ state: 'hidden' });
      const answered = page.waitForResponse((x) => x.request().method() === 'PUT' && x.url().endsWith('/api/config/mcp.servers_json'));
      await page.getByRole('button', { name: '保存更改（1）' }).click();
      const answer = await answered;
      assert.equal(answer.status(), 400);
      assert.equal((await answer.json()).servers[0].stderr, said);

      const row = field.getByRole('row', { name: new RegExp(id) });
      const state = row.locator('[data-testid="mcp-state"][data-state="refused"]');
      await state.waitFor();
      const tail = row.getByTestId('mcp-stderr').locator('pre');
      assert.equal((await tail.innerText()).trim(), said);
      // Shown, not cut away by the cell: its last line lies within the cell.
      const clipped = await tail.evaluate((el) => {
        const cell = el.closest('td').getBoundingClientRect();
        const own = el.getBoundingClientRect();
        let hider = null;
        for (let x = el.parentElement; x && x.nodeName !== 'TD'; x = x.parentElement) {
          const r = x.getBoundingClientRect();
          if (getComputedStyle(x).overflow !== 'visible' && r.bottom < own.bottom - 1) hider = x.className;
        }
        return own.bottom > cell.bottom + 1 || hider !== null ? `${hider}: ${own.bottom} past ${cell.bottom}` : '';
      });
      assert.equal(clipped, '', `the standard error is cut at ${width} px`);
      assert.match(await row.getByTestId('mcp-error').innerText(), /MCP 服务.*在握手时就退出了/);
      await requestsSettled(rec);
      await assertTablesFit(page, `/config MCP servers at ${width} px`);
      assert.deepEqual(await pageProblems(page), [], `/config MCP servers at ${width} px`);
      await page.screenshot({ path: path.join(ARTIFACTS, `refusals_mcp_stderr_${width}.png`), fullPage: true });
      // The refused list was not kept: nothing of it runs.
      assert.deepEqual((await s.api('GET', '/api/mcp/servers')).servers, []);
      await page.getByRole('button', { name: '撤销更改' }).click();
    }
    assert.deepEqual(pageErrors(rec), []);
    assert.deepEqual(unexpected(rec), []);
    await context.close();
  });
});
