import Alert from 'antd/es/alert';
import Button from 'antd/es/button';
import { DisabledContextProvider } from 'antd/es/config-provider/DisabledContext';
import Layout from 'antd/es/layout';
import { Component, type ComponentType, lazy, Suspense, useEffect, useState } from 'react';
import { Navigate, Route, Routes, useLocation, useNavigate } from './router';
import { onUnauthorized } from './api';
import { onStreamState, restartStream, streamTried } from './events';
import { downSince, onBack, onReach } from './reach';
import { withPageStyles } from './pageStyles';
import { installScreenReaderLabels } from './screenReader';

installScreenReaderLabels();

// A page's module, loaded on its first visit. A load that failed (the runtime was gone, say)
// is not kept: the next render after a retry loads it anew. A page whose module is already in
// renders at once, without suspending first.
interface PageModule {
  Component: ComponentType;
  loaded?: ComponentType;
  preload: () => Promise<void>;
  retry: () => void;
}
function page(load: () => Promise<{ default: ComponentType }>): PageModule {
  const keep = () =>
    load().then((m) => {
      p.loaded = m.default;
      return m;
    });
  const p: PageModule = { Component: lazy(keep), preload: () => keep().then(() => undefined), retry: () => {} };
  p.retry = () => {
    p.Component = lazy(keep);
  };
  return p;
}

// Every page but the overview renders once the pages' style sheet is in.
const Overview = page(() => import('./pages/Overview'));
const Brain = page(withPageStyles(() => import('./pages/Brain')));
const MemoryEpisodic = page(withPageStyles(() => import('./pages/MemoryEpisodic')));
const MemoryCognition = page(withPageStyles(() => import('./pages/MemoryCognition')));
const MemoryRecall = page(withPageStyles(() => import('./pages/MemoryRecall')));
const LLMOverview = page(withPageStyles(() => import('./pages/LLMOverview')));
const LLMChannels = page(withPageStyles(() => import('./pages/LLMChannels')));
const LLMGroups = page(withPageStyles(() => import('./pages/LLMGroups')));
const LLMRoutes = page(withPageStyles(() => import('./pages/LLMRoutes')));
const LLMHealth = page(withPageStyles(() => import('./pages/LLMHealth')));
const LLMLogs = page(withPageStyles(() => import('./pages/LLMLogs')));
const LLMDashboard = page(withPageStyles(() => import('./pages/LLMDashboard')));
const Plugins = page(withPageStyles(() => import('./pages/Plugins')));
const Applications = page(withPageStyles(() => import('./pages/Applications')));
const Skills = page(withPageStyles(() => import('./pages/Skills')));
const Tools = page(withPageStyles(() => import('./pages/Tools')));
const Persona = page(withPageStyles(() => import('./pages/Persona')));
const Config = page(withPageStyles(() => import('./pages/Config')));

// Shown while a page's code loads, which the first page does not wait for (main.tsx).
const Spin = lazy(() => import('antd/es/spin'));

// Only when asked for (a 401 or the header's button).
const TokenModal = lazy(() => import('./components/TokenPanel').then((m) => ({ default: m.TokenModal })));

const IMPORT_FAILED = /dynamically imported module|Importing a module script failed|Failed to fetch|error loading/i;

