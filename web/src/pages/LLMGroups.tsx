import { App as AntApp, Button, Form, Input, InputNumber, Modal, Popconfirm, Select, Space, Table, Tag } from 'antd';
import { useState } from 'react';
import { del, post, put } from '../api';
import { asText, ErrorText, Page, rowsOf } from '../components/common';
import { actionsColumn, CellText, TABLE_SCROLL } from '../components/DataTable';
import { useGet } from '../hooks';

interface Member {
  channel_id?: number;
  priority?: number;
  weight?: number;
}
interface GroupRow {
  id?: number;
  name?: string;
  description?: string;
  members?: Member[];
}

// A channel group: routes that name it try its channels by priority (lower first) and share
// the load among channels of equal priority by weight (1 to 100).
export default function LLMGroups() {
  const { message } = AntApp.useApp();
  const res = useGet('/api/llm/groups');
  const channels = useGet('/api/llm/channels');
  const [editing, setEditing] = useState<GroupRow | null>(null);
  const [error, setError] = useState<string>();
  const [form] = Form.useForm();
  const channelRows = rowsOf(channels.data);
  const channelName = (id: unknown) => asText(channelRows.find((c) => c.id === id)?.name ?? `#${asText(id)}`);

  const open = (g?: GroupRow) => {
    form.resetFields();
    form.setFieldsValue({
      name: g?.name ?? '',
      description: g?.description ?? '',
      members: (g?.members ?? []).map((m) => ({ channel_id: m.channel_id, priority: m.priority ?? 0, weight: m.weight ?? 1 })),
    });
    setEditing(g ?? {});
    channels.reload();
  };

  const save = async () => {
    const v = await form.validateFields();
    const body = {
      name: v.name,
      description: v.description ?? '',
      members: (v.members ?? []).map((m: Member) => ({ channel_id: m.channel_id, priority: m.priority ?? 0, weight: m.weight ?? 1 })),
    };
    try {
      if (editing?.id) await put(`/api/llm/groups/${editing.id}`, body);
      else await post('/api/llm/groups', body);
      message.success(`渠道组「${asText(v.name)}」已保存`);
      setEditing(null);
      setError(undefined);
      res.reload();
    } catch (e) {
      setError((e as Error).message);
    }
  };

  const remove = async (g: GroupRow) => {
    try {
      await del(`/api/llm/groups/${asText(g.id)}`);
      message.success(`渠道组「${asText(g.name)}」已删除`);
      res.reload();
    } catch (e) {
      setError((e as Error).message);
    }
  };

  return (
    <Page title="渠道组" extra={<Button type="primary" onClick={() => open()}>新建渠道组</Button>}>
      <ErrorText error={editing ? undefined : (error ?? res.error)} />
      <Table
        size="small"
        rowKey={(r) => asText(r.id)}
        loading={res.loading}
        dataSource={rowsOf(res.data) as GroupRow[]}
        pagination={false}
        scroll={TABLE_SCROLL}
          tableLayout="auto"
        columns={[
          { title: 'ID', dataIndex: 'id', render: (v) => asText(v) },
          { title: '名称', dataIndex: 'name', render: (v) => <CellText>{asText(v)}</CellText> },
          { title: '说明', dataIndex: 'description', render: (v) => <CellText>{asText(v)}</CellText> },
          {
            title: '成员',
            dataIndex: 'members',
            render: (ms: Member[] | undefined) => (
              <CellText>
                {(ms ?? []).map((m, i) => (
                  <Tag key={i}>
                    {channelName(m.channel_id)} · 优先级 {asText(m.priority)} · 权重 {asText(m.weight)}
                  </Tag>
                ))}
              </CellText>
            ),
          },
          actionsColumn<GroupRow>((g) => (
            <Space>
              <Button size="small" onClick={() => open(g)}>编辑</Button>
              <Popconfirm title={`删除渠道组「${asText(g.name)}」？`} okText="删除" cancelText="取消" onConfirm={() => remove(g)}>
                <Button size="small" danger>删除</Button>
              </Popconfirm>
            </Space>
          )),
        ]}
      />
      <Modal
        title={editing?.id ? `编辑渠道组 #${editing.id}` : '新建渠道组'}
        open={editing !== null}
        onOk={save}
        onCancel={() => setEditing(null)}
        okText="保存"
        cancelText="取消"
        width={640}
        forceRender
      >
        <ErrorText error={editing ? error : undefined} />
        <Form form={form} layout="vertical">
          <Form.Item name="name" label="名称" rules={[{ required: true, whitespace: true, message: '请输入名称' }]}>
            <Input />
          </Form.Item>
          <Form.Item name="description" label="说明">
            <Input />
          </Form.Item>
          <Form.List name="members">
            {(fields, { add, remove: drop }) => (
              <Form.Item label="成员渠道">
                <Space direction="vertical" style={{ width: '100%' }}>
                  {fields.map((f) => (
                    <Space key={f.key} align="baseline" wrap>
                      <Form.Item name={[f.name, 'channel_id']} rules={[{ required: true, message: '请选择渠道' }]} noStyle>
                        <Select
                          aria-label="成员渠道"
                          style={{ width: 220 }}
                          placeholder="选择渠道"
                          options={channelRows.map((c) => ({ value: c.id as number, label: asText(c.name) }))}
                        />
                      </Form.Item>
                      <Form.Item name={[f.name, 'priority']} noStyle>
                        <InputNumber aria-label="优先级" addonBefore="优先级" min={0} />
                      </Form.Item>
                      <Form.Item name={[f.name, 'weight']} noStyle>
                        <InputNumber aria-label="权重" addonBefore="权重" min={1} max={100} />
                      </Form.Item>
                      <Button onClick={() => drop(f.name)}>移除</Button>
                    </Space>
                  ))}
                  <Button onClick={() => add({ priority: 0, weight: 1 })}>添加成员</Button>
                </Space>
              </Form.Item>
            )}
          </Form.List>
        </Form>
      </Modal>
    </Page>
  );
}
