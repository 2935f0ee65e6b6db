import { App as AntApp, Button, Card, Form, Input, Popconfirm } from 'antd';
import { useEffect } from 'react';
import { post, put } from '../api';
import { asText, LoadState, Page, when, zh } from '../components/common';
import { CellText, ListOf } from '../components/DataTable';
import { useGet } from '../hooks';

interface Persona {
  id?: string;
  name?: string;
  traits?: string;
  speaking_style?: string;
  values?: string;
  change_reason?: string | null;
  changed_by?: string;
  created_at?: string;
}

const FIELDS: [keyof Persona, string, string][] = [
  ['name', '名称', '智能体称呼自己的名字'],
  ['traits', '性格特质', '它是怎样的一个人'],
  ['speaking_style', '说话风格', '它怎样说话'],
  ['values', '价值观', '它看重什么'],
];

const clipped = (r: Record<string, unknown>, k: string) => <CellText>{asText(r[k])}</CellText>;

// The persona the agent speaks as: its current version edited field by field (each save is a
// new version), and the earlier versions, each one click from being current again.
// Who wrote a persona version.
const CHANGED_BY: Record<string, string> = { bootstrap: '初始设定', console: '控制台', api: '控制接口', agent: '智能体' };

export default function PersonaPage() {
  const { message } = AntApp.useApp();
  const cur = useGet<Persona>('/api/persona/current');
  const hist = useGet('/api/persona/history');
  const [form] = Form.useForm();
  useEffect(() => {
    if (cur.data) form.setFieldsValue({ ...cur.data, reason: '' });
  }, [cur.data, form]);
  const reload = () => {
    cur.reload();
    hist.reload();
  };
  const save = async () => {
    const v = await form.validateFields().catch(() => null);
    if (!v) return;
    try {
      await put('/api/persona/current', { ...v, changed_by: 'console' });
      message.success('人格已保存为新版本');
      reload();
    } catch (e) {
      message.error((e as Error).message);
    }
  };
  const rollback = async (id: string) => {
    try {
      await post(`/api/persona/rollback/${id}`);
      message.success('已回滚到所选版本');
      reload();
    } catch (e) {
      message.error((e as Error).message);
    }
  };
  return (
    <Page title="人格">
      <LoadState res={cur} what="当前人格" />
      {cur.data && (
        <Card size="small" title={`当前版本（${when(cur.data.created_at)}）`} style={{ marginBottom: 16 }}>
          <Form form={form} layout="vertical">
            {FIELDS.map(([k, label, hint]) => (
              <Form.Item key={k} name={k} label={label} extra={hint} rules={k === 'name' ? [{ required: true, whitespace: true, message: '请输入名称' }] : undefined}>
                {k === 'name' ? <Input /> : <Input.TextArea autoSize={{ minRows: 2, maxRows: 8 }} />}
              </Form.Item>
            ))}
            <Form.Item name="reason" label="修改原因（可选）">
              <Input />
            </Form.Item>
            <Button type="primary" onClick={save}>
              保存为新版本
            </Button>
          </Form>
        </Card>
      )}
      <h4>历史版本</h4>
      <ListOf
        res={hist}
        what="历史版本"
        columns={[
          { key: 'created_at', title: '时间', render: (r) => when(r.created_at) },
          { key: 'name', title: '名称' },
          { key: 'traits', title: '性格特质', render: (r) => clipped(r, 'traits') },
          { key: 'speaking_style', title: '说话风格', render: (r) => clipped(r, 'speaking_style') },
          { key: 'values', title: '价值观', render: (r) => clipped(r, 'values') },
          { key: 'change_reason', title: '修改原因', render: (r) => asText(r.change_reason) || '—' },
          { key: 'changed_by', title: '修改者', render: (r) => CHANGED_BY[asText(r.changed_by)] ?? zh(r.changed_by) },
        ]}
        actions={(r) =>
          asText(r.id) === asText(cur.data?.id) ? (
            <span style={{ color: 'rgba(0,0,0,0.45)' }}>当前</span>
          ) : (
            <Popconfirm title="回滚到此版本？" okText="回滚" cancelText="取消" onConfirm={() => rollback(asText(r.id))}>
              <Button size="small">回滚</Button>
            </Popconfirm>
          )
        }
      />
    </Page>
  );
}
