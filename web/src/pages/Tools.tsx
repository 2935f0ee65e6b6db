import { App as AntApp, Card, Empty, Switch, Tag } from 'antd';
import { useState } from 'react';
import { post } from '../api';
import { asText, ErrorText, Page, zh } from '../components/common';
import { breakable, CellText, ListOf } from '../components/DataTable';
import { useGet } from '../hooks';
import { hookEventName } from '../components/eventText';

type Row = Record<string, unknown>;

const yesNo = (v: unknown) => (v ? '是' : '否');

// How a hook's handler runs, and the Chinese names of its settings; values stay as written.
const HANDLERS: Record<string, string> = {
  command: '运行命令',
  http: '调用网络地址',
  agent: '交给模型判断',
  mcp: '调用 MCP 工具',
  application: '交给应用',
  inline: '程序内置函数',
};
const HANDLER_KEYS: Record<string, string> = {
  command: '命令',
  args: '参数',
  url: '地址',
  method: '方法',
  headers: '请求头',
  prompt: '提示词',
  purpose: '用途',
  server: '服务器',
  tool: '工具',
  arguments: '参数',
  application_id: '应用',
  ref: '内置规则',
  workdir: '工作目录',
  env: '环境变量',
  timeout: '超时',
};
const MATCH_KEYS: Record<string, string> = {
  payload_filter: '内容',
  chain_id: '链',
  scope: '作用域',
  skill_name: '技能',
  plugin_id: '插件',
};
// What a hook decides when it cannot decide.
const ACTIONS: Record<string, string> = { allow: '放行', deny: '拒绝', abort: '中止', defer: '延后', modify: '修改' };
const SCOPES: Record<string, string> = { global: '全局', plugin: '插件', skill: '技能', application: '应用', chain: '链' };

// Code as written, wrapping only after its separators.
const Code = ({ text, className }: { text: string; className?: string }) => <code className={className}>{breakable(text)}</code>;

// A value as it is written, one line: texts as they are, the rest as JSON.
const literal = (v: unknown) => (typeof v === 'string' ? v : JSON.stringify(v));

// Labelled lines of an object's members; nested objects one level down as "key = value".
function Members({ value, names }: { value: unknown; names: Record<string, string> }) {
  if (!value || typeof value !== 'object') return null;
  const entries = Object.entries(value as Row);
  if (!entries.length) return null;
  return (
    <div className="hook-members">
      {entries.map(([k, v]) => (
        <div key={k}>
          {names[k] ?? <Code text={k} />}：
          {v && typeof v === 'object' && !Array.isArray(v) ? (
            Object.entries(v as Row).map(([ik, iv]) => (
              <Code key={ik} className="hook-pair" text={`${ik} = ${literal(iv)}`} />
            ))
          ) : k === 'scope' ? (
            SCOPES[asText(v)] ?? <Code text={asText(v)} />
          ) : (
            <Code text={literal(v)} />
          )}
        </div>
      ))}
    </div>
  );
}

function HookHandler({ r }: { r: Row }) {
  const h = (r.handler ?? {}) as { type?: string; config?: unknown };
  const type = asText(h.type);
  return (
    <div className="hook-cell">
      <div>{HANDLERS[type] ?? <Code text={type} />}</div>
      <Members value={h.config} names={HANDLER_KEYS} />
    </div>
  );
}

function HookMatch({ r }: { r: Row }) {
  const m = r.match as Row | undefined;
  if (!m || !Object.keys(m).length) return <span>所有事件</span>;
  return <Members value={m} names={MATCH_KEYS} />;
}

// Where a tool comes from.
const TOOL_SOURCES: Record<string, string> = {
  builtin: '内置',
  'in-process': '内置',
  plugin: '插件',
  mcp: 'MCP 服务器',
  application: '应用',
};

const BUILTIN_SOURCE = 'code';

