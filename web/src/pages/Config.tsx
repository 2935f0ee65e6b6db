import { App as AntApp, Alert, Badge, Button, Card, Empty, Form, Input, Space, Spin, Tabs, Typography } from 'antd';
import { type ReactNode, useEffect, useMemo, useRef, useState } from 'react';
import { get, put } from '../api';
import { asText, LoadState, Page, RuntimeError } from '../components/common';
import { McpServersField, type RunState } from '../components/McpServersForm';
import { fieldTitle, moduleTitle, settingDescription } from '../components/settingTitles';
import { orderedKeys } from '../components/settingText';
import { type Draft, FieldInput, type FieldKind, type FieldSpec, fieldKind, fromDraft, sameDraft, toDraft } from '../components/SchemaField';

interface SchemaField extends FieldSpec {
  key: string;
  title?: string;
  description?: string;
  default?: unknown;
  value?: unknown;
}
interface SchemaModule {
  module: string;
  title?: string;
  description?: string;
  fields: SchemaField[];
}
interface Schema {
  modules: SchemaModule[];
}

// The longest one-line text a setting takes from this form; longer texts (a pasted document, say)
// are refused here, naming the limit. Multi-line settings (prompts, JSON) are not bounded here.
const TEXT_LIMIT = 2000;

// Why a draft cannot be saved, in Chinese, naming the bound it breaks; empty when it can.
function boundError(f: SchemaField, kind: FieldKind, d: Draft): string {
  if ((kind === 'number' || kind === 'integer') && typeof d === 'number') {
    if (f.minimum !== undefined && d < f.minimum) return `不能小于 ${f.minimum}（允许范围 ${f.minimum} – ${f.maximum ?? '不限'}）`;
    if (f.maximum !== undefined && d > f.maximum) return `不能大于 ${f.maximum}（允许范围 ${f.minimum ?? '不限'} – ${f.maximum}）`;
  }
  if ((kind === 'text' || kind === 'secret' || kind === 'directory') && typeof d === 'string' && [...d].length > TEXT_LIMIT) {
    return `太长了：最多 ${TEXT_LIMIT} 个字符，当前 ${[...d].length} 个`;
  }
  return '';
}

const fieldID = (key: string) => `cfg-${key.replace(/[^A-Za-z0-9_-]/g, '_')}`;

// A secret's input starts empty whatever is stored: the schema only says whether one is set
// (the mask), and an empty input means "keep it", so the mask is never written back.
function baseline(schema: Schema | undefined): Record<string, Draft> {
  const out: Record<string, Draft> = {};
  for (const m of schema?.modules ?? [])
    for (const f of m.fields) out[f.key] = f.secret ? '' : toDraft(fieldKind(f), f.value);
  return out;
}

function changed(kind: FieldKind, draft: Draft, base: Draft): boolean {
  if (kind === 'secret') return typeof draft === 'string' && draft !== '';
  return !sameDraft(draft, base);
}

// A setting's description with the values and keys it names (written in lower case: "json",
// "milvus", "in-process") shown as code.
function withCode(text: string): ReactNode {
  const parts = text.split(/(?<![A-Za-z0-9])([a-z][a-z0-9_.-]*[a-z0-9]|[a-z])(?![A-Za-z0-9])/);
  return parts.map((p, i) => (i % 2 ? <code key={i}>{p}</code> : p));
}

const MCP_KEY = 'mcp.servers_json';

// The servers of a refused save's answer ({"error": ..., "servers": [...]}), when it has them.
function refusedServers(raw: string | undefined): RunState[] | undefined {
  try {
    const v = JSON.parse(raw ?? '');
    return Array.isArray(v?.servers) ? (v.servers as RunState[]) : undefined;
  } catch {
    return undefined;
  }
}

