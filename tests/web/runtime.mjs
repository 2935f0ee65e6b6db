// The built runtime as a child process on 127.0.0.1 over a fresh data directory, and headless
// Chromium through playwright-core. Nothing leaves loopback: the browser runs with its
// background networking, component updates and first-run requests switched off.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { after, before } from 'node:test';

const here = path.dirname(new URL(import.meta.url).pathname);
const require = createRequire(path.join(here, '../../web/package.json'));
const { chromium } = require('playwright-core');

export const BINARY = process.env.MAVREL_BINARY;
export const ARTIFACTS = process.env.MAVREL_WEB_ARTIFACTS || fs.mkdtempSync(path.join(os.tmpdir(), 'web-art-'));
fs.mkdirSync(ARTIFACTS, { recursive: true });

export async function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export class Runtime {
  // `hooks`: the text of the hooks file (none by default).
  // `port`: the API port; when left out, start() picks a free one and keeps it for restarts.
  constructor({ dir, port, token = '', hooks = '' }) {
    this.dir = dir ?? fs.mkdtempSync(path.join(os.tmpdir(), 'web-rt-'));
    this.port = port;
    this.pickPort = port === undefined;
    this.token = token;
    this.hooks = hooks;
    this.log = '';
  }

  get url() {
    return `http://127.0.0.1:${this.port}`;
  }

  writeConfig() {
    for (const d of ['data', 'plugins', 'skills', 'applications', 'user_applications']) {
      fs.mkdirSync(path.join(this.dir, d), { recursive: true });
    }
    fs.writeFileSync(path.join(this.dir, 'hooks.yaml'), this.hooks);
    const cfg = [
      'database_url: "mavrel.db"',
      'log_format: json',
      'log_level: INFO',
      'api_host: 127.0.0.1',
      `api_port: ${this.port}`,
      `api_auth_token: "${this.token}"`,
      `data_dir: "${path.join(this.dir, 'data')}"`,
      `plugins_dir: "${path.join(this.dir, 'plugins')}"`,
      `skills_dir: "${path.join(this.dir, 'skills')}"`,
      `applications_dir: "${path.join(this.dir, 'applications')}"`,
      `user_applications_dir: "${path.join(this.dir, 'user_applications')}"`,
      `hooks_config: "${path.join(this.dir, 'hooks.yaml')}"`,
      '',
    ].join('\n');
    fs.writeFileSync(path.join(this.dir, 'config.yaml'), cfg);
  }

  async start() {
    if (!this.pickPort) return this.launch();
    // A port found free can be taken by another test before the runtime listens on it:
    // then the runtime stops at once and another port is tried.
    for (let attempt = 1; ; attempt++) {
      this.port = await freePort();
      try {
        await this.launch();
        this.pickPort = false;
        return;
      } catch (e) {
        if (attempt >= 5 || !/address already in use/i.test(String(e.message))) throw e;
        await this.stop();
        this.log = '';
      }
    }
  }

  async launch() {
    if (!BINARY) throw new Error('MAVREL_BINARY is not set');
    this.writeConfig();
    this.proc = spawn(BINARY, ['-config', path.join(this.dir, 'config.yaml')], {
      cwd: this.dir,
      env: { HOME: this.dir, PATH: '/usr/bin:/bin', ASAN_OPTIONS: process.env.ASAN_OPTIONS ?? '' },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    const keep = (b) => {
      this.log += b.toString();
      if (this.log.length > 1 << 20) this.log = this.log.slice(-(1 << 19));
    };
    this.proc.stdout.on('data', keep);
    this.proc.stderr.on('data', keep);
    this.exited = new Promise((r) => this.proc.once('exit', (code, sig) => r({ code, sig })));
    // Bounded wait for the health route, which needs no token; each ask is bounded too, in case
    // what listens on the port is not the runtime.
    for (let i = 0; i < 600; i++) {
      if (this.proc.exitCode !== null) throw new Error(`runtime exited early:\n${this.log.slice(-4000)}`);
      try {
        const r = await fetch(`${this.url}/api/health`, { signal: AbortSignal.timeout(5_000) });
        if (r.ok) return;
      } catch {
        /* not listening yet */
      }
      await sleep(200);
    }
    // A runtime given up on is stopped: it would hold its folder's lock against the next try
    // and keep the test process from ending.
    const log = this.log.slice(-4000);
    await this.stop();
    throw new Error(`runtime did not answer /api/health:\n${log}`);
  }

  async stop() {
    if (!this.proc || this.proc.exitCode !== null) return;
    this.proc.kill('SIGTERM');
    const t = setTimeout(() => this.proc.kill('SIGKILL'), 60_000);
    await this.exited;
    clearTimeout(t);
  }
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--no-first-run',
    ],
  });
}