// The registered tools, each switched on or off here, and beside them the hooks the
// dispatcher holds (global ones first, then those of plug-ins, skills and applications).
export default function Tools() {
  const { message } = AntApp.useApp();
  const tools = useGet('/api/tools');
  const hooks = useGet('/api/hooks');
  const [error, setError] = useState<string>();
  const [busy, setBusy] = useState<string>();
  const toggle = async (name: string, on: boolean) => {
    setBusy(name);
    try {
      await post(`/api/tools/${encodeURIComponent(name)}/${on ? 'enable' : 'disable'}`);
      message.success(on ? `工具「${name}」已启用` : `工具「${name}」已停用`);
      setError(undefined);
    } catch (e) {
      setError((e as Error).message);
    } finally {
      setBusy(undefined);
      tools.reload();
    }
  };
  return (
    <Page title="工具">
      <ErrorText error={error} />
      <Card title="已注册的工具" size="small">
        <ListOf
          res={tools}
          what="工具"
          rowKey="name"
          columns={[
            { key: 'name', title: '名称' },
            {
              key: 'description',
              title: '说明（工具自带，原文）',
              // The tool's own text for the model, with its parameters' names; shown as written.
              render: (r) => (
                <CellText full={asText(r.description)}>
                  <span data-verbatim>{asText(r.description).split('\n')[0]}</span>
                </CellText>
              ),
            },
            { key: 'source', title: '来源', render: (r) => TOOL_SOURCES[asText(r.source)] ?? zh(r.source) },
            { key: 'parallel_group', title: '并行组' },
            { key: 'internal', title: '内部工具', render: (r) => yesNo(r.internal) },
            {
              key: 'enabled',
              title: '启用',
              fixed: 'right',
              render: (r) => (
                <Switch
                  size="small"
                  aria-label={`启用 ${asText(r.name)}`}
                  checked={r.enabled === true}
                  loading={busy === asText(r.name)}
                  onChange={(on) => toggle(asText(r.name), on)}
                />
              ),
            },
          ]}
        />
      </Card>
      <Card title="钩子" size="small" style={{ marginTop: 16 }} data-testid="hook-list">
        <ListOf
          res={hooks}
          what="钩子"
          empty={<Empty description="没有钩子：在钩子配置文件里定义，或由插件、技能、应用注册" />}
          rowKey="id"
          columns={[
            {
              key: 'id',
              title: '名称',
              render: (r) => (asText(r.id) ? <Code text={asText(r.id)} /> : <span className="node-muted">程序内置（无名称）</span>),
            },
            {
              key: 'event_pattern',
              title: '事件',
              render: (r) => {
                const e = asText(r.event_pattern);
                const name = hookEventName(e);
                return (
                  <>
                    {name && <span className="nowrap">{name} </span>}
                    <Code text={e} />
                  </>
                );
              },
            },
            { key: 'handler', title: '处理方式', render: (r) => <HookHandler r={r} /> },
            { key: 'match', title: '匹配条件', render: (r) => <HookMatch r={r} /> },
            {
              key: 'run',
              title: '执行',
              render: (r) => (
                <div className="hook-members">
                  <div>
                    优先级 {asText(r.priority)}，{r.async ? '异步' : '同步'}，超时 {Number(r.timeout ?? 0) / 1e9} 秒
                  </div>
                  <div>超时时{ACTIONS[asText(r.on_timeout)] ?? (asText(r.on_timeout) || '—')}，出错时{ACTIONS[asText(r.on_error)] ?? (asText(r.on_error) || '—')}</div>
                </div>
              ),
            },
            {
              key: 'scope',
              title: '作用域 / 来源',
              render: (r) => (
                <div className="hook-members">
                  <div>{SCOPES[asText(r.scope)] ?? (asText(r.scope) ? <code>{asText(r.scope)}</code> : '全局')}</div>
                  <div>{asText(r.source) === BUILTIN_SOURCE ? '程序代码' : <Code text={asText(r.source)} />}</div>
                </div>
              ),
            },
            { key: 'enabled', title: '状态', render: (r) => (r.enabled ? <Tag color="green">启用</Tag> : <Tag>停用</Tag>) },
          ]}
        />
      </Card>
    </Page>
  );
}
