import { Button, Collapse, Descriptions, Empty, Segmented, Space, Spin, Switch, Tabs, Tag, Timeline } from 'antd';
import type { ReactNode } from 'react';
import { useCallback, useEffect, useRef, useState } from 'react';
import { get } from '../../api';
import { onStreamState, subscribe } from '../../events';
import { onBack } from '../../reach';
import { asText, failedEmpty, LoadState, RawJson, RuntimeError, when, zh } from '../../components/common';
import { useGet } from '../../hooks';
import { purposeLabel } from '../../components/purposes';
import { Summary } from '../../components/runtimeError';
import { toolOutputSummary } from './toolText';
import { pluginName } from '../../components/settingText';
import { CallView, OutcomeTag, type CallLog } from './CallView';

export interface ChainNode {
  id: string;
  chain_id?: string;
  sequence?: number;
  node_type?: string;
  role?: string;
  content?: unknown;
  metadata?: unknown;
  importance_score?: number;
  is_compressed?: boolean;
  created_at?: string;
}

const NODE_COLOR: Record<string, string> = {
  thinking: 'blue',
  tool_call: 'purple',
  tool_result: 'cyan',
  perception: 'green',
  transmission: 'geekblue',
  system: 'gray',
};

type Obj = Record<string, unknown>;
const obj = (v: unknown): Obj => (v && typeof v === 'object' && !Array.isArray(v) ? (v as Obj) : {});
const str = (v: unknown) => (typeof v === 'string' ? v : '');

// What a node says, as text: its own text when it has one, else its event, else its JSON.
function nodeText(content: unknown): string {
  const c = obj(content);
  for (const k of ['full_text', 'text', 'content', 'message', 'summary']) {
    if (typeof c[k] === 'string' && (c[k] as string).trim()) return c[k] as string;
  }
  return typeof content === 'string' ? content : '';
}

interface ToolCallShown {
  name: string;
  args: unknown;
  id?: string;
}

// A tool call's arguments: the decoded object, else its raw text decoded, else the text.
function argsOf(c: Obj): unknown {
  if (c.args !== undefined && c.args !== null) return c.args;
  const raw = str(c.args_raw) || str(c.arguments) || str(obj(c.function).arguments);
  if (!raw) return {};
  try {
    return JSON.parse(raw);
  } catch {
    return raw;
  }
}

function toolCallsOf(content: unknown): ToolCallShown[] {
  const calls = obj(content).tool_calls;
  if (!Array.isArray(calls)) return [];
  return calls.map((x) => {
    const c = obj(x);
    return { name: str(c.name) || str(obj(c.function).name), args: argsOf(c), id: str(c.id) || undefined };
  });
}

const IDLE_TOOL = 'idle_mode';

// A thought that only went idle (and the call and result of that), hidden on request.
export function isIdleNode(n: ChainNode): boolean {
  const c = obj(n.content);
  if (n.node_type === 'thinking') {
    const calls = toolCallsOf(n.content);
    return calls.length > 0 && calls.every((t) => t.name === IDLE_TOOL);
  }
  if (n.node_type === 'tool_call' || n.node_type === 'tool_result') return (str(c.tool_name) || str(c.name)) === IDLE_TOOL;
  return false;
}

// Only a thought comes from a model call; the other nodes have none of their own.
const fromModelCall = (n: ChainNode) => n.node_type === 'thinking';

