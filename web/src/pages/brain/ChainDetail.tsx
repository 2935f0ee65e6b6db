import { Button, Collapse, Descriptions, Empty, Segmented, Space, Spin, Switch, Tabs, Tag, Timeline } from 'antd';
import type { ReactNode } from 'react';
import { useState } from 'react';
import { asText, ErrorText, JsonView } from '../../components/common';
import { useGet } from '../../hooks';
import { CallView, OutcomeTag, type CallLog } from './CallView';

export interface ChainNode {
  id: string;
  chain_id?: string;
  sequence?: number;
  node_type?: string;
  role?: string;
  content?: unknown;
  metadata?: unknown;
  importance_score?: number;
  is_compressed?: boolean;
  created_at?: string;
}

const NODE_COLOR: Record<string, string> = {
  thinking: 'blue',
  tool_call: 'purple',
  tool_result: 'cyan',
  perception: 'green',
  system: 'gray',
};

// What a node says, as text: its own text when it has one, else its event, else its JSON.
function nodeText(content: unknown): string {
  if (content && typeof content === 'object' && !Array.isArray(content)) {
    const c = content as Record<string, unknown>;
    for (const k of ['text', 'full_text', 'content', 'message', 'summary']) {
      if (typeof c[k] === 'string' && (c[k] as string).trim()) return c[k] as string;
    }
  }
  return typeof content === 'string' ? content : JSON.stringify(content, null, 2);
}

// The model call behind one node, loaded when asked for; a node without a call answers null.
function NodeCall({ chain, node }: { chain: string; node: string }) {
  const res = useGet<CallLog | null>(`/api/chains/${chain}/nodes/${node}/llm-log`);
  if (res.loading && res.data === undefined) return <Spin />;
  if (res.error) return <ErrorText error={res.error} />;
  if (!res.data) return <Empty description="该节点没有模型调用记录" />;
  return <CallView log={res.data} />;
}

function NodeItem({ chain, node }: { chain: string; node: ChainNode }) {
  const [open, setOpen] = useState(false);
  const extra = (node.content as { tool_calls?: unknown[] } | undefined)?.tool_calls;
  return (
    <div data-testid="chain-node">
      <Space wrap>
        <Tag color={NODE_COLOR[node.node_type ?? ''] ?? 'default'}>{asText(node.node_type)}</Tag>
        <span>#{asText(node.sequence)}</span>
        <span>{asText(node.role)}</span>
        <span style={{ color: '#888' }}>{asText(node.created_at)}</span>
        {node.is_compressed ? <Tag>已压缩</Tag> : null}
        <Button size="small" type={open ? 'primary' : 'default'} onClick={() => setOpen(!open)}>
          {open ? '收起模型调用' : '模型调用'}
        </Button>
      </Space>
      <pre className="text">{nodeText(node.content)}</pre>
      {Array.isArray(extra) && extra.length ? <JsonView value={extra} /> : null}
      {open && <NodeCall chain={chain} node={node.id} />}
    </div>
  );
}

function NodeTimeline({ chain }: { chain: string }) {
  const [withCompressed, setWithCompressed] = useState(false);
  const nodes = useGet<ChainNode[]>(`/api/chains/${chain}/nodes?limit=200${withCompressed ? '&include_compressed=true' : ''}`);
  const list = Array.isArray(nodes.data) ? nodes.data : [];
  return (
    <Spin spinning={nodes.loading}>
      <Space style={{ marginBottom: 12 }}>
        <Switch checked={withCompressed} onChange={setWithCompressed} aria-label="包含已压缩节点" />
        <span>包含已压缩节点</span>
        <Button size="small" onClick={nodes.reload}>
          刷新
        </Button>
      </Space>
      <ErrorText error={nodes.error} />
      {list.length === 0 && !nodes.loading ? <Empty description="暂无节点" /> : null}
      <Timeline items={list.map((n) => ({ key: n.id, color: NODE_COLOR[n.node_type ?? ''] ?? 'gray', children: <NodeItem chain={chain} node={n} /> }))} />
    </Spin>
  );
}

const PAGE = 50;
const FILTERS: Record<string, string> = { 全部: '', 仅超时: '&timeouts_only=true', 仅失败: '&failures_only=true' };

function CallLogs({ chain }: { chain: string }) {
  const [filter, setFilter] = useState('全部');
  const [offset, setOffset] = useState(0);
  const logs = useGet<CallLog[]>(`/api/chains/${chain}/llm-logs?offset=${offset}&limit=${PAGE}${FILTERS[filter]}`);
  const list = Array.isArray(logs.data) ? logs.data : [];
  return (
    <Spin spinning={logs.loading}>
      <Space style={{ marginBottom: 12 }} wrap>
        <Segmented
          options={Object.keys(FILTERS)}
          value={filter}
          onChange={(v) => {
            setFilter(String(v));
            setOffset(0);
          }}
        />
        <Button size="small" onClick={logs.reload}>
          刷新
        </Button>
        <Button size="small" disabled={offset === 0} onClick={() => setOffset(Math.max(0, offset - PAGE))}>
          上一页
        </Button>
        <Button size="small" disabled={list.length < PAGE} onClick={() => setOffset(offset + PAGE)}>
          下一页
        </Button>
      </Space>
      <ErrorText error={logs.error} />
      {list.length === 0 && !logs.loading ? <Empty description="暂无调用日志" /> : null}
      <Collapse
        data-testid="call-logs"
        items={list.map((l, i) => ({
          key: asText(l.id) || String(i),
          label: (
            <Space wrap>
              <OutcomeTag outcome={l.outcome} />
              <span>{asText(l.model_name)}</span>
              <span>{asText(l.purpose)}</span>
              <span>{asText(l.duration_ms)} ms</span>
              <span style={{ color: '#888' }}>{asText(l.created_at)}</span>
              <span>{asText(l.diagnosis)}</span>
            </Space>
          ),
          children: <CallView log={l} />,
        }))}
      />
    </Spin>
  );
}

export interface ChainRow {
  id: string;
  parent_chain_id?: string | null;
  is_main?: boolean;
  status?: string;
  purpose?: string | null;
  created_at?: string;
  active_skills?: string[];
  routing_key?: string | null;
  node_count?: number;
}

export function ChainDetail({ chain, actions }: { chain: ChainRow; actions: ReactNode }) {
  return (
    <>
      <Descriptions size="small" column={2} bordered style={{ marginBottom: 12 }}>
        <Descriptions.Item label="链 ID" span={2}>
          {chain.id}
        </Descriptions.Item>
        <Descriptions.Item label="目的">{asText(chain.purpose)}</Descriptions.Item>
        <Descriptions.Item label="状态">{asText(chain.status)}</Descriptions.Item>
        <Descriptions.Item label="父链">{asText(chain.parent_chain_id) || '—'}</Descriptions.Item>
        <Descriptions.Item label="创建时间">{asText(chain.created_at)}</Descriptions.Item>
      </Descriptions>
      <div style={{ marginBottom: 12 }}>{actions}</div>
      <Tabs
        items={[
          { key: 'nodes', label: '节点时间线', children: <NodeTimeline chain={chain.id} /> },
          { key: 'logs', label: '调用日志', children: <CallLogs chain={chain.id} /> },
        ]}
      />
    </>
  );
}
