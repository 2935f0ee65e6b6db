import { Empty, Spin, Table } from 'antd';
import { Fragment, type ReactNode, useState } from 'react';
import type { Loaded } from '../hooks';
import { asText, failedEmpty, LoadState, rowsOf, when, yesNo, zh } from './common';

type Row = Record<string, unknown>;

// A column named by its key (its Chinese title from KEY_TITLES, its value shown as text: a time
// in local form, a flag as 是/否, a state by its Chinese name), or with a title of its own and, where plain text is not enough, its own rendering of the row. A column
// `fixed` at the right stays in view while the others scroll (a row's own controls).
export type Column =
  | string
  | { key: string; title: string; width?: number; fixed?: 'right'; render?: (row: Row) => ReactNode };

// How every table of the console is laid out: as wide as its area, its columns sharing that
// width by their content (with automatic layout) and their cells' text wrapped and cut within
// it, so that a table is wider than its area only when its controls alone are (it then scrolls
// sideways inside the page); the row's controls in a column pinned at the right edge. With a
// pinned column the library also gives an expanded row's content the visible width of the
// table, so that a table inside it is laid out within the page.
export const TABLE_SCROLL = { x: '100%' } as const;

// The Chinese titles of the columns named by key alone.
const KEY_TITLES: Record<string, string> = {
  id: 'ID',
  name: '名称',
  version: '版本',
  status: '状态',
  is_enabled: '启用',
  enabled: '启用',
  error_msg: '错误信息',
  description: '说明',
  source: '来源',
  runtime: '运行方式',
  instance_id: '实例 ID',
  application_id: '应用',
  chain_id: '链',
  pid: '进程号',
  started_at: '启动时间',
  created_at: '创建时间',
  updated_at: '更新时间',
  model_key: '模型标识',
  upstream_model_id: '上游模型',
  display_name: '显示名称',
  supports_tools: '支持工具调用',
  stale: '上游已下线',
  traits: '特质',
  speaking_style: '说话风格',
  values: '价值观',
  changed_by: '修改者',
  content: '内容',
  user_name: '用户',
  event_time: '发生时间',
  importance_score: '重要性',
  strength: '强度',
  access_count: '访问次数',
  node_type: '类型',
  title: '标题',
  confidence_score: '置信度',
  success_count: '成功次数',
  failure_count: '失败次数',
  created_time: '创建时间',
  updated_time: '更新时间',
  relation_type: '关系',
  relation: '关系',
  weight: '权重',
  target: '目标',
  path: '路径',
  type: '类型',
};

const STATE_KEYS = new Set(['status', 'source', 'runtime', 'node_type', 'type', 'role', 'relation_type']);

// A value of a column named by key, as a person reads it.
export function cellValue(key: string, v: unknown): string {
  if (typeof v === 'boolean') return yesNo(v);
  if (/(_at|_time)$/.test(key)) return when(v);
  if (STATE_KEYS.has(key)) return zh(v);
  if (typeof v === 'number' && !Number.isInteger(v)) return v.toFixed(3);
  return asText(v);
}

