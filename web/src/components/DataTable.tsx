import { Empty, Spin, Table } from 'antd';
import type { ReactNode } from 'react';
import type { Loaded } from '../hooks';
import { asText, ErrorText, rowsOf } from './common';

type Row = Record<string, unknown>;

// A column named by its key (the key is its title and its value is shown as text), or with a
// title of its own and, where plain text is not enough, its own rendering of the row. A column
// `fixed` at the right stays in view while the others scroll (a row's own controls).
export type Column =
  | string
  | { key: string; title: string; width?: number; fixed?: 'right'; render?: (row: Row) => ReactNode };

// How every table of the console is laid out: as wide as its content, scrolled sideways inside
// the page when that is wider than the page, its cells' text wrapped at a bounded width, and the
// row's controls in a column pinned at the right edge. With a pinned column the library also
// gives an expanded row's content the visible width of the table, so that a table inside it is
// laid out within the page, not within the outer table's content width.
export const TABLE_SCROLL = { x: 'max-content' } as const;

// A cell's text, wrapped within a bounded width: a long value makes its row taller, never the
// table wider than it needs to be.
export function CellText({ children }: { children: ReactNode }) {
  return <div className="cell-text">{children}</div>;
}

// The column of a row's controls, pinned at the right.
export function actionsColumn<R>(render: (row: R) => ReactNode) {
  return { title: '操作', key: '__actions', fixed: 'right' as const, render: (_: unknown, r: R) => render(r) };
}

// Apart from the other page parts: the table is a large part of the library and the overview,
// the first page most visits open, shows none.
export function DataTable(props: {
  rows: Row[];
  columns?: Column[];
  actions?: (row: Row) => ReactNode;
  rowKey?: string;
  pageSize?: number;
}) {
  const given: Column[] =
    props.columns ??
    [...new Set(props.rows.slice(0, 50).flatMap((r) => Object.keys(r ?? {})))].slice(0, 10);
  const cols = given.map((c) => {
    const { key, title, width, fixed, render } =
      typeof c === 'string' ? { key: c, title: c, width: undefined, fixed: undefined, render: undefined } : c;
    return {
      title,
      width,
      fixed,
      dataIndex: key,
      key,
      render: (v: unknown, r: Row) => <CellText>{render ? render(r) : asText(v)}</CellText>,
    };
  });
  return (
    <Table
      size="small"
      dataSource={props.rows.map((r, i) => ({ ...r, __key: asText(r?.[props.rowKey ?? 'id']) || i }))}
      rowKey="__key"
      columns={props.actions ? [...cols, actionsColumn<Row>(props.actions)] : cols}
      pagination={props.pageSize === 0 ? false : { pageSize: props.pageSize ?? 20 }}
      scroll={TABLE_SCROLL}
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
}) {
  const { res } = props;
  return (
    <Spin spinning={res.loading}>
      <ErrorText error={res.error} />
      <DataTable rows={rowsOf(res.data)} columns={props.columns} actions={props.actions} rowKey={props.rowKey} pageSize={props.pageSize} />
    </Spin>
  );
}
