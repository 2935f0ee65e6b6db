import { Alert, Button, Space, Switch, Tag } from 'antd';
import { AntApp, Checkbox, Modal } from '../onDemand';
import { useEffect, useState } from 'react';
import { get, post } from '../api';
import { asText, ErrorText, LoadState, Page, RawJson, when } from '../components/common';
import { NoModelNotice } from '../components/NoModelNotice';
import { KV, Panel } from '../components/plain';
import { TokenPanelBody } from '../components/TokenPanel';
import { onStreamState, subscribe, type BrainEvent } from '../events';
import { EventFields, eventRaw, eventTitle } from '../components/eventText';
import { useFollowStream, useGet } from '../hooks';

interface Status {
  main_chain?: string;
  node_count?: number;
  persona?: string;
  version?: string;
  modules?: Record<string, boolean>;
  components?: Record<string, string>;
}

const TARGETS: { key: string; label: string; on: boolean }[] = [
  { key: 'chains', label: '链与节点', on: true },
  { key: 'memory', label: '记忆', on: true },
  { key: 'runtime', label: '运行时数据', on: true },
  { key: 'persona', label: '人格', on: false },
  { key: 'config', label: '设置', on: false },
  { key: 'models', label: '模型配置', on: false },
  { key: 'plugins', label: '插件', on: false },
];

const COMPONENT_NAMES: Record<string, string> = {
  runtime: '运行时版本',
  os: '操作系统',
  git_commit: '代码提交',
  build_time: '构建时间',
};
// The compiler is listed under its own name (g++, clang, ...).
const componentName = (k: string) => COMPONENT_NAMES[k] ?? `编译器（${k}）`;

// The update check's answer: its plain members as a list, the rest in the raw JSON.
function UpdateView({ value }: { value: unknown }) {
  const plain =
    value && typeof value === 'object'
      ? Object.entries(value as Record<string, unknown>).filter(([, v]) => v === null || typeof v !== 'object')
      : [];
  const LABELS: Record<string, string> = {
    current_version: '当前版本',
    latest_version: '最新版本',
    update_available: '有可用更新',
    has_update: '有可用更新',
    release_notes: '更新说明',
    checked_at: '检查时间',
    message: '说明',
  };
  return (
    <div style={{ marginTop: 8 }}>
      <KV items={plain.map(([k, v]) => [LABELS[k] ?? k, typeof v === 'boolean' ? (v ? '是' : '否') : /_at$/.test(k) ? when(v) : asText(v)])} />
      <RawJson value={value} />
    </div>
  );
}

const MODULE_NAMES: Record<string, string> = {
  maintenance: '维护',
  episodic_learning: '情景学习',
  cognition_learning: '认知学习',
};

function ResetDialog({ open, onClose }: { open: boolean; onClose: () => void }) {
  const { message } = AntApp.useApp();
  const [sel, setSel] = useState<Record<string, boolean>>(
    Object.fromEntries(TARGETS.map((t) => [t.key, t.on])),
  );
  const [deleteFiles, setDeleteFiles] = useState(false);
  const [error, setError] = useState<string>();
  const chosen = TARGETS.filter((t) => sel[t.key]).map((t) => t.label);
  const confirm = async () => {
    try {
      const r = await post<{ message?: string }>('/api/status/reset-data', { ...sel, delete_files: deleteFiles });
      // The runtime's own report names what it cleared; it stays beside the Chinese one.
      message.success(
        <span>
          已重置：{chosen.join('、')}
          {r?.message && <code className="toast-code">{r.message}</code>}
        </span>,
      );
      onClose();
    } catch (e) {
      setError((e as Error).message);
    }
  };
  return (
    <Modal
      title="重置数据"
      open={open}
      onCancel={onClose}
      onOk={confirm}
      okText="确认重置"
      okButtonProps={{ danger: true }}
      cancelText="取消"
    >
      <ErrorText error={error} />
      <Space direction="vertical">
        {TARGETS.map((t) => (
          <Checkbox key={t.key} checked={sel[t.key]} onChange={(e) => setSel({ ...sel, [t.key]: e.target.checked })}>
            {t.label}（{t.key}）
          </Checkbox>
        ))}
        <Checkbox checked={deleteFiles} onChange={(e) => setDeleteFiles(e.target.checked)}>
          同时删除文件（delete_files）
        </Checkbox>
        <Alert
          type="warning"
          showIcon
          message={chosen.length ? `将清除：${chosen.join('、')}` : '未选择任何目标，不会清除数据'}
        />
      </Space>
    </Modal>
  );
}

function EventFeed() {
  const [events, setEvents] = useState<{ at: string; ev: BrainEvent }[]>([]);
  useEffect(
    () =>
      subscribe((ev) =>
        setEvents((xs) => [{ at: new Date().toLocaleTimeString('zh-CN'), ev }, ...xs].slice(0, 200)),
      ),
    [],
  );
  // A plain list: the library's list, with its paging and grid, cost the first render more
  // than the rest of the card.
  return (
    <ul className="event-feed" data-testid="event-feed">
      {events.length === 0 && <li className="event-feed-empty">暂无事件：大脑、感知、链、插件和应用的事件发生时会出现在这里</li>}
      {events.map((x, i) => (
        <li key={events.length - i} data-testid="event-item" data-type={asText(x.ev.type)}>
          <Tag>{x.at}</Tag>
          <Tag color="blue">{eventTitle(asText(x.ev.type))}</Tag>
          <EventFields data={x.ev.data} />
          <details className="raw-error">
            <summary>原文</summary>
            <code>{eventRaw(x.ev)}</code>
          </details>
        </li>
      ))}
    </ul>
  );
}

