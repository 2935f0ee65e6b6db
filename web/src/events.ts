// The one event stream of the console, shared by every page. It never sends a data frame; it
// reconnects after min(30, 2^min(n, 5)) seconds, n counting attempts since the last opening,
// and at once when the runtime is seen answering again (reach.ts), so that a restart is not
// followed by up to half a minute without events.
import { getToken } from './api';

export interface BrainEvent {
  type?: string;
  [k: string]: unknown;
}
type Listener = (e: BrainEvent) => void;
type StateListener = (open: boolean) => void;

const listeners = new Set<Listener>();
const stateListeners = new Set<StateListener>();
let socket: WebSocket | null = null;
let attempts = 0;
let timer: ReturnType<typeof setTimeout> | null = null;
let isOpen = false;
// Whether the stream has opened or failed yet: before that it is neither up nor down.
let tried = false;

export function reconnectDelayMs(n: number): number {
  return Math.min(30, 2 ** Math.min(n, 5)) * 1000;
}

function streamURL(): string {
  const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
  const token = getToken();
  const q = token ? `?token=${encodeURIComponent(token)}` : '';
  return `${scheme}//${location.host}/ws/brain${q}`;
}

function setOpen(v: boolean) {
  isOpen = v;
  stateListeners.forEach((l) => l(v));
}

function connect() {
  timer = null;
  const ws = new WebSocket(streamURL());
  socket = ws;
  ws.onopen = () => {
    attempts = 0;
    tried = true;
    setOpen(true);
  };
  ws.onmessage = (m) => {
    let ev: BrainEvent;
    try {
      ev = JSON.parse(String(m.data));
    } catch {
      ev = { type: 'text', data: String(m.data) };
    }
    listeners.forEach((l) => l(ev));
  };
  ws.onclose = () => {
    if (socket !== ws) return;
    socket = null;
    tried = true;
    setOpen(false);
    attempts += 1;
    timer = setTimeout(connect, reconnectDelayMs(attempts));
  };
}

function ensure() {
  if (!socket && !timer) connect();
}

// A new token reopens the stream at once with it.
export function restartStream() {
  if (timer) clearTimeout(timer);
  timer = null;
  const s = socket;
  socket = null;
  if (s) s.close();
  attempts = 0;
  connect();
}

// The runtime answers again: a stream waiting out its delay tries now.
export function reconnectNow() {
  if (socket || !timer) return;
  clearTimeout(timer);
  timer = null;
  connect();
}

export function subscribe(l: Listener): () => void {
  listeners.add(l);
  ensure();
  return () => listeners.delete(l);
}

export function streamTried(): boolean {
  return tried;
}

export function onStreamState(l: StateListener): () => void {
  stateListeners.add(l);
  l(isOpen);
  ensure();
  return () => stateListeners.delete(l);
}
