import { Button, Form, Input } from 'antd';
import { useState } from 'react';
import { post } from '../api';
import { ErrorText, JsonView, Page } from '../components/common';

export default function MemoryRecall() {
  const [result, setResult] = useState<unknown>();
  const [error, setError] = useState<string>();
  const recall = async (v: { query: string }) => {
    try {
      setResult(await post('/api/memory/recall', { query: v.query }));
      setError(undefined);
    } catch (e) {
      setError((e as Error).message);
    }
  };
  return (
    <Page title="记忆召回">
      <Form layout="inline" onFinish={recall} style={{ marginBottom: 16 }}>
        <Form.Item name="query" rules={[{ required: true, message: '请输入查询' }]}>
          <Input placeholder="查询内容" style={{ width: 360 }} />
        </Form.Item>
        <Button type="primary" htmlType="submit">召回</Button>
      </Form>
      <ErrorText error={error} />
      {result !== undefined && <JsonView value={result} />}
    </Page>
  );
}
