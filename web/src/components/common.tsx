import { Alert, Empty, Spin, Table, Typography } from 'antd';
import type { ReactNode } from 'react';
import type { Loaded } from '../hooks';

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

export function DataTable(props: {
  rows: Record<string, unknown>[];
  columns?: string[];
  actions?: (row: Record<string, unknown>) => ReactNode;
  rowKey?: string;
}) {
  const keys =
    props.columns ??
    [...new Set(props.rows.slice(0, 50).flatMap((r) => Object.keys(r ?? {})))].slice(0, 10);
  const cols = keys.map((k) => ({
    title: k,
    dataIndex: k,
    key: k,
    ellipsis: true,
    render: (v: unknown) => asText(v),
  }));
  if (props.actions)
    cols.push({
      title: '操作',
      key: '__actions',
      dataIndex: '__actions',
      ellipsis: false,
      render: (_: unknown, r?: Record<string, unknown>) => props.actions!(r!),
    } as never);
  return (
    <Table
      size="small"
      dataSource={props.rows.map((r, i) => ({ ...r, __key: asText(r?.[props.rowKey ?? 'id']) || i }))}
      rowKey="__key"
      columns={cols}
      pagination={{ pageSize: 20 }}
      locale={{ emptyText: <Empty description="暂无数据" /> }}
    />
  );
}

// A list page body: error, spinner or table of the reply's rows.
export function ListOf(props: {
  res: Loaded<unknown>;
  columns?: string[];
  actions?: (row: Record<string, unknown>) => ReactNode;
  rowKey?: string;
}) {
  const { res } = props;
  return (
    <Spin spinning={res.loading}>
      <ErrorText error={res.error} />
      <DataTable rows={rowsOf(res.data)} columns={props.columns} actions={props.actions} rowKey={props.rowKey} />
    </Spin>
  );
}

export function JsonView({ value }: { value: unknown }) {
  return <pre className="text">{typeof value === 'string' ? value : JSON.stringify(value, null, 2)}</pre>;
}
