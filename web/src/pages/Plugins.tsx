import { App as AntApp, Button, Drawer, Space, Spin, Tag, Typography } from 'antd';
import { useCallback, useEffect, useRef, useState } from 'react';
import { get, post, put } from '../api';
import { asText, ErrorText, Page, RuntimeError, when, zh } from '../components/common';
import { CellText } from '../components/DataTable';
import { orderedKeys, pluginDescription, pluginName, settingText } from '../components/settingText';
import { ListOf } from '../components/DataTable';
import { InlineNotices, useNotify } from '../components/Notices';
import { type SchemaEntry, SchemaForm } from '../components/SchemaForm';
import { subscribe } from '../events';
import { useGet } from '../hooks';

interface PluginConfig {
  plugin_id: string;
  config: Record<string, unknown>;
  config_schema: Record<string, SchemaEntry | unknown>;
  runtime_io?: boolean;
}
interface RuntimeLog {
  id?: string;
  plugin_id?: string;
  sequence?: number;
  timestamp?: string;
  stream?: string;
  content?: string;
  kind?: string;
  method?: string;
}

const entryOf = (v: unknown): SchemaEntry => (v && typeof v === 'object' ? (v as SchemaEntry) : {});

// The plug-in's form over its own configuration schema.
function PluginConfigForm({ id, onSaved }: { id: string; onSaved: () => void }) {
  const notify = useNotify();
  const [loaded, setLoaded] = useState<{ n: number; config: Record<string, unknown>; schema: Record<string, SchemaEntry> }>();
  const [error, setError] = useState<string>();

  const load = useCallback(async () => {
    try {
      const c = await get<PluginConfig>(`/api/plugins/${encodeURIComponent(id)}/config`);
      const schema = Object.fromEntries(Object.entries(c.config_schema ?? {}).map(([k, v]) => [k, entryOf(v)]));
      setLoaded((l) => ({ n: (l?.n ?? 0) + 1, config: c.config ?? {}, schema }));
      setError(undefined);
    } catch (e) {
      setError((e as Error).message);
    }
  }, [id]);
  useEffect(() => {
    void load();
  }, [load]);

  if (!loaded) return error ? <ErrorText error={error} /> : <Spin />;
  return (
    <>
      <ErrorText error={error} />
      <SchemaForm
        key={loaded.n}
        idPrefix="plugin-cfg"
        schema={loaded.schema}
        config={loaded.config}
        empty="该插件没有可配置项"
        textOf={(key, given) => settingText(id, key, given)}
        order={(keys) => orderedKeys(id, keys)}
        onSave={async (config) => {
          await put(`/api/plugins/${encodeURIComponent(id)}/config`, { config });
          notify(true, '插件配置已保存');
          await load();
          onSaved();
        }}
      />
    </>
  );
}

const MAX_LOGS = 500;
const STREAMS: Record<string, string> = { stdout: '标准输出', stderr: '错误输出', system: '系统' };

type Row = Record<string, unknown>;

// A plug-in's state as shown: a refused manifest, a load error, a plug-in that runs but keeps
// failing (its last error is kept), or its plain state.
// A plug-in that loaded with a setting its schema requires left empty does nothing (it says so
// only in the log, and stays idle): it is shown as not set up, naming what it lacks.
function missingRequired(r: Row): string[] {
  const schema = (r.config_schema ?? {}) as Record<string, { required?: boolean }>;
  const config = (r.config ?? {}) as Row;
  return Object.entries(schema)
    .filter(([k, e]) => e && e.required === true && (config[k] === undefined || config[k] === null || asText(config[k]).trim() === ''))
    .map(([k]) => k);
}

function stateOf(r: Row): { label: string; color: string; failing: boolean; why?: string } {
  const status = asText(r.status);
  if (status === 'refused') return { label: '已拒绝', color: 'red', failing: true };
  if (status === 'error' || status === 'failed') return { label: '出错', color: 'red', failing: true };
  if (status === 'cut') return { label: '事件订阅已切断', color: 'red', failing: true };
  if (r.is_enabled === false) return { label: '已停用', color: 'default', failing: false };
  // Loaded, but what it does in the background (a login, a connection) keeps failing.
  const condition = asText(r.condition);
  const failures = Number(r.condition_failures ?? 0);
  const times = failures > 1 ? `已连续失败 ${failures} 次，仍在重试` : '仍在重试';
  if (condition === 'login_failing') return { label: '登录失败', color: 'red', failing: true, why: times };
  if (condition === 'connection_failing') return { label: '连接失败', color: 'red', failing: true, why: times };
  if (condition === 'logging_in') return { label: '等待扫码登录', color: 'blue', failing: false };
  if (asText(r.error_msg)) return { label: '持续出错', color: 'orange', failing: true };
  const missing = missingRequired(r);
  if (missing.length && (status === 'loaded' || status === 'running'))
    return { label: '未配置，未工作', color: 'orange', failing: true, why: `缺少必填项：${missing.join('、')}` };
  return { label: zh(status) || '未知', color: status === 'loaded' || status === 'running' ? 'green' : 'blue', failing: false };
}

