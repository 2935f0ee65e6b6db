import { Button, Input, InputNumber, Select, Space, Switch } from 'antd';
import { asText } from './common';

// One input of a schema-driven form. The settings schema and the plug-in schemas describe
// fields alike (a value type, allowed values, bounds, a format, a secret flag), so both forms
// render through here. A field's draft is what its input holds; `fromDraft` turns it back
// into the value to send.
export interface FieldSpec {
  type?: string;
  enum?: unknown[];
  minimum?: number;
  maximum?: number;
  step?: number;
  format?: string;
  secret?: boolean;
}

export type FieldKind = 'switch' | 'number' | 'integer' | 'select' | 'secret' | 'text' | 'textarea' | 'json' | 'tags' | 'directory';
export type Draft = string | number | boolean | null | string[];

export function fieldKind(s: FieldSpec): FieldKind {
  const t = (s.type ?? 'string').toLowerCase();
  if (s.secret) return 'secret';
  if (Array.isArray(s.enum) && s.enum.length > 0) return 'select';
  if (t === 'boolean' || t === 'bool') return 'switch';
  if (t === 'integer' || t === 'int') return 'integer';
  if (t === 'number' || t === 'float') return 'number';
  if (t === 'array') return 'tags';
  if (t === 'json' || t === 'object') return 'json';
  if (s.format === 'directory') return 'directory';
  if (s.format === 'textarea') return 'textarea';
  return 'text';
}

export function toDraft(kind: FieldKind, v: unknown): Draft {
  switch (kind) {
    case 'switch':
      return v === true || v === 'true';
    case 'number':
    case 'integer': {
      if (v === null || v === undefined || v === '') return null;
      const n = Number(v);
      return Number.isFinite(n) ? n : null;
    }
    case 'json':
      return v === undefined ? '' : JSON.stringify(v, null, 2);
    case 'tags':
      return Array.isArray(v) ? v.map(asText) : typeof v === 'string' && v ? v.split(',').map((x) => x.trim()) : [];
    case 'select':
      return v === undefined || v === null ? null : (v as string | number);
    default:
      return asText(v);
  }
}

// Throws with a Chinese message when the draft cannot be a value (broken JSON).
export function fromDraft(kind: FieldKind, d: Draft): unknown {
  if (kind !== 'json') return d;
  const text = String(d ?? '').trim();
  if (!text) return null;
  try {
    return JSON.parse(text);
  } catch {
    throw new Error('JSON 格式不正确');
  }
}

export const sameDraft = (a: Draft, b: Draft) => JSON.stringify(a) === JSON.stringify(b);

export function FieldInput(props: {
  id: string;
  spec: FieldSpec;
  kind: FieldKind;
  value: Draft;
  onChange: (v: Draft) => void;
  secretPlaceholder?: string;
  onBrowse?: () => void;
}) {
  const { id, spec, kind, value, onChange } = props;
  switch (kind) {
    case 'switch':
      return <Switch id={id} checked={value === true} onChange={onChange} />;
    case 'number':
    case 'integer':
      return (
        <InputNumber
          id={id}
          style={{ width: 240 }}
          value={value as number | null}
          min={spec.minimum}
          max={spec.maximum}
          step={spec.step ?? (kind === 'integer' ? 1 : undefined)}
          onChange={(v) => onChange(v === null || v === undefined ? null : Number(v))}
        />
      );
    case 'select':
      return (
        <Select
          id={id}
          style={{ width: 240 }}
          value={value as string | null}
          options={(spec.enum ?? []).map((x) => ({ value: x as string, label: asText(x) }))}
          onChange={onChange}
        />
      );
    case 'secret':
      return (
        <Input.Password
          id={id}
          value={value as string}
          autoComplete="new-password"
          placeholder={props.secretPlaceholder}
          onChange={(e) => onChange(e.target.value)}
        />
      );
    case 'json':
    case 'textarea':
      return (
        <Input.TextArea
          id={id}
          value={value as string}
          autoSize={{ minRows: 2, maxRows: 12 }}
          style={kind === 'json' ? { fontFamily: 'monospace' } : undefined}
          onChange={(e) => onChange(e.target.value)}
        />
      );
    case 'tags':
      return (
        <Select
          id={id}
          mode="tags"
          style={{ width: '100%' }}
          value={value as string[]}
          tokenSeparators={[',']}
          open={false}
          onChange={(v: string[]) => onChange(v)}
        />
      );
    case 'directory':
      return (
        <Space.Compact style={{ width: '100%' }}>
          <Input id={id} value={value as string} onChange={(e) => onChange(e.target.value)} />
          <Button onClick={props.onBrowse}>浏览</Button>
        </Space.Compact>
      );
    default:
      return <Input id={id} value={value as string} onChange={(e) => onChange(e.target.value)} />;
  }
}
