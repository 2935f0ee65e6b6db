import { Button, Card, Col, Drawer, Empty, Row, Select, Space, Table, Tag, Tree, Typography } from 'antd';
import dayjs from 'dayjs';
import { useState } from 'react';
import { asText, ErrorText, failedEmpty, LoadState, Page, zh } from '../components/common';
import { actionsColumn, CellText, TABLE_SCROLL } from '../components/DataTable';
import { InlineNotices } from '../components/Notices';
import { useGet } from '../hooks';
import { ChainActions, EnsureSpawn } from './brain/ChainActions';
import { ChainDetail, type ChainRow } from './brain/ChainDetail';

interface Enriched {
  items?: ChainRow[];
  total?: number;
  offset?: number;
  limit?: number;
}
interface ChainTreeReply {
  main?: ChainRow | null;
  children?: ChainRow[];
}

const STATUS_COLOR: Record<string, string> = { active: 'green', completed: 'blue', archived: 'default' };
const STATUSES = ['active', 'completed', 'archived'];

const StatusTag = ({ s }: { s?: string }) => (
  <Tag color={STATUS_COLOR[s ?? ''] ?? 'orange'} title={asText(s)}>
    {zh(s)}
  </Tag>
);
const chainTitle = (c: ChainRow) => asText(c.purpose) || c.id.slice(0, 8);
const when = (t?: string) => (t ? dayjs(t).format('YYYY-MM-DD HH:mm:ss') : '');

export default function Brain() {
  const [status, setStatus] = useState<string>();
  const [page, setPage] = useState({ current: 1, size: 20 });
  const q = new URLSearchParams({ offset: String((page.current - 1) * page.size), limit: String(page.size) });
  if (status) q.set('status', status);
  const list = useGet<Enriched>(`/api/chains/enriched?${q}`);
  const tree = useGet<ChainTreeReply>('/api/chains/tree');
  const [open, setOpen] = useState<ChainRow>();
  const [error, setError] = useState<string>();
  const reload = () => {
    list.reload();
    tree.reload();
  };
  const done = (what: string) => {
    setError(undefined);
    reload();
    if (what === '链已永久删除' || what === '链已归档') setOpen(undefined);
  };
  const actions = (c: ChainRow) => <ChainActions chain={c} onDone={done} onError={setError} />;

  const t = tree.data;
  const treeData = t?.main
    ? [
        {
          key: t.main.id,
          title: (
            <span>
              <Tag color="gold">主链</Tag>
              {chainTitle(t.main)} <StatusTag s={t.main.status} />
            </span>
          ),
          chain: t.main,
          children: (t.children ?? []).map((c) => ({
            key: c.id,
            title: (
              <span>
                {chainTitle(c)} <StatusTag s={c.status} />
              </span>
            ),
            chain: c,
          })),
        },
      ]
    : [];

  const items = list.data?.items ?? [];
  return (
    <Page
      title="大脑与链"
      extra={
        <Space>
          <EnsureSpawn onDone={reload} />
          <Button onClick={reload}>刷新</Button>
        </Space>
      }
    >
      <ErrorText error={error} />
      <Row gutter={[16, 16]}>
        <Col xs={24} xxl={8}>
          <Card title="链树" size="small">
            <LoadState res={tree} what="链树" />
            {failedEmpty(tree) ? null : treeData.length ? (
              <Tree
                aria-label="链树"
                defaultExpandAll
                treeData={treeData}
                selectedKeys={open ? [open.id] : []}
                onSelect={(_, info) => setOpen((info.node as unknown as { chain: ChainRow }).chain)}
              />
            ) : (
              <Empty description={tree.loading ? '加载中' : '没有主链'} />
            )}
          </Card>
        </Col>
        <Col xs={24} xxl={16}>
          <Card
            title="全部链"
            size="small"
            extra={
              <Select
                allowClear
                placeholder="按状态筛选"
                aria-label="按状态筛选"
                style={{ width: 160 }}
                value={status}
                options={STATUSES.map((s) => ({ value: s, label: zh(s) }))}
                onChange={(v) => {
                  setStatus(v);
                  setPage({ ...page, current: 1 });
                }}
              />
            }
          >
            <LoadState res={list} what="链列表" />
            {!failedEmpty(list) && <Table<ChainRow>
              size="small"
              rowKey="id"
              scroll={TABLE_SCROLL}
          tableLayout="auto"
              loading={list.loading}
              dataSource={items}
              locale={{ emptyText: <Empty description="暂无链" /> }}
              pagination={{
                current: page.current,
                pageSize: page.size,
                total: list.data?.total ?? 0,
                showSizeChanger: true,
                pageSizeOptions: [20, 50, 100, 200],
                onChange: (current, size) => setPage({ current, size }),
              }}
              columns={[
                {
                  title: '目的',
                  key: 'purpose',
                  render: (_, c) => (
                    <CellText>
                      {c.is_main ? <Tag color="gold">主链</Tag> : null}
                      <Typography.Link onClick={() => setOpen(c)}>{chainTitle(c)}</Typography.Link>
                    </CellText>
                  ),
                },
                { title: '状态', key: 'status', render: (_, c) => <StatusTag s={c.status} /> },
                { title: '节点数', dataIndex: 'node_count', key: 'node_count' },
                { title: '路由键', key: 'routing_key', render: (_, c) => asText(c.routing_key) || '—' },
                {
                  title: '活跃技能',
                  key: 'skills',
                  render: (_, c) => (c.active_skills?.length ? c.active_skills.map((s) => <Tag key={s}>{s}</Tag>) : '—'),
                },
                { title: '父链', key: 'parent', render: (_, c) => asText(c.parent_chain_id).slice(0, 8) || '—' },
                { title: '创建时间', key: 'created_at', render: (_, c) => <span title={asText(c.created_at)}>{when(c.created_at)}</span> },
                actionsColumn<ChainRow>(actions),
              ]}
            />}
          </Card>
        </Col>
      </Row>
      <Drawer
        // Wide windows give the chain its room; a narrow one keeps the list beside it in view.
        width="max(820px, min(1400px, 70vw))"
        open={!!open}
        onClose={() => setOpen(undefined)}
        title={open ? `链 ${chainTitle(open)}` : ''}
        destroyOnHidden
      >
        <ErrorText error={error} />
        {open && (
          <InlineNotices>
            <ChainDetail key={open.id} chain={open} actions={actions(open)} />
          </InlineNotices>
        )}
      </Drawer>
    </Page>
  );
}