// A page that failed to load or to render is shown as such in its place; the page list and the
// header stay. A retry first asks the runtime whether it is back, then loads the page's module
// again; a browser that keeps the failed module from before gets the whole console reloaded.
class PageBoundary extends Component<{ page: PageModule }, { error: Error | null; checking: boolean; stillDown: boolean }> {
  state = { error: null as Error | null, checking: false, stillDown: false };
  private retriedWhileUp = false;
  private offBack?: () => void;
  private shown?: ComponentType;
  static getDerivedStateFromError(error: Error) {
    return { error };
  }
  // The page in view that could not be fetched loads again by itself once the runtime is back.
  componentDidMount() {
    this.offBack = onBack(() => {
      if (this.state.error && IMPORT_FAILED.test(this.state.error.message)) void this.retry();
    });
  }
  componentWillUnmount() {
    this.offBack?.();
  }
  componentDidCatch(error: Error) {
    if (this.retriedWhileUp && IMPORT_FAILED.test(error.message)) window.location.reload();
  }
  retry = async () => {
    this.setState({ checking: true });
    const up = await fetch('/api/health', { cache: 'no-store' })
      .then((r) => r.ok)
      .catch(() => false);
    if (!up) {
      this.setState({ checking: false, stillDown: true });
      return;
    }
    this.retriedWhileUp = true;
    this.props.page.retry();
    this.shown = undefined;
    this.setState({ error: null, checking: false, stillDown: false });
  };
  render() {
    const { error, checking, stillDown } = this.state;
    if (!error) {
      // Chosen once per load: switching from the lazy wrapper to the module's own component
      // once it is in would mount the page anew and lose its state.
      this.shown ??= this.props.page.loaded ?? this.props.page.Component;
      const C = this.shown;
      return (
        <Suspense
          fallback={
            <Suspense fallback={null}>
              <Spin />
            </Suspense>
          }
        >
          <C />
        </Suspense>
      );
    }
    const unreachable = IMPORT_FAILED.test(error.message);
    return (
      <div className="page-failed" role="alert" data-testid="page-failed">
        <h3>{unreachable ? '页面加载失败：无法连接到运行时' : '页面出错了'}</h3>
        <p>
          {unreachable
            ? '这个页面的程序文件没能从服务器取得，服务可能已停止或网络不通。确认运行时已启动后点“重试”。'
            : `页面显示时出错：${error.message}`}
        </p>
        {stillDown && <p>仍然无法连接到运行时，请稍后再试。</p>}
        <Button type="primary" disabled={false} loading={checking} onClick={this.retry}>
          重试
        </Button>
      </div>
    );
  }
}

function Slot({ page: p }: { page: PageModule }) {
  return <PageBoundary page={p} />;
}

// While the runtime is gone the page says so above what it shows, which stays as it was last
// read, and its controls are switched off; once the runtime is back the page reads its data
// again by itself.
function RuntimeGone({ down }: { down: boolean }) {
  if (!down) return null;
  return (
    <Alert
      data-testid="runtime-down"
      type="warning"
      showIcon
      style={{ marginBottom: 16 }}
      message="无法连接到运行时"
      description={`自 ${downSince()?.toLocaleTimeString('zh-CN', { hour12: false }) ?? ''} 起运行时没有应答：页面上的内容是那时之前读到的，可能已经过时，操作暂不可用。运行时恢复后页面会自动刷新。`}
    />
  );
}

// While the runtime serves but its database does not answer, every page says so: what is
// written now (messages, settings) waits or fails until the database is back.
const STORE_CHECK_MS = 5_000;
function StoreAway({ down }: { down: boolean }) {
  const [since, setSince] = useState<string | undefined>();
  useEffect(() => {
    let stopped = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const check = async () => {
      try {
        const r = await fetch('/api/health', { cache: 'no-store' });
        const j = (await r.json()) as { store?: string; store_away_since?: string };
        if (!stopped) setSince(j.store === 'away' ? (j.store_away_since ?? '') : undefined);
      } catch {
        // The runtime itself is gone: its own banner says so.
      }
      if (!stopped) timer = setTimeout(() => void check(), STORE_CHECK_MS);
    };
    void check();
    return () => {
      stopped = true;
      if (timer) clearTimeout(timer);
    };
  }, []);
  if (down || since === undefined) return null;
  const at = since ? new Date(since).toLocaleTimeString('zh-CN', { hour12: false }) : '';
  return (
    <Alert
      data-testid="store-away"
      type="error"
      showIcon
      style={{ marginBottom: 16 }}
      message="数据库无法连接"
      description={`自 ${at} 起运行时连不上数据库：新消息和设置暂时无法保存，数据库恢复后会自动继续。`}
    />
  );
}

