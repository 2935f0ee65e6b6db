import { App as AntApp, Button, Card } from 'antd';
import { useState } from 'react';
import { post } from '../api';
import { asText, ErrorText, Page } from '../components/common';
import { ListOf } from '../components/DataTable';
import { useGet } from '../hooks';

// The installed applications, each opened on the main chain from here, and the open instances,
// each closed from here.
export default function Applications() {
  const { message } = AntApp.useApp();
  const apps = useGet('/api/applications');
  const instances = useGet('/api/applications/instances');
  const [error, setError] = useState<string>();
  const run = async (p: () => Promise<unknown>, done: string) => {
    try {
      await p();
      message.success(done);
      setError(undefined);
    } catch (e) {
      setError((e as Error).message);
    }
    apps.reload();
    instances.reload();
  };
  return (
    <Page title="应用">
      <ErrorText error={error} />
      <Card title="已安装的应用" size="small">
        <ListOf
          res={apps}
          rowKey="id"
          columns={['id', 'name', 'description', 'source', 'is_enabled', 'runtime']}
          actions={(r) => (
            <Button
              size="small"
              onClick={() => run(() => post(`/api/applications/${encodeURIComponent(asText(r.id))}/open`, { chain_id: '' }), '应用已打开')}
            >
              打开
            </Button>
          )}
        />
      </Card>
      <Card title="运行中的实例" size="small" style={{ marginTop: 16 }}>
        <ListOf
          res={instances}
          rowKey="instance_id"
          columns={['instance_id', 'application_id', 'status', 'chain_id', 'pid', 'started_at']}
          actions={(r) => (
            <Button
              size="small"
              onClick={() =>
                run(() => post(`/api/applications/instances/${encodeURIComponent(asText(r.instance_id))}/close`), '应用已关闭')
              }
            >
              关闭
            </Button>
          )}
        />
      </Card>
    </Page>
  );
}
