// Whether the runtime answers. The event stream closing, or a request that never reached the
// server, starts a check of the health route; while it fails the runtime counts as gone and is
// asked again every second (one small local request), and the first answer after that counts
// as its return. Pages mark what they show as old while it is gone, and read it again once it
// is back; the event stream, waiting out its own reconnection delay, tries again at once then.
import { onUnanswered } from './api';
import { onStreamState, reconnectNow } from './events';

const RECHECK_MS = 1_000;
const CHECK_TIMEOUT_MS = 5_000;

type Listener = (down: boolean) => void;
const listeners = new Set<Listener>();
const backListeners = new Set<() => void>();
let down = false;
let since: Date | undefined;
let checking = false;
let timer: ReturnType<typeof setTimeout> | null = null;
let started = false;

async function healthy(): Promise<boolean> {
  const ctrl = new AbortController();
  const t = setTimeout(() => ctrl.abort(), CHECK_TIMEOUT_MS);
  try {
    const r = await fetch('/api/health', { cache: 'no-store', signal: ctrl.signal });
    return r.ok;
  } catch {
    return false;
  } finally {
    clearTimeout(t);
  }
}

function setDown(v: boolean) {
  if (v === down) return;
  down = v;
  since = v ? new Date() : undefined;
  listeners.forEach((l) => l(v));
  if (!v) {
    reconnectNow();
    backListeners.forEach((l) => l());
  }
}

async function check() {
  if (checking) return;
  checking = true;
  if (timer) clearTimeout(timer);
  timer = null;
  const ok = await healthy();
  checking = false;
  setDown(!ok);
  if (!ok) timer = setTimeout(() => void check(), RECHECK_MS);
}

function start() {
  if (started) return;
  started = true;
  // The stream's state at the start is no news: only its closing after it was open is.
  let wasOpen = false;
  onStreamState((open) => {
    if (open) {
      wasOpen = true;
      setDown(false);
    } else if (wasOpen) void check();
  });
  onUnanswered(() => {
    if (!down) void check();
  });
}

export function runtimeDown(): boolean {
  return down;
}

// When the runtime was last found gone; undefined while it answers.
export function downSince(): Date | undefined {
  return since;
}

export function onReach(l: Listener): () => void {
  start();
  listeners.add(l);
  l(down);
  return () => listeners.delete(l);
}

// Called each time the runtime answers again after it was gone.
export function onBack(l: () => void): () => void {
  start();
  backListeners.add(l);
  return () => backListeners.delete(l);
}
