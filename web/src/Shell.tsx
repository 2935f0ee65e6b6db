import Badge from 'antd/es/badge';
import Button from 'antd/es/button';
import Layout from 'antd/es/layout';
import Spin from 'antd/es/spin';
import { lazy, Suspense, useEffect, useState } from 'react';
import { Navigate, Route, Routes, useLocation, useNavigate } from 'react-router-dom';
import { onUnauthorized } from './api';
import { onStreamState } from './events';
import { withPageStyles } from './pageStyles';
import { TokenModal } from './components/TokenPanel';

// Every page but the overview renders once the pages' style sheet is in.
const Overview = lazy(() => import('./pages/Overview'));
const Brain = lazy(withPageStyles(() => import('./pages/Brain')));
const MemoryEpisodic = lazy(withPageStyles(() => import('./pages/MemoryEpisodic')));
const MemoryCognition = lazy(withPageStyles(() => import('./pages/MemoryCognition')));
const MemoryRecall = lazy(withPageStyles(() => import('./pages/MemoryRecall')));
const LLMOverview = lazy(withPageStyles(() => import('./pages/LLMOverview')));
const LLMChannels = lazy(withPageStyles(() => import('./pages/LLMChannels')));
const LLMGroups = lazy(withPageStyles(() => import('./pages/LLMGroups')));
const LLMRoutes = lazy(withPageStyles(() => import('./pages/LLMRoutes')));
const LLMHealth = lazy(withPageStyles(() => import('./pages/LLMHealth')));
const LLMLogs = lazy(withPageStyles(() => import('./pages/LLMLogs')));
const LLMDashboard = lazy(withPageStyles(() => import('./pages/LLMDashboard')));
const Plugins = lazy(withPageStyles(() => import('./pages/Plugins')));
const Applications = lazy(withPageStyles(() => import('./pages/Applications')));
const Skills = lazy(withPageStyles(() => import('./pages/Skills')));
const Tools = lazy(withPageStyles(() => import('./pages/Tools')));
const Persona = lazy(withPageStyles(() => import('./pages/Persona')));
const Config = lazy(withPageStyles(() => import('./pages/Config')));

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

export function Shell() {
  const nav = useNavigate();
  const loc = useLocation();
  const [tokenOpen, setTokenOpen] = useState(false);
  const [streamOpen, setStreamOpen] = useState(false);
  useEffect(() => onUnauthorized(() => setTokenOpen(true)), []);
  useEffect(() => onStreamState(setStreamOpen), []);
  return (
    <Layout style={{ minHeight: '100vh' }}>
      <Layout.Sider width={200} theme="light" breakpoint="lg" collapsedWidth={0}>
        <div style={{ padding: 16, fontWeight: 600, fontSize: 18 }}>Mavrel 控制台</div>
        <Nav selected={loc.pathname} go={(to) => nav(to)} />
      </Layout.Sider>
      <Layout>
        <Layout.Header style={{ background: '#fff', display: 'flex', alignItems: 'center', gap: 16, paddingInline: 24 }}>
          <Badge status={streamOpen ? 'success' : 'default'} text={streamOpen ? '事件流已连接' : '事件流未连接'} />
          <Button style={{ marginLeft: 'auto' }} onClick={() => setTokenOpen(true)}>
            访问令牌
          </Button>
        </Layout.Header>
        <Layout.Content style={{ padding: 24 }}>
          <Suspense fallback={<Spin />}>
            <Routes>
              <Route path="/" element={<Overview />} />
              <Route path="/brain" element={<Brain />} />
              <Route path="/memory" element={<Navigate to="/memory/episodic" replace />} />
              <Route path="/memory/episodic" element={<MemoryEpisodic />} />
              <Route path="/memory/cognition" element={<MemoryCognition />} />
              <Route path="/memory/recall" element={<MemoryRecall />} />
              <Route path="/llm" element={<LLMOverview />} />
              <Route path="/llm/channels" element={<LLMChannels />} />
              <Route path="/llm/groups" element={<LLMGroups />} />
              <Route path="/llm/routes" element={<LLMRoutes />} />
              <Route path="/llm/health" element={<LLMHealth />} />
              <Route path="/llm/logs" element={<LLMLogs />} />
              <Route path="/llm/dashboard" element={<LLMDashboard />} />
              <Route path="/models" element={<Navigate to="/llm/channels" replace />} />
              <Route path="/llm/models" element={<Navigate to="/llm/channels" replace />} />
              <Route path="/plugins" element={<Plugins />} />
              <Route path="/applications" element={<Applications />} />
              <Route path="/skills" element={<Skills />} />
              <Route path="/tools" element={<Tools />} />
              <Route path="/persona" element={<Persona />} />
              <Route path="/config" element={<Config />} />
              <Route path="*" element={<Navigate to="/" replace />} />
            </Routes>
          </Suspense>
        </Layout.Content>
      </Layout>
      <TokenModal open={tokenOpen} onClose={() => setTokenOpen(false)} />
    </Layout>
  );
}
