import { useCallback, useEffect, useState } from 'react';
import { get } from './api';
import { subscribe } from './events';
import { onBack } from './reach';

export interface Loaded<T> {
  data: T | undefined;
  error: string | undefined;
  loading: boolean;
  reload: () => void;
  // When the data shown last came in; a later failed load leaves it (and the data) as it was.
  loadedAt: Date | undefined;
}

// One GET, reloadable; an error is kept as text for the page to show. A failed reload keeps the
// data of the last good one, which the page then marks as stale. What was shown is read again
// when the runtime answers after it was gone; a load that never succeeded waits for its retry.
export function useGet<T = unknown>(path: string | null): Loaded<T> {
  const [data, setData] = useState<T>();
  const [error, setError] = useState<string>();
  const [loading, setLoading] = useState(false);
  const [loadedAt, setLoadedAt] = useState<Date>();
  const [n, setN] = useState(0);
  const reload = useCallback(() => setN((x) => x + 1), []);
  const shown = data !== undefined;
  useEffect(() => (shown ? onBack(reload) : undefined), [shown, reload]);
  useEffect(() => {
    if (!path) return;
    let live = true;
    setLoading(true);
    get<T>(path)
      .then((d) => {
        if (!live) return;
        setData(d);
        setError(undefined);
        setLoadedAt(new Date());
      })
      .catch((e: Error) => live && setError(e.message))
      .finally(() => live && setLoading(false));
    return () => {
      live = false;
    };
  }, [path, n]);
  return { data, error, loading, reload, loadedAt };
}

// Figures that follow the event stream: `reload` runs after each event (a burst of them is one
// read, and reads come at most once a second), and every two seconds for a while after one,
// since a think writes several nodes with no event of its own. What a program printed changes
// none of them.
const FOLLOW_MIN_MS = 1_000;
const FOLLOW_BUSY_EVERY_MS = 2_000;
const FOLLOW_BUSY_FOR_MS = 20_000;

export function useFollowStream(reload: () => void) {
  useEffect(() => {
    let last = 0;
    let busyUntil = 0;
    let soon: ReturnType<typeof setTimeout> | null = null;
    let busy: ReturnType<typeof setInterval> | null = null;
    const run = () => {
      last = Date.now();
      reload();
    };
    const nudge = () => {
      busyUntil = Date.now() + FOLLOW_BUSY_FOR_MS;
      if (!soon) {
        soon = setTimeout(() => {
          soon = null;
          run();
        }, Math.max(0, last + FOLLOW_MIN_MS - Date.now()));
      }
      busy ??= setInterval(() => {
        if (Date.now() >= busyUntil) {
          if (busy) clearInterval(busy);
          busy = null;
          return;
        }
        if (!document.hidden && Date.now() - last >= FOLLOW_MIN_MS) run();
      }, FOLLOW_BUSY_EVERY_MS);
    };
    const off = subscribe((ev) => {
      if (!/\.runtime\.output$/.test(String(ev.type ?? ''))) nudge();
    });
    return () => {
      off();
      if (soon) clearTimeout(soon);
      if (busy) clearInterval(busy);
    };
  }, [reload]);
}
