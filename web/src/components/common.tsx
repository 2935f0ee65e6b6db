import { Alert, Button } from 'antd';
import type { ReactNode } from 'react';
import { useEffect, useState } from 'react';
import { onReach, runtimeDown } from '../reach';
import { RuntimeError } from './runtimeError';

export { explainError, RuntimeError } from './runtimeError';

// Server values are always shown as text, never as markup.
export function asText(v: unknown): string {
  if (v === null || v === undefined) return '';
  if (typeof v === 'string') return v;
  if (typeof v === 'number' || typeof v === 'boolean') return String(v);
  return JSON.stringify(v);
}

// A stored time as local "YYYY-MM-DD HH:mm:ss"; empty for none, the text as it came when it is
// not a time.
export function when(v: unknown): string {
  if (v instanceof Date) return when(v.toISOString());
  const s = asText(v);
  if (!s) return '';
  const d = new Date(s);
  if (Number.isNaN(d.getTime()) || !/^\d{4}-\d\d-\d\d/.test(s)) return s;
  const p = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
}

// The Chinese names of the states, kinds and roles the server reports in English.
const WORDS: Record<string, string> = {
  active: '活跃',
  completed: '已完成',
  archived: '已归档',
  paused: '已暂停',
  closed: '已关闭',
  open: '已打开',
  opening: '打开中',
  activated: '已激活',
  deactivated: '未激活',
  in_progress: '进行中',
  loaded: '已加载',
  running: '运行中',
  started: '已启动',
  starting: '启动中',
  stopped: '已停止',
  stopping: '停止中',
  error: '错误',
  failed: '失败',
  failing: '持续失败',
  refused: '已拒绝',
  disabled: '已停用',
  enabled: '已启用',
  success: '成功',
  pending: '等待中',
  unloaded: '未加载',
  thinking: '思考',
  perception: '感知',
  tool_call: '工具调用',
  tool_result: '工具结果',
  transmission: '发送',
  system: '系统',
  summary: '摘要',
  assistant: '助手',
  user: '用户',
  tool: '工具',
  builtin: '内置',
  console: '控制台',
  agent: '智能体',
  plugin: '插件',
  skill: '技能',
  application: '应用',
  global: '全局',
  mcp: 'MCP',
  fact: '事实',
  concept: '概念',
  experience: '经验',
  preference: '偏好',
  manual: '手动添加',
  synced: '同步',
  discovered: '自动发现',
  process: '子进程',
  channel: '渠道',
  group: '渠道组',
};

// The Chinese word for a server value, or the value itself when it is a name.
export function zh(v: unknown): string {
  const s = asText(v);
  return WORDS[s] ?? s;
}

export const yesNo = (v: unknown) => (v === true || v === 'true' ? '是' : v === false || v === 'false' ? '否' : asText(v));

export function Page(props: { title: string; extra?: ReactNode; children?: ReactNode }) {
  return (
    <div>
      <div style={{ display: 'flex', alignItems: 'center', gap: 12, marginBottom: 16, flexWrap: 'wrap' }}>
        {/* Plain: the library's title pulls its tooltip and copy support into the first load. */}
        <h3 className="page-title">{props.title}</h3>
        <div style={{ marginLeft: 'auto' }}>{props.extra}</div>
      </div>
      {props.children}
    </div>
  );
}

export function ErrorText({ error }: { error?: string }) {
  if (!error) return null;
  return <Alert type="error" showIcon message={<RuntimeError text={error} />} style={{ marginBottom: 12 }} />;
}

interface LoadLike {
  data: unknown;
  error: string | undefined;
  loading: boolean;
  reload: () => void;
  loadedAt?: Date;
}

// A failed load in the place of what it would have shown, with a retry: when data of an
// earlier load is still on screen it is marked as stale instead. While the runtime is gone the
// page's one banner says so; each card then only says, in a line, how old its data is.
export function LoadState({ res, what = '数据' }: { res: LoadLike; what?: string }) {
  const [down, setDown] = useState(runtimeDown());
  useEffect(() => onReach(setDown), []);
  if (!res.error) return null;
  const stale = res.data !== undefined;
  if (stale && down)
    return (
      <div className="stale-note" data-testid="stale-data" role="status">
        {what}：以下是 {when(res.loadedAt) || '上次'} 的旧数据
      </div>
    );
  return (
    <Alert
      data-testid={stale ? 'stale-data' : 'load-error'}
      type={stale ? 'warning' : 'error'}
      showIcon
      style={{ marginBottom: 12 }}
      message={stale ? `${what}刷新失败，以下是 ${when(res.loadedAt) || '上次'} 的旧数据` : `${what}加载失败`}
      description={<RuntimeError text={res.error} />}
      action={
        <Button size="small" disabled={false} loading={res.loading} onClick={res.reload}>
          重试
        </Button>
      }
    />
  );
}

// A load that failed with nothing to show: the page shows its error, never an empty state.
export const failedEmpty = (res: LoadLike) => !!res.error && res.data === undefined;

// The rows of a list reply: the reply itself when it is an array, else its first array member.
export function rowsOf(v: unknown): Record<string, unknown>[] {
  if (Array.isArray(v)) return v as Record<string, unknown>[];
  if (v && typeof v === 'object') {
    for (const x of Object.values(v)) if (Array.isArray(x)) return x as Record<string, unknown>[];
  }
  return [];
}

export function JsonView({ value }: { value: unknown }) {
  return <pre className="text json">{typeof value === 'string' ? value : JSON.stringify(value, null, 2)}</pre>;
}

// The raw JSON of a view, one click away.
export function RawJson({ value, label = '原始 JSON' }: { value: unknown; label?: string }) {
  return (
    <details className="raw-json">
      <summary>{label}</summary>
      <JsonView value={value} />
    </details>
  );
}
