// The shell imports each library component from its own module, so that only what the shell
// shows is in the library bundle evaluated at start; the pages' components load with the pages.
import AppContext, { type useAppProps } from 'antd/es/app/context';
import useAppStyle from 'antd/es/app/style';
import ConfigProvider from 'antd/es/config-provider';
import { ConfigContext } from 'antd/es/config-provider/context';
import zhCN from 'antd/es/locale/zh_CN';
import { type ComponentType, type ReactNode, useCallback, useContext, useMemo, useRef, useState } from 'react';

type Holders = ComponentType<{ onReady: (api: useAppProps) => void }>;
type Call = (api: useAppProps) => void;

const MESSAGE = ['open', 'success', 'error', 'info', 'warning', 'loading', 'destroy'] as const;
const NOTIFICATION = ['open', 'success', 'error', 'info', 'warning', 'destroy'] as const;
const MODAL = ['confirm', 'info', 'success', 'error', 'warning'] as const;

// What the library's App gives (its root element and style, and the functions of useApp), with
// the message, notice and dialog holders loaded at the first call of one of those functions:
// most visits call none, and the holders bring the dialog code with them. A call before they
// are in waits for them; when they cannot be had (the runtime is gone), the calls waiting are
// dropped rather than shown late, and the next call tries again. The functions return nothing.
function ConsoleApp({ children }: { children: ReactNode }) {
  const { getPrefixCls } = useContext(ConfigContext);
  const prefixCls = getPrefixCls('app');
  const [wrapCSSVar, hashId, cssVarCls] = useAppStyle(prefixCls);
  const [LoadedHolders, setHolders] = useState<Holders>();
  const at = useRef<{ api?: useAppProps; waiting: Call[]; loading?: Promise<void> }>({ waiting: [] });
  const value = useMemo(() => {
    const call = (f: Call) => {
      const s = at.current;
      if (s.api) return f(s.api);
      s.waiting.push(f);
      s.loading ??= import('./appHolders').then(
        (m) => setHolders(() => m.default),
        () => {
          s.waiting = [];
          s.loading = undefined;
        },
      );
    };
    const forward = <K extends keyof useAppProps>(kind: K, names: readonly string[]) =>
      Object.fromEntries(
        names.map((n) => [
          n,
          (...args: unknown[]) => {
            call((api) => (api[kind] as unknown as Record<string, (...a: unknown[]) => unknown>)[n](...args));
          },
        ]),
      ) as unknown as useAppProps[K];
    return {
      message: forward('message', MESSAGE),
      notification: forward('notification', NOTIFICATION),
      modal: forward('modal', MODAL),
    };
  }, []);
  const ready = useCallback((api: useAppProps) => {
    const s = at.current;
    s.api = api;
    s.waiting.splice(0).forEach((f) => f(api));
  }, []);
  return wrapCSSVar(
    <AppContext.Provider value={value}>
      <div className={[prefixCls, hashId, cssVarCls].filter(Boolean).join(' ')}>
        {LoadedHolders && <LoadedHolders onReady={ready} />}
        {children}
      </div>
    </AppContext.Provider>,
  );
}

// The theme is part of every style's cache key, so the browser and the build-time style
// extraction must wrap the console in exactly these providers.
export function Providers({ children }: { children: ReactNode }) {
  return (
    <ConfigProvider
      locale={zhCN}
      button={{ autoInsertSpace: false }}
      theme={{ token: { fontFamily: "'Inter Variable', system-ui, 'Noto Sans CJK SC', sans-serif" } }}
    >
      <ConsoleApp>{children}</ConsoleApp>
    </ConfigProvider>
  );
}
