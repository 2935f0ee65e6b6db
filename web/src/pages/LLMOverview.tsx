import { Button } from 'antd';
import { LoadState, Page, RawJson } from '../components/common';
import { count, Figures, millis, num, percent } from '../components/Figures';
import { useGet } from '../hooks';
import { NoModelNotice } from '../components/NoModelNotice';

interface Overview {
  channels?: number;
  models?: number;
  routes?: number;
  healthy_models?: number;
  cooling_models?: number;
  calls_24h?: number;
  success_24h?: number;
  avg_latency_ms_24h?: number;
}

export default function LLMOverview() {
  const res = useGet<Overview>('/api/llm/overview');
  const o = res.data;
  const calls = num(o?.calls_24h);
  return (
    <Page title="模型网关总览" extra={<Button onClick={res.reload}>刷新</Button>}>
      <LoadState res={res} what="网关总览" />
      {o && (
        <>
          <NoModelNotice models={num(o.models)} />
          <Figures
            testid="gateway-overview"
            items={[
              { label: '渠道', value: count(o.channels), unit: '个' },
              { label: '模型', value: count(o.models), unit: '个' },
              { label: '用途路由', value: count(o.routes), unit: '条' },
              { label: '健康模型', value: count(o.healthy_models), unit: '个' },
              { label: '冷却中的模型', value: count(o.cooling_models), unit: '个' },
              { label: '近 24 小时调用', value: count(o.calls_24h), unit: '次' },
              {
                label: '近 24 小时成功率',
                value: calls > 0 ? percent(num(o.success_24h) / calls) : '—',
                unit: calls > 0 ? '%' : undefined,
                hint: `成功 ${count(o.success_24h)} 次`,
              },
              { label: '近 24 小时平均延迟', value: calls > 0 ? millis(o.avg_latency_ms_24h) : '—', unit: calls > 0 ? '毫秒' : undefined },
            ]}
          />
          <RawJson value={o} />
        </>
      )}
    </Page>
  );
}
