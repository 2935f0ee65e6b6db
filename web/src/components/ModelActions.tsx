import { Alert, Button, Form, Input, InputNumber, Modal, Popconfirm, Select, Space, Switch } from 'antd';
import { useState } from 'react';
import { del, post, put } from '../api';
import { asText, ErrorText } from './common';

type Row = Record<string, unknown>;

// A model's four time limits, in seconds, with what applies when the model sets none.
export const MODEL_LIMITS: [string, string, string][] = [
  ['connect_timeout_seconds', '连接超时', '连上服务商为止'],
  ['first_token_timeout_seconds', '首次响应超时', '连上之后，到回答的第一个字节或第一个流式事件为止'],
  ['read_idle_timeout_seconds', '读取停顿超时', '回答开始之后最长的停顿'],
  ['total_timeout_seconds', '单次总超时', '一次尝试从开始到结束'],
];

// Flags a model may leave unstated (null); the form offers them as 未注明 / 是 / 否.
const TRISTATE = ['supports_vision', 'supports_streaming'];
const UNSTATED = 'unstated';

// The fields of a model that both the route's body and the form always carry.
function plainFields(m: Row): Row {
  return {
    upstream_model_id: asText(m.upstream_model_id),
    model_key: asText(m.model_key),
    display_name: asText(m.display_name),
    supports_tools: m.supports_tools === true,
    context_window: typeof m.context_window === 'number' ? m.context_window : 0,
    max_output_tokens: typeof m.max_output_tokens === 'number' ? m.max_output_tokens : 0,
    enabled: m.enabled !== false,
  };
}

// The body of PUT /api/llm/models/{id}: the route replaces the whole model (a flag or a limit
// left out becomes unset), so every field is taken from the row as listed, then the changes.
export function modelInput(m: Row, change: Row = {}): Row {
  const body: Row = plainFields(m);
  for (const k of [...TRISTATE, ...MODEL_LIMITS.map(([k]) => k)]) {
    if (m[k] !== undefined && m[k] !== null) body[k] = m[k];
  }
  const out = { ...body, ...change };
  for (const k of Object.keys(out)) if (out[k] === null || out[k] === undefined) delete out[k];
  return out;
}

// The form's values of a model, and the changes the form's values make to it.
function formValues(m: Row): Row {
  const v: Row = plainFields(m);
  for (const k of TRISTATE) v[k] = typeof m[k] === 'boolean' ? String(m[k]) : UNSTATED;
  for (const [k] of MODEL_LIMITS) v[k] = typeof m[k] === 'number' ? m[k] : undefined;
  return v;
}

function fromForm(v: Row): Row {
  const change: Row = {
    upstream_model_id: String(v.upstream_model_id ?? '').trim(),
    model_key: String(v.model_key ?? '').trim(),
    display_name: String(v.display_name ?? '').trim(),
    supports_tools: !!v.supports_tools,
    context_window: typeof v.context_window === 'number' ? v.context_window : 0,
    max_output_tokens: typeof v.max_output_tokens === 'number' ? v.max_output_tokens : 0,
    enabled: v.enabled !== false,
  };
  for (const k of TRISTATE) change[k] = v[k] === UNSTATED ? null : v[k] === 'true';
  // A blank limit is unset: the global settings (or their defaults) apply.
  for (const [k] of MODEL_LIMITS) change[k] = typeof v[k] === 'number' ? v[k] : null;
  return change;
}