interface NavEntry {
  key: string;
  label: string;
  children?: NavEntry[];
}

const MENU: NavEntry[] = [
  { key: '/', label: '总览' },
  { key: '/brain', label: '大脑' },
  {
    key: 'memory',
    label: '记忆',
    children: [
      { key: '/memory/episodic', label: '情景记忆' },
      { key: '/memory/cognition', label: '认知图谱' },
      { key: '/memory/recall', label: '记忆召回' },
    ],
  },
  {
    key: 'llm',
    label: '模型网关',
    children: [
      { key: '/llm', label: '网关总览' },
      { key: '/llm/channels', label: '渠道' },
      { key: '/llm/groups', label: '渠道组' },
      { key: '/llm/routes', label: '路由' },
      { key: '/llm/health', label: '健康' },
      { key: '/llm/logs', label: '调用日志' },
      { key: '/llm/dashboard', label: '仪表盘' },
    ],
  },
  { key: '/plugins', label: '插件' },
  { key: '/applications', label: '应用' },
  { key: '/skills', label: '技能' },
  { key: '/tools', label: '工具' },
  { key: '/persona', label: '人格' },
  { key: '/config', label: '设置' },
];

// The page list as plain links: the library's menu costs the first render more than
// everything else the shell shows, for nothing a fixed list of pages needs.
function NavItem({ entry, selected, go }: { entry: NavEntry; selected: string; go: (to: string) => void }) {
  const on = entry.key === selected;
  return (
    <li role="none">
      <a
        role="menuitem"
        href={entry.key}
        aria-current={on ? 'page' : undefined}
        className={on ? 'nav-item nav-item-selected' : 'nav-item'}
        onClick={(e) => {
          if (e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey) return;
          e.preventDefault();
          go(entry.key);
        }}
      >
        {entry.label}
      </a>
    </li>
  );
}

function Nav({ selected, go }: { selected: string; go: (to: string) => void }) {
  return (
    <nav aria-label="页面">
      <ul role="menu" className="nav">
        {MENU.map((e) =>
          e.children ? (
            <li key={e.key} role="none">
              <div className="nav-group" id={`nav-${e.key}`}>
                {e.label}
              </div>
              <ul role="group" aria-labelledby={`nav-${e.key}`} className="nav">
                {e.children.map((c) => (
                  <NavItem key={c.key} entry={c} selected={selected} go={go} />
                ))}
              </ul>
            </li>
          ) : (
            <NavItem key={e.key} entry={e} selected={selected} go={go} />
          ),
        )}
      </ul>
    </nav>
  );
}

// The event stream's state as a coloured dot and its words, in the library's status-badge look:
// the badge component brings its counting and ribbon parts, which the header never shows.
function StreamState({ state, text }: { state: 'open' | 'lost' | 'trying'; text: string }) {
  return (
    <span className="stream-state">
      <span className={`stream-state-dot stream-state-${state}`} />
      <span className="stream-state-text">{text}</span>
    </span>
  );
}

// The page the console opens at, loaded before the first render where it is the overview
// (whose module the page fetches together with the entry): the first render then shows it
// instead of a spinner that a second render replaces.
export function preloadFirstPage(path: string): Promise<void> {
  return path === '/' ? Overview.preload().catch(() => undefined) : Promise.resolve();
}

