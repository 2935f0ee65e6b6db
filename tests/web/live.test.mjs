// The console as the agent works: the open chain view follows the chain while messages are
// answered and after the runtime was away; with data on every page, what a person reads (and
// what a screen reader says) is Chinese, outside code and the runtime's own names, and no
// time or address is broken across lines; the token card drops its error once a token is
// accepted.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import path from 'node:path';
import { ARTIFACTS, WAIT_MS, launchBrowser, watchedPage, runtimeAndBrowser } from './runtime.mjs';
import { WIDTHS, pageProblems, requestsSettled } from './layout.mjs';
import { breakProblems } from './breaks.mjs';
import { startSeededRuntime, until } from './seed.mjs';

const drawer = (page) => page.locator('.ant-drawer-content');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// The bound the console keeps for a new node of an open chain view to show.
const FOLLOW_MS = 2_000;

// The fake's answer to a message: a reply through the ingest plug-in, then rest.
const reply = (chat, text) => ({
  text: '',
  tool_calls: [{ id: `call_send_${chat}`, name: 'send_message', arguments: JSON.stringify({ platform: 'http-api', target: chat, text }) }],
});

// A listener for the replies the ingest plug-in pushes, as an operator's program would have;
// the plug-in is pointed at it. It only takes the posts in (bounded) and answers 200.
async function replyListener(s) {
  const server = http.createServer((req, res) => {
    let n = 0;
    req.on('data', (b) => {
      n += b.length;
      if (n > 1 << 20) req.destroy();
    });
    req.on('end', () => res.end('{}'));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  await s.api('PUT', '/api/plugins/http-api/config', {
    config: { listen_port: s.ingestPort, outbound_webhook_url: `http://127.0.0.1:${server.address().port}/replies` },
  });
  // The plug-in restarted with it once its ingest answers again.
  await until('the ingest plug-in back', async () => (await fetch(`http://127.0.0.1:${s.ingestPort}/healthz`).catch(() => null))?.ok);
  return server;
}

async function openMainChain(page, url) {
  await page.goto(url + '/brain', { timeout: WAIT_MS });
  await page.getByRole('heading', { level: 3, name: '大脑与链' }).waitFor();
  await page.getByRole('row').filter({ hasText: '主链' }).getByText('main', { exact: true }).click();
  const d = drawer(page);
  await d.getByTestId('node-window').waitFor();
  return d;
}

// The sequence numbers the drawer shows, top first.
async function shownSeqs(d) {
  const heads = await d.getByTestId('chain-node').locator(':scope > .ant-space').allInnerTexts();
  return heads.map((t) => Number(t.match(/#(\d+)/)?.[1]));
}

describe('an open chain view follows the chain', () => {
  let s;
  let browser;
  let main;
  let listener;
  before(async () => {
    s = await startSeededRuntime();
    listener = await replyListener(s);
    browser = await launchBrowser();
    main = (await until('the main chain', () => s.api('GET', '/api/chains/tree'))).main.id;
    // The brain's first thoughts through the channel are in before a view opens.
    await until('a first thought', async () => (await s.api('GET', `/api/chains/${main}/nodes?limit=5`)).length > 0);
  });
  after(async () => {
    await browser?.close();
    await s?.stop();
    listener?.close();
  });

  // Watches the drawer against the chain as the API gives it, every 200 ms, until `done` holds:
  // each node past `from` that the API has shown must be in the drawer within FOLLOW_MS of
  // that, and the drawer stays newest first. Gives the sequences the API holds at the end.
  async function follow(d, from, done) {
    const seenAt = new Map();
    for (let i = 0; ; i++) {
      assert.ok(i < 600, 'the chain never settled');
      const nodes = await s.api('GET', `/api/chains/${main}/nodes?limit=100`);
      const now = Date.now();
      for (const n of nodes) if (n.sequence > from && !seenAt.has(n.sequence)) seenAt.set(n.sequence, now);
      const shown = await shownSeqs(d);
      assert.deepEqual(shown, [...shown].sort((a, b) => b - a), 'the drawer is not newest first');
      const have = new Set(shown);
      const late = [...seenAt].filter(([q, t]) => !have.has(q) && now - t > FOLLOW_MS).map(([q]) => q);
      assert.deepEqual(late, [], `nodes in the chain for more than ${FOLLOW_MS} ms and not in the open view`);
      if (seenAt.size && [...seenAt.keys()].every((q) => have.has(q)) && done(nodes)) return nodes;
      await sleep(200);
    }
  }

  // A message is answered once its reply was sent and a later thought went idle again.
  const answered = (text) => (nodes) => {
    const asc = [...nodes].sort((a, b) => a.sequence - b.sequence);
    const got = asc.findIndex((n) => n.node_type === 'perception' && JSON.stringify(n.content).includes(text));
    if (got < 0) return false;
    const after = asc.slice(got + 1);
    const sent = after.findIndex((n) => n.node_type === 'tool_result' && JSON.stringify(n.content).includes('send_message'));
    return sent >= 0 && after.slice(sent + 1).some((n) => n.node_type === 'tool_result' && JSON.stringify(n.content).includes('idle_mode'));
  };

  for (const width of WIDTHS) {
    test(`at ${width} px, two messages answered while the view is open: every new node within 2 s, in order, without 刷新`, async () => {
      const context = await browser.newContext({ viewport: { width, height: 900 } });
      const { page, rec } = await watchedPage(context);
      const d = await openMainChain(page, s.rt.url);
      await until('the view shows the chain', async () => (await shownSeqs(d)).length > 0);
      const from = Math.max(...(await shownSeqs(d)));
      const refreshes = () => rec.requests.filter((r) => r.url().includes(`/api/chains/${main}/nodes`)).length;
      for (const [i, text] of [`第一条：${width}`, `第二条：${width}`].entries()) {
        const chat = `live-${width}-${i}`;
        s.fake.enqueueWhen((b) => b.includes(text) && !b.includes(`call_send_${chat}`), reply(chat, `收到${text}`));
        await s.ingest(text, chat);
        await follow(d, from, answered(text));
      }
      // The view followed by itself: the 刷新 button was never needed, and nodes came in.
      assert.ok(refreshes() > 1);
      const shown = await shownSeqs(d);
      const nodes = await s.api('GET', `/api/chains/${main}/nodes?limit=100`);
      const expected = nodes.map((n) => n.sequence).filter((q) => q > from).sort((a, b) => b - a);
      assert.deepEqual(shown.slice(0, expected.length), expected);
      await page.screenshot({ path: path.join(ARTIFACTS, `live_chain_${width}.png`), fullPage: true });
      assert.deepEqual(rec.consoleErrors, []);
      assert.deepEqual(rec.failed, []);
      await context.close();
    });
  }

  test('the runtime away and back with the view open: what came meanwhile and after shows without 刷新', async () => {
    const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
    const { page } = await watchedPage(context);
    const d = await openMainChain(page, s.rt.url);
    await until('the view shows the chain', async () => (await shownSeqs(d)).length > 0);
    const from = Math.max(...(await shownSeqs(d)));
    await s.rt.stop();
    await page.getByText(/事件流未连接/).waitFor();
    await s.rt.start();
    // The restarted brain thinks at once; a message then comes before the stream is back.
    const text = '运行时回来之后的消息';
    const chat = 'live-back';
    s.fake.enqueueWhen((b) => b.includes(text) && !b.includes(`call_send_${chat}`), reply(chat, '回来了'));
    await s.ingest(text, chat);
    const nodes = await until('the message answered', async () => {
      const ns = await s.api('GET', `/api/chains/${main}/nodes?limit=100`);
      return answered(text)(ns) ? ns : null;
    });
    await page.getByText('事件流已连接').waitFor({ timeout: WAIT_MS });
    const expected = nodes.map((n) => n.sequence).filter((q) => q > from).sort((a, b) => b - a);
    await until('every node since the view opened shown', async () => {
      const shown = new Set(await shownSeqs(d));
      return expected.every((q) => shown.has(q));
    });
    const shown = await shownSeqs(d);
    assert.deepEqual(shown, [...shown].sort((a, b) => b - a));
    await context.close();
  });
});

// Every page of the menu by its address and heading.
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
];

describe('what a person reads, with data on the pages', () => {
  let s;
  let browser;
  let main;
  const REFUSED = '请用错的参数调用空闲模式';
  let listener;
  before(async () => {
    s = await startSeededRuntime();
    listener = await replyListener(s);
    browser = await launchBrowser();
    main = (await until('the main chain', () => s.api('GET', '/api/chains/tree'))).main.id;
    // A reply sent, and a tool call refused for its arguments, in the main chain.
    s.fake.enqueueWhen((b) => b.includes('你好') && !b.includes('call_send_words'), reply('words', '你好！'));
    await s.ingest('你好', 'words');
    s.fake.enqueueWhen((b) => b.includes(REFUSED) && !b.includes('call_bad_idle'), {
      text: '',
      tool_calls: [{ id: 'call_bad_idle', name: 'idle_mode', arguments: '{}' }],
    });
    await s.ingest(REFUSED, 'words');
    await until('the refused call in the chain', async () =>
      (await s.api('GET', `/api/chains/${main}/nodes?limit=100`)).some(
        (n) => n.node_type === 'tool_result' && /missing required argument/.test(JSON.stringify(n.content)),
      ),
    );
  });
  after(async () => {
    await browser?.close();
    await s?.stop();
    listener?.close();
  });

  test('the chain view says the runtime\'s own tool outputs and a refused call in Chinese, the original folded', async () => {
    const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
    const { page, rec } = await watchedPage(context);
    const d = await openMainChain(page, s.rt.url);
    const results = d.getByTestId('chain-node').filter({ has: page.locator('[data-kind="tool_result"]') });
    const idle = results.filter({ has: page.getByTestId('tool-output-summary') }).filter({ hasText: '已进入空闲模式' }).first();
    await idle.waitFor();
    const sent = results.filter({ hasText: '消息已发送到' }).first();
    await sent.waitFor();
    assert.match(await sent.innerText(), /消息已发送到 http-api 的会话 words/);
    // The original sentence is one click away.
    const original = idle.locator('details.raw-error').first();
    assert.equal(await original.locator('code').isVisible(), false);
    await original.locator('summary').click();
    // The view follows the chain as the agent works: a node drawn again while the click lands
    // comes back folded, so the sentence is read once it shows.
    let shown = '';
    for (let i = 0; i < 20 && !/^entered idle mode for chain /.test(shown); i++) {
      if (!(await original.locator('code').isVisible())) await original.locator('summary').click();
      shown = (await original.locator('code').isVisible()) ? await original.locator('code').innerText() : '';
      if (!shown) await page.waitForTimeout(250);
    }
    assert.match(shown, /^entered idle mode for chain /);
    const refused = results.filter({ hasText: '参数不合要求' }).first();
    await refused.waitFor();
    assert.match(await refused.innerText(), /工具 idle_mode 的参数不合要求：缺少必填参数 enabled/);
    assert.doesNotMatch(await refused.innerText(), /请求的内容不合要求/);
    await refused.locator('.node-error details summary').click();
    assert.match(await refused.locator('.node-error details code').innerText(), /missing required argument "enabled"/);
    for (const width of WIDTHS) {
      await page.setViewportSize({ width, height: 900 });
      assert.deepEqual(await pageProblems(page), [], `the chain view at ${width} px`);
      assert.deepEqual(await breakProblems(page), [], `the chain view at ${width} px`);
      await page.screenshot({ path: path.join(ARTIFACTS, `words_chain_${width}.png`), fullPage: true });
    }
    assert.deepEqual(rec.consoleErrors, []);
    await context.close();
  });

  test('the live events on the overview carry Chinese titles and labels, the event itself folded', async () => {
    const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
    const { page, rec } = await watchedPage(context);
    await page.goto(s.rt.url + '/', { timeout: WAIT_MS });
    await page.getByText('事件流已连接').waitFor();
    await s.ingest('总览上看得到的消息', 'words');
    const item = page.getByTestId('event-item').filter({ hasText: '收到消息' }).first();
    await item.waitFor();
    const text = await item.innerText();
    for (const label of ['平台：', '会话：', '消息类型：文本', '链：']) assert.ok(text.includes(label), `${label} in ${text}`);
    assert.match(text, /HTTP 消息接入/);
    assert.doesNotMatch(text, /perception\.message\.received|message_type/);
    await item.locator('details summary').click();
    assert.match(await item.locator('details code').innerText(), /"type":"perception\.message\.received"/);
    await item.locator('details summary').click();
    for (const width of WIDTHS) {
      await page.setViewportSize({ width, height: 900 });
      assert.deepEqual(await pageProblems(page), [], `the overview with events at ${width} px`);
      assert.deepEqual(await breakProblems(page), [], `the overview with events at ${width} px`);
      await page.screenshot({ path: path.join(ARTIFACTS, `words_overview_${width}.png`), fullPage: true });
    }
    assert.deepEqual(rec.consoleErrors, []);
    await context.close();
  });

  test('every page at 1280 and 1920 px: no English word, label or hover sentence outside code and names; no time or address broken', async () => {
    const context = await browser.newContext();
    const { page, rec } = await watchedPage(context);
    for (const width of WIDTHS) {
      await page.setViewportSize({ width, height: width === 1280 ? 800 : 1080 });
      for (const [p, heading] of PAGES) {
        await page.goto(s.rt.url + p, { timeout: WAIT_MS });
        await page.getByRole('heading', { level: 3, name: heading }).waitFor();
        await requestsSettled(rec);
        await until(`${heading} loaded`, async () => (await page.locator('main .ant-spin-spinning').count()) === 0);
        const where = `${heading} at ${width} px`;
        assert.deepEqual(await pageProblems(page), [], where);
        assert.deepEqual(await breakProblems(page), [], where);
        if (p === '/plugins') {
          // Built-in plug-ins by their names, their ids beside them as code.
          const row = page.getByRole('row').filter({ hasText: 'http-api' }).first();
          assert.match(await row.innerText(), /HTTP 消息接入/);
        }
        if (p === '/config') {
          await page.getByRole('tab', { name: /MCP/ }).click();
          // The settings page's own active tab; the MCP servers' form has tabs of its own inside it.
          const pane = page.locator('.ant-tabs-tabpane-active').first();
          await pane.getByText(/MCP 服务器/).first().waitFor();
          assert.doesNotMatch(await pane.innerText(), /MCP server/i);
          assert.deepEqual(await pageProblems(page), [], `${where}, MCP tab`);
        }
      }
    }
    assert.deepEqual(rec.consoleErrors, []);
    await context.close();
  });
});

describe('the token card', () => {
  const TOKEN = 'live-test-token-0123456789abcdef';
  const s = runtimeAndBrowser({ token: TOKEN });

  test('once the token entered in the dialog is accepted, the overview\'s card drops its 401', async () => {
    const context = await s.browser.newContext({ viewport: { width: 1280, height: 900 } });
    const { page } = await watchedPage(context);
    await page.goto(s.rt.url + '/', { timeout: WAIT_MS });
    await page.getByText(/HTTP 401/).first().waitFor();
    // The shell asks for the token on the 401; it is entered there.
    const dialog = page.getByRole('dialog', { name: '访问令牌' });
    await dialog.waitFor();
    await dialog.getByPlaceholder('管理令牌').fill(TOKEN);
    await dialog.getByRole('button', { name: '保存' }).click();
    await page.getByText('事件流已连接').waitFor();
    await until('the card without its error', async () => (await page.getByText(/HTTP 401/).count()) === 0);
    await page.getByText('数据库（已保存）').first().waitFor();
    assert.deepEqual(await pageProblems(page), []);
    await page.screenshot({ path: path.join(ARTIFACTS, 'token_card_accepted.png'), fullPage: true });
    await context.close();
  });
});
