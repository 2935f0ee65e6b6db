import { Empty, Spin, Table } from 'antd';
import type { ReactNode } from 'react';
import type { Loaded } from '../hooks';
import { asText, ErrorText, rowsOf } from './common';

type Row = Record<string, unknown>;

// A column named by its key (the key is its title and its value is shown as text), or with a
// title of its own and, where plain text is not enough, its own rendering of the row.
export type Column = string | { key: string; title: string; width?: number; render?: (row: Row) => ReactNode };

// Apart from the other page parts: the table is a large part of the library and the overview,
// the first page most visits open, shows none.
export function DataTable(props: {
  rows: Row[];
  columns?: Column[];
  actions?: (row: Row) => ReactNode;
  rowKey?: string;
  pageSize?: number;
  // Many columns: the table scrolls sideways instead of squeezing them.
  wide?: boolean;
}) {
  const given: Column[] =
    props.columns ??
    [...new Set(props.rows.slice(0, 50).flatMap((r) => Object.keys(r ?? {})))].slice(0, 10);
  const cols = given.map((c) => {
    const { key, title, width, render } = typeof c === 'string' ? { key: c, title: c, width: undefined, render: undefined } : c;
    return {
      title,
      width,
      dataIndex: key,
      key,
      ellipsis: true,
      render: (v: unknown, r: Row) => (render ? render(r) : asText(v)),
    };
  });
  if (props.actions)
    cols.push({
      title: '操作',
      width: undefined,
      key: '__actions',
      dataIndex: '__actions',
      ellipsis: false,
      render: (_: unknown, r: Row) => props.actions!(r),
    });
  return (
    <Table
      size="small"
      dataSource={props.rows.map((r, i) => ({ ...r, __key: asText(r?.[props.rowKey ?? 'id']) || i }))}
      rowKey="__key"
      columns={cols}
      pagination={props.pageSize === 0 ? false : { pageSize: props.pageSize ?? 20 }}
      scroll={props.wide ? { x: 'max-content' } : undefined}
      locale={{ emptyText: <Empty description="暂无数据" /> }}
    />
  );
}

// A list page body: error, spinner or table of the reply's rows.
export function ListOf(props: {
  res: Loaded<unknown>;
  columns?: Column[];
  actions?: (row: Row) => ReactNode;
  rowKey?: string;
  pageSize?: number;
  wide?: boolean;
}) {
  const { res } = props;
  return (
    <Spin spinning={res.loading}>
      <ErrorText error={res.error} />
      <DataTable rows={rowsOf(res.data)} columns={props.columns} actions={props.actions} rowKey={props.rowKey} pageSize={props.pageSize} wide={props.wide} />
    </Spin>
  );
}
