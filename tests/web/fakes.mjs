// Fake peers for the console's click-through tests, on 127.0.0.1 with a port of their own:
// a model service speaking the OpenAI-compatible wire (model list and chat completions, whole
// or streamed) and a Telegram Bot API that answers long polls with no updates. Each records
// the requests it got.
import http from 'node:http';
import { FakeModel } from './fake_model.mjs';

const MAX_BODY = 1 << 20;

function readBody(req) {
  return new Promise((resolve, reject) => {
    let size = 0;
    const parts = [];
    req.on('data', (c) => {
      size += c.length;
      if (size > MAX_BODY) {
        reject(new Error('request body too large'));
        req.destroy();
      } else parts.push(c);
    });
    req.on('end', () => resolve(Buffer.concat(parts).toString('utf8')));
    req.on('error', reject);
  });
}

async function listen(handler) {
  const requests = [];
  const sockets = new Set();
  const server = http.createServer(async (req, res) => {
    let text = '';
    try {
      text = await readBody(req);
    } catch {
      return;
    }
    let json;
    try {
      json = text ? JSON.parse(text) : undefined;
    } catch {
      json = undefined;
    }
    const r = { method: req.method, path: decodeURIComponent(new URL(req.url, 'http://x').pathname), headers: req.headers, json };
    requests.push(r);
    handler(r, res);
  });
  server.on('connection', (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}`,
    requests,
    close: () =>
      new Promise((resolve) => {
        sockets.forEach((s) => s.destroy());
        server.close(() => resolve());
      }),
  };
}

function sendJSON(res, status, body) {
  const text = JSON.stringify(body);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
  res.end(text);
}

export const FAKE_MODELS = ['fake-chat-1', 'fake-chat-2'];

// The scriptable model service of fake_model.mjs with its default answer "ok".
export async function startModelServer() {
  const fake = await FakeModel.start();
  fake.models = FAKE_MODELS;
  return { url: fake.baseURL, requests: fake.requests, close: () => fake.stop() };
}

// getUpdates is held briefly before its empty answer, so a polling plug-in does not spin.
export function startTelegramServer() {
  return listen((r, res) => {
    const method = r.path.split('/').pop();
    if (method === 'getUpdates') {
      const t = setTimeout(() => sendJSON(res, 200, { ok: true, result: [] }), 300);
      res.on('close', () => clearTimeout(t));
      return;
    }
    if (method === 'getMe') return sendJSON(res, 200, { ok: true, result: { id: 1, is_bot: true, first_name: 'fake', username: 'fake_bot' } });
    sendJSON(res, 200, { ok: true, result: true });
  });
}
