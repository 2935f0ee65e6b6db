import { Alert, Descriptions, Empty, List, Tabs, Tag } from 'antd';
import { asText, JsonView } from '../../components/common';

// One model call as the chain routes show it (the decoded request and response and the
// diagnosis of its outcome).
export interface CallLog {
  id?: string;
  chain_id?: string | null;
  node_id?: string | null;
  purpose?: string;
  model_name?: string;
  tool_format?: string;
  request_messages?: unknown;
  request_xml?: string;
  request_tools?: unknown;
  response_content?: string | null;
  response_tool_calls?: unknown;
  response_raw?: unknown;
  token_usage?: Record<string, unknown>;
  duration_ms?: number;
  success?: boolean;
  error?: string | null;
  outcome?: string;
  error_code?: string;
  timeout_phase?: string;
  timeout_ms?: number;
  request_mode?: string;
  connected?: boolean;
  connect_ms?: number | null;
  first_response_ms?: number | null;
  last_activity_ms?: number | null;
  response_started?: boolean;
  received_bytes?: number;
  diagnosis_code?: string;
  diagnosis?: string;
  created_at?: string;
}

const OUTCOME_COLOR: Record<string, string> = {
  success: 'green',
  error: 'red',
  timeout: 'orange',
  canceled: 'default',
};

export function OutcomeTag({ outcome }: { outcome?: string }) {
  return <Tag color={OUTCOME_COLOR[outcome ?? ''] ?? 'default'}>{asText(outcome) || 'unknown'}</Tag>;
}

// The text of one message's content: plain text, or the text parts of a part list.
function contentText(v: unknown): string {
  if (typeof v === 'string') return v;
  if (Array.isArray(v)) {
    return v
      .map((p) => (p && typeof p === 'object' && typeof (p as { text?: unknown }).text === 'string' ? (p as { text: string }).text : asText(p)))
      .join('\n');
  }
  return asText(v);
}

function toolNames(tools: unknown): string[] {
  if (!Array.isArray(tools)) return [];
  return tools.map((t) => {
    const o = (t ?? {}) as { name?: unknown; function?: { name?: unknown } };
    return asText(o.function?.name ?? o.name);
  });
}

const ms = (v: unknown) => (v === null || v === undefined ? '—' : `${asText(v)} ms`);

export function CallView({ log }: { log: CallLog }) {
  const messages = Array.isArray(log.request_messages) ? (log.request_messages as Record<string, unknown>[]) : [];
  const tools = toolNames(log.request_tools);
  const usage = log.token_usage ?? {};
  return (
    <div data-testid="call-view">
      <Alert
        type={log.diagnosis_code === 'success' ? 'success' : log.outcome === 'canceled' ? 'info' : 'warning'}
        showIcon
        style={{ marginBottom: 12 }}
        message={
          <span>
            诊断：<Tag>{asText(log.diagnosis_code)}</Tag>
          </span>
        }
        description={asText(log.diagnosis)}
      />
      <Descriptions size="small" column={2} bordered style={{ marginBottom: 12 }}>
        <Descriptions.Item label="模型">{asText(log.model_name)}</Descriptions.Item>
        <Descriptions.Item label="用途">{asText(log.purpose)}</Descriptions.Item>
        <Descriptions.Item label="结果">
          <OutcomeTag outcome={log.outcome} />
        </Descriptions.Item>
        <Descriptions.Item label="耗时">{ms(log.duration_ms)}</Descriptions.Item>
        <Descriptions.Item label="错误码">{asText(log.error_code) || '—'}</Descriptions.Item>
        <Descriptions.Item label="超时阶段">{asText(log.timeout_phase) || '—'}</Descriptions.Item>
        <Descriptions.Item label="已连接">{log.connected ? '是' : '否'}</Descriptions.Item>
        <Descriptions.Item label="已开始响应">{log.response_started ? '是' : '否'}</Descriptions.Item>
        <Descriptions.Item label="连接耗时">{ms(log.connect_ms)}</Descriptions.Item>
        <Descriptions.Item label="首个响应">{ms(log.first_response_ms)}</Descriptions.Item>
        <Descriptions.Item label="接收字节">{asText(log.received_bytes)}</Descriptions.Item>
        <Descriptions.Item label="时间">{asText(log.created_at)}</Descriptions.Item>
        {log.error ? (
          <Descriptions.Item label="错误信息" span={2}>
            <pre className="text">{asText(log.error)}</pre>
          </Descriptions.Item>
        ) : null}
      </Descriptions>
      <Tabs
        size="small"
        items={[
          {
            key: 'xml',
            label: '提示词',
            children: log.request_xml ? <pre className="text">{log.request_xml}</pre> : <Empty description="无提示词" />,
          },
          {
            key: 'messages',
            label: `消息（${messages.length}）`,
            children: (
              <List
                size="small"
                dataSource={messages}
                locale={{ emptyText: '无请求消息' }}
                renderItem={(m) => (
                  <List.Item>
                    <div style={{ width: '100%' }}>
                      <Tag color="blue">{asText(m?.role)}</Tag>
                      <pre className="text">{contentText(m?.content)}</pre>
                    </div>
                  </List.Item>
                )}
              />
            ),
          },
          {
            key: 'tools',
            label: `工具（${tools.length}）`,
            children: tools.length ? (
              <>
                <div style={{ marginBottom: 8 }}>
                  {tools.map((t, i) => (
                    <Tag key={`${t}-${i}`}>{t}</Tag>
                  ))}
                </div>
                <JsonView value={log.request_tools} />
              </>
            ) : (
              <Empty description="未提供工具" />
            ),
          },
          {
            key: 'response',
            label: '响应',
            children: (
              <>
                <Descriptions size="small" column={1} bordered>
                  <Descriptions.Item label="回复文本">
                    <pre className="text">{asText(log.response_content) || '—'}</pre>
                  </Descriptions.Item>
                  <Descriptions.Item label="工具调用">
                    {log.response_tool_calls ? <JsonView value={log.response_tool_calls} /> : '—'}
                  </Descriptions.Item>
                </Descriptions>
                {log.response_raw ? (
                  <>
                    <div style={{ margin: '8px 0 4px' }}>原始响应</div>
                    <JsonView value={log.response_raw} />
                  </>
                ) : null}
              </>
            ),
          },
          {
            key: 'usage',
            label: '用量',
            children: (
              <Descriptions size="small" column={1} bordered>
                {Object.entries(usage).map(([k, v]) => (
                  <Descriptions.Item key={k} label={k}>
                    {asText(v)}
                  </Descriptions.Item>
                ))}
              </Descriptions>
            ),
          },
        ]}
      />
    </div>
  );
}
