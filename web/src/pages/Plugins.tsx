import { App as AntApp, Button, Drawer, Empty, Form, Space, Spin, Tag, Typography } from 'antd';
import { useCallback, useEffect, useRef, useState } from 'react';
import { get, post, put } from '../api';
import { asText, ErrorText, Page } from '../components/common';
import { ListOf } from '../components/DataTable';
import { DirectoryPicker } from '../components/DirectoryPicker';
import { type Draft, FieldInput, type FieldSpec, fieldKind, fromDraft, sameDraft, toDraft } from '../components/SchemaField';
import { subscribe } from '../events';
import { useGet } from '../hooks';

interface PluginSchemaEntry extends FieldSpec {
  default?: unknown;
  description?: string;
  required?: boolean;
}
interface PluginConfig {
  plugin_id: string;
  config: Record<string, unknown>;
  config_schema: Record<string, PluginSchemaEntry | unknown>;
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

const fieldID = (key: string) => `plugin-cfg-${key.replace(/[^A-Za-z0-9_-]/g, '_')}`;
const entryOf = (v: unknown): PluginSchemaEntry => (v && typeof v === 'object' ? (v as PluginSchemaEntry) : {});

// The plug-in's form. A secret arrives masked and its mask goes back as it came when the
// operator leaves it alone; the server keeps the stored secret for it. Members the stored
// configuration lacks are sent only once changed, so defaults are not written in.
function PluginConfigForm({ id, onSaved }: { id: string; onSaved: () => void }) {
  const { message } = AntApp.useApp();
  const [cfg, setCfg] = useState<PluginConfig>();
  const [base, setBase] = useState<Record<string, Draft>>({});
  const [drafts, setDrafts] = useState<Record<string, Draft>>({});
  const [error, setError] = useState<string>();
  const [saving, setSaving] = useState(false);
  const [picking, setPicking] = useState<string>();

  const load = useCallback(async () => {
    try {
      const c = await get<PluginConfig>(`/api/plugins/${encodeURIComponent(id)}/config`);
      const b: Record<string, Draft> = {};
      for (const [k, s] of Object.entries(c.config_schema ?? {})) {
        const e = entryOf(s);
        b[k] = toDraft(fieldKind(e), k in (c.config ?? {}) ? c.config[k] : e.default);
      }
      setCfg(c);
      setBase(b);
      setDrafts(b);
      setError(undefined);
    } catch (e) {
      setError((e as Error).message);
    }
  }, [id]);
  useEffect(() => {
    void load();
  }, [load]);

  const save = async () => {
    if (!cfg) return;
    const out: Record<string, unknown> = {};
    try {
      for (const [k, s] of Object.entries(cfg.config_schema ?? {})) {
        const kind = fieldKind(entryOf(s));
        const touched = !sameDraft(drafts[k], base[k]);
        if (touched) out[k] = fromDraft(kind, drafts[k]);
        else if (k in (cfg.config ?? {})) out[k] = cfg.config[k];
      }
    } catch (e) {
      setError((e as Error).message);
      return;
    }
    setSaving(true);
    try {
      await put(`/api/plugins/${encodeURIComponent(id)}/config`, { config: out });
      message.success('插件配置已保存');
      await load();
      onSaved();
    } catch (e) {
      setError((e as Error).message);
    } finally {
      setSaving(false);
    }
  };

  if (!cfg) return error ? <ErrorText error={error} /> : <Spin />;
  const keys = Object.keys(cfg.config_schema ?? {}).sort();
  return (
    <>
      <ErrorText error={error} />
      {keys.length === 0 && <Empty description="该插件没有可配置项" />}
      <Form layout="vertical">
        {keys.map((k) => {
          const s = entryOf(cfg.config_schema[k]);
          const kind = fieldKind(s);
          const fid = fieldID(k);
          return (
            <Form.Item
              key={k}
              htmlFor={fid}
              required={s.required}
              label={<Typography.Text code>{k}</Typography.Text>}
              extra={s.description}
            >
              <FieldInput
                id={fid}
                spec={s}
                kind={kind}
                value={drafts[k] ?? null}
                onBrowse={() => setPicking(k)}
                onChange={(v) => setDrafts((d) => ({ ...d, [k]: v }))}
              />
            </Form.Item>
          );
        })}
      </Form>
      {keys.length > 0 && (
        <Space>
          <Button type="primary" loading={saving} onClick={save}>
            保存配置
          </Button>
          <Button onClick={() => setDrafts(base)}>撤销更改</Button>
        </Space>
      )}
      <DirectoryPicker
        open={!!picking}
        start={picking ? asText(drafts[picking]) : undefined}
        onClose={() => setPicking(undefined)}
        onPick={(p) => {
          const k = picking!;
          setDrafts((d) => ({ ...d, [k]: p }));
          setPicking(undefined);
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
          <>
            <Typography.Title level={5}>配置</Typography.Title>
            <PluginConfigForm id={open} onSaved={res.reload} />
            <Typography.Title level={5} style={{ marginTop: 24 }}>
              运行输出
            </Typography.Title>
            <RuntimeLogs id={open} />
          </>
        )}
      </Drawer>
    </Page>
  );
}
