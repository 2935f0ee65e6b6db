import { Alert, Button, Empty, Form, Input, Modal, Space, Tabs, Tag, Typography } from 'antd';
import { type ReactNode, useEffect, useState } from 'react';
import { useGet } from '../hooks';
import { asText, RuntimeError } from './common';
import { breakable, DataTable } from './DataTable';

type Server = Record<string, unknown>;

// The setting "mcp.servers_json" as the runtime reads it: a list of servers, or an object whose
// "servers" holds the list; an empty text is no server. Keys are matched without regard to case.
interface Parsed {
  servers: Server[];
  // The object around the list, kept as it was when the text had one.
  wrapper?: Record<string, unknown>;
}

function parse(text: string): Parsed | { error: string } {
  const t = text.trim();
  if (!t) return { servers: [] };
  let v: unknown;
  try {
    v = JSON.parse(t);
  } catch {
    return { error: '原始 JSON 无法解析' };
  }
  const list = (x: unknown) => Array.isArray(x) && x.every((s) => s && typeof s === 'object' && !Array.isArray(s));
  if (list(v)) return { servers: v as Server[] };
  if (v && typeof v === 'object' && !Array.isArray(v)) {
    const o = v as Record<string, unknown>;
    const key = Object.keys(o).find((k) => k === 'servers') ?? Object.keys(o).find((k) => k.toLowerCase() === 'servers');
    if (key === undefined) return { servers: [], wrapper: o };
    if (list(o[key])) return { servers: o[key] as Server[], wrapper: o };
  }
  return { error: '原始 JSON 不是服务器列表（应为列表，或含 "servers" 列表的对象）' };
}

// A member of a server by its key, an exact match first, else one that differs in case only.
function member(s: Server, key: string): unknown {
  if (key in s) return s[key];
  const k = Object.keys(s).find((x) => x.toLowerCase() === key);
  return k === undefined ? undefined : s[k];
}

const FIELDS = ['id', 'name', 'command', 'workdir', 'env'];

function serialise(p: Parsed, servers: Server[]): string {
  if (!servers.length && !p.wrapper) return '';
  const value = p.wrapper ? { ...p.wrapper, servers } : servers;
  return JSON.stringify(value, null, 2);
}

interface FormValues {
  id: string;
  name?: string;
  program: string;
  args?: { value?: string }[];
  env?: { key?: string; value?: string }[];
  workdir?: string;
}

function toForm(s: Server): FormValues {
  const command = member(s, 'command');
  const cmd = Array.isArray(command) ? command.map(asText) : [];
  const env = member(s, 'env');
  return {
    id: asText(member(s, 'id')),
    name: asText(member(s, 'name')),
    program: cmd[0] ?? '',
    args: cmd.slice(1).map((value) => ({ value })),
    env: env && typeof env === 'object' ? Object.entries(env as Record<string, unknown>).map(([key, value]) => ({ key, value: asText(value) })) : [],
    workdir: asText(member(s, 'workdir')),
  };
}

// The server of the form's values over the one edited: members the form does not show (the
// transport, say) stay as they were.
function fromForm(v: FormValues, old: Server = {}): Server {
  const s: Server = {};
  for (const [k, x] of Object.entries(old)) if (!FIELDS.includes(k.toLowerCase())) s[k] = x;
  s.id = v.id.trim();
  if (v.name?.trim()) s.name = v.name.trim();
  // Blank rows of the argument list are ones added and left empty.
  s.command = [v.program.trim(), ...(v.args ?? []).map((a) => a.value ?? '').filter((a) => a !== '')];
  if (v.workdir?.trim()) s.workdir = v.workdir.trim();
  const env: Record<string, string> = {};
  for (const e of v.env ?? []) if (e.key?.trim()) env[e.key.trim()] = e.value ?? '';
  if (Object.keys(env).length) s.env = env;
  return s;
}