export default function Overview() {
  const { message } = AntApp.useApp();
  const status = useGet<Status>('/api/status');
  const modules = useGet<Record<string, unknown>>('/api/status/modules');
  // The figures are read again whenever the event stream drops or comes back: with the runtime
  // gone they are then marked as stale, and fresh once it is back. The stream's state at the
  // start is no change.
  const { reload: reloadStatus } = status;
  const { reload: reloadModules } = modules;
  useEffect(() => {
    let first = true;
    return onStreamState(() => {
      if (first) {
        first = false;
        return;
      }
      reloadStatus();
      reloadModules();
    });
  }, [reloadStatus, reloadModules]);
  // The node count and the rest follow what the agent does.
  useFollowStream(reloadStatus);
  const [resetOpen, setResetOpen] = useState(false);
  const [update, setUpdate] = useState<unknown>();
  const [updateNote, setUpdateNote] = useState<string>();
  const [error, setError] = useState<string>();

  const act = async (path: string, done: string) => {
    try {
      await post(path);
      message.success(done);
      setError(undefined);
      status.reload();
      modules.reload();
    } catch (e) {
      setError((e as Error).message);
    }
  };
  const checkUpdate = async () => {
    try {
      setUpdate(await get('/api/update/check'));
    } catch (e) {
      setError((e as Error).message);
    }
  };
  // The server answers 501 with instructions instead of updating in place.
  const applyUpdate = async () => {
    try {
      const r = await post('/api/update/apply');
      setUpdateNote(asText(r));
    } catch (e) {
      const err = e as { status?: number; body?: string; message: string };
      setUpdateNote(err.status === 501 ? (err.body ?? err.message) : err.message);
    }
  };
  const s = status.data;
  // The modules reply is a list of {name, enabled}; the status reply's "modules" is a map.
  const listed = modules.data?.modules;
  const mods: [string, boolean][] = Array.isArray(listed)
    ? listed.map((m: { name?: string; enabled?: boolean }) => [asText(m.name), Boolean(m.enabled)])
    : Object.entries(s?.modules ?? {}).map(([k, v]) => [k, Boolean(v)]);
  return (
    <Page title="运行总览">
      <NoModelNotice />
      <LoadState res={status} what="运行状态" />
      <ErrorText error={error} />
      <div className="overview-grid">
          <Panel title="运行状态">
            <KV
              items={[
                ['主链', asText(s?.main_chain)],
                ['节点数', asText(s?.node_count)],
                ['人格', asText(s?.persona)],
                ['版本', asText(s?.version)],
              ]}
            />
            <Space wrap>
              <Button onClick={() => act('/api/status/brain/start', '大脑已启动')}>启动大脑</Button>
              <Button onClick={() => act('/api/status/brain/stop', '大脑已停止')}>停止大脑</Button>
              <Button onClick={() => act('/api/status/brain/restart', '大脑已重启')}>重启大脑</Button>
              <Button onClick={() => act('/api/status/brain/main-chain/pause', '主链已暂停')}>暂停主链</Button>
              <Button onClick={() => act('/api/status/brain/main-chain/resume', '主链已恢复')}>恢复主链</Button>
              <Button danger onClick={() => setResetOpen(true)}>
                重置数据
              </Button>
            </Space>
          </Panel>
          <Panel title="组件">
            <KV items={Object.entries(s?.components ?? {}).map(([k, v]) => [componentName(k), k === 'build_time' ? when(v) : asText(v)])} />
          </Panel>
          <Panel title="模块开关">
            <LoadState res={modules} what="模块开关" />
            <Space direction="vertical">
              {mods.map(([k, v]) => (
                <Space key={k}>
                  <Switch
                    aria-label={MODULE_NAMES[k] ?? k}
                    checked={v}
                    onChange={(on) => act(`/api/status/modules/${k}/${on ? 'start' : 'stop'}`, on ? '模块已启动' : '模块已停止')}
                  />
                  <span>{MODULE_NAMES[k] ?? k}</span>
                </Space>
              ))}
            </Space>
          </Panel>
          <Panel title="版本更新">
            <Space>
              <Button onClick={checkUpdate}>检查更新</Button>
              <Button onClick={applyUpdate}>更新</Button>
            </Space>
            {update !== undefined && <UpdateView value={update} />}
            {updateNote && <Alert type="info" style={{ marginTop: 8 }} message="更新说明" description={<pre className="text">{updateNote}</pre>} />}
          </Panel>
          <Panel title="访问令牌">
            <TokenPanelBody />
          </Panel>
          <Panel title="实时事件">
            <EventFeed />
          </Panel>
      </div>
      {resetOpen && <ResetDialog open onClose={() => setResetOpen(false)} />}
    </Page>
  );
}
