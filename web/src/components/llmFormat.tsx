import { Tag } from 'antd';
import { asText } from './common';

// Shared by the gateway's health and call-log pages.

export { when } from './common';

const STATES: Record<string, [string, string]> = {
  healthy: ['green', '健康'],
  cooling: ['orange', '冷却中'],
  probing: ['blue', '探测中'],
  degraded: ['gold', '降级'],
  blocked: ['red', '阻断，待探测应答'],
  unknown: ['default', '未知'],
};

export function StateTag({ state }: { state: unknown }) {
  const s = asText(state) || 'unknown';
  const [color, label] = STATES[s] ?? ['default', s];
  // Never called nor probed: nothing is known, which must not read like a state.
  return (
    <Tag color={color} title={s} className={s === 'unknown' ? 'state-unknown' : undefined} data-state={s}>
      {label}
    </Tag>
  );
}

// The gateway's error codes as a person reads them; the code itself stays on hover.
const ERROR_CODES: Record<string, string> = {
  timeout: '超时',
  rate_limit: '限流',
  server: '服务端错误',
  auth: '认证失败',
  bad_request: '请求无效',
  context_length: '超出上下文长度',
  http: 'HTTP 错误',
  provider_unavailable: '服务不可用',
  no_model: '没有可用模型',
  no_compatible: '没有兼容的模型',
  no_healthy_candidate: '没有健康的候选',
  empty_response: '空回答',
};

export function errorCodeText(code: unknown): string {
  const c = asText(code);
  return ERROR_CODES[c] ?? c;
}

export const OUTCOMES: Record<string, [string, string]> = {
  success: ['green', '成功'],
  error: ['red', '失败'],
  timeout: ['orange', '超时'],
  canceled: ['default', '已取消'],
};

export function OutcomeTag({ outcome }: { outcome: unknown }) {
  const s = asText(outcome);
  const [color, label] = OUTCOMES[s] ?? ['default', s];
  return (
    <Tag color={color} title={s}>
      {label}
    </Tag>
  );
}
