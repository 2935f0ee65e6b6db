import { Tag } from 'antd';
import { asText } from './common';

// Shared by the gateway's health and call-log pages.

export { when } from './common';

const STATES: Record<string, [string, string]> = {
  healthy: ['green', '健康'],
  cooling: ['orange', '冷却中'],
  probing: ['blue', '探测中'],
  degraded: ['gold', '降级'],
  unknown: ['default', '未知'],
};

export function StateTag({ state }: { state: unknown }) {
  const s = asText(state) || 'unknown';
  const [color, label] = STATES[s] ?? ['default', s];
  return (
    <Tag color={color} title={s}>
      {label}
    </Tag>
  );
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
