import { App as AntApp, Alert, Button, Empty, Form, Input, InputNumber, Modal, Popconfirm, Select, Space, Spin, Switch, Table, Tag } from 'antd';
import { useEffect, useState } from 'react';
import { useSearchParams } from '../router';
import { del, post, put } from '../api';
import { asText, ErrorText, failedEmpty, LoadState, Page, rowsOf, yesNo } from '../components/common';
import { actionsColumn, CellText, ListOf, TABLE_SCROLL } from '../components/DataTable';
import { MODEL_LIMITS, useModelActions } from '../components/ModelActions';
import { useGet } from '../hooks';

const PROTOCOLS = [
  { value: 'openai', label: 'OpenAI 兼容（chat/completions）' },
  { value: 'openai_responses', label: 'OpenAI 响应接口（responses）' },
  { value: 'anthropic', label: 'Anthropic 消息接口（messages）' },
  { value: 'ollama', label: 'Ollama' },
];

interface TestResult {
  ok?: boolean;
  discovered_models?: number;
  channel_model_id?: number;
  latency_ms?: number;
}

function describeTest(name: string, r: TestResult): string {
  if (r.discovered_models !== undefined) return `渠道「${name}」测试通过：发现 ${r.discovered_models} 个模型`;
  return `渠道「${name}」测试通过：模型 #${asText(r.channel_model_id)} 响应正常，耗时 ${asText(r.latency_ms)} ms`;
}

// A model added by hand to a channel whose service lists no models (or not this one).
function AddModel({ channelID, onDone }: { channelID: string; onDone: () => void }) {
  const [open, setOpen] = useState(false);
  const [error, setError] = useState<string>();
  const [form] = Form.useForm();
  const save = async () => {
    const v = await form.validateFields().catch(() => null);
    if (!v) return;
    const upstream = String(v.upstream_model_id).trim();
    try {
      await post(`/api/llm/channels/${encodeURIComponent(channelID)}/models`, {
        upstream_model_id: upstream,
        model_key: String(v.model_key ?? '').trim() || upstream,
        display_name: String(v.display_name ?? '').trim() || upstream,
        supports_tools: !!v.supports_tools,
        context_window: v.context_window ?? 0,
        max_output_tokens: v.max_output_tokens ?? 0,
      });
      setOpen(false);
      setError(undefined);
      form.resetFields();
      onDone();
    } catch (e) {
      setError((e as Error).message);
    }
  };
  return (
    <>
      <Button size="small" onClick={() => setOpen(true)}>
        手动添加模型
      </Button>
      <Modal title="手动添加模型" open={open} onOk={save} onCancel={() => setOpen(false)} okText="添加" cancelText="取消" destroyOnHidden>
        <ErrorText error={error} />
        <Form form={form} layout="vertical" preserve={false} initialValues={{ supports_tools: true }}>
          <Form.Item name="upstream_model_id" label="上游模型 ID" rules={[{ required: true, whitespace: true, message: '请输入上游模型 ID' }]}>
            <Input placeholder="服务商的模型名，例如 gpt-4o-mini" />
          </Form.Item>
          <Form.Item name="model_key" label="模型标识（可选，默认同上游模型 ID）">
            <Input />
          </Form.Item>
          <Form.Item name="display_name" label="显示名称（可选）">
            <Input />
          </Form.Item>
          <Form.Item name="supports_tools" label="支持工具调用（supports_tools）" valuePropName="checked" extra="大脑通过工具行动：不支持工具调用的模型只能用于不调用工具的用途。">
            <Switch />
          </Form.Item>
          <Space>
            <Form.Item name="context_window" label="上下文窗口（token，0 为未知）">
              <InputNumber min={0} />
            </Form.Item>
            <Form.Item name="max_output_tokens" label="最大输出（token，0 为默认）">
              <InputNumber min={0} />
            </Form.Item>
          </Space>
        </Form>
      </Modal>
    </>
  );
}

// The time limits a model sets itself, in words; the global settings apply to the others.
function limitsText(m: Record<string, unknown>): string {
  const set = MODEL_LIMITS.filter(([k]) => typeof m[k] === 'number').map(([k, title]) =>
    `${title.replace(/超时$/, '')} ${m[k] === 0 ? '不限' : `${asText(m[k])} 秒`}`,
  );
  return set.length ? set.join(' · ') : '全局设置';
}