// The stored runtime output first, then whatever the event stream brings for this plug-in.
function RuntimeLogs({ id }: { id: string }) {
  const [items, setItems] = useState<RuntimeLog[]>([]);
  const [error, setError] = useState<string>();
  const seen = useRef(new Set<string>());

  const add = useCallback((logs: RuntimeLog[]) => {
    const fresh = logs.filter((l) => {
      const key = l.id ?? `${l.sequence}`;
      if (seen.current.has(key)) return false;
      seen.current.add(key);
      return true;
    });
    if (fresh.length)
      setItems((old) => [...old, ...fresh].sort((a, b) => (a.sequence ?? 0) - (b.sequence ?? 0)).slice(-MAX_LOGS));
  }, []);

  useEffect(() => {
    seen.current = new Set();
    setItems([]);
    let live = true;
    const off = subscribe((ev) => {
      if (ev.type !== 'plugin.runtime.output') return;
      const d = ev.data as RuntimeLog | undefined;
      if (d && d.plugin_id === id) add([d]);
    });
    get<{ items?: RuntimeLog[] }>(`/api/plugins/${encodeURIComponent(id)}/runtime/logs`)
      .then((r) => live && add(r?.items ?? []))
      .catch((e: Error) => live && setError(e.message));
    return () => {
      live = false;
      off();
    };
  }, [id, add]);

  return (
    <>
      <ErrorText error={error} />
      <div data-testid="plugin-runtime-logs" style={{ maxHeight: 320, overflow: 'auto', background: '#fafafa', padding: 8 }}>
        {items.length === 0 && <Typography.Text type="secondary">暂无输出</Typography.Text>}
        {items.map((l) => (
          <div key={l.id ?? l.sequence} style={{ display: 'flex', gap: 8, alignItems: 'baseline' }}>
            <Typography.Text type="secondary" style={{ whiteSpace: 'nowrap' }}>
              {when(l.timestamp)}
            </Typography.Text>
            <Tag color={l.stream === 'stderr' ? 'red' : l.stream === 'system' ? 'blue' : 'default'} title={asText(l.stream)}>
              {STREAMS[asText(l.stream)] ?? asText(l.stream)}
            </Tag>
            <pre className="text" style={{ margin: 0 }}>
              {l.method ? `[${l.method}] ` : ''}
              {asText(l.content)}
            </pre>
          </div>
        ))}
      </div>
    </>
  );
}

export default function Plugins() {
  const { message } = AntApp.useApp();
  const res = useGet('/api/plugins');
  // A plug-in busy with a login or a connection in the background changes its row without an
  // event: while one is, the list is read again now and then.
  const busy = Array.isArray(res.data) && (res.data as Row[]).some((r) => asText(r.condition) !== '');
  const { reload } = res;
  useEffect(() => {
    if (!busy) return undefined;
    const timer = window.setInterval(reload, 15000);
    return () => window.clearInterval(timer);
  }, [busy, reload]);
  const [open, setOpen] = useState<string>();
  const [error, setError] = useState<string>();
  const run = async (path: string, done: string) => {
    try {
      await post(path);
      message.success(done);
      setError(undefined);
      res.reload();
    } catch (e) {
      setError((e as Error).message);
    }
  };
  return (
    <Page title="插件">
      <ErrorText error={error} />
      <ListOf
        res={res}
        what="插件"
        columns={[
          { key: 'id', title: 'ID', render: (r) => <code className="nowrap">{asText(r.id)}</code> },
          { key: 'name', title: '名称', render: (r) => pluginName(asText(r.id), r.name) },
          { key: 'version', title: '版本' },
          {
            key: 'status',
            title: '状态',
            render: (r) => {
              const st = stateOf(r);
              return (
                <>
                  <Tag color={st.color} title={asText(r.status)} data-testid="plugin-state">
                    {st.label}
                  </Tag>
                  {st.why && <div className="node-muted">{st.why}</div>}
                </>
              );
            },
          },
          {
            key: 'error_msg',
            title: '最近错误',
            render: (r) => {
              const e = asText(r.error_msg);
              const dir = asText(r.dir);
              // The error's own text is folded under the summary; the hover names the folder.
              return e ? (
                <div className="error-cell" title={dir ? `目录：${dir}` : undefined}>
                  <RuntimeError text={e} />
                </div>
              ) : (
                '—'
              );
            },
          },
          { key: 'description', title: '说明', render: (r) => <CellText>{pluginDescription(asText(r.id), r.description)}</CellText> },
        ]}
        actions={(r) => {
          const id = asText(r.id);
          const path = `/api/plugins/${encodeURIComponent(id)}`;
          // A refused manifest was never catalogued: there is nothing to configure or run.
          const refused = asText(r.status) === 'refused';
          return (
            <Space>
              <Button size="small" disabled={refused || undefined} onClick={() => setOpen(id)}>
                配置
              </Button>
              {r.is_enabled === true ? (
                <Button size="small" disabled={refused || undefined} onClick={() => run(`${path}/disable`, `插件「${id}」已停用`)}>
                  停用
                </Button>
              ) : (
                <Button size="small" disabled={refused || undefined} onClick={() => run(`${path}/enable`, `插件「${id}」已启用`)}>
                  启用
                </Button>
              )}
              <Button size="small" disabled={refused || r.is_enabled !== true || undefined} onClick={() => run(`${path}/reload`, `插件「${id}」已重载`)}>
                重载
              </Button>
            </Space>
          );
        }}
      />
      <Drawer width={720} open={!!open} onClose={() => setOpen(undefined)} title={
          open ? (
            <>
              插件 {pluginName(open) !== open && `${pluginName(open)} `}
              <code>{open}</code>
            </>
          ) : (
            '插件'
          )
        } destroyOnHidden>
        {open && (
          <InlineNotices>
            <Typography.Title level={5}>配置</Typography.Title>
            <PluginConfigForm id={open} onSaved={res.reload} />
            <Typography.Title level={5} style={{ marginTop: 24 }}>
              运行输出
            </Typography.Title>
            <RuntimeLogs id={open} />
          </InlineNotices>
        )}
      </Drawer>
    </Page>
  );
}
