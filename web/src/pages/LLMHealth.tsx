import { Card, Empty, Space, Typography } from 'antd';
import { asText, Page, RuntimeError } from '../components/common';
import { CellText, ListOf } from '../components/DataTable';
import { errorCodeText, StateTag, when } from '../components/llmFormat';
import { useModelActions } from '../components/ModelActions';
import { useGet } from '../hooks';

type Row = Record<string, unknown>;
type State = Record<string, unknown>;

const stateOf = (r: Row, which: 'channel_state' | 'model_state') => (r[which] ?? {}) as State;

// The last error a record holds, with its code in front when there is one.
function lastError(s: State): string {
  const code = errorCodeText(s.last_error_code);
  const text = asText(s.last_error);
  return code && text ? `${code}: ${text}` : code || text;
}

// Health per channel and model: each record's state, failure streak, cool-down and probe
// times and last error; each model probed or released from its cool-down here. Below them the
// recent state changes.
// What saw a model's state change: its calls, the health probes, the operator or discovery.
const HEALTH_SOURCES: Record<string, string> = {
  traffic: '调用结果',
  scheduler: '定时探测',
  manual: '手动操作',
  discovery: '模型发现',
  external: '外部报告',
};

export default function LLMHealth() {
  const health = useGet('/api/llm/health');
  const events = useGet('/api/llm/health/events?limit=100');
  const reload = () => {
    health.reload();
    events.reload();
  };
  const { noteView, buttons } = useModelActions(reload);
  return (
    <Page title="模型健康">
      {noteView}
      <Card title="渠道与模型" size="small" data-testid="health-models">
        <ListOf
          res={health}
          rowKey="channel_model_id"
          what="模型健康状态"
          empty={<Empty description="还没有模型：新建渠道并添加模型后，这里显示每个模型的健康状态" />}
          columns={[
            {
              key: 'model',
              title: '渠道 / 模型',
              render: (r) => (
                <CellText full={`${asText(r.channel_name)} (#${asText(r.channel_id)}) / ${asText(r.model_key)} (#${asText(r.channel_model_id)})，上游 ${asText(r.upstream_model_id)}`}>
                  {asText(r.channel_name)} / {asText(r.model_key)}
                </CellText>
              ),
            },
            {
              key: 'status',
              title: '渠道 / 模型状态',
              render: (r) => (
                <Space size={2}>
                  <StateTag state={stateOf(r, 'channel_state').state} />
                  <StateTag state={stateOf(r, 'model_state').state} />
                </Space>
              ),
            },
            {
              key: 'failure_streak',
              title: '连续失败',
              render: (r) => `${asText(stateOf(r, 'channel_state').failure_streak ?? 0)} / ${asText(stateOf(r, 'model_state').failure_streak ?? 0)}`,
            },
            {
              key: 'cooldown_until',
              title: '冷却至 / 下次探测',
              // A time stays whole on its line.
              render: (r) => (
                <>
                  <div className="nowrap">{when(stateOf(r, 'model_state').cooldown_until) || when(stateOf(r, 'channel_state').cooldown_until) || '—'}</div>
                  <div className="nowrap">{when(stateOf(r, 'model_state').next_probe_at) || '—'}</div>
                </>
              ),
            },
            {
              key: 'last_success_at',
              title: '最近成功',
              render: (r) => {
                const m = stateOf(r, 'model_state');
                const at = when(m.last_success_at);
                return at ? (
                  <>
                    <div className="nowrap">{at}</div>
                    <div>{asText(m.last_latency_ms)} 毫秒</div>
                  </>
                ) : (
                  '—'
                );
              },
            },
            {
              key: 'last_error',
              title: '最近错误',
              render: (r) => {
                const e = lastError(stateOf(r, 'model_state')) || lastError(stateOf(r, 'channel_state'));
                return e ? <CellText>{e}</CellText> : '—';
              },
            },
            { key: 'auto_health', title: '自动检查', render: (r) => (r.auto_health ? '开' : '关') },
          ]}
          actions={(r) => buttons(r.channel_model_id, r.model_key)}
        />
      </Card>
      <Card title="最近的健康事件" size="small" style={{ marginTop: 16 }} data-testid="health-events">
        <ListOf
          res={events}
          what="健康事件"
          empty={<Empty description="还没有状态变化：模型调用失败、冷却或探测恢复时会记在这里" />}
          columns={[
            { key: 'created_at', title: '时间', render: (r) => <span className="nowrap">{when(r.created_at)}</span> },
            { key: 'channel_name', title: '渠道', render: (r) => `${asText(r.channel_name)} (#${asText(r.channel_id)})` },
            { key: 'model_key', title: '模型' },
            {
              key: 'transition',
              title: '状态变化',
              render: (r) => (
                <Space size={4}>
                  <StateTag state={r.from_state} />
                  <Typography.Text type="secondary">→</Typography.Text>
                  <StateTag state={r.to_state} />
                </Space>
              ),
            },
            {
              key: 'source',
              title: '来源',
              render: (r) => (
                <>
                  {HEALTH_SOURCES[asText(r.source)] ?? ''} <code>{asText(r.source)}</code>
                </>
              ),
            },
            { key: 'error_code', title: '错误代码', render: (r) => <span title={asText(r.error_code)}>{errorCodeText(r.error_code)}</span> },
            {
              key: 'message',
              title: '说明',
              render: (r) =>
                asText(r.message) ? (
                  <div className="error-cell">
                    <RuntimeError text={asText(r.message)} />
                  </div>
                ) : (
                  '—'
                ),
            },
          ]}
        />
      </Card>
    </Page>
  );
}
