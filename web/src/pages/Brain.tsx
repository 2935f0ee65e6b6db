import { App as AntApp, Button, Drawer, Popconfirm, Space, Tabs, Timeline } from 'antd';
import { useState } from 'react';
import { ApiError, del, post } from '../api';
import { asText, ErrorText, JsonView, ListOf, Page } from '../components/common';
import { useGet } from '../hooks';

function ChainDetail({ id }: { id: string }) {
  const nodes = useGet<unknown>(`/api/chains/${id}/nodes`);
  const logs = useGet<unknown>(`/api/chains/${id}/llm-logs`);
  const list = (Array.isArray(nodes.data) ? nodes.data : ((nodes.data as { nodes?: unknown[] })?.nodes ?? [])) as Record<string, unknown>[];
  return (
    <Tabs
      items={[
        {
          key: 'nodes',
          label: '节点时间线',
          children: (
            <>
              <ErrorText error={nodes.error} />
              <Timeline
                items={list.map((n) => ({
                  children: (
                    <div>
                      <b>{asText(n.type ?? n.kind)}</b> {asText(n.created_at)}
                      <pre className="text">{asText(n.content)}</pre>
                    </div>
                  ),
                }))}
              />
            </>
          ),
        },
        { key: 'logs', label: '调用日志', children: <ListOf res={logs} /> },
        { key: 'raw', label: '原始数据', children: <JsonView value={nodes.data} /> },
      ]}
    />
  );
}

export default function Brain() {
  const { message } = AntApp.useApp();
  const res = useGet('/api/chains/enriched');
  const tree = useGet('/api/chains/tree');
  const [open, setOpen] = useState<string>();
  const [error, setError] = useState<string>();
  const run = async (p: Promise<unknown>, done: string) => {
    try {
      await p;
      message.success(done);
      res.reload();
      tree.reload();
    } catch (e) {
      const err = e as ApiError;
      if (err.status === 409) setError(`${err.message}（该链还有子链，请先处理子链）`);
      else setError(err.message);
    }
  };
  return (
    <Page title="大脑与链">
      <ErrorText error={error} />
      <ListOf
        res={res}
        actions={(r) => {
          const id = asText(r.id);
          return (
            <Space wrap>
              <Button size="small" onClick={() => setOpen(id)}>详情</Button>
              <Button size="small" onClick={() => run(post(`/api/chains/${id}/close`), '已关闭')}>关闭</Button>
              <Button size="small" onClick={() => run(post(`/api/chains/${id}/resume`), '已恢复')}>恢复</Button>
              <Popconfirm title={`归档链 ${id}？`} okText="归档" cancelText="取消" onConfirm={() => run(del(`/api/chains/${id}`), '已归档')}>
                <Button size="small">归档</Button>
              </Popconfirm>
              <Popconfirm
                title={`永久删除链 ${id} 及其全部节点？此操作无法撤销。`}
                okText="永久删除"
                cancelText="取消"
                onConfirm={() => run(del(`/api/chains/${id}/permanent`), '已删除')}
              >
                <Button size="small" danger>永久删除</Button>
              </Popconfirm>
            </Space>
          );
        }}
      />
      <Drawer width={720} open={!!open} onClose={() => setOpen(undefined)} title={`链 ${open ?? ''}`} destroyOnHidden>
        {open && <ChainDetail id={open} />}
      </Drawer>
    </Page>
  );
}
