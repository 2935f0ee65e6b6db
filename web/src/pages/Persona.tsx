import { App as AntApp, Button, Input, Popconfirm, Space } from 'antd';
import { useEffect, useState } from 'react';
import { asText, ErrorText, Page } from '../components/common';
import { ListOf } from '../components/DataTable';
import { post, put } from '../api';
import { useGet } from '../hooks';

export default function Persona() {
  const { message } = AntApp.useApp();
  const cur = useGet<Record<string, unknown>>('/api/persona/current');
  const hist = useGet('/api/persona/history');
  const [text, setText] = useState('');
  const [error, setError] = useState<string>();
  useEffect(() => {
    const d = cur.data;
    if (d) setText(asText(d.content ?? d.prompt ?? d.description ?? ''));
  }, [cur.data]);
  const save = async () => {
    try {
      await put('/api/persona/current', { content: text });
      message.success('人格已保存');
      cur.reload();
      hist.reload();
    } catch (e) {
      setError((e as Error).message);
    }
  };
  const rollback = async (id: string) => {
    try {
      await post(`/api/persona/rollback/${id}`);
      message.success('已回滚');
      cur.reload();
      hist.reload();
    } catch (e) {
      setError((e as Error).message);
    }
  };
  return (
    <Page title="人格">
      <ErrorText error={cur.error ?? error} />
      <Input.TextArea rows={10} value={text} onChange={(e) => setText(e.target.value)} />
      <Space style={{ margin: '12px 0' }}>
        <Button type="primary" onClick={save}>保存</Button>
      </Space>
      <h4>历史版本</h4>
      <ListOf
        res={hist}
        actions={(r) => (
          <Popconfirm title="回滚到此版本？" okText="回滚" cancelText="取消" onConfirm={() => rollback(asText(r.id))}>
            <Button size="small">回滚</Button>
          </Popconfirm>
        )}
      />
    </Page>
  );
}
