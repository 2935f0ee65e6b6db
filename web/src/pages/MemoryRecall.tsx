import { Button, Empty, Form, Input, List, Select, Space, Tag, Typography } from 'antd';
import { useState } from 'react';
import { get, post } from '../api';
import { asText, ErrorText, Page, RawJson, when } from '../components/common';

interface RecallReply {
  success?: boolean;
  duration_ms?: number;
  output?: string;
  error?: string;
  data?: unknown;
}

interface Memory {
  kind: string;
  id: string;
  content: string;
  score?: number;
  detail: string[];
}

const KINDS: Record<string, string> = {
  episodic: '情景记忆',
  memories: '情景记忆',
  social: '社交记忆',
  cognition: '认知',
  nodes: '认知',
  experiences: '经验',
  results: '记忆',
  items: '记忆',
};

const score = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : undefined);

// The memories a recall found, wherever its data lists them: every list of objects with a
// text (content or title) under the data, two levels deep at most.
function memoriesOf(data: unknown): Memory[] {
  const out: Memory[] = [];
  const visit = (v: unknown, kind: string, depth: number) => {
    if (depth > 3 || !v || typeof v !== 'object') return;
    if (Array.isArray(v)) {
      for (const m of v) {
        if (!m || typeof m !== 'object' || Array.isArray(m)) continue;
        const o = m as Record<string, unknown>;
        const content = asText(o.content ?? o.summary ?? o.title ?? o.text);
        if (!content) continue;
        const detail: string[] = [];
        if (o.title && o.content) detail.push(`标题：${asText(o.title)}`);
        if (o.user_name) detail.push(`用户：${asText(o.user_name)}`);
        if (o.event_time) detail.push(`时间：${when(o.event_time)}`);
        if (score(o.similarity) !== undefined) detail.push(`相似度 ${score(o.similarity)!.toFixed(3)}`);
        if (score(o.importance_score) !== undefined) detail.push(`重要性 ${score(o.importance_score)!.toFixed(2)}`);
        if (score(o.strength) !== undefined) detail.push(`强度 ${score(o.strength)!.toFixed(2)}`);
        if (score(o.confidence_score) !== undefined) detail.push(`置信度 ${score(o.confidence_score)!.toFixed(2)}`);
        out.push({
          kind: asText(o.node_type) ? `${kind}` : kind,
          id: asText(o.id),
          content,
          score: score(o.score) ?? score(o.final_score) ?? score(o.relevance),
          detail,
        });
      }
      return;
    }
    for (const [k, x] of Object.entries(v as Record<string, unknown>)) visit(x, KINDS[k] ?? kind, depth + 1);
  };
  visit(data, '记忆', 0);
  return out;
}

const MODES = [
  { value: 'hybrid', label: '综合' },
  { value: 'episodic', label: '情景记忆' },
  { value: 'social', label: '社交记忆' },
  { value: 'cognition', label: '认知' },
];

// The memories a reply names only by id (the recall without its summary), read one by one.
const MAX_LISTED = 20;
async function listedMemories(data: unknown): Promise<Memory[]> {
  const d = (data ?? {}) as { memory_ids?: unknown; node_ids?: unknown };
  const ids = (key: unknown) => (Array.isArray(key) ? key.map(asText).filter(Boolean).slice(0, MAX_LISTED) : []);
  const read = async (path: string, kind: string) => {
    try {
      return memoriesOf({ [kind]: [await get(path)] });
    } catch {
      return [];
    }
  };
  const lists = await Promise.all([
    ...ids(d.memory_ids).map((id) => read(`/api/memory/episodic/${encodeURIComponent(id)}`, 'episodic')),
    ...ids(d.node_ids).map((id) => read(`/api/memory/cognition/node/${encodeURIComponent(id)}`, 'cognition')),
  ]);
  return lists.flat();
}

export default function MemoryRecall() {
  const [result, setResult] = useState<RecallReply>();
  const [listed, setListed] = useState<Memory[]>([]);
  const [error, setError] = useState<string>();
  const [busy, setBusy] = useState(false);
  const recall = async (v: { query: string; mode?: string }) => {
    setBusy(true);
    try {
      const r = await post<RecallReply>('/api/memory/recall', { query: v.query, mode: v.mode ?? 'hybrid' });
      setListed(memoriesOf(r?.data).length ? [] : await listedMemories(r?.data));
      setResult(r);
      setError(undefined);
    } catch (e) {
      setError((e as Error).message);
    } finally {
      setBusy(false);
    }
  };
  const found = result ? memoriesOf(result.data) : [];
  const memories = found.length ? found : listed;
  return (
    <Page title="记忆召回">
      <Form layout="inline" onFinish={recall} style={{ marginBottom: 16, rowGap: 8 }} initialValues={{ mode: 'hybrid' }}>
        <Form.Item name="query" rules={[{ required: true, whitespace: true, message: '请输入查询' }]}>
          <Input placeholder="想回忆什么，例如：用户喜欢的饮料" aria-label="查询内容" style={{ width: 360 }} />
        </Form.Item>
        <Form.Item name="mode">
          <Select aria-label="召回方式" style={{ width: 140 }} options={MODES} />
        </Form.Item>
        <Button type="primary" htmlType="submit" loading={busy}>
          召回
        </Button>
      </Form>
      <ErrorText error={error} />
      {result && (
        <div data-testid="recall-result">
          <Space style={{ marginBottom: 8 }}>
            <Tag color={result.success === false ? 'red' : 'green'}>{result.success === false ? '召回失败' : '召回完成'}</Tag>
            {result.duration_ms !== undefined && <Typography.Text type="secondary">耗时 {asText(result.duration_ms)} 毫秒</Typography.Text>}
            <Typography.Text type="secondary">找到 {memories.length} 条记忆</Typography.Text>
          </Space>
          {result.error && <ErrorText error={result.error} />}
          {memories.length ? (
            <List
              size="small"
              bordered
              dataSource={memories}
              renderItem={(m) => (
                <List.Item data-testid="recall-memory">
                  <div style={{ width: '100%' }}>
                    <Space wrap style={{ marginBottom: 4 }}>
                      <Tag color="blue">{m.kind}</Tag>
                      {m.score !== undefined && <Tag color="gold">得分 {m.score.toFixed(3)}</Tag>}
                      {m.detail.map((d) => (
                        <Typography.Text key={d} type="secondary">
                          {d}
                        </Typography.Text>
                      ))}
                    </Space>
                    <div className="memory-text">{m.content}</div>
                  </div>
                </List.Item>
              )}
            />
          ) : (
            <Empty description={result.output ? '没有列出具体的记忆，见下方召回结果' : '没有找到相关的记忆'} />
          )}
          {result.output && (
            <details className="raw-json" open={!memories.length}>
              <summary>召回结果文本</summary>
              <pre className="text">{result.output}</pre>
            </details>
          )}
          <RawJson value={result} />
        </div>
      )}
    </Page>
  );
}