// The editor of one channel model: names, abilities, whether it is used, and its time limits.
function ModelEditor(props: { model?: Row; onClose: () => void; onSaved: (text: string) => void }) {
  const { model } = props;
  const [form] = Form.useForm();
  const [error, setError] = useState<string>();
  const label = asText(model?.model_key || model?.upstream_model_id);
  const save = async () => {
    const v = await form.validateFields().catch(() => null);
    if (!v || !model) return;
    try {
      await put(`/api/llm/models/${asText(model.id)}`, modelInput(model, fromForm(v)));
      setError(undefined);
      props.onSaved(`模型「${asText(v.model_key).trim() || asText(v.upstream_model_id).trim()}」已保存`);
    } catch (e) {
      setError((e as Error).message);
    }
  };
  const tristate = [
    { value: UNSTATED, label: '未注明' },
    { value: 'true', label: '是' },
    { value: 'false', label: '否' },
  ];
  return (
    <Modal
      title={`编辑模型「${label}」`}
      open={!!model}
      onOk={save}
      onCancel={props.onClose}
      okText="保存"
      cancelText="取消"
      width={720}
      destroyOnHidden
    >
      <ErrorText error={error} />
      {model && (
        <Form form={form} layout="vertical" preserve={false} initialValues={formValues(model)}>
          <Form.Item name="upstream_model_id" label="上游模型 ID" rules={[{ required: true, whitespace: true, message: '请输入上游模型 ID' }]}>
            <Input />
          </Form.Item>
          <Space size="large" wrap>
            <Form.Item name="model_key" label="模型标识（留空则同上游模型 ID）">
              <Input style={{ width: 260 }} />
            </Form.Item>
            <Form.Item name="display_name" label="显示名称（留空则同模型标识）">
              <Input style={{ width: 260 }} />
            </Form.Item>
          </Space>
          <Space size="large" wrap>
            <Form.Item name="enabled" label="启用" valuePropName="checked">
              <Switch />
            </Form.Item>
            <Form.Item name="supports_tools" label="支持工具调用" valuePropName="checked">
              <Switch />
            </Form.Item>
            <Form.Item name="supports_vision" label="支持图像">
              <Select aria-label="支持图像" style={{ width: 110 }} options={tristate} />
            </Form.Item>
            <Form.Item name="supports_streaming" label="支持流式">
              <Select aria-label="支持流式" style={{ width: 110 }} options={tristate} />
            </Form.Item>
          </Space>
          <Space size="large" wrap>
            <Form.Item name="context_window" label="上下文窗口（token，0 为未知）">
              <InputNumber min={0} />
            </Form.Item>
            <Form.Item name="max_output_tokens" label="最大输出（token，0 为默认）">
              <InputNumber min={0} />
            </Form.Item>
          </Space>
          <Form.Item
            label="时间限制（秒）"
            extra={
              <>
                留空则用全局设置（<code>brain.llm_*_timeout_seconds</code>，未设置时为连接 30、首次响应 300、读取停顿 120、单次总 900 秒）；0 为不限。
              </>
            }
          >
            <Space size="large" wrap>
              {MODEL_LIMITS.map(([k, title, what]) => (
                <Form.Item key={k} name={k} label={title} style={{ marginBottom: 0 }}>
                  <InputNumber aria-label={title} title={what} min={0} placeholder="全局设置" style={{ width: 130 }} />
                </Form.Item>
              ))}
            </Space>
          </Form.Item>
        </Form>
      )}
    </Modal>
  );
}

// A channel model probed, or released from its cool-down, by its id; a model of a channel's
// list also edited, switched off or on, and deleted. The outcome is shown through the note of
// `useModelActions`, and the caller reloads what shows the model's state.
export function useModelActions(reload: () => void) {
  const [note, setNote] = useState<{ ok: boolean; text: string }>();
  const [editing, setEditing] = useState<Row>();
  const act = async (p: () => Promise<string>) => {
    try {
      setNote({ ok: true, text: await p() });
    } catch (e) {
      setNote({ ok: false, text: (e as Error).message });
    }
    reload();
  };
  const noteView = note && <Alert type={note.ok ? 'success' : 'error'} showIcon message={note.text} style={{ marginBottom: 8 }} />;
  const buttons = (id: unknown, label: unknown) => (
    <Space>
      <Button
        size="small"
        onClick={() =>
          act(async () => {
            const r = await post<{ latency_ms?: number }>(`/api/llm/models/${asText(id)}/probe`);
            return `模型「${asText(label)}」探测成功，耗时 ${asText(r?.latency_ms)} ms`;
          })
        }
      >
        探测
      </Button>
      <Button
        size="small"
        onClick={() =>
          act(async () => {
            await post(`/api/llm/models/${asText(id)}/clear-cooldown`);
            return `模型「${asText(label)}」已解除冷却`;
          })
        }
      >
        解除冷却
      </Button>
    </Space>
  );
  const manage = (m: Row) => {
    const id = asText(m.id);
    const label = asText(m.model_key || m.upstream_model_id);
    const enabled = m.enabled !== false;
    return (
      <Space>
        {buttons(m.id, label)}
        <Button size="small" onClick={() => setEditing(m)}>
          编辑
        </Button>
        <Button
          size="small"
          onClick={() =>
            act(async () => {
              await put(`/api/llm/models/${id}`, modelInput(m, { enabled: !enabled }));
              return enabled ? `模型「${label}」已停用：路由不再使用它` : `模型「${label}」已启用`;
            })
          }
        >
          {enabled ? '停用' : '启用'}
        </Button>
        <Popconfirm
          title={`删除模型「${label}」？`}
          description="路由里指向这个模型的候选会一并删除；这一步不能撤销。"
          okText="删除"
          okButtonProps={{ danger: true }}
          cancelText="取消"
          onConfirm={() =>
            act(async () => {
              await del(`/api/llm/models/${id}`);
              return `模型「${label}」已删除`;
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
  const editor = (
    <ModelEditor
      model={editing}
      onClose={() => setEditing(undefined)}
      onSaved={(text) => {
        setEditing(undefined);
        setNote({ ok: true, text });
        reload();
      }}
    />
  );
  return { noteView, buttons, manage, editor };
}