export function Shell() {
  const nav = useNavigate();
  const loc = useLocation();
  const [tokenOpen, setTokenOpen] = useState(false);
  const [tokenAsked, setTokenAsked] = useState(false);
  useEffect(() => {
    if (tokenOpen) setTokenAsked(true);
  }, [tokenOpen]);
  const [streamOpen, setStreamOpen] = useState(false);
  // Until the stream's first try has ended it is being connected, not lost: the page as the
  // build rendered it shows that too, without an alarm.
  const [streamTriedYet, setStreamTriedYet] = useState(false);
  const [down, setDown] = useState(false);
  useEffect(() => onUnauthorized(() => setTokenOpen(true)), []);
  useEffect(
    () =>
      onStreamState((open) => {
        setStreamOpen(open);
        setStreamTriedYet(streamTried());
      }),
    [],
  );
  useEffect(() => onReach(setDown), []);
  return (
    <Layout style={{ minHeight: '100vh' }}>
      <Layout.Sider width={200} theme="light" breakpoint="lg" collapsedWidth={0} className="shell-sider">
        <div style={{ padding: '12px 16px', fontWeight: 600, fontSize: 18 }}>Mavrel 控制台</div>
        <Nav selected={loc.pathname} go={(to) => nav(to)} />
      </Layout.Sider>
      <Layout>
        <Layout.Header style={{ background: '#fff', display: 'flex', alignItems: 'center', gap: 16, paddingInline: 24 }}>
          {streamOpen || streamTriedYet ? (
            <StreamState state={streamOpen ? 'open' : 'lost'} text={streamOpen ? '事件流已连接' : '事件流未连接，实时事件暂停，正在自动重连'} />
          ) : (
            <StreamState state="trying" text="事件流连接中" />
          )}
          {!streamOpen && streamTriedYet && (
            <Button size="small" onClick={restartStream}>
              立即重连
            </Button>
          )}
          <Button style={{ marginLeft: 'auto' }} onClick={() => setTokenOpen(true)}>
            访问令牌
          </Button>
        </Layout.Header>
        <Layout.Content style={{ padding: 24 }}>
          <RuntimeGone down={down} />
          <StoreAway down={down} />
          <DisabledContextProvider disabled={down}>
            <Routes>
              <Route path="/" element={<Slot key="Overview" page={Overview} />} />
              <Route path="/brain" element={<Slot key="Brain" page={Brain} />} />
              <Route path="/memory" element={<Navigate to="/memory/episodic" replace />} />
              <Route path="/memory/episodic" element={<Slot key="MemoryEpisodic" page={MemoryEpisodic} />} />
              <Route path="/memory/cognition" element={<Slot key="MemoryCognition" page={MemoryCognition} />} />
              <Route path="/memory/recall" element={<Slot key="MemoryRecall" page={MemoryRecall} />} />
              <Route path="/llm" element={<Slot key="LLMOverview" page={LLMOverview} />} />
              <Route path="/llm/channels" element={<Slot key="LLMChannels" page={LLMChannels} />} />
              <Route path="/llm/groups" element={<Slot key="LLMGroups" page={LLMGroups} />} />
              <Route path="/llm/routes" element={<Slot key="LLMRoutes" page={LLMRoutes} />} />
              <Route path="/llm/health" element={<Slot key="LLMHealth" page={LLMHealth} />} />
              <Route path="/llm/logs" element={<Slot key="LLMLogs" page={LLMLogs} />} />
              <Route path="/llm/dashboard" element={<Slot key="LLMDashboard" page={LLMDashboard} />} />
              <Route path="/models" element={<Navigate to="/llm/channels" replace />} />
              <Route path="/llm/models" element={<Navigate to="/llm/channels" replace />} />
              <Route path="/plugins" element={<Slot key="Plugins" page={Plugins} />} />
              <Route path="/applications" element={<Slot key="Applications" page={Applications} />} />
              <Route path="/skills" element={<Slot key="Skills" page={Skills} />} />
              <Route path="/tools" element={<Slot key="Tools" page={Tools} />} />
              <Route path="/persona" element={<Slot key="Persona" page={Persona} />} />
              <Route path="/config" element={<Slot key="Config" page={Config} />} />
              <Route path="*" element={<Navigate to="/" replace />} />
            </Routes>
          </DisabledContextProvider>
        </Layout.Content>
      </Layout>
      {/* Mounted when first asked for: a closed dialog still costs the first render. */}
      {tokenAsked && (
        <Suspense fallback={null}>
          <TokenModal open={tokenOpen} onClose={() => setTokenOpen(false)} />
        </Suspense>
      )}
    </Layout>
  );
}
