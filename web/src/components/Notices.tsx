import { App as AntApp, Alert } from 'antd';
import { createContext, type ReactNode, useCallback, useContext, useEffect, useRef, useState } from 'react';

interface Note {
  ok: boolean;
  text: string;
  n: number;
}

const Inline = createContext<((ok: boolean, text: string) => void) | null>(null);

// Inside a drawer or dialog the outcome of an action is shown in its own place at the top of
// it, not as a toast: a toast floats over the top of the window, where a drawer has its close
// button and title.
export function InlineNotices({ children }: { children: ReactNode }) {
  const [note, setNote] = useState<Note>();
  const ref = useRef<HTMLDivElement>(null);
  const show = useCallback((ok: boolean, text: string) => setNote((old) => ({ ok, text, n: (old?.n ?? 0) + 1 })), []);
  useEffect(() => {
    if (note) ref.current?.scrollIntoView({ block: 'nearest' });
  }, [note]);
  return (
    <Inline.Provider value={show}>
      <div ref={ref} data-testid="inline-notice">
        {note && (
          <Alert
            key={note.n}
            type={note.ok ? 'success' : 'error'}
            showIcon
            closable
            onClose={() => setNote(undefined)}
            message={note.text}
            style={{ marginBottom: 12 }}
          />
        )}
      </div>
      {children}
    </Inline.Provider>
  );
}

// Shows an action's outcome: inline within InlineNotices, else as a toast.
export function useNotify(): (ok: boolean, text: string) => void {
  const inline = useContext(Inline);
  const { message } = AntApp.useApp();
  return useCallback(
    (ok: boolean, text: string) => {
      if (inline) inline(ok, text);
      else if (ok) message.success(text);
      else message.error(text);
    },
    [inline, message],
  );
}
