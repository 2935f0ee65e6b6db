import { App as AntApp, Button, Form, Input, Modal, Space } from 'antd';
import { useState } from 'react';
import { del, post } from '../api';
import { asText, ErrorText, ListOf, Page } from '../components/common';
import { useGet } from '../hooks';

export default function LLMChannels() {
  const { message } = AntApp.useApp();
  const res = useGet('/api/llm/channels');
  const [open, setOpen] = useState(false);
  const [error, setError] = useState<string>();
  const [form] = Form.useForm();
  const create = async () => {
    const v = await form.validateFields();
    try {
      await post('/api/llm/channels', v);
      setOpen(false);
      res.reload();
    } catch (e) {
      setError((e as Error).message);
    }
  };
  const run = async (p: Promise<unknown>, done: string) => {
    try {
      const r = await p;
      message.success(`${done} ${r ? asText(r).slice(0, 200) : ''}`);
      res.reload();
    } catch (e) {
      setError((e as Error).message);
    }
  };
  return (
    <Page title="模型渠道" extra={<Button type="primary" onClick={() => setOpen(true)}>新建渠道</Button>}>
      <ErrorText error={error} />
      <ListOf
        res={res}
        actions={(r) => (
          <Space>
            <Button size="small" onClick={() => run(post(`/api/llm/channels/${asText(r.id)}/test`, {}), '测试完成')}>
              测试
            </Button>
            <Button size="small" onClick={() => run(post(`/api/llm/channels/${asText(r.id)}/sync-models`), '已同步')}>
              同步模型
            </Button>
            <Button size="small" danger onClick={() => run(del(`/api/llm/channels/${asText(r.id)}`), '已删除')}>
              删除
            </Button>
          </Space>
        )}
      />
      <Modal title="新建渠道" open={open} onOk={create} onCancel={() => setOpen(false)} okText="创建" cancelText="取消">
        <Form form={form} layout="vertical">
          <Form.Item name="name" label="名称" rules={[{ required: true }]}>
            <Input />
          </Form.Item>
          <Form.Item name="provider" label="提供方" rules={[{ required: true }]}>
            <Input placeholder="openai" />
          </Form.Item>
          <Form.Item name="base_url" label="接口地址">
            <Input />
          </Form.Item>
          <Form.Item name="api_key" label="API 密钥">
            <Input.Password autoComplete="new-password" />
          </Form.Item>
        </Form>
      </Modal>
    </Page>
  );
}