export default function Config() {
  const { message } = AntApp.useApp();
  const [schema, setSchema] = useState<Schema>();
  const [loadError, setLoadError] = useState<string>();
  const [base, setBase] = useState<Record<string, Draft>>({});
  const [drafts, setDrafts] = useState<Record<string, Draft>>({});
  const [errors, setErrors] = useState<Record<string, string>>({});
  // How each MCP server went that the last refused save of the server list named.
  const [mcpRefused, setMcpRefused] = useState<RunState[]>();
  const [saving, setSaving] = useState(false);
  const [query, setQuery] = useState('');

  // Only the latest read of the settings sets the form: an earlier one that answers later
  // would put back what was stored before.
  const reads = useRef(0);
  // `sent` is the form as a save found it: a field the operator has edited since then (while
  // the save and this read were under way) keeps the edit rather than the stored value.
  const load = async (keep: Record<string, Draft> = {}, sent?: Record<string, Draft>) => {
    const read = ++reads.current;
    try {
      const s = await get<Schema>('/api/config/schema');
      if (read !== reads.current) return;
      const b = baseline(s);
      setSchema(s);
      setBase(b);
      setDrafts((now) => {
        const next = { ...b, ...keep };
        if (!sent) return next;
        for (const [k, v] of Object.entries(now)) {
          if (k in sent && !sameDraft(v, sent[k])) next[k] = v;
        }
        return next;
      });
      setLoadError(undefined);
    } catch (e) {
      if (read === reads.current) setLoadError((e as Error).message);
    }
  };
  useEffect(() => {
    void load();
  }, []);

  const fields = useMemo(() => {
    const m = new Map<string, SchemaField>();
    for (const mod of schema?.modules ?? []) for (const f of mod.fields) m.set(f.key, f);
    return m;
  }, [schema]);

  const dirty = [...fields.values()].filter((f) => changed(fieldKind(f), drafts[f.key], base[f.key]));

  // Only the fields the operator changed go out, one request each: the server validates and
  // applies a setting at a time, and a refusal of one leaves the others saved.
  const save = async () => {
    const sent = drafts;
    setSaving(true);
    const failed: Record<string, string> = {};
    const keep: Record<string, Draft> = {};
    let saved = 0;
    for (const f of dirty) {
      const kind = fieldKind(f);
      const bound = boundError(f, kind, drafts[f.key]);
      if (bound) {
        failed[f.key] = bound;
        keep[f.key] = drafts[f.key];
        continue;
      }
      try {
        const value = fromDraft(kind, drafts[f.key]);
        await put(`/api/config/${encodeURIComponent(f.key)}`, { value });
        saved += 1;
        if (f.key === MCP_KEY) setMcpRefused(undefined);
      } catch (e) {
        const err = e as Error & { body?: string; raw?: string };
        failed[f.key] = err.body ?? err.message;
        keep[f.key] = drafts[f.key];
        if (f.key === MCP_KEY) setMcpRefused(refusedServers(err.raw));
      }
    }
    setErrors(failed);
    await load(keep, sent);
    setSaving(false);
    if (saved) message.success(`已保存 ${saved} 项设置`);
  };

  const reset = () => {
    setDrafts(base);
    setErrors({});
    setMcpRefused(undefined);
  };

  const failedKeys = Object.keys(errors);
  // A search over every tab: a setting matches by its key, its title or its text.
  const q = query.trim().toLowerCase();
  const matches = (f: SchemaField) =>
    !q ||
    [f.key, fieldTitle(f.key, f.title), f.description ? settingDescription(f.description) : ''].some((t) => t.toLowerCase().includes(q));
  const modules = (schema?.modules ?? [])
    .map((m) => ({ ...m, fields: orderedKeys(m.module, m.fields.map((f) => f.key)).map((k) => m.fields.find((f) => f.key === k)!).filter(matches) }))
    .filter((m) => !q || m.fields.length > 0);
  const tabs = modules.map((m) => {
    const n = m.fields.filter((f) => changed(fieldKind(f), drafts[f.key], base[f.key])).length;
    return {
      key: m.module,
      label: (
        <Badge count={n} size="small" offset={[8, 0]}>
          <span title={m.module}>{moduleTitle(m.module, m.title)}</span>
        </Badge>
      ),
      children: (
        <Card size="small">
          {m.description && <Typography.Paragraph type="secondary">{settingDescription(m.description)}</Typography.Paragraph>}
          <Form layout="vertical">
            {m.fields.map((f) => {
              const kind = fieldKind(f);
              const id = fieldID(f.key);
              const secretSet = f.secret && asText(f.value) !== '';
              const live = boundError(f, kind, drafts[f.key] ?? null);
              const shownError = errors[f.key] || live;
              return (
                <Form.Item
                  key={f.key}
                  htmlFor={id}
                  label={
                    <Space>
                      <span>{fieldTitle(f.key, f.title)}</span>
                      <Typography.Text type="secondary" code>
                        {f.key}
                      </Typography.Text>
                    </Space>
                  }
                  validateStatus={shownError ? 'error' : undefined}
                  help={shownError ? <RuntimeError text={shownError} /> : undefined}
                  extra={f.description ? withCode(settingDescription(f.description)) : undefined}
                >
                  {(() => {
                    const input = (
                      <FieldInput
                        id={id}
                        spec={f}
                        kind={kind}
                        value={drafts[f.key] ?? null}
                        secretPlaceholder={secretSet ? '已设置，留空则保持不变' : '未设置'}
                        onChange={(v) => setDrafts((d) => ({ ...d, [f.key]: v }))}
                      />
                    );
                    // The MCP servers also as a form, the raw text beside it.
                    if (f.key !== MCP_KEY) return input;
                    return (
                      <McpServersField
                        value={asText(drafts[f.key])}
                        saved={asText(base[f.key])}
                        refused={mcpRefused}
                        onChange={(v) => setDrafts((d) => ({ ...d, [f.key]: v }))}
                        raw={input}
                      />
                    );
                  })()}
                </Form.Item>
              );
            })}
          </Form>
        </Card>
      ),
    };
  });

  return (
    <Page title="系统设置">
      {/* The save bar stays at the top of the window while the fields below scroll. */}
      <div className="sticky-actions" data-testid="config-actions">
        <Typography.Text type="secondary">
          {dirty.length ? `已修改 ${dirty.length} 项，尚未保存` : '修改后点“保存更改”生效'}
        </Typography.Text>
        <Space style={{ marginLeft: 'auto' }}>
          <Button onClick={reset} disabled={dirty.length === 0 || saving || undefined}>
            撤销更改
          </Button>
          <Button type="primary" onClick={save} loading={saving} disabled={dirty.length === 0 || undefined}>
            保存更改{dirty.length ? `（${dirty.length}）` : ''}
          </Button>
        </Space>
      </div>
      {loadError && <LoadState res={{ data: schema, error: loadError, loading: false, reload: () => void load() }} what="设置" />}
      {failedKeys.length > 0 && (
        <Alert
          type="error"
          showIcon
          style={{ marginBottom: 12 }}
          message="以下设置未保存"
          description={
            <ul style={{ margin: 0, paddingLeft: 20 }}>
              {failedKeys.map((k) => (
                <li key={k}>
                  <Typography.Text code>{k}</Typography.Text>：<RuntimeError text={errors[k]} />
                </li>
              ))}
            </ul>
          }
        />
      )}
      {!(loadError && !schema) && (
        <Spin spinning={!schema && !loadError}>
          <Input.Search
            allowClear
            aria-label="搜索设置"
            placeholder="搜索设置：键名、名称或说明"
            style={{ maxWidth: 420, marginBottom: 12 }}
            value={query}
            onChange={(e) => setQuery(e.target.value)}
          />
          {q && tabs.length === 0 ? <Empty description={`没有与“${query.trim()}”相符的设置`} /> : <Tabs items={tabs} tabPosition="left" />}
        </Spin>
      )}
    </Page>
  );
}