// Values that are read as one and never broken across lines: a time ("2026-12-17 13:25:36",
// "13:25:36"), an address with its scheme ("http://127.0.0.1:9100/v1") and a host with its
// port ("127.0.0.1:9100").
const WHOLE =
  /(\d{4}-\d\d-\d\d(?:[ T]\d\d:\d\d(?::\d\d(?:\.\d+)?)?(?:Z|[+-]\d\d:?\d\d)?)?|\b\d\d:\d\d:\d\d\b|[a-z][a-z0-9+.-]*:\/\/[^\s<>"']+|\b(?:\d{1,3}\.){3}\d{1,3}(?::\d+)?\b|\blocalhost:\d+\b)/i;

// A text that may wrap after the separators of names, paths and keys ("tool.pre_execute",
// "/data/skills"), so that a narrow column breaks it there and not inside a word; a time or
// an address in it stays on one line.
export function breakable(text: string): ReactNode {
  const pieces = text.split(new RegExp(WHOLE.source, 'gi'));
  if (pieces.length === 1) return separated(text);
  return pieces.map((p, i) =>
    i % 2 ? (
      <span key={i} className="nobreak">
        {p}
      </span>
    ) : (
      <Fragment key={i}>{separated(p)}</Fragment>
    ),
  );
}

function separated(text: string): ReactNode {
  const parts = text.split(/(?<=[._/:=-])(?=[^._/:=\s-])/);
  if (parts.length < 2) return text;
  return parts.map((p, i) => (
    <Fragment key={i}>
      {p}
      {i < parts.length - 1 && <wbr />}
    </Fragment>
  ));
}

// A value shown whole on one line wherever it stands (a time, an address).
export function Whole({ children }: { children: ReactNode }) {
  return <span className="nobreak">{children}</span>;
}

// A cell's text within a bounded width and at most three lines: a long value is cut, the
// whole of it on hover (its title), so a row stays short and the table no wider than it needs.
export function CellText({ children, full }: { children: ReactNode; full?: string }) {
  const title = full ?? (typeof children === 'string' ? children : undefined);
  return (
    <div className="cell-text" title={title || undefined}>
      {typeof children === 'string' ? breakable(children) : children}
    </div>
  );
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
  empty?: ReactNode;
  // What a row opens on when clicked (its details), if it opens at all.
  expand?: (row: Row) => ReactNode;
}) {
  const [opened, setOpened] = useState<(string | number)[]>([]);
  const given: Column[] =
    props.columns ??
    [...new Set(props.rows.slice(0, 50).flatMap((r) => Object.keys(r ?? {})))].slice(0, 10);
  const cols = given.map((c) => {
    const { key, title, width, fixed, render } =
      typeof c === 'string' ? { key: c, title: KEY_TITLES[c] ?? c, width: undefined, fixed: undefined, render: undefined } : c;
    return {
      title,
      width,
      fixed,
      dataIndex: key,
      key,
      render: (v: unknown, r: Row) => <CellText>{render ? render(r) : cellValue(key, v)}</CellText>,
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
      tableLayout="auto"
      // A row that opens does so on a click anywhere on it, marked by a small arrow before its
      // first cell rather than a column of its own: the table keeps its width for its values.
      expandable={
        props.expand
          ? {
              expandedRowRender: (r: Row) => props.expand?.(r),
              expandRowByClick: true,
              showExpandColumn: false,
              expandedRowKeys: opened,
              onExpand: (open: boolean, r: Row) => {
                const k = r.__key as string | number;
                setOpened((xs) => (open ? [...xs, k] : xs.filter((x) => x !== k)));
              },
            }
          : undefined
      }
      rowClassName={props.expand ? (r: Row) => (opened.includes(r.__key as string | number) ? 'row-opens row-open' : 'row-opens') : undefined}
      locale={{ emptyText: props.empty ?? <Empty description="暂无数据" /> }}
    />
  );
}

// A list page body: the table of the reply's rows, or in its place the failed load with a
// retry (never an empty table for it); rows of an earlier load stay, marked as stale.
export function ListOf(props: {
  res: Loaded<unknown>;
  columns?: Column[];
  actions?: (row: Row) => ReactNode;
  rowKey?: string;
  pageSize?: number;
  what?: string;
  empty?: ReactNode;
  expand?: (row: Row) => ReactNode;
}) {
  const { res } = props;
  return (
    <Spin spinning={res.loading}>
      <LoadState res={res} what={props.what} />
      {!failedEmpty(res) && (
        <DataTable
          rows={rowsOf(res.data)}
          columns={props.columns}
          actions={props.actions}
          rowKey={props.rowKey}
          pageSize={props.pageSize}
          expand={props.expand}
          empty={res.data === undefined && res.loading ? <Empty description="加载中" /> : props.empty}
        />
      )}
    </Spin>
  );
}