function ServerDialog(props: { server?: Server; others: string[]; open: boolean; onClose: () => void; onDone: (s: Server) => void }) {
  const [form] = Form.useForm<FormValues>();
  const editing = props.server !== undefined;
  const ok = async () => {
    const v = await form.validateFields().catch(() => null);
    if (v) props.onDone(fromForm(v, props.server));
  };
  return (
    <Modal
      title={editing ? `编辑 MCP 服务「${asText(member(props.server ?? {}, 'id'))}」` : '添加 MCP 服务'}
      open={props.open}
      onOk={ok}
      onCancel={props.onClose}
      okText={editing ? '确定' : '添加'}
      cancelText="取消"
      width={720}
      destroyOnHidden
    >
      <Typography.Paragraph type="secondary">
        运行时把服务作为子进程启动（标准输入输出），它的工具以 <code>mcp_标识_工具名</code> 注册。改动在点页面上方的“保存更改”后生效。
      </Typography.Paragraph>
      <Form form={form} layout="vertical" preserve={false} initialValues={props.server ? toForm(props.server) : { args: [], env: [] }}>
        <Space size="large" align="start" wrap>
          <Form.Item
            name="id"
            label="标识"
            extra="工具名里用它区分服务，不能重复"
            rules={[
              { required: true, whitespace: true, message: '请输入标识' },
              { validator: (_, v) => (props.others.includes(String(v ?? '').trim()) ? Promise.reject(new Error('已有同一标识的服务')) : Promise.resolve()) },
            ]}
          >
            <Input style={{ width: 260 }} placeholder="例如 files" />
          </Form.Item>
          <Form.Item name="name" label="名称（可选）">
            <Input style={{ width: 260 }} />
          </Form.Item>
        </Space>
        <Form.Item name="program" label="命令" rules={[{ required: true, whitespace: true, message: '请输入要运行的程序' }]} extra="要运行的程序，例如 /usr/bin/node；相对路径按工作目录找。">
          <Input />
        </Form.Item>
        <Form.List name="args">
          {(fields, { add, remove }) => (
            <Form.Item label="参数（按顺序传给程序，一项一个）">
              <Space direction="vertical" style={{ width: '100%' }}>
                {fields.map((f, i) => (
                  <Space key={f.key} align="baseline" style={{ display: 'flex' }}>
                    <Form.Item name={[f.name, 'value']} noStyle>
                      <Input aria-label={`参数 ${i + 1}`} style={{ width: 520 }} />
                    </Form.Item>
                    <Button onClick={() => remove(f.name)}>移除</Button>
                  </Space>
                ))}
                <Button onClick={() => add({ value: '' })}>添加参数</Button>
              </Space>
            </Form.Item>
          )}
        </Form.List>
        <Form.List name="env">
          {(fields, { add, remove }) => (
            <Form.Item label="环境变量（加在运行时自己的环境之上）">
              <Space direction="vertical" style={{ width: '100%' }}>
                {fields.map((f, i) => (
                  <Space key={f.key} align="baseline" style={{ display: 'flex' }}>
                    <Form.Item name={[f.name, 'key']} noStyle>
                      <Input aria-label={`变量名 ${i + 1}`} placeholder="变量名" style={{ width: 200 }} />
                    </Form.Item>
                    <Form.Item name={[f.name, 'value']} noStyle>
                      <Input aria-label={`变量值 ${i + 1}`} placeholder="值" style={{ width: 312 }} />
                    </Form.Item>
                    <Button onClick={() => remove(f.name)}>移除</Button>
                  </Space>
                ))}
                <Button onClick={() => add({ key: '', value: '' })}>添加环境变量</Button>
              </Space>
            </Form.Item>
          )}
        </Form.List>
        <Form.Item name="workdir" label="工作目录（可选）">
          <Input placeholder="留空则用运行时的工作目录" />
        </Form.Item>
      </Form>
    </Modal>
  );
}

