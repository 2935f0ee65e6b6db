import { App as AntApp, Button, Drawer, Space, Spin, Tag, Typography } from 'antd';
import { useCallback, useEffect, useRef, useState } from 'react';
import { get, post, put } from '../api';
import { asText, ErrorText, Page } from '../components/common';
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
              {asText(l.timestamp).replace('T', ' ').slice(0, 19)}
            </Typography.Text>
            <Tag color={l.stream === 'stderr' ? 'red' : l.stream === 'system' ? 'blue' : 'default'}>{asText(l.stream)}</Tag>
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
        columns={['id', 'name', 'version', 'status', 'is_enabled', 'error_msg', 'description']}
        actions={(r) => {
          const id = asText(r.id);
          const path = `/api/plugins/${encodeURIComponent(id)}`;
          return (
            <Space>
              <Button size="small" onClick={() => setOpen(id)}>配置</Button>
              <Button size="small" onClick={() => run(`${path}/enable`, '已启用')}>启用</Button>
              <Button size="small" onClick={() => run(`${path}/disable`, '已停用')}>停用</Button>
              <Button size="small" onClick={() => run(`${path}/reload`, '已重载')}>重载</Button>
            </Space>
          );
        }}
      />
      <Drawer width={720} open={!!open} onClose={() => setOpen(undefined)} title={`插件 ${open ?? ''}`} destroyOnHidden>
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
