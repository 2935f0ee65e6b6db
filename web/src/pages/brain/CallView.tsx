import { Alert, Descriptions, Empty, List, Tabs, Tag, Typography } from 'antd';
import type { ReactNode } from 'react';
import { asText, JsonView, when, zh } from '../../components/common';
import { OutcomeTag } from '../../components/llmFormat';
import { purposeLabel } from '../../components/purposes';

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

export { OutcomeTag } from '../../components/llmFormat';

const USAGE_LABELS: Record<string, string> = {
  input_tokens: '输入 token',
  output_tokens: '输出 token',
  cached_input_tokens: '缓存 token',
  cached_tokens: '缓存 token',
  reasoning_tokens: '推理 token',
  total_tokens: '合计 token',
  prompt_tokens: '提示 token',
  completion_tokens: '生成 token',
};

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

// A field the log cut to its byte limit is stored as {"truncated": true, "original_bytes": n,
// "preview": the start of its JSON text}; a cut tool list also gives "count" and "names".
interface Cut {
  original_bytes: number;
  preview: string;
  count?: number;
  names?: string[];
}

function cutOf(v: unknown): Cut | undefined {
  if (!v || typeof v !== 'object' || Array.isArray(v)) return undefined;
  const o = v as Record<string, unknown>;
  if (o.truncated !== true || typeof o.original_bytes !== 'number') return undefined;
  return {
    original_bytes: o.original_bytes,
    preview: asText(o.preview),
    count: typeof o.count === 'number' ? o.count : undefined,
    names: Array.isArray(o.names) ? o.names.map(asText) : undefined,
  };
}

const bytes = (n: number) => `${n.toLocaleString('en-US')} 字节`;

function CutNote({ what, cut, setting }: { what: string; cut: Cut; setting: string }) {
  return (
    <Alert
      type="warning"
      showIcon
      style={{ marginBottom: 8 }}
      message={`${what}超出调用日志的记录上限，已截断：原始 ${bytes(cut.original_bytes)}`}
      description={`上限由设置 ${setting} 决定。`}
    />
  );
}

interface Tools {
  count?: number; // unknown: a cut list that does not say
  names: string[];
  cut?: Cut;
}

// The tools a call offered: the stored list, or what its cut form keeps (its count and names,
// else the names at the start of its preview).
function toolsOf(v: unknown): Tools {
  const nameOf = (t: unknown) => {
    const o = (t ?? {}) as { name?: unknown; function?: { name?: unknown } };
    return asText(o.function?.name ?? o.name);
  };
  if (Array.isArray(v)) return { count: v.length, names: v.map(nameOf) };
  const cut = cutOf(v);
  if (!cut) return { count: 0, names: [] };
  const unquote = (q: string) => {
    try {
      return JSON.parse(`"${q}"`) as string;
    } catch {
      return q;
    }
  };
  const names = cut.names ?? [...cut.preview.matchAll(/(?:^\[|\},)\{"name":"((?:[^"\\]|\\.)*)"/g)].map((x) => unquote(x[1]));
  return { count: cut.count, names, cut };
}

// The stored request messages and what the log left out of them.
interface Messages {
  list: Record<string, unknown>[];
  // The whole list was too long even in short: only its size is stored.
  dropped?: { original_bytes: number; messages: number };
  // Some messages were left out or cut short.
  shortened: boolean;
  cut?: Cut;
  text?: string; // a list cut as text
}

const DROPPED = /^\[mavrel\] request_messages truncated in llm_call_logs: original_bytes=(\d+) messages=(\d+)/;
const CUT_TEXT = /\n\[truncated \d+ bytes\]$/;
const CUT_SUFFIX = /\n\[truncated (\d+) bytes\]$/;
const OMITTED = /^\[mavrel\] omitted (\d+) earlier messages from llm_call_logs$/;

// The log's own notes in a stored text, said in Chinese: a text cut short ends with how much
// was cut.
function withCutSaid(text: string): string {
  return text.replace(CUT_SUFFIX, (_, n: string) => `\n……（以下 ${Number(n).toLocaleString('en-US')} 字节未记入调用日志）`);
}