// An address on one line: cut at the cell's end when it is longer, whole on hover, never broken
// inside.
export function Address({ text }: { text: string }) {
  return (
    <span className="nowrap" title={text} style={{ display: 'inline-block', maxWidth: '22em', overflow: 'hidden', textOverflow: 'ellipsis', verticalAlign: 'bottom' }}>
      {text}
    </span>
  );
}

// A channel's models, each probed, released from its cool-down, edited, switched off or on and
// deleted on its own.
function ChannelModels({ channelID }: { channelID: string }) {
  const models = useGet(`/api/llm/models?channel_id=${encodeURIComponent(channelID)}`);
  const { noteView, manage, editor } = useModelActions(models.reload);
  return (
    <div data-testid={`channel-models-${channelID}`}>
      {noteView}
      {editor}
      <div style={{ marginBottom: 8 }}>
        <AddModel channelID={channelID} onDone={models.reload} />
      </div>
      <ListOf
        res={models}
        what="模型"
        empty={<Empty description="这个渠道还没有模型：点“同步模型”从服务商取得，或手动添加" />}
        columns={[
          'id',
          'model_key',
          'upstream_model_id',
          { key: 'supports_tools', title: '支持工具调用', render: (m) => yesNo(m.supports_tools) },
          { key: 'enabled', title: '启用', render: (m) => yesNo(m.enabled) },
          { key: 'stale', title: '上游已下线', render: (m) => (m.stale ? <Tag color="orange">已下线</Tag> : '否') },
          { key: 'limits', title: '时间限制', render: limitsText },
          'source',
        ]}
        actions={manage}
      />
    </div>
  );
}

const CHANNEL_COLUMNS: [string, string][] = [
  ['id', 'ID'],
  ['name', '名称'],
  ['protocol', '协议'],
  ['api_base', '接口地址'],
  ['enabled', '启用'],
  ['model_count', '模型数'],
  ['credential_configured', '已配置密钥'],
];

