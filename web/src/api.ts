// The one client of the control API. The token lives in local storage and goes out twice, as
// a bearer token and as the console's own header; a 401 asks the shell to open the token panel.
export const TOKEN_KEY = 'mavrel.admin.api_token';
const TIMEOUT_MS = 30_000;

export function getToken(): string {
  try {
    return localStorage.getItem(TOKEN_KEY) ?? '';
  } catch {
    return '';
  }
}

export function setToken(token: string): void {
  const t = token.trim();
  if (t) localStorage.setItem(TOKEN_KEY, t);
  else localStorage.removeItem(TOKEN_KEY);
  window.dispatchEvent(new Event('mavrel-token-changed'));
}

export class ApiError extends Error {
  status: number;
  path: string;
  body: string;
  // The answer as it came, for replies that carry more than their error text.
  raw: string;
  constructor(status: number, path: string, body: string, raw = body) {
    super(status === 0 ? body : `请求失败（HTTP ${status}）：${body}`);
    this.status = status;
    this.path = path;
    this.body = body;
    this.raw = raw;
  }
}

type Listener = () => void;
const unauthorizedListeners = new Set<Listener>();
export function onUnauthorized(l: Listener): () => void {
  unauthorizedListeners.add(l);
  return () => unauthorizedListeners.delete(l);
}
// Requests that got no answer at all (not one that timed out: a slow runtime is still there).
const unansweredListeners = new Set<Listener>();
export function onUnanswered(l: Listener): () => void {
  unansweredListeners.add(l);
  return () => unansweredListeners.delete(l);
}

export async function api<T = unknown>(
  method: string,
  path: string,
  body?: unknown,
  init?: { rawBody?: BodyInit },
): Promise<T> {
  const headers: Record<string, string> = {};
  const token = getToken();
  if (token) {
    headers['Authorization'] = `Bearer ${token}`;
    headers['X-Mavrel-Token'] = token;
  }
  let payload: BodyInit | undefined = init?.rawBody;
  if (body !== undefined) {
    headers['Content-Type'] = 'application/json';
    payload = JSON.stringify(body);
  }
  const ctrl = new AbortController();
  const timer = setTimeout(() => ctrl.abort(), TIMEOUT_MS);
  let res: Response;
  try {
    res = await fetch(path, { method, headers, body: payload, signal: ctrl.signal });
  } catch {
    // The fetch itself failed: the runtime is stopped, unreachable or the network is down.
    if (!ctrl.signal.aborted) unansweredListeners.forEach((l) => l());
    throw new ApiError(0, path, ctrl.signal.aborted ? '请求超时（30 秒），运行时没有应答' : '无法连接到运行时：服务可能已停止或网络不通');
  } finally {
    clearTimeout(timer);
  }
  const text = await res.text();
  if (!res.ok) {
    if (res.status === 401) unauthorizedListeners.forEach((l) => l());
    throw new ApiError(res.status, path, errorText(text), text);
  }
  if (!text) return undefined as T;
  try {
    return JSON.parse(text) as T;
  } catch {
    return text as T;
  }
}

// The answer's own message when it is a JSON error object, else its text as it came.
function errorText(text: string): string {
  try {
    const v = JSON.parse(text);
    if (v && typeof v === 'object') {
      if (typeof v.error === 'string') return v.error;
      if (typeof v.message === 'string') return v.message;
    }
  } catch {
    /* not JSON */
  }
  return text;
}

export const get = <T = unknown>(p: string) => api<T>('GET', p);
export const post = <T = unknown>(p: string, b?: unknown) => api<T>('POST', p, b);
export const put = <T = unknown>(p: string, b?: unknown) => api<T>('PUT', p, b);
export const del = <T = unknown>(p: string) => api<T>('DELETE', p);