function messagesOf(v: unknown): Messages {
  if (typeof v === 'string') return { list: [], shortened: true, text: v };
  const cut = cutOf(v);
  if (cut) return { list: [], shortened: true, cut };
  const list = Array.isArray(v) ? (v as Record<string, unknown>[]) : [];
  const first = list.length === 1 ? contentText(list[0]?.content).match(DROPPED) : null;
  // Only the log's note is stored: the note says it in Chinese, the list stays empty.
  if (first) return { list: [], shortened: true, dropped: { original_bytes: Number(first[1]), messages: Number(first[2]) } };
  const shortened = list.some((m) => {
    const t = contentText(m?.content);
    return CUT_TEXT.test(t) || t.startsWith('[mavrel] omitted ');
  });
  return { list, shortened };
}

const ms = (v: unknown) => (v === null || v === undefined ? '—' : `${asText(v)} 毫秒`);

// A stored JSON field as it is, or, when the log cut it, the start it kept and its size.
function Stored({ what, value, setting }: { what: string; value: unknown; setting: string }) {
  const cut = cutOf(value);
  if (!cut) return <JsonView value={value} />;
  return (
    <>
      <CutNote what={what} cut={cut} setting={setting} />
      <pre className="text">{cut.preview}</pre>
    </>
  );
}

const MESSAGES_LIMIT = 'llm.logging.max_request_messages_bytes';
const TOOLS_LIMIT = 'llm.logging.max_request_tools_bytes';

function MessagesNote({ m }: { m: Messages }) {
  if (m.cut) return <CutNote what="请求消息" cut={m.cut} setting={MESSAGES_LIMIT} />;
  if (m.dropped)
    return (
      <CutNote what={`请求消息（共 ${m.dropped.messages} 条）`} cut={{ original_bytes: m.dropped.original_bytes, preview: '' }} setting={MESSAGES_LIMIT} />
    );
  if (m.shortened)
    return <Alert type="warning" showIcon style={{ marginBottom: 8 }} message={`部分请求消息在调用日志中被省略或截短（上限由设置 ${MESSAGES_LIMIT} 决定）`} />;
  return null;
}

function Prompt({ log, m }: { log: CallLog; m: Messages }) {
  if (log.request_xml)
    return (
      <>
        {CUT_TEXT.test(log.request_xml) && <MessagesNote m={m} />}
        <pre className="text">{withCutSaid(log.request_xml)}</pre>
      </>
    );
  if (m.dropped || m.cut || m.text !== undefined)
    return (
      <>
        <MessagesNote m={m} />
        <Empty description="调用日志中没有记录提示词" />
      </>
    );
  return <Empty description="无提示词" />;
}