// The bound of every wait of a browser test for a state of the page (an element, a text, a
// request or an answer), when the wait gives none of its own. It only decides when a wait that
// would never end is given up: on a slow machine the state comes later, and it is still awaited.
export const WAIT_MS = 60_000;

// A page whose console errors and failed requests are recorded. 501 answers are kept apart:
// those routes are not built yet and the page shows their error text.
export async function watchedPage(context) {
  context.setDefaultTimeout(WAIT_MS);
  const page = await context.newPage();
  const rec = { consoleErrors: [], failed: [], notBuilt: new Set(), requests: [] };
  const notBuiltURLs = new Set();
  page.on('response', (r) => {
    if (r.status() === 501) {
      notBuiltURLs.add(r.url());
      rec.notBuilt.add(new URL(r.url()).pathname);
    } else if (r.status() >= 400) {
      rec.failed.push(`${r.status()} ${r.request().method()} ${r.url()}`);
    }
  });
  page.on('requestfailed', (r) => {
    // Closing the page aborts the event stream, and a navigation aborts what the page was still
    // reading (a list that an event had it read again, the health checks it makes every few
    // seconds): the browser gave those up, which is no failure of the page.
    if (r.url().includes('/ws/')) return;
    if (r.failure()?.errorText === 'net::ERR_ABORTED') return;
    rec.failed.push(`failed ${r.url()} ${r.failure()?.errorText}`);
  });
  page.on('request', (r) => rec.requests.push(r));
  page.on('console', (m) => {
    if (m.type() !== 'error') return;
    const where = m.location()?.url ?? '';
    if (notBuiltURLs.has(where) && m.text().includes('501')) return;
    rec.consoleErrors.push(`${m.text()} @ ${where}`);
  });
  page.on('pageerror', (e) => rec.consoleErrors.push(`pageerror: ${e.message}`));
  return { page, rec };
}

// Counts every WebSocket the context's pages make, with its openings and closings, in
// window.__sockets ({ made, opened, closed }).
export async function countSockets(context) {
  await context.addInitScript(() => {
    const Native = window.WebSocket;
    const n = { made: 0, opened: 0, closed: 0 };
    window.__sockets = n;
    window.WebSocket = class extends Native {
      constructor(...args) {
        super(...args);
        n.made += 1;
        this.addEventListener('open', () => (n.opened += 1));
        this.addEventListener('close', () => (n.closed += 1));
      }
    };
  });
}

// The runtime and the browser of one block of tests: started before its first test (`prepare`
// gets the runtime's folder ready first), stopped and removed after its last. The returned
// object carries them as `rt` and `browser` once started.
export function runtimeAndBrowser(options, prepare) {
  const s = {};
  before(async () => {
    s.rt = new Runtime(options);
    if (prepare) {
      s.rt.writeConfig();
      await prepare(s.rt);
    }
    await s.rt.start();
    s.browser = await launchBrowser();
  });
  after(async () => {
    await s.browser?.close();
    await s.rt?.stop();
    if (s.rt) fs.rmSync(s.rt.dir, { recursive: true, force: true });
  });
  return s;
}
