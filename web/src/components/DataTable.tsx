import { Empty, Spin, Table } from 'antd';
import type { ReactNode } from 'react';
import type { Loaded } from '../hooks';
import { asText, ErrorText, rowsOf } from './common';

// Apart from the other page parts: the table is a large part of the library and the overview,
// the first page most visits open, shows none.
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
