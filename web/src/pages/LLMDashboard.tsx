import { Card, Empty, Segmented, Space } from 'antd';
import { useMemo, useState } from 'react';
import { asText, LoadState, Page, RawJson, rowsOf } from '../components/common';
import { purposeView } from '../components/purposes';
import { DataTable, type Column } from '../components/DataTable';
import { count, Figures, millis, num, percent } from '../components/Figures';
import { useGet } from '../hooks';
import Chart from './Chart';

const GRAINS = [
  { label: '按天', value: 'day' },
  { label: '按小时', value: 'hour' },
  { label: '按分钟', value: 'minute' },
];

type Row = Record<string, unknown>;

// The columns every breakdown shares after its own first ones.
const USAGE: Column[] = [
  { key: 'calls', title: '调用次数', render: (r) => count(r.calls) },
  { key: 'input_tokens', title: '输入 token', render: (r) => count(r.input_tokens) },
  { key: 'output_tokens', title: '输出 token', render: (r) => count(r.output_tokens) },
  { key: 'cached_tokens', title: '缓存 token', render: (r) => count(r.cached_tokens) },
  { key: 'success_rate', title: '成功率', render: (r) => (r.success_rate === undefined ? '—' : `${percent(r.success_rate)}%`) },
  { key: 'cache_hit_rate', title: '缓存命中率', render: (r) => `${percent(r.cache_hit_rate)}%` },
  { key: 'cost', title: '费用（美元）', render: (r) => num(r.cost).toFixed(4) },
];

export default function LLMDashboard() {
  const [grain, setGrain] = useState('day');
  const res = useGet<Record<string, unknown>>(`/api/llm/dashboard?days=7&granularity=${grain}`);
  // The trend list is named "daily" whatever the granularity.
  const trend = useMemo(() => rowsOf((res.data as { daily?: unknown })?.daily ?? []), [res.data]);
  const totals = ((res.data?.totals ?? {}) as Row) || {};
  const option = useMemo(
    () => ({
      tooltip: { trigger: 'axis' as const },
      legend: { data: ['调用次数'] },
      grid: { left: 56, right: 24, top: 40, bottom: 40 },
      xAxis: { type: 'category' as const, name: grain === 'day' ? '日期' : '时间', data: trend.map((t) => asText(t.date)) },
      yAxis: { type: 'value' as const, name: '调用次数', minInterval: 1 },
      series: [
        {
          type: 'bar' as const,
          name: '调用次数',
          barMaxWidth: 48,
          label: { show: true, position: 'top' as const },
          data: trend.map((t) => Number(t.calls ?? 0)),
        },
      ],
    }),
    [trend, grain],
  );
  const by = (k: string) => rowsOf((res.data as Row | undefined)?.[k] ?? []);
  return (
    <Page title="调用仪表盘">
      <Space style={{ marginBottom: 12 }}>
        <Segmented options={GRAINS} value={grain} onChange={(v) => setGrain(String(v))} />
        <span style={{ color: 'rgba(0,0,0,0.55)' }}>近 7 天</span>
      </Space>
      <LoadState res={res} what="仪表盘" />
      {res.data !== undefined && (
        <>
          <Figures
            testid="dashboard-totals"
            items={[
              { label: '调用次数', value: count(totals.total_calls), unit: '次' },
              { label: '成功率', value: num(totals.total_calls) ? percent(totals.success_rate) : '—', unit: num(totals.total_calls) ? '%' : undefined },
              { label: '平均延迟', value: millis(totals.avg_latency_ms), unit: '毫秒' },
              { label: '输入 token', value: count(totals.total_input_tokens) },
              { label: '输出 token', value: count(totals.total_output_tokens) },
              { label: '推理 token', value: count(totals.total_reasoning_tokens) },
              { label: '缓存命中率', value: percent(totals.cache_hit_rate), unit: '%' },
              { label: '费用', value: num(totals.total_cost).toFixed(4), unit: '美元' },
            ]}
          />
          <Card size="small" title="调用趋势" style={{ marginBottom: 16 }}>
            {trend.length ? <Chart option={option} height={300} /> : <Empty description="这段时间没有模型调用" />}
          </Card>
          <Card size="small" title="按用途" style={{ marginBottom: 16 }}>
            <DataTable rows={by('by_purpose')} rowKey="purpose" pageSize={0} columns={[{ key: 'purpose', title: '用途', render: (r) => purposeView(r.purpose) }, ...USAGE]} />
          </Card>
          <Card size="small" title="按模型" style={{ marginBottom: 16 }}>
            <DataTable rows={by('by_model')} rowKey="channel_model_id" pageSize={0} columns={[{ key: 'model_name', title: '模型' }, ...USAGE]} />
          </Card>
          <Card size="small" title="按渠道" style={{ marginBottom: 16 }}>
            <DataTable rows={by('by_channel')} rowKey="channel_id" pageSize={0} columns={[{ key: 'channel_name', title: '渠道' }, ...USAGE]} />
          </Card>
          <RawJson value={res.data} />
        </>
      )}
    </Page>
  );
}