// Arguments as a small table of name and value, both as the model wrote them.
function ArgsTable({ args }: { args: unknown }) {
  if (typeof args !== 'object' || args === null) return <pre className="text">{asText(args)}</pre>;
  const entries = Object.entries(args as Obj);
  if (!entries.length) return <span className="node-muted">（无参数）</span>;
  return (
    <table className="args-table" data-verbatim>
      <tbody>
        {entries.map(([k, v]) => (
          <tr key={k}>
            <th>{k}</th>
            <td>{typeof v === 'string' ? v : JSON.stringify(v)}</td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

// Where the parts of one tool action stand in the view: the thought that asked for it, with
// the arguments it gave, and the node of its result, by the call's id.
interface ToolLinks {
  askedBy: Map<string, { seq: number; args: string }>;
  resultOf: Map<string, ChainNode>;
}
const NO_LINKS: ToolLinks = { askedBy: new Map(), resultOf: new Map() };

export function toolLinks(nodes: ChainNode[]): ToolLinks {
  const links: ToolLinks = { askedBy: new Map(), resultOf: new Map() };
  for (const n of nodes) {
    if (n.node_type === 'thinking') {
      for (const c of toolCallsOf(n.content)) if (c.id) links.askedBy.set(c.id, { seq: n.sequence ?? 0, args: JSON.stringify(c.args) });
    } else if (n.node_type === 'tool_result') {
      const id = str(obj(n.content).call_id);
      if (id) links.resultOf.set(id, n);
    }
  }
  return links;
}

// A tool the thought called: its arguments, and how it ended once its result is in.
function ToolCallItem({ call, links = NO_LINKS }: { call: ToolCallShown; links?: ToolLinks }) {
  const result = call.id ? links.resultOf.get(call.id) : undefined;
  const ok = result && obj(result.content).success !== false;
  return (
    <div className="node-tool-call" data-testid="node-tool-call">
      <div>
        调用工具 <Tag color="purple">{call.name}</Tag>
        {result && (
          <span className="node-muted" data-testid="tool-call-outcome">
            结果 <Tag color={ok ? 'green' : 'red'}>{ok ? '成功' : '失败'}</Tag>见 #{asText(result.sequence)}
          </span>
        )}
      </div>
      <ArgsTable args={call.args} />
    </div>
  );
}

// Where a message came from or went: the plug-in by its name, the conversation by its id.
function Where({ platform, chat, around }: { platform: string; chat: string; around?: boolean }) {
  if (!platform && !chat) return null;
  const inner = (
    <>
      {platform && (
        <>
          {pluginName(platform) !== platform && `${pluginName(platform)} `}
          <code>{platform}</code>
        </>
      )}
      {platform && chat && ' 的会话 '}
      {!platform && chat && '会话 '}
      {chat && <code>{chat}</code>}
    </>
  );
  return around ? <>（{inner}）</> : inner;
}

// A node as what it is: the message perceived, the thought and the tools it called, a call
// and its arguments, a result, a message sent.
function NodeBody({ node, links = NO_LINKS }: { node: ChainNode; links?: ToolLinks }) {
  const c = obj(node.content);
  switch (node.node_type) {
    case 'perception': {
      const sender = str(c.sender_name) || str(c.user_name) || str(obj(c.sender).name) || str(c.sender) || str(c.platform_user_id);
      return (
        <div data-testid="node-view" data-kind="perception">
          <div className="node-meta">
            收到消息
            {sender && (
              <>
                ，来自 <span data-verbatim>{sender}</span>
              </>
            )}
            <Where platform={str(c.platform)} chat={str(c.platform_chat_id) || str(c.chat_id)} around />
          </div>
          <div className="node-text">{nodeText(c) || str(c.type) || '（无文本）'}</div>
        </div>
      );
    }
    case 'thinking': {
      const calls = toolCallsOf(c);
      return (
        <div data-testid="node-view" data-kind="thinking">
          <div className="node-text">{nodeText(c) || <span className="node-muted">（没有文字，只调用了工具）</span>}</div>
          {calls.map((t, i) => (
            <ToolCallItem key={`${t.name}-${i}`} call={t} links={links} />
          ))}
        </div>
      );
    }
    case 'tool_call': {
      const call = { name: str(c.tool_name) || str(c.name), args: argsOf(c) };
      // The thought above shows the same arguments: they are not repeated here. Arguments that a
      // hook changed before the call ran differ, and are shown.
      const asked = links.askedBy.get(str(c.call_id));
      if (asked && asked.args === JSON.stringify(call.args))
        return (
          <div data-testid="node-view" data-kind="tool_call">
            <div className="node-meta">
              调用工具 <Tag color="purple">{call.name}</Tag>参数见思考 #{asked.seq}
            </div>
          </div>
        );
      return (
        <div data-testid="node-view" data-kind="tool_call">
          <ToolCallItem call={call} />
        </div>
      );
    }
    case 'tool_result': {
      const ok = c.success !== false;
      const output = asText(c.output);
      const summary = typeof c.output === 'string' ? toolOutputSummary(c.output) : null;
      return (
        <div data-testid="node-view" data-kind="tool_result">
          <div className="node-meta">
            工具 <Tag>{str(c.tool_name) || str(c.name)}</Tag> 的结果：<Tag color={ok ? 'green' : 'red'}>{ok ? '成功' : '失败'}</Tag>
          </div>
          {/* The runtime's own fixed sentences in Chinese, the sentence folded beneath; any
              other output is what the tool gave the model, as it was. */}
          {output && summary !== null && (
            <div className="node-text" data-testid="tool-output-summary">
              <Summary text={summary} />
              <details className="raw-error">
                <summary>原文</summary>
                <code>{output}</code>
              </details>
            </div>
          )}
          {output && summary === null && (
            <div className="node-text node-output" data-verbatim>
              {output}
            </div>
          )}
          {str(c.error) && (
            <div className="node-text node-error">
              错误：<RuntimeError text={str(c.error)} />
            </div>
          )}
        </div>
      );
    }
    case 'transmission': {
      const platform = str(c.platform);
      const chat = str(c.target) || str(c.chat_id);
      return (
        <div data-testid="node-view" data-kind="transmission">
          <div className="node-meta">
            发送消息{platform || chat ? '到 ' : ''}
            <Where platform={platform} chat={chat} />
          </div>
          <div className="node-text">{nodeText(c) || '（无文本）'}</div>
        </div>
      );
    }
    default:
      return (
        <div data-testid="node-view" data-kind={asText(node.node_type)}>
          <div className="node-text">{nodeText(c) || <span className="node-muted">（无文本，见原始 JSON）</span>}</div>
        </div>
      );
  }
}

// The model call behind one node, loaded when asked for; a node without a call answers null.
function NodeCall({ chain, node }: { chain: string; node: string }) {
  const res = useGet<CallLog | null>(`/api/chains/${chain}/nodes/${node}/llm-log`);
  if (res.loading && res.data === undefined) return <Spin />;
  if (res.error) return <LoadState res={res} what="模型调用" />;
  if (!res.data) return <Empty description="该节点没有模型调用记录" />;
  return <CallView log={res.data} />;
}

function NodeItem({ chain, node, links }: { chain: string; node: ChainNode; links: ToolLinks }) {
  const [open, setOpen] = useState(false);
  const model = fromModelCall(node);
  return (
    <div data-testid="chain-node">
      <Space wrap>
        <Tag color={NODE_COLOR[node.node_type ?? ''] ?? 'default'} title={asText(node.node_type)}>
          {zh(node.node_type)}
        </Tag>
        <span>#{asText(node.sequence)}</span>
        {node.role ? <span title={asText(node.role)}>{zh(node.role)}</span> : null}
        <span style={{ color: '#888' }} title={asText(node.created_at)}>
          {when(node.created_at)}
        </span>
        {node.is_compressed ? <Tag>已压缩</Tag> : null}
        {model && (
          <Button size="small" type={open ? 'primary' : 'default'} onClick={() => setOpen(!open)}>
            {open ? '收起模型调用' : '模型调用'}
          </Button>
        )}
      </Space>
      <NodeBody node={node} links={links} />
      <RawJson value={{ content: node.content, metadata: node.metadata, importance_score: node.importance_score, id: node.id }} />
      {open && <NodeCall chain={chain} node={node.id} />}
    </div>
  );
}

// The nodes route gives the newest nodes of a chain, as many as asked for up to this.
const NODES_FIRST = 50;
const NODES_MORE = 100;
const NODES_MAX = 1000;
// Following the chain: the newest few nodes are read again and merged with those shown. Node
// appends are not on the event stream, but what leads to them is (a message perceived, a reply
// sent, the brain and its chains changing): after such an event the chain is read every second
// for a while, since a think goes on for several nodes with no further event; in between, a
// slower read catches a think that no event announced.
const FOLLOW_NEWEST = 20;
const FOLLOW_FAST_MS = 1_000;
const FOLLOW_SLOW_MS = 5_000;
const FOLLOW_BUSY_MS = 20_000;

const bySeqDesc = (a: ChainNode, b: ChainNode) => (b.sequence ?? 0) - (a.sequence ?? 0);

// The span of nodes a summary stands for, by sequence.
function summarySpan(n: ChainNode): [number, number] | undefined {
  if (n.node_type !== 'summary') return undefined;
  const c = obj(n.content);
  const from = Number(c.span_start_sequence);
  const to = Number(c.span_end_sequence);
  return Number.isFinite(from) && Number.isFinite(to) && from <= to ? [from, to] : undefined;
}

// The nodes of `older` and `newer` once each, newer copies winning, newest first, at most
// `window` of them (the newest). A node that a summary among them replaced is dropped, or,
// when compressed nodes are shown, marked as compressed.
export function mergeNodes(older: ChainNode[], newer: ChainNode[], window = Infinity, withCompressed = false): ChainNode[] {
  const m = new Map<string, ChainNode>();
  for (const n of older) m.set(n.id, n);
  for (const n of newer) m.set(n.id, n);
  const spans = [...m.values()].map(summarySpan).filter((x): x is [number, number] => !!x);
  const replaced = (n: ChainNode) =>
    n.node_type !== 'summary' && spans.some(([from, to]) => (n.sequence ?? -1) >= from && (n.sequence ?? -1) <= to);
  const out: ChainNode[] = [];
  for (const n of [...m.values()].sort(bySeqDesc)) {
    if (out.length >= window) break;
    if (!replaced(n) || n.is_compressed) out.push(n);
    else if (withCompressed) out.push({ ...n, is_compressed: true });
  }
  return out;
}

const newestSeq = (ns: ChainNode[]) => ns.reduce((x, n) => Math.max(x, n.sequence ?? 0), 0);

function useFollowedNodes(chain: string, limit: number, withCompressed: boolean) {
  const [nodes, setNodes] = useState<ChainNode[]>();
  const [error, setError] = useState<string>();
  const [loading, setLoading] = useState(false);
  const [loadedAt, setLoadedAt] = useState<Date>();
  const [n, setN] = useState(0);
  const reload = useCallback(() => setN((x) => x + 1), []);
  const shown = useRef<ChainNode[]>([]);
  const windowSize = useRef(limit);
  windowSize.current = limit;
  const path = (count: number) =>
    `/api/chains/${chain}/nodes?limit=${count}${withCompressed ? '&include_compressed=true' : ''}`;

  // The window asked for: read whole, replacing what was shown.
  useEffect(() => {
    let live = true;
    setLoading(true);
    get<ChainNode[]>(path(limit))
      .then((d) => {
        if (!live) return;
        const list = (Array.isArray(d) ? d : []).slice().sort(bySeqDesc);
        shown.current = list;
        setNodes(list);
        setError(undefined);
        setLoadedAt(new Date());
      })
      .catch((e: Error) => live && setError(e.message))
      .finally(() => live && setLoading(false));
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [chain, limit, withCompressed, n]);

  // What came since: the newest nodes merged in. When more came than that read holds (the
  // stream was away, say), the read is widened to reach back to the newest node shown.
  useEffect(() => {
    let live = true;
    let busyUntil = Date.now() + FOLLOW_BUSY_MS;
    let lastRead = 0;
    let timer: ReturnType<typeof setTimeout> | null = null;
    let reading = false;
    let again = false;
    const read = async () => {
      if (reading) {
        again = true;
        return;
      }
      reading = true;
      try {
        let count = FOLLOW_NEWEST;
        for (;;) {
          const d = await get<ChainNode[]>(path(count));
          if (!live) return;
          const got = Array.isArray(d) ? d : [];
          const had = newestSeq(shown.current);
          const oldestGot = got.reduce((x, g) => Math.min(x, g.sequence ?? 0), Infinity);
          if (got.length >= count && had > 0 && oldestGot > had + 1 && count < NODES_MAX) {
            count = Math.min(NODES_MAX, count + (oldestGot - had));
            continue;
          }
          if (got.length && newestSeq(got) !== had) busyUntil = Date.now() + FOLLOW_BUSY_MS;
          // The window stays as wide as asked for: a view left open on a busy chain keeps its
          // newest nodes, not every node it has seen.
          const merged = mergeNodes(shown.current, got, windowSize.current, withCompressed);
          shown.current = merged;
          setNodes(merged);
          setError(undefined);
          setLoadedAt(new Date());
          break;
        }
      } catch (e) {
        if (live) setError((e as Error).message);
      } finally {
        reading = false;
      }
      if (again && live) {
        again = false;
        void read();
      }
    };
    const schedule = () => {
      if (timer) clearTimeout(timer);
      const wait = Date.now() < busyUntil ? FOLLOW_FAST_MS : FOLLOW_SLOW_MS;
      timer = setTimeout(async () => {
        if (!document.hidden) {
          lastRead = Date.now();
          await read();
        }
        if (live) schedule();
      }, wait);
    };
    // A burst of events is one read, and reads come at most once a second: a stream that floods
    // does not make the view flood the runtime.
    let soon: ReturnType<typeof setTimeout> | null = null;
    const nudge = () => {
      busyUntil = Date.now() + FOLLOW_BUSY_MS;
      if (soon) return;
      const wait = Math.max(100, lastRead + FOLLOW_FAST_MS - Date.now());
      soon = setTimeout(() => {
        soon = null;
        lastRead = Date.now();
        void read().then(() => live && schedule());
      }, wait);
    };
    // What a program printed has nothing to do with the chain's nodes.
    const offEvents = subscribe((ev) => {
      if (!/\.runtime\.output$/.test(String(ev.type ?? ''))) nudge();
    });
    // The stream's state when this starts is no news; its coming back is: what was missed
    // while it was away is read at once.
    let first = true;
    const offState = onStreamState((open) => {
      if (first) {
        first = false;
        return;
      }
      if (open) nudge();
    });
    const offBack = onBack(nudge);
    schedule();
    return () => {
      live = false;
      if (timer) clearTimeout(timer);
      if (soon) clearTimeout(soon);
      offEvents();
      offState();
      offBack();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [chain, withCompressed]);

  return { data: nodes, error, loading, reload, loadedAt };
}

function NodeTimeline({ chain }: { chain: string }) {
  const [withCompressed, setWithCompressed] = useState(false);
  const [hideIdle, setHideIdle] = useState(false);
  const [limit, setLimit] = useState(NODES_FIRST);
  const nodes = useFollowedNodes(chain, limit, withCompressed);
  const all = Array.isArray(nodes.data) ? nodes.data : [];
  // Newest first: the conversation of now is at the top, older nodes below.
  const list = all.filter((n) => !hideIdle || !isIdleNode(n));
  const hidden = all.length - list.length;
  const links = toolLinks(list);
  // Older nodes exist when the window is full, or when nodes a summary replaced left it with
  // room while the oldest shown is not the chain's first.
  const oldest = all.reduce((x, n) => Math.min(x, n.sequence ?? 0), Infinity);
  const more = limit < NODES_MAX && (all.length >= limit || (all.length > 0 && oldest > 1 && all.some((n) => n.node_type === 'summary')));
  // Only the first read and a wider window show the spinner; following the chain does not.
  const spinning = nodes.loading && (nodes.data === undefined || all.length < limit);
  return (
    <Spin spinning={spinning}>
      <Space style={{ marginBottom: 12 }} wrap>
        <Switch checked={hideIdle} onChange={setHideIdle} aria-label="隐藏空闲的思考" />
        <span>隐藏空闲的思考{hideIdle && hidden ? `（已隐藏 ${hidden} 个）` : ''}</span>
        <Switch checked={withCompressed} onChange={setWithCompressed} aria-label="包含已压缩节点" />
        <span>包含已压缩节点</span>
        <Button size="small" onClick={nodes.reload}>
          刷新
        </Button>
      </Space>
      <LoadState res={nodes} what="节点" />
      {!failedEmpty(nodes) && (
        <>
          <div className="node-muted" style={{ marginBottom: 8 }} data-testid="node-window">
            显示最新的 {all.length} 个节点，最新的在最上面；新节点会自动出现
          </div>
          {list.length === 0 && !nodes.loading ? <Empty description={hidden ? '这些节点都是空闲的思考' : '暂无节点'} /> : null}
          <Timeline items={list.map((n) => ({ key: n.id, color: NODE_COLOR[n.node_type ?? ''] ?? 'gray', children: <NodeItem chain={chain} node={n} links={links} /> }))} />
          {more ? (
            <Button block onClick={() => setLimit(Math.min(NODES_MAX, Math.max(limit, all.length) + NODES_MORE))} loading={nodes.loading}>
              加载更早的节点
            </Button>
          ) : all.length >= NODES_MAX ? (
            <div className="node-muted">最多显示最新的 {NODES_MAX} 个节点</div>
          ) : all.length > 0 ? (
            <div className="node-muted">已显示这条链的全部节点</div>
          ) : null}
        </>
      )}
    </Spin>
  );
}

const PAGE = 50;
const FILTERS: Record<string, string> = { 全部: '', 仅超时: '&timeouts_only=true', 仅失败: '&failures_only=true' };

function CallLogs({ chain }: { chain: string }) {
  const [filter, setFilter] = useState('全部');
  const [offset, setOffset] = useState(0);
  const logs = useGet<CallLog[]>(`/api/chains/${chain}/llm-logs?offset=${offset}&limit=${PAGE}${FILTERS[filter]}`);
  const list = Array.isArray(logs.data) ? logs.data : [];
  return (
    <Spin spinning={logs.loading}>
      <Space style={{ marginBottom: 12 }} wrap>
        <Segmented
          options={Object.keys(FILTERS)}
          value={filter}
          onChange={(v) => {
            setFilter(String(v));
            setOffset(0);
          }}
        />
        <Button size="small" onClick={logs.reload}>
          刷新
        </Button>
        <Button size="small" disabled={offset === 0 || undefined} onClick={() => setOffset(Math.max(0, offset - PAGE))}>
          上一页
        </Button>
        <Button size="small" disabled={list.length < PAGE || undefined} onClick={() => setOffset(offset + PAGE)}>
          下一页
        </Button>
      </Space>
      <LoadState res={logs} what="调用日志" />
      {list.length === 0 && !logs.loading && !logs.error ? <Empty description="这条链还没有模型调用" /> : null}
      <Collapse
        data-testid="call-logs"
        items={list.map((l, i) => ({
          key: asText(l.id) || String(i),
          label: (
            <Space wrap data-call-id={asText(l.id)}>
              <OutcomeTag outcome={l.outcome} />
              <span>{asText(l.model_name)}</span>
              <span title={asText(l.purpose)}>{purposeLabel(l.purpose)}</span>
              <span>{asText(l.duration_ms)} 毫秒</span>
              <span style={{ color: '#888' }} title={asText(l.created_at)}>
                {when(l.created_at)}
              </span>
              <span>{asText(l.diagnosis)}</span>
            </Space>
          ),
          children: <CallView log={l} />,
        }))}
      />
    </Spin>
  );
}

export interface ChainRow {
  id: string;
  parent_chain_id?: string | null;
  is_main?: boolean;
  status?: string;
  purpose?: string | null;
  created_at?: string;
  active_skills?: string[];
  routing_key?: string | null;
  node_count?: number;
}

export function ChainDetail({ chain, actions }: { chain: ChainRow; actions: ReactNode }) {
  return (
    <>
      <Descriptions size="small" column={2} bordered style={{ marginBottom: 12 }}>
        <Descriptions.Item label="链 ID" span={2}>
          {chain.id}
        </Descriptions.Item>
        <Descriptions.Item label="目的">{asText(chain.purpose)}</Descriptions.Item>
        <Descriptions.Item label="状态">{zh(chain.status)}</Descriptions.Item>
        <Descriptions.Item label="父链">{asText(chain.parent_chain_id) || '—'}</Descriptions.Item>
        <Descriptions.Item label="创建时间">{when(chain.created_at)}</Descriptions.Item>
      </Descriptions>
      <div style={{ marginBottom: 12 }}>{actions}</div>
      <Tabs
        items={[
          { key: 'nodes', label: '节点时间线', children: <NodeTimeline chain={chain.id} /> },
          { key: 'logs', label: '调用日志', children: <CallLogs chain={chain.id} /> },
        ]}
      />
    </>
  );
}