// How the runtime's adapter last started each server ("/api/mcp/servers").
export interface RunState {
  id?: string;
  state?: string;
  tool_count?: number;
  error?: string | null;
  // The last lines the server wrote to its standard error before it failed.
  stderr?: string | null;
}

// What a server said last on its standard error, which is where a server says why it stopped.
function StderrTail({ text }: { text: string }) {
  return (
    <div data-testid="mcp-stderr" style={{ marginTop: 4 }}>
      <Typography.Text type="secondary">服务最后的标准错误输出：</Typography.Text>
      <pre className="text stderr-tail">{text}</pre>
    </div>
  );
}

// Whether a saved server runs, the tools it gave and its last error; a server added or changed
// here runs only once the settings are saved.
function ServerState({ saved, run, refused, enabled }: { saved: boolean; run?: RunState; refused?: RunState; enabled: boolean }) {
  // The last save named this server and was refused for it: the list running is the one before.
  if (!saved && refused)
    return (
      <div className="mcp-state" data-testid="mcp-state" data-state="refused">
        <Tag>未保存</Tag>
        <Tag color="red">保存被拒绝：启动失败</Tag>
        {asText(refused.error) && (
          <div className="error-cell" data-testid="mcp-error">
            <RuntimeError text={asText(refused.error)} />
          </div>
        )}
        {asText(refused.stderr) && <StderrTail text={asText(refused.stderr)} />}
      </div>
    );
  if (!saved) return <Tag>未保存</Tag>;
  if (!enabled)
    return (
      <span>
        <Tag>未运行</Tag>
        <code>mcp.enabled</code> 已关闭
      </span>
    );
  if (!run) return <span data-testid="mcp-state">—</span>;
  const n = Number(run.tool_count ?? 0);
  const error = asText(run.error);
  return (
    <div className="mcp-state" data-testid="mcp-state" data-state={asText(run.state)} data-tools={n}>
      {run.state === 'started' ? <Tag color="green">已启动</Tag> : <Tag color="red">启动失败</Tag>}
      {run.state === 'started' && <span className="nowrap">{n} 个工具</span>}
      {error && (
        <div className="error-cell" data-testid="mcp-error">
          最近错误：<RuntimeError text={error} />
        </div>
      )}
      {asText(run.stderr) && <StderrTail text={asText(run.stderr)} />}
    </div>
  );
}

interface LeftOut {
  server: string;
  listed: number;
  offered: number;
  left_out: number;
  reason: string;
}

const LEFT_OUT_REASONS: Record<string, string> = {
  per_server_cap: '超过每个服务单次可提供的工具数（可调大 brain.tools_offered_per_server）',
  window_share: 'MCP 工具占上下文窗口的份额已用完（可调大 brain.tool_definitions_window_ratio）',
};

// One short line per server whose tools the last model request left out, and why.
function ToolsLeftOut({ left }: { left: LeftOut[] }) {
  if (!left.length) return null;
  return (
    <div data-testid="mcp-tools-left-out" style={{ marginBottom: 8 }}>
      {left.map((l) => (
        <Typography.Text key={l.server} type="warning" style={{ display: 'block' }}>
          {`服务「${l.server}」有 ${l.left_out} 个工具未提供给模型（共 ${l.listed} 个）：${LEFT_OUT_REASONS[l.reason] ?? l.reason}`}
        </Typography.Text>
      ))}
    </div>
  );
}

