import { App as AntApp, Button, Drawer, Space } from 'antd';
import { useState } from 'react';
import { post } from '../api';
import { asText, ErrorText, JsonView, ListOf, Page } from '../components/common';
import { useGet } from '../hooks';

function PluginDetail({ id }: { id: string }) {
  const cfg = useGet(`/api/plugins/${id}/config`);
  const logs = useGet(`/api/plugins/${id}/runtime/logs`);
  return (
    <>
      <h4>配置</h4>
      <ErrorText error={cfg.error} />
      <JsonView value={cfg.data} />
      <h4>运行日志</h4>
      <ErrorText error={logs.error} />
      <JsonView value={logs.data} />
    </>
  );
}

export default function Plugins() {
  const { message } = AntApp.useApp();
  const res = useGet('/api/plugins');
  const [open, setOpen] = useState<string>();
  const [error, setError] = useState<string>();
  const run = async (path: string, done: string) => {
    try {
      await post(path);
      message.success(done);
      res.reload();
    } catch (e) {
      setError((e as Error).message);
    }
  };
  return (
    <Page title="插件">
      <ErrorText error={error} />
      <ListOf
        res={res}
        actions={(r) => {
          const id = asText(r.id);
          return (
            <Space>
              <Button size="small" onClick={() => setOpen(id)}>配置</Button>
              <Button size="small" onClick={() => run(`/api/plugins/${id}/enable`, '已启用')}>启用</Button>
              <Button size="small" onClick={() => run(`/api/plugins/${id}/disable`, '已停用')}>停用</Button>
              <Button size="small" onClick={() => run(`/api/plugins/${id}/reload`, '已重载')}>重载</Button>
            </Space>
          );
        }}
      />
      <Drawer width={640} open={!!open} onClose={() => setOpen(undefined)} title={`插件 ${open ?? ''}`} destroyOnHidden>
        {open && <PluginDetail id={open} />}
      </Drawer>
    </Page>
  );
}
