import { Segmented, Space } from 'antd';
import { useMemo, useState } from 'react';
import { asText, ErrorText, JsonView, Page, rowsOf } from '../components/common';
import { useGet } from '../hooks';
import Chart from './Chart';

const GRAINS = [
  { label: '按天', value: 'day' },
  { label: '按小时', value: 'hour' },
  { label: '按分钟', value: 'minute' },
];

export default function LLMDashboard() {
  const [grain, setGrain] = useState('day');
  const res = useGet<Record<string, unknown>>(`/api/llm/dashboard?days=7&granularity=${grain}`);
  // The trend list is named "daily" whatever the granularity.
  const trend = useMemo(() => rowsOf((res.data as { daily?: unknown })?.daily ?? []), [res.data]);
  const option = useMemo(
    () => ({
      tooltip: { trigger: 'axis' as const },
      xAxis: { type: 'category' as const, data: trend.map((t) => asText(t.date)) },
      yAxis: { type: 'value' as const },
      series: [{ type: 'line' as const, name: '调用次数', data: trend.map((t) => Number(t.calls ?? 0)) }],
    }),
    [trend],
  );
  return (
    <Page title="调用仪表盘">
      <Space style={{ marginBottom: 12 }}>
        <Segmented options={GRAINS} value={grain} onChange={(v) => setGrain(String(v))} />
      </Space>
      <ErrorText error={res.error} />
      <Chart option={option} />
      {res.data !== undefined && <JsonView value={res.data} />}
    </Page>
  );
}