// The MCP servers of the setting as a list with a form for each, beside the raw JSON: both edit
// the one draft of the setting, which the settings page saves.
// `saved`: the setting as stored, whose servers the runtime runs.
// `refused`: how each server went that the last refused save named (its answer's "servers").
export function McpServersField(props: { value: string; saved?: string; refused?: RunState[]; onChange: (text: string) => void; raw: ReactNode }) {
  const [tab, setTab] = useState('form');
  // The servers' states, read again when the stored setting changes (a save restarts them) and
  // every few seconds.
  const runs = useGet<{ enabled?: boolean; servers?: RunState[]; tools_left_out?: LeftOut[] }>('/api/mcp/servers');
  const { reload } = runs;
  useEffect(() => {
    reload();
    const t = setInterval(reload, 5_000);
    return () => clearInterval(t);
  }, [props.saved, reload]);
  const savedParsed = parse(props.saved ?? '');
  const savedIds = new Set('error' in savedParsed ? [] : savedParsed.servers.map((x) => asText(member(x, 'id')).trim()));
  // The server being edited by its place in the list; -1 for a new one; none while closed.
  const [editing, setEditing] = useState<number>();
  const parsed = parse(props.value ?? '');
  const broken = 'error' in parsed;
  const servers = broken ? [] : parsed.servers;
  const ids = servers.map((s) => asText(member(s, 'id')).trim());
  const runOf = new Map((runs.data?.servers ?? []).map((r) => [asText(r.id), r]));
  const refusedOf = new Map((props.refused ?? []).map((r) => [asText(r.id), r]));
  const enabled = runs.data?.enabled !== false;
  const write = (next: Server[]) => {
    if (!broken) props.onChange(serialise(parsed, next));
  };
  const list = broken ? (
    <Alert type="warning" showIcon message={`${parsed.error}：请在“原始 JSON”里改正后再用表单`} />
  ) : (
    <>
      <ToolsLeftOut left={runs.data?.tools_left_out ?? []} />
      <DataTable
        rows={servers.map((s, i) => ({ ...s, __index: i }))}
        rowKey="__index"
        pageSize={0}
        empty={<Empty description="还没有 MCP 服务：点“添加 MCP 服务”" />}
        columns={[
          { key: 'id', title: '标识', render: (s) => asText(member(s, 'id')) },
          { key: 'name', title: '名称', render: (s) => asText(member(s, 'name')) || '—' },
          {
            key: 'state',
            title: '状态',
            render: (s) => {
              const id = asText(member(s, 'id')).trim();
              return (
                <ServerState
                  saved={props.saved === undefined || savedIds.has(id)}
                  run={runs.data ? runOf.get(id) : undefined}
                  refused={refusedOf.get(id)}
                  enabled={enabled}
                />
              );
            },
          },
          {
            key: 'command',
            title: '命令和参数',
            render: (s) => {
              const c = member(s, 'command');
              return Array.isArray(c) && c.length ? <code>{breakable(c.map(asText).join(' '))}</code> : <Typography.Text type="danger">缺少命令</Typography.Text>;
            },
          },
          {
            key: 'env',
            title: '环境变量',
            // Names only: values may be keys of the service.
            render: (s) => {
              const e = member(s, 'env');
              const names = e && typeof e === 'object' ? Object.keys(e) : [];
              return names.length ? names.join('、') : '—';
            },
          },
        ]}
        actions={(s) => {
          const i = s.__index as number;
          return (
            <Space>
              <Button size="small" onClick={() => setEditing(i)}>
                编辑
              </Button>
              <Button size="small" danger onClick={() => write(servers.filter((_, j) => j !== i))}>
                移除
              </Button>
            </Space>
          );
        }}
      />
      <Button style={{ marginTop: 8 }} onClick={() => setEditing(-1)}>
        添加 MCP 服务
      </Button>
    </>
  );
  return (
    <div data-testid="mcp-servers">
      <Tabs
        size="small"
        activeKey={tab}
        onChange={setTab}
        items={[
          { key: 'form', label: '服务列表', children: list },
          { key: 'raw', label: '原始 JSON', children: props.raw },
        ]}
      />
      <ServerDialog
        open={editing !== undefined}
        server={editing !== undefined && editing >= 0 ? servers[editing] : undefined}
        others={ids.filter((_, i) => i !== editing)}
        onClose={() => setEditing(undefined)}
        onDone={(s) => {
          write(editing !== undefined && editing >= 0 ? servers.map((x, i) => (i === editing ? s : x)) : [...servers, s]);
          setEditing(undefined);
        }}
      />
    </div>
  );
}
