import { Alert, Typography } from 'antd';
import type { ReactNode } from 'react';

// Server values are always shown as text, never as markup.
export function asText(v: unknown): string {
  if (v === null || v === undefined) return '';
  if (typeof v === 'string') return v;
  if (typeof v === 'number' || typeof v === 'boolean') return String(v);
  return JSON.stringify(v);
}

export function Page(props: { title: string; extra?: ReactNode; children?: ReactNode }) {
  return (
    <div>
      <div style={{ display: 'flex', alignItems: 'center', gap: 12, marginBottom: 16 }}>
        <Typography.Title level={3} style={{ margin: 0 }}>
          {props.title}
        </Typography.Title>
        <div style={{ marginLeft: 'auto' }}>{props.extra}</div>
      </div>
      {props.children}
    </div>
  );
}

export function ErrorText({ error }: { error?: string }) {
  if (!error) return null;
  return <Alert type="error" showIcon message={error} style={{ marginBottom: 12 }} />;
}

// The rows of a list reply: the reply itself when it is an array, else its first array member.
export function rowsOf(v: unknown): Record<string, unknown>[] {
  if (Array.isArray(v)) return v as Record<string, unknown>[];
  if (v && typeof v === 'object') {
    for (const x of Object.values(v)) if (Array.isArray(x)) return x as Record<string, unknown>[];
  }
  return [];
}

export function JsonView({ value }: { value: unknown }) {
  return <pre className="text">{typeof value === 'string' ? value : JSON.stringify(value, null, 2)}</pre>;
}
