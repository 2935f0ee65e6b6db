import { Button, Empty, Form, Input, Select, Space, Typography } from 'antd';
import { useMemo, useState } from 'react';
import { asText, Page, rowsOf, RuntimeError } from '../components/common';
import { CellText, ListOf } from '../components/DataTable';
import { purposeView } from '../components/purposes';
import { OUTCOMES, OutcomeTag, when } from '../components/llmFormat';
import { useGet } from '../hooks';

const LIMITS = [50, 100, 200, 500];

interface Filters {
  purpose: string;
  outcome: string;
  channel_id: string;
}
const NONE: Filters = { purpose: '', outcome: '', channel_id: '' };

// The raw model-call log, newest first, filtered by purpose, outcome and channel as the route
// takes them, a page of rows at a time.
export default function LLMLogs() {
  const [draft, setDraft] = useState<Filters>(NONE);
  const [filters, setFilters] = useState<Filters>(NONE);
  const [limit, setLimit] = useState(100);
  const [offset, setOffset] = useState(0);
  const channels = useGet('/api/llm/channels');
  const names = useMemo(() => new Map(rowsOf(channels.data).map((c) => [asText(c.id), asText(c.name)])), [channels.data]);
  const q = new URLSearchParams({ limit: String(limit), offset: String(offset) });
  for (const [k, v] of Object.entries(filters)) if (v.trim()) q.set(k, v.trim());
  const res = useGet(`/api/llm/logs?${q}`);
  const rows = rowsOf(res.data);
  const apply = (f: Filters) => {
    setDraft(f);
    setFilters(f);
    setOffset(0);
  };
  const channelName = (id: unknown) => {
    const k = asText(id);
    if (!k || k === '0') return '';
    return names.has(k) ? `${names.get(k)} (#${k})` : `#${k}`;
  };
  return (
    <Page title="调用日志">
      <Form layout="inline" style={{ marginBottom: 12, rowGap: 8 }} onFinish={() => apply(draft)}>
        <Form.Item label="用途" htmlFor="llm-logs-purpose">
          <Input
            id="llm-logs-purpose"
            allowClear
            value={draft.purpose}
            placeholder="例如 brain_thinking"
            onChange={(e) => setDraft((d) => ({ ...d, purpose: e.target.value }))}
          />
        </Form.Item>
        <Form.Item label="结果">
          <Select
            aria-label="结果"
            style={{ width: 120 }}
            value={draft.outcome}
            options={[{ value: '', label: '全部' }, ...Object.entries(OUTCOMES).map(([v, [, l]]) => ({ value: v, label: l }))]}
            onChange={(v: string) => apply({ ...draft, outcome: v })}
          />
        </Form.Item>
        <Form.Item label="渠道">
          <Select
            aria-label="渠道"
            style={{ width: 200 }}
            value={draft.channel_id}
            options={[{ value: '', label: '全部' }, ...rowsOf(channels.data).map((c) => ({ value: asText(c.id), label: asText(c.name) }))]}
            onChange={(v: string) => apply({ ...draft, channel_id: v })}
          />
        </Form.Item>
        <Form.Item>
          <Space>
            <Button type="primary" htmlType="submit">
              查询
            </Button>
            <Button onClick={() => apply(NONE)}>重置</Button>
          </Space>
        </Form.Item>
      </Form>
      <ListOf
        res={res}
        pageSize={0}
        what="调用日志"
        empty={<Empty description={filters === NONE ? '还没有模型调用：配置好渠道和模型后，大脑的每次调用都会记在这里' : '没有符合筛选条件的调用'} />}
        columns={[
          { key: 'created_at', title: '时间', render: (r) => when(r.created_at) },
          { key: 'purpose', title: '用途', render: (r) => <CellText full={asText(r.purpose)}>{purposeView(r.purpose)}</CellText> },
          {
            key: 'model',
            title: '渠道 / 模型',
            render: (r) => <CellText>{[channelName(r.channel_id), asText(r.model_name)].filter(Boolean).join(' / ')}</CellText>,
          },
          { key: 'outcome', title: '结果', render: (r) => <OutcomeTag outcome={r.outcome} /> },
          { key: 'attempt_number', title: '尝试' },
          {
            key: 'tokens',
            title: 'token（输入 / 输出 / 缓存）',
            render: (r) => `${asText(r.input_tokens)} / ${asText(r.output_tokens)} / ${asText(r.cached_input_tokens) || 0}`,
          },
          { key: 'latency_ms', title: '延迟（毫秒）' },
          {
            key: 'error',
            title: '错误',
            render: (r) => {
              const e = [asText(r.error_code), asText(r.error)].filter(Boolean).join(': ');
              return e ? (
                <div className="error-cell">
                  <RuntimeError text={e} />
                </div>
              ) : (
                '—'
              );
            },
          },
          {
            key: 'chain_id',
            title: '链',
            render: (r) => (asText(r.chain_id) ? <span title={asText(r.chain_id)}>{asText(r.chain_id).slice(0, 8)}</span> : '—'),
          },
        ]}
      />
      <Space style={{ marginTop: 12 }}>
        <Button disabled={offset === 0 || undefined} onClick={() => setOffset(Math.max(0, offset - limit))}>
          上一页
        </Button>
        <Button disabled={rows.length < limit || undefined} onClick={() => setOffset(offset + limit)}>
          下一页
        </Button>
        <Typography.Text type="secondary">
          {rows.length ? `第 ${offset + 1}–${offset + rows.length} 条` : '没有更多记录'}
        </Typography.Text>
        <Select
          aria-label="每页条数"
          style={{ width: 120 }}
          value={limit}
          options={LIMITS.map((n) => ({ value: n, label: `每页 ${n} 条` }))}
          onChange={(n: number) => {
            setLimit(n);
            setOffset(0);
          }}
        />
      </Space>
    </Page>
  );
}
