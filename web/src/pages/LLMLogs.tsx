import { Button, Empty, Form, Select, Space, Tag, Typography } from 'antd';
import { useMemo, useState } from 'react';
import { asText, Page, rowsOf, RuntimeError } from '../components/common';
import { CellText, ListOf } from '../components/DataTable';
import { PURPOSES, purposeLabel, purposeView } from '../components/purposes';
import { OUTCOMES, OutcomeTag, when } from '../components/llmFormat';
import { useGet } from '../hooks';
import { CallView, type CallLog } from './brain/CallView';

const LIMITS = [50, 100, 200, 500];

// Why an attempt was made: the call itself, a hedge started beside an attempt that had sent
// nothing yet, or a health probe.
const TRIGGERS: Record<string, [string, string, string]> = {
  traffic: ['default', '正常调用', '调用方发起的尝试'],
  hedge: ['blue', '对冲', '前一个尝试在对冲延迟内没有送来内容，同时问了这个候选'],
  health_probe: ['purple', '健康探测', '探测模型是否恢复的简短调用'],
};

// An ordinary attempt is marked by nothing: the column stays narrow for the ones that differ.
function TriggerTag({ trigger }: { trigger: unknown }) {
  const t = asText(trigger) || 'traffic';
  if (t === 'traffic') return <span title={TRIGGERS.traffic[2]}>—</span>;
  const [color, label, what] = TRIGGERS[t] ?? ['default', t, t];
  return (
    <Tag color={color} title={what} className="nowrap">
      {label}
    </Tag>
  );
}

// A name kept on its line, cut with an ellipsis at the cell's bound (whole on hover): narrow
// at 1280 px, where every column of a row must fit, wider on a wider window.
const ONE_LINE = { overflow: 'hidden', textOverflow: 'ellipsis', maxWidth: 'clamp(8em, 100vw - 1180px, 22em)' } as const;

// An attempt cancelled because another attempt of the same call sent content first: the model
// is not charged with a failure for it.
const raceLost = (r: Record<string, unknown>) => asText(r.outcome) === 'canceled' && asText(r.error_code) === 'race_lost';

type Row = Record<string, unknown>;

// The attempts of one call: the rows of the page that share its route call, in attempt order.
function Attempts({ row, rows, channelName }: { row: Row; rows: Row[]; channelName: (id: unknown) => string }) {
  const call = asText(row.route_call_id);
  const list = (call ? rows.filter((r) => asText(r.route_call_id) === call) : [row])
    // The opened row is a copy of its row of the page.
    .map((r) => (asText(r.id) === asText(row.id) ? row : r))
    .slice()
    .sort((a, b) => Number(a.attempt_number ?? 0) - Number(b.attempt_number ?? 0));
  return (
    <table className="attempts-table" data-testid="call-attempts">
      <thead>
        <tr>
          <th>尝试</th>
          <th>触发</th>
          <th>渠道 / 模型</th>
          <th>结果</th>
          <th>延迟</th>
          <th>时间</th>
        </tr>
      </thead>
      <tbody>
        {list.map((r) => (
          <tr key={asText(r.id)} className={asText(r.id) === asText(row.id) ? 'attempt-this' : undefined}>
            <td>
              {asText(r.attempt_number) || '—'}
              {asText(r.id) === asText(row.id) ? '（本行）' : ''}
            </td>
            <td>
              <TriggerTag trigger={r.trigger} />
            </td>
            <td>{[channelName(r.channel_id), asText(r.model_name)].filter(Boolean).join(' / ')}</td>
            <td>{raceLost(r) ? '竞速落败' : <OutcomeTag outcome={r.outcome} />}</td>
            <td className="nowrap">{asText(r.latency_ms)} 毫秒</td>
            <td className="nowrap">{when(r.created_at)}</td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

// A row opened: what was asked and answered, its times, and the other attempts of its call.
// Secrets stay as the route gives them.
function LogDetail({ row, rows, channelName }: { row: Row; rows: Row[]; channelName: (id: unknown) => string }) {
  const log = { ...row, duration_ms: row.latency_ms } as CallLog;
  const call = asText(row.route_call_id);
  const n = call ? rows.filter((r) => asText(r.route_call_id) === call).length : 1;
  return (
    <div data-testid="log-detail">
      <CallView
        log={log}
        extra={[{ key: 'attempts', label: `尝试（${n}）`, children: <Attempts row={row} rows={rows} channelName={channelName} /> }]}
      />
    </div>
  );
}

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
        <Form.Item label="用途">
          <Select
            aria-label="用途"
            showSearch
            optionFilterProp="label"
            style={{ width: 260 }}
            value={draft.purpose}
            options={[{ value: '', label: '全部' }, ...PURPOSES.map(([p]) => ({ value: p, label: purposeLabel(p) }))]}
            onChange={(v: string) => apply({ ...draft, purpose: v })}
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
        expand={(r) => <LogDetail row={r} rows={rows} channelName={channelName} />}
        empty={<Empty description={filters === NONE ? '还没有模型调用：配置好渠道和模型后，大脑的每次调用都会记在这里' : '没有符合筛选条件的调用'} />}
        columns={[
          { key: 'created_at', title: '时间', render: (r) => <span className="nowrap">{when(r.created_at)}</span> },
          { key: 'purpose', title: '用途', render: (r) => <CellText full={asText(r.purpose)}>{purposeView(r.purpose)}</CellText> },
          {
            key: 'model',
            title: '渠道 / 模型',
            // The channel and the model on lines of their own.
            render: (r) => (
              <CellText full={[channelName(r.channel_id), asText(r.model_name)].filter(Boolean).join(' / ')}>
                <div className="nowrap" style={ONE_LINE}>
                  {channelName(r.channel_id)}
                </div>
                <div className="nowrap" style={ONE_LINE}>
                  {asText(r.model_name)}
                </div>
              </CellText>
            ),
          },
          {
            key: 'outcome',
            title: '结果',
            render: (r) =>
              raceLost(r) ? (
                // Two parts that each stay whole, so a narrow column puts the second under the first.
                <Tag title="另一个尝试先送来了内容，这个尝试被取消，不算这个模型的故障" style={{ whiteSpace: 'normal' }}>
                  <span className="nowrap">竞速落败</span>
                  <wbr />
                  <span className="nowrap">（未计为故障）</span>
                </Tag>
              ) : (
                <OutcomeTag outcome={r.outcome} />
              ),
          },
          { key: 'trigger', title: '触发', render: (r) => <TriggerTag trigger={r.trigger} /> },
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
              if (raceLost(r)) return <span title={asText(r.error) || undefined}>被先送来内容的尝试取代</span>;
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
