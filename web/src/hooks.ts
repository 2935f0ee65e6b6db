import { useCallback, useEffect, useState } from 'react';
import { get } from './api';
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
