// The shell imports each library component from its own module, so that only what the shell
// shows is in the library bundle evaluated at start; the pages' components load with the pages.
import AntApp from 'antd/es/app';
import ConfigProvider from 'antd/es/config-provider';
import zhCN from 'antd/es/locale/zh_CN';
import type { ReactNode } from 'react';

// The theme is part of every style's cache key, so the browser and the build-time style
// extraction must wrap the console in exactly these providers.
export function Providers({ children }: { children: ReactNode }) {
  return (
    <ConfigProvider
      locale={zhCN}
      button={{ autoInsertSpace: false }}
      theme={{ token: { fontFamily: "'Inter Variable', system-ui, 'Noto Sans CJK SC', sans-serif" } }}
    >
      <AntApp>{children}</AntApp>
    </ConfigProvider>
  );
}
