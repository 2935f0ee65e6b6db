// A scriptable model service on 127.0.0.1 for the console tests, speaking the OpenAI chat
// completions format (any path ending in "/chat/completions", whole or streamed as server-sent
// events when the body has "stream": true) and the model list (GET ".../models"). The runtime
// reaches it through an ordinary channel. Each call takes the script of the first rule whose
// test accepts the request's body (each rule is used once), else the next queued script, else
// the default one; every request is recorded. Chains think in any order, so a rule that
// looks for what a request was shown gives each its own answer.
//
//   const fake = await FakeModel.start();
//   fake.enqueue({ text: '空闲。', tool_calls: [{ id: 'c1', name: 'idle_mode', arguments: '{}' }] });
//   fake.enqueueWhen((body) => body.includes('slow please'), { latency_ms: 8000 });
//   fake.enqueue({ status: 400 });
//   ... fake.baseURL + '/v1' as the channel's address ...
import http from 'node:http';

const MAX_BODY = 16 << 20;

export class FakeModel {
  constructor() {
    this.queue = [];
    this.rules = [];
    this.timers = new Set();
    this.fallback = { text: 'ok' };
    this.requests = [];
    this.models = ['model-fake'];
    this.waiters = [];
    this.server = http.createServer((req, res) => this.handle(req, res));
    // The runtime's client sends an empty "Expect:" line, which node would answer with 417.
    this.server.on('checkExpectation', (req, res) => this.handle(req, res));
  }

  static async start() {
    const f = new FakeModel();
    await new Promise((resolve) => f.server.listen(0, '127.0.0.1', resolve));
    return f;
  }

  get baseURL() {
    return `http://127.0.0.1:${this.server.address().port}`;
  }

  enqueue(script) {
    this.queue.push(script);
  }

  enqueueWhen(test, script) {
    this.rules.push({ test, script });
  }

  setDefault(script) {
    this.fallback = script;
  }

  // Resolves once `n` requests have arrived (bounded by the caller's test time-out).
  waitForRequests(n) {
    if (this.requests.length >= n) return Promise.resolve();
    return new Promise((resolve) => this.waiters.push({ n, resolve }));
  }

  async stop() {
    this.timers.forEach(clearTimeout);
    this.server.closeAllConnections?.();
    await new Promise((resolve) => this.server.close(resolve));
  }

  handle(req, res) {
    const chunks = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      if (size > MAX_BODY) req.destroy();
      else chunks.push(c);
    });
    req.on('end', () => {
      const body = Buffer.concat(chunks).toString('utf8');
      const url = new URL(req.url, this.baseURL);
      let json = null;
      try {
        json = JSON.parse(body);
      } catch {
        /* recorded as it came */
      }
      this.requests.push({ method: req.method, path: url.pathname, headers: req.headers, body, json });
      this.waiters = this.waiters.filter((w) => (this.requests.length >= w.n ? (w.resolve(), false) : true));
      if (req.method === 'GET' && url.pathname.endsWith('/models')) {
        return send(res, 200, {
          object: 'list',
          data: this.models.map((id) => ({ id, object: 'model', owned_by: 'fake' })),
        });
      }
      if (req.method !== 'POST' || !url.pathname.endsWith('/chat/completions')) {
        return send(res, 404, { error: { message: `no route ${url.pathname}`, type: 'not_found' } });
      }
      const rule = this.rules.findIndex((r) => r.test(body));
      const script = rule >= 0 ? this.rules.splice(rule, 1)[0].script : (this.queue.shift() ?? this.fallback);
      const answer = () => !res.destroyed && this.answer(res, script, json, this.requests.length);
      // A caller that gave up before the answer closes the socket; the answer is then dropped.
      if (script.latency_ms) {
        const t = setTimeout(() => {
          this.timers.delete(t);
          answer();
        }, script.latency_ms);
        this.timers.add(t);
      } else {
        answer();
      }
    });
  }

  answer(res, s, request, n) {
    const status = s.status ?? 200;
    if (status !== 200) {
      return send(res, status, s.error_body ?? { error: { message: `fake error ${status}`, type: 'server_error' } });
    }
    const model = s.model ?? request?.model ?? 'model-fake';
    const id = `chatcmpl-fake-${n}`;
    const calls = s.tool_calls ?? [];
    const finish = calls.length ? 'tool_calls' : 'stop';
    const usage = {
      prompt_tokens: s.input_tokens ?? 11,
      completion_tokens: s.output_tokens ?? 7,
      total_tokens: (s.input_tokens ?? 11) + (s.output_tokens ?? 7),
    };
    const text = s.text ?? '';
    if (!request?.stream) {
      const message = { role: 'assistant', content: text };
      if (calls.length) {
        message.tool_calls = calls.map((c) => ({
          id: c.id,
          type: 'function',
          function: { name: c.name, arguments: c.arguments },
        }));
      }
      return send(res, 200, {
        id,
        object: 'chat.completion',
        model,
        choices: [{ index: 0, message, finish_reason: finish }],
        usage,
      });
    }
    res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
    const chunk = (delta, finishReason = null) =>
      `data: ${JSON.stringify({ id, object: 'chat.completion.chunk', model, choices: [{ index: 0, delta, finish_reason: finishReason }] })}\n\n`;
    res.write(chunk({ role: 'assistant', content: '' }));
    for (let i = 0; i < text.length; i += 16) res.write(chunk({ content: text.slice(i, i + 16) }));
    calls.forEach((c, index) => {
      res.write(chunk({ tool_calls: [{ index, id: c.id, type: 'function', function: { name: c.name, arguments: '' } }] }));
      res.write(chunk({ tool_calls: [{ index, function: { arguments: c.arguments } }] }));
    });
    res.write(chunk({}, finish));
    res.write(`data: ${JSON.stringify({ id, object: 'chat.completion.chunk', model, choices: [], usage })}\n\n`);
    res.end('data: [DONE]\n\n');
  }
}

function send(res, status, value) {
  const text = typeof value === 'string' ? value : JSON.stringify(value);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
  res.end(text);
}
