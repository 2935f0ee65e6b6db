import { Button, Empty, Form, Space, Typography } from 'antd';
import { type ReactNode, useEffect, useMemo, useState } from 'react';
import { asText, ErrorText } from './common';
import { DirectoryPicker } from './DirectoryPicker';
import { type Draft, FieldInput, type FieldSpec, fieldKind, fromDraft, sameDraft, toDraft } from './SchemaField';

export interface SchemaEntry extends FieldSpec {
  default?: unknown;
  description?: string;
  required?: boolean;
}

// The form over a configuration object and the schema of its members, shared by the plug-in
// and application pages. A member the operator leaves alone goes back exactly as it came, so a
// secret's mask returns unchanged and the server keeps the stored secret for it; members the
// stored configuration lacks are sent only once changed, so defaults are not written in.
// `config` and `schema` must keep their identity between renders of one load.
export function SchemaForm(props: {
  idPrefix: string;
  schema: Record<string, SchemaEntry>;
  config: Record<string, unknown>;
  onSave: (config: Record<string, unknown>) => Promise<void>;
  empty: string;
  extra?: ReactNode;
  // The Chinese title and description of a member; by default its key and the schema's text.
  textOf?: (key: string, given?: string) => { title: string; description?: string };
  // The order of the fields (key order when none is given).
  order?: (keys: string[]) => string[];
}) {
  const { schema, config } = props;
  const base = useMemo(() => {
    const b: Record<string, Draft> = {};
    for (const [k, s] of Object.entries(schema)) b[k] = toDraft(fieldKind(s), k in config ? config[k] : s.default);
    return b;
  }, [schema, config]);
  const [drafts, setDrafts] = useState<Record<string, Draft>>(base);
  const [error, setError] = useState<string>();
  const [saving, setSaving] = useState(false);
  const [picking, setPicking] = useState<string>();
  // A member added to the schema starts from its base; edits of the others are kept. A new
  // configuration (after a save) comes with a new form: the caller keys it by its load.
  useEffect(() => setDrafts((d) => ({ ...base, ...Object.fromEntries(Object.entries(d).filter(([k]) => k in base)) })), [base]);

  const save = async () => {
    const out: Record<string, unknown> = {};
    try {
      for (const [k, s] of Object.entries(schema)) {
        const touched = !sameDraft(drafts[k], base[k]);
        if (touched) out[k] = fromDraft(fieldKind(s), drafts[k]);
        else if (k in config) out[k] = config[k];
      }
    } catch (e) {
      setError((e as Error).message);
      return;
    }
    setSaving(true);
    try {
      await props.onSave(out);
      setError(undefined);
    } catch (e) {
      setError((e as Error).message);
    } finally {
      setSaving(false);
    }
  };

  const fieldID = (key: string) => `${props.idPrefix}-${key.replace(/[^A-Za-z0-9_-]/g, '_')}`;
  const keys = props.order ? props.order(Object.keys(schema)) : Object.keys(schema).sort();
  return (
    <>
      <ErrorText error={error} />
      {keys.length === 0 && <Empty description={props.empty} />}
      <Form layout="vertical">
        {keys.map((k) => {
          const s = schema[k];
          const fid = fieldID(k);
          const text = props.textOf?.(k, s.description) ?? { title: k, description: s.description };
          return (
            <Form.Item
              key={k}
              htmlFor={fid}
              required={s.required}
              label={
                text.title === k ? (
                  <Typography.Text code>{k}</Typography.Text>
                ) : (
                  <Space size={6}>
                    <span>{text.title}</span>
                    <Typography.Text type="secondary" code>
                      {k}
                    </Typography.Text>
                  </Space>
                )
              }
              extra={text.description}
            >
              <FieldInput
                id={fid}
                spec={s}
                kind={fieldKind(s)}
                value={drafts[k] ?? null}
                onBrowse={() => setPicking(k)}
                onChange={(v) => setDrafts((d) => ({ ...d, [k]: v }))}
              />
            </Form.Item>
          );
        })}
      </Form>
      {props.extra}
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
