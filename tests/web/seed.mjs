// A runtime with something to show: the built binary on 127.0.0.1 thinking against the fake
// model service through a channel made by the control API, with the HTTP ingest plug-in on a
// port of its own. `seedChains` then drives it, through the same routes and the ingest
// endpoint, until the database holds real chains, nodes and model calls: the main chain with a
// successful call, a timed-out one and a refused one, a spawned child and, spawned by that
// child's own think, a grandchild.
import fs from 'node:fs';
import { Runtime, freePort } from './runtime.mjs';
import { FakeModel } from './fake_model.mjs';

export const IDLE = {
  text: '空闲。',
  tool_calls: [{ id: 'call_idle', name: 'idle_mode', arguments: '{"enabled":true,"reason":"done"}' }],
};
export const GREETING = '你好，控制台';
export const TIMEOUT_TEXT = '请慢一点回答这一条';
export const REFUSED_TEXT = '这一条请求会被拒绝';
export const CHILD_PURPOSE = '整理本周笔记';
export const GRANDCHILD_PURPOSE = '核对笔记里的日期';
// The slow call is never answered before the runtime gives up on it; every other call the fake
// answers at once, far within this.
const FIRST_TOKEN_TIMEOUT_S = 5;
const SLOW_MS = 600_000;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `probe` until it gives a truthy value; bounded in count, so a seed that cannot happen
// fails with `what` instead of hanging.
export async function until(what, probe, tries = 300) {
  let last;
  for (let i = 0; i < tries; i++) {
    try {
      last = await probe();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    await sleep(200);
  }
  throw new Error(`gave up waiting for ${what}: ${last instanceof Error ? last.message : JSON.stringify(last)}`);
}

// The control API as the tests call it: JSON in and out, any status but 2xx thrown.
export function apiOf(rt) {
  return async (method, path, body) => {
    const headers = {};
    if (rt.token) headers.Authorization = `Bearer ${rt.token}`;
    if (body !== undefined) headers['Content-Type'] = 'application/json';
    const r = await fetch(rt.url + path, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
    const text = await r.text();
    if (!r.ok) throw new Error(`${method} ${path}: ${r.status} ${text}`);
    return text ? JSON.parse(text) : undefined;
  };
}

// The byte limits of a call-log row's request messages and tools.
export async function setRequestLogLimit(api, bytes) {
  for (const key of ['llm.logging.max_request_messages_bytes', 'llm.logging.max_request_tools_bytes']) {
    await api('PUT', `/api/config/${key}`, { value: bytes });
  }
}

// `hooks`: the text of the runtime's hooks file (none by default). `requestLogLimit`: the byte
// limits of a call-log row's request messages and tools; null leaves the defaults.
export async function startSeededRuntime({ token = '', hooks = '', requestLogLimit = 1 << 20 } = {}) {
  const fake = await FakeModel.start();
  fake.setDefault(IDLE);
  const rt = new Runtime({ token, hooks });
  try {
    await rt.start();
  } catch (e) {
    await fake.stop();
    throw e;
  }
  const api = apiOf(rt);
  // The only messaging plug-in that would reach outside loopback.
  await api('POST', '/api/plugins/wechat/disable');
  const ingestPort = await freePort();
  await api('PUT', '/api/plugins/http-api/config', { config: { listen_port: ingestPort } });
  const channel = await api('POST', '/api/llm/channels', {
    name: 'fake',
    protocol: 'openai',
    api_base: `${fake.baseURL}/v1`,
    api_key: 'fake-key',
  });
  const model = await api('POST', `/api/llm/channels/${channel.id}/models`, {
    upstream_model_id: 'model-fake',
    model_key: 'model-fake',
    display_name: 'model-fake',
    supports_tools: true,
    first_token_timeout_seconds: FIRST_TOKEN_TIMEOUT_S,
  });
  for (const purpose of ['brain_thinking', 'default']) {
    await api('PUT', `/api/llm/routes/${purpose}`, {
      max_attempts: 2,
      candidates: [{ target_type: 'channel', channel_id: channel.id, channel_model_id: model.id }],
    });
  }
  // Room in the call log for a whole request, so its prompt and tools can be shown.
  if (requestLogLimit !== null) await setRequestLogLimit(api, requestLogLimit);
  // The brain's first think found no model and waits out its error pause; a restart thinks
  // again at once, now through the channel.
  await api('POST', '/api/status/brain/restart');
  const ingest = async (text, chatId = 'console-test') => {
    const r = await fetch(`http://127.0.0.1:${ingestPort}/ingest`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ text, chat_id: chatId }),
    });
    if (r.status !== 200) throw new Error(`ingest: ${r.status} ${await r.text()}`);
    return r.json();
  };
  const stop = async () => {
    await rt.stop();
    await fake.stop();
    fs.rmSync(rt.dir, { recursive: true, force: true });
  };
  return { rt, fake, api, ingest, ingestPort, stop };
}

// What `seedChains` leaves, by id.
export async function seedChains({ api, fake, ingest }) {
  // The child's first think sees its own start node and answers with a spawn of its own; the
  // slow and refused answers go to the main chain's thinks about those two messages.
  fake.enqueueWhen((b) => b.includes('child_chain_init') && b.includes(CHILD_PURPOSE), {
    text: '先派生一条子链核对日期。',
    tool_calls: [{ id: 'call_spawn', name: 'spawn_chain', arguments: JSON.stringify({ purpose: GRANDCHILD_PURPOSE }) }],
  });
  fake.enqueueWhen((b) => b.includes(TIMEOUT_TEXT), { ...IDLE, latency_ms: SLOW_MS });
  fake.enqueueWhen((b) => b.includes(REFUSED_TEXT), {
    status: 400,
    error_body: { error: { message: 'fake refusal of this request', type: 'invalid_request_error' } },
  });

  const main = (await until('the main chain', () => api('GET', '/api/chains/tree'))).main;
  const logs = (q = '') => api('GET', `/api/chains/${main.id}/llm-logs?limit=200${q}`);
  const mentions = (log, text) => JSON.stringify(log.request_messages ?? '').includes(text);

  await ingest(GREETING);
  const answered = await until('a successful call about the greeting with its node', async () =>
    (await logs()).find((l) => l.success && l.node_id && mentions(l, GREETING)),
  );
  await ingest(TIMEOUT_TEXT);
  await until('the timed-out call', async () => (await logs('&timeouts_only=true')).find((l) => mentions(l, TIMEOUT_TEXT)));
  await ingest(REFUSED_TEXT);
  await until('the refused call', async () =>
    (await logs('&failures_only=true')).find((l) => l.outcome === 'error' && mentions(l, REFUSED_TEXT)),
  );

  const child = (await api('POST', '/api/chains/spawn', { purpose: CHILD_PURPOSE })).chain_id;
  const grandchild = await until('the grandchild spawned by the child', async () =>
    (await api('GET', '/api/chains')).find((c) => c.parent_chain_id === child),
  );
  return { main: main.id, child, grandchild: grandchild.id, greetingAnswer: answered.node_id };
}
