// The events of the stream as a person reads them: a Chinese title for each kind, the members
// of its data under Chinese labels, names and identifiers as code, and the event as it came
// one click away.
import { Fragment } from 'react';
import { asText, zh } from './common';
import { RuntimeError } from './runtimeError';
import { pluginName } from './settingText';

const TITLES: Record<string, string> = {
  'perception.message.received': '收到消息',
  'perception.message.routed': '消息已转给子链',
  'plugin.loaded': '插件已加载',
  'plugin.load_failed': '插件加载失败',
  'plugin.unloaded': '插件已卸载',
  'plugin.started': '插件已启动',
  'plugin.stopped': '插件已停止',
  'plugin.runtime.output': '插件输出',
  'application.runtime.output': '应用输出',
  'chain.closed': '链已关闭',
  'chain.finished': '链已完成',
};
// Kinds the console has no title of its own for, by their family.
const FAMILIES: Record<string, string> = {
  brain: '大脑事件',
  perception: '感知事件',
  chain: '链事件',
  plugin: '插件事件',
  application: '应用事件',
};

// What a hook can be registered for, as a person reads it; the event's own name stays beside.
const HOOK_EVENTS: Record<string, string> = {
  'tool.pre_execute': '工具执行前',
  'tool.post_execute': '工具执行后',
  'tool.failure': '工具失败',
  'tool.register': '工具注册',
  'message.new': '新消息',
  'perception.emit': '感知产生',
  'perception.message.received': '收到消息',
  'transmission.pre_send': '消息发送前',
  'transmission.send': '消息发送',
  'chain.closed': '链已关闭',
  'chain.finished': '链已完成',
};

export function hookEventName(event: string): string {
  return HOOK_EVENTS[event] ?? TITLES[event] ?? '';
}

export function eventTitle(type: string): string {
  return TITLES[type] ?? FAMILIES[type.split('.')[0]] ?? '事件';
}

const LABELS: Record<string, string> = {
  platform: '平台',
  platform_chat_id: '会话',
  chat_id: '会话',
  message_type: '消息类型',
  message_uid: '消息编号',
  chain_id: '链',
  routing_key: '路由键',
  plugin_id: '插件',
  application_id: '应用',
  instance_id: '实例',
  error: '错误',
  sequence: '序号',
  timestamp: '时间',
  stream: '输出流',
  content: '内容',
  kind: '类别',
  method: '方法',
  success: '成功',
  reason: '原因',
  status: '状态',
};

const VALUES: Record<string, string> = {
  text: '文本',
  image: '图片',
  file: '文件',
  audio: '语音',
  video: '视频',
  stdout: '标准输出',
  stderr: '标准错误',
};

// Members shown as the runtime's own words (identifiers and program output), never translated.
const OUTPUT = new Set(['content']);
const SKIP = new Set(['timestamp']);
const MAX_TEXT = 200;
const ORDER = Object.keys(LABELS).sort((a, b) => (a === 'message_uid' ? 1 : b === 'message_uid' ? -1 : 0));

const cut = (t: string) => (t.length > MAX_TEXT ? `${t.slice(0, MAX_TEXT)}…` : t);

function Value({ k, v }: { k: string; v: unknown }) {
  if (typeof v === 'boolean') return <>{v ? '是' : '否'}</>;
  if (typeof v === 'number') return <>{v}</>;
  const t = typeof v === 'string' ? v : JSON.stringify(v);
  if (k === 'error') return <RuntimeError text={t} />;
  if (k === 'platform' || k === 'plugin_id') {
    const n = pluginName(t);
    return n === t ? <code>{t}</code> : <>{n} <code>{t}</code></>;
  }
  if (VALUES[t]) return <>{VALUES[t]}</>;
  if (k === 'status') return <>{zh(t)}</>;
  if (OUTPUT.has(k)) return <span data-verbatim>{cut(t)}</span>;
  // A chain by the start of its id, the whole id on hover.
  if (k.endsWith('chain_id') && /^[0-9a-f-]{36}$/i.test(t)) return <code title={t}>{t.slice(0, 8)}</code>;
  return <code>{cut(t)}</code>;
}

export function EventFields({ data }: { data: unknown }) {
  if (!data || typeof data !== 'object' || Array.isArray(data)) return null;
  // Where it came from first, the long identifiers last.
  const rank = (k: string) => (k in LABELS ? ORDER.indexOf(k) : ORDER.length);
  const entries = Object.entries(data as Record<string, unknown>)
    .filter(([k]) => !SKIP.has(k))
    .sort(([a], [b]) => rank(a) - rank(b));
  return (
    <span className="event-line">
      {entries.map(([k, v], i) => (
        <Fragment key={k}>
          {i > 0 && ' · '}
          <span className="event-field">
            {LABELS[k] ?? <code>{k}</code>}：<Value k={k} v={v} />
          </span>
        </Fragment>
      ))}
    </span>
  );
}

export function eventRaw(ev: unknown): string {
  const t = asText(ev);
  return t.length > 4000 ? `${t.slice(0, 4000)}…` : t;
}