export default function LLMChannels() {
  const { message } = AntApp.useApp();
  const res = useGet('/api/llm/channels');
  // Open: the form of a new channel (true) or of the channel being edited.
  const [open, setOpen] = useState<boolean | Record<string, unknown>>(false);
  const [params, setParams] = useSearchParams();
  const [error, setError] = useState<string>();
  const [result, setResult] = useState<string>();
  const [busy, setBusy] = useState<string>();
  const [form] = Form.useForm();

  const editing = typeof open === 'object' ? open : undefined;
  const openForm = (c?: Record<string, unknown>) => {
    setError(undefined);
    form.resetFields();
    if (c) form.setFieldsValue({ name: c.name, protocol: c.protocol, provider: c.provider, api_base: c.api_base, enabled: c.enabled !== false });
    setOpen(c ?? true);
  };
  // The overview's "新建渠道" leads here with the form open.
  useEffect(() => {
    if (params.get('new') === '1') {
      openForm();
      setParams({}, { replace: true });
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [params]);

  const create = async () => {
    const v = await form.validateFields();
    try {
      if (editing) {
        // An empty key keeps the stored one.
        await put(`/api/llm/channels/${asText(editing.id)}`, { ...v, api_key: v.api_key || undefined });
        message.success('渠道已保存');
      } else {
        await post('/api/llm/channels', { ...v, api_key: v.api_key || undefined });
        message.success('渠道已创建');
      }
      setOpen(false);
      form.resetFields();
      setError(undefined);
      res.reload();
    } catch (e) {
      setError((e as Error).message);
    }
  };

  const run = async (key: string, p: () => Promise<string>) => {
    setBusy(key);
    setResult(undefined);
    try {
      setResult(await p());
      setError(undefined);
      res.reload();
    } catch (e) {
      setError((e as Error).message);
    } finally {
      setBusy(undefined);
    }
  };

  const actions = (r: Record<string, unknown>) => {
    const id = asText(r.id);
    const name = asText(r.name);
    return (
      <Space>
        <Button size="small" onClick={() => openForm(r)}>
          编辑
        </Button>
        <Button
          size="small"
          loading={busy === `test-${id}`}
          onClick={() => run(`test-${id}`, async () => describeTest(name, await post<TestResult>(`/api/llm/channels/${id}/test`)))}
        >
          测试
        </Button>
        <Button
          size="small"
          loading={busy === `sync-${id}`}
          onClick={() =>
            run(`sync-${id}`, async () => {
              const list = await post<unknown[]>(`/api/llm/channels/${id}/sync-models`);
              return `渠道「${name}」已同步 ${Array.isArray(list) ? list.length : 0} 个模型`;
            })
          }
        >
          同步模型
        </Button>
        <Popconfirm
          title={`删除渠道「${name}」及其模型？`}
          okText="删除"
          cancelText="取消"
          onConfirm={() =>
            run(`del-${id}`, async () => {
              await del(`/api/llm/channels/${id}`);
              return `渠道「${name}」已删除`;
            })
          }
        >
          <Button size="small" danger>
            删除
          </Button>
        </Popconfirm>
      </Space>
    );
  };

  return (
    <Page title="模型渠道" extra={<Button type="primary" onClick={() => openForm()}>新建渠道</Button>}>
      <ErrorText error={open !== false ? undefined : error} />
      {result && <Alert type="success" showIcon message={result} style={{ marginBottom: 12 }} data-testid="channel-test-result" />}
      <Spin spinning={res.loading}>
        <LoadState res={res} what="渠道" />
        {!failedEmpty(res) && <Table
          size="small"
          rowKey={(r) => asText(r.id)}
          dataSource={rowsOf(res.data)}
          pagination={{ pageSize: 20 }}
          locale={{ emptyText: <Empty description="还没有渠道：点右上角“新建渠道”，填入服务商的接口地址和 API 密钥" /> }}
          scroll={TABLE_SCROLL}
          tableLayout="auto"
          columns={[
            ...CHANNEL_COLUMNS.map(([k, title]) => ({
              title,
              dataIndex: k,
              key: k,
              render: (v: unknown) =>
                k === 'protocol' ? (
                  <CellText>{PROTOCOLS.find((p) => p.value === v)?.label ?? asText(v)}</CellText>
                ) : k === 'api_base' ? (
                  <Address text={asText(v)} />
                ) : (
                  <CellText>{typeof v === 'boolean' ? yesNo(v) : asText(v)}</CellText>
                ),
            })),
            actionsColumn(actions),
          ]}
          expandable={{
            expandedRowRender: (r) => <ChannelModels key={`${asText(r.id)}-${asText(r.model_count)}`} channelID={asText(r.id)} />,
          }}
        />}
      </Spin>
      <Modal
        title={editing ? `编辑渠道「${asText(editing.name)}」` : '新建渠道'}
        open={open !== false}
        onOk={create}
        onCancel={() => setOpen(false)}
        okText={editing ? '保存' : '创建'}
        cancelText="取消"
        forceRender
      >
        <ErrorText error={open !== false ? error : undefined} />
        <Form form={form} layout="vertical" initialValues={{ protocol: 'openai', enabled: true }}>
          <Form.Item name="name" label="名称" rules={[{ required: true, message: '请输入名称' }]}>
            <Input />
          </Form.Item>
          <Form.Item name="protocol" label="协议" rules={[{ required: true }]}>
            <Select options={PROTOCOLS} />
          </Form.Item>
          <Form.Item name="provider" label="提供方（可选）">
            <Input placeholder="例如 openai、deepseek" />
          </Form.Item>
          <Form.Item name="api_base" label="接口地址" rules={[{ required: true, message: '请输入接口地址' }]}>
            <Input placeholder="https://api.example.com/v1" />
          </Form.Item>
          <Form.Item name="api_key" label="API 密钥">
            <Input.Password autoComplete="new-password" placeholder={editing ? '留空则保持已存的密钥' : undefined} />
          </Form.Item>
          <Form.Item name="enabled" label="启用" valuePropName="checked">
            <Switch />
          </Form.Item>
        </Form>
      </Modal>
    </Page>
  );
}
