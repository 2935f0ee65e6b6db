// The plug-in list in a real browser when a plug-in stays loaded but cannot do its work: WeChat
// whose login service cannot be reached (its address on 127.0.0.1 where nothing listens) shows
// that its login fails, how often, and its last error in Chinese, at 1280 and 1920 px; once its
// login is left off it no longer says so.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { ARTIFACTS, freePort, runtimeAndBrowser, watchedPage } from './runtime.mjs';
import { WIDTHS, assertTablesFit, pageProblems } from './layout.mjs';
import { apiOf, until } from './seed.mjs';

describe('plug-in list', () => {
  const s = runtimeAndBrowser({});

  test('a WeChat login that keeps failing is shown with its error', async () => {
    const api = apiOf(s.rt);
    // A port found free and left closed: each login attempt is refused at once.
    const closed = await freePort();
    await api('PUT', '/api/plugins/wechat/config', { config: { api_base: `http://127.0.0.1:${closed}` } });
    const row = await until('wechat reported failing', async () => {
      const list = await api('GET', '/api/plugins');
      const w = list.find((p) => p.id === 'wechat');
      return w && w.condition === 'login_failing' && w.condition_failures >= 2 ? w : null;
    });
    assert.equal(row.status, 'loaded');
    assert.ok(String(row.error_msg).includes(String(closed)), `the last error names the address: ${row.error_msg}`);

    const context = await s.browser.newContext();
    try {
      const { page, rec } = await watchedPage(context);
      for (const width of WIDTHS) {
        await page.setViewportSize({ width, height: width === 1280 ? 800 : 1080 });
        await page.goto(`${s.rt.url}/plugins`);
        const tr = page.locator('tr', { has: page.locator('code', { hasText: /^wechat$/ }) });
        await tr.getByTestId('plugin-state').filter({ hasText: '登录失败' }).waitFor();
        const text = await tr.innerText();
        assert.match(text, /已连续失败 \d+ 次，仍在重试/, `the row at ${width} px: ${text}`);
        assert.match(text, /连接不上服务器|连接被拒绝/, `the error in Chinese at ${width} px: ${text}`);
        await assertTablesFit(page, '/plugins');
        assert.deepEqual(await pageProblems(page), [], `/plugins at ${width} px`);
        await page.screenshot({ path: path.join(ARTIFACTS, `plugins-wechat-login-failing-${width}.png`) });
      }
      assert.deepEqual(rec.consoleErrors, []);

      // Login left off: nothing fails any more, and the row, read again, says no more of it.
      await api('PUT', '/api/plugins/wechat/config', { config: { auto_login: false } });
      await until('wechat no longer failing', async () => {
        const w = (await api('GET', '/api/plugins')).find((p) => p.id === 'wechat');
        return w && !w.condition;
      });
      await page.reload();
      const tr = page.locator('tr', { has: page.locator('code', { hasText: /^wechat$/ }) });
      await tr.getByTestId('plugin-state').waitFor();
      assert.doesNotMatch(await tr.innerText(), /登录失败/);
    } finally {
      await context.close();
    }
  });
});