// `extra`: tabs of the caller's own after the call's (the gateway log's other attempts).
export function CallView({ log, extra = [] }: { log: CallLog; extra?: { key: string; label: string; children: ReactNode }[] }) {
  const m = messagesOf(log.request_messages);
  const messages = m.list;
  const tools = toolsOf(log.request_tools);
  const usage = log.token_usage ?? {};
  // A response that began came over a connection, whatever an older row says.
  const connected = !!log.connected || !!log.response_started;
  return (
    <div data-testid="call-view">
      {log.diagnosis_code !== undefined && (
      <Alert
        type={log.diagnosis_code === 'success' ? 'success' : log.outcome === 'canceled' ? 'info' : 'warning'}
        showIcon
        style={{ marginBottom: 12 }}
        message={
          <span>
            诊断：{zh(log.diagnosis_code)} <Typography.Text type="secondary" code>{asText(log.diagnosis_code)}</Typography.Text>
          </span>
        }
        description={asText(log.diagnosis)}
      />
      )}
      <Descriptions size="small" column={2} bordered style={{ marginBottom: 12 }}>
        <Descriptions.Item label="模型">{asText(log.model_name)}</Descriptions.Item>
        <Descriptions.Item label="用途">{purposeLabel(log.purpose)}</Descriptions.Item>
        <Descriptions.Item label="结果">
          <OutcomeTag outcome={log.outcome} />
        </Descriptions.Item>
        <Descriptions.Item label="耗时">{ms(log.duration_ms)}</Descriptions.Item>
        <Descriptions.Item label="错误码">{asText(log.error_code) || '—'}</Descriptions.Item>
        <Descriptions.Item label="超时阶段">{asText(log.timeout_phase) || '—'}</Descriptions.Item>
        <Descriptions.Item label="已连接">{connected ? '是' : '否'}</Descriptions.Item>
        <Descriptions.Item label="已开始响应">{log.response_started ? '是' : '否'}</Descriptions.Item>
        <Descriptions.Item label="连接耗时">
          <span data-testid="call-connect-ms">{ms(log.connect_ms)}</span>
        </Descriptions.Item>
        <Descriptions.Item label="首个响应">
          <span data-testid="call-first-response-ms">{ms(log.first_response_ms)}</span>
        </Descriptions.Item>
        <Descriptions.Item label="最后收到数据">
          <span data-testid="call-last-activity-ms">{ms(log.last_activity_ms)}</span>
        </Descriptions.Item>
        <Descriptions.Item label={<span title="超时的调用：用尽的那一项时限；其他调用：这次尝试整体允许的最长时间">时限</span>}>
          <span data-testid="call-limit">{log.timeout_ms ? ms(log.timeout_ms) : '—'}</span>
        </Descriptions.Item>
        <Descriptions.Item label="接收字节">{asText(log.received_bytes)}</Descriptions.Item>
        <Descriptions.Item label="时间">{when(log.created_at)}</Descriptions.Item>
        {log.error ? (
          <Descriptions.Item label="错误信息" span={2}>
            <pre className="text">{asText(log.error)}</pre>
          </Descriptions.Item>
        ) : null}
      </Descriptions>
      <Tabs
        size="small"
        items={[
          // The gateway's own log keeps the messages but no prompt text drawn from them.
          ...(log.request_xml === undefined
            ? []
            : [
                {
                  key: 'xml',
                  label: '提示词',
                  children: <Prompt log={log} m={m} />,
                },
              ]),
          {
            key: 'messages',
            label: m.dropped ? `消息（${m.dropped.messages}，未记录）` : `消息（${messages.length}）`,
            children: (
              <>
                <MessagesNote m={m} />
                {m.cut && <pre className="text">{m.cut.preview}</pre>}
                {m.text !== undefined && <pre className="text">{m.text}</pre>}
                {(messages.length > 0 || !(m.dropped || m.cut || m.text !== undefined)) && (
                <List
                size="small"
                dataSource={messages}
                locale={{ emptyText: '无请求消息' }}
                renderItem={(m) => {
                  const text = contentText(m?.content);
                  // The log's note in place of the messages it left out.
                  const omitted = text.match(OMITTED);
                  if (omitted)
                    return (
                      <List.Item>
                        <Typography.Text type="warning" data-testid="call-messages-omitted" title={text}>
                          {`（此处省略了较早的 ${omitted[1]} 条消息，未记入调用日志）`}
                        </Typography.Text>
                      </List.Item>
                    );
                  return (
                    <List.Item>
                      <div style={{ width: '100%' }} data-testid="call-message">
                        <Tag color="blue" title={asText(m?.role)}>{zh(m?.role)}</Tag>
                        <pre className="text">{withCutSaid(text)}</pre>
                      </div>
                    </List.Item>
                  );
                }}
                />
                )}
              </>
            ),
          },
          {
            key: 'tools',
            label: `工具（${tools.count ?? `≥ ${tools.names.length}`}）`,
            children:
              tools.names.length || tools.cut ? (
                <>
                  {tools.cut && <CutNote what={`工具列表（${tools.count ?? '数量未记录'}${tools.count !== undefined ? ' 个' : ''}）`} cut={tools.cut} setting={TOOLS_LIMIT} />}
                  <div style={{ marginBottom: 8 }} data-testid="call-tool-names">
                    {tools.names.map((t, i) => (
                      <Tag key={`${t}-${i}`}>{t}</Tag>
                    ))}
                  </div>
                  {tools.cut ? <pre className="text">{tools.cut.preview}</pre> : <JsonView value={log.request_tools} />}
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
                    {log.response_tool_calls ? <Stored what="工具调用" value={log.response_tool_calls} setting="llm.logging.max_response_tool_calls_bytes" /> : '—'}
                  </Descriptions.Item>
                </Descriptions>
                {log.response_raw ? (
                  <>
                    <div style={{ margin: '8px 0 4px' }}>原始响应</div>
                    <Stored what="原始响应" value={log.response_raw} setting="llm.logging.max_response_raw_bytes" />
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
                  <Descriptions.Item key={k} label={<span title={k}>{USAGE_LABELS[k] ?? k}</span>}>
                    {asText(v)}
                  </Descriptions.Item>
                ))}
              </Descriptions>
            ),
          },
          ...extra,
        ]}
      />
    </div>
  );
}
