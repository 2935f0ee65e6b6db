import { App as AntApp, Alert, Button, Empty, Form, Input, Modal, Popconfirm, Select, Space, Spin, Switch, Table } from 'antd';
import { useState } from 'react';
import { del, post } from '../api';
import { asText, ErrorText, Page, rowsOf } from '../components/common';
import { actionsColumn, CellText, ListOf, TABLE_SCROLL } from '../components/DataTable';
import { useModelActions } from '../components/ModelActions';
import { useGet } from '../hooks';

const PROTOCOLS = [
  { value: 'openai', label: 'OpenAI 兼容（chat/completions）' },
  { value: 'openai_responses', label: 'OpenAI Responses' },
  { value: 'anthropic', label: 'Anthropic Messages' },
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

// A channel's models, each probed or released from its cool-down on its own.
function ChannelModels({ channelID }: { channelID: string }) {
  const models = useGet(`/api/llm/models?channel_id=${encodeURIComponent(channelID)}`);
  const { noteView, buttons } = useModelActions(models.reload);
  return (
    <div data-testid={`channel-models-${channelID}`}>
      {noteView}
      <ListOf
        res={models}
        columns={['id', 'model_key', 'upstream_model_id', 'enabled', 'stale', 'source']}
        actions={(m) => buttons(m.id, m.model_key)}
      />
    </div>
  );
}

export default function LLMChannels() {
  const { message } = AntApp.useApp();
  const res = useGet('/api/llm/channels');
  const [open, setOpen] = useState(false);
  const [error, setError] = useState<string>();
  const [result, setResult] = useState<string>();
  const [busy, setBusy] = useState<string>();
  const [form] = Form.useForm();

  const create = async () => {
    const v = await form.validateFields();
    try {
      await post('/api/llm/channels', { ...v, api_key: v.api_key || undefined });
      message.success('渠道已创建');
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
    <Page title="模型渠道" extra={<Button type="primary" onClick={() => { setError(undefined); setOpen(true); }}>新建渠道</Button>}>
      <ErrorText error={open ? undefined : error} />
      {result && <Alert type="success" showIcon message={result} style={{ marginBottom: 12 }} data-testid="channel-test-result" />}
      <Spin spinning={res.loading}>
        <ErrorText error={res.error} />
        <Table
          size="small"
          rowKey={(r) => asText(r.id)}
          dataSource={rowsOf(res.data)}
          pagination={{ pageSize: 20 }}
          locale={{ emptyText: <Empty description="暂无渠道" /> }}
          scroll={TABLE_SCROLL}
          columns={[
            ...['id', 'name', 'protocol', 'api_base', 'enabled', 'model_count', 'credential_configured'].map((k) => ({
              title: k,
              dataIndex: k,
              key: k,
              render: (v: unknown) => <CellText>{asText(v)}</CellText>,
            })),
            actionsColumn(actions),
          ]}
          expandable={{
            expandedRowRender: (r) => <ChannelModels key={`${asText(r.id)}-${asText(r.model_count)}`} channelID={asText(r.id)} />,
          }}
        />
      </Spin>
      <Modal title="新建渠道" open={open} onOk={create} onCancel={() => setOpen(false)} okText="创建" cancelText="取消" forceRender>
        <ErrorText error={open ? error : undefined} />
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
            <Input.Password autoComplete="new-password" />
          </Form.Item>
          <Form.Item name="enabled" label="启用" valuePropName="checked">
            <Switch />
          </Form.Item>
        </Form>
      </Modal>
    </Page>
  );
}
