import { App as AntApp, Button, Card, Drawer, Empty, Input, Modal, Select, Space, Spin, Typography } from 'antd';
import { useCallback, useEffect, useMemo, useState } from 'react';
import { get, post, put } from '../api';
import { asText, ErrorText, Page, when, zh } from '../components/common';
import { DirectoryPicker } from '../components/DirectoryPicker';
import { ListOf } from '../components/DataTable';
import { InlineNotices, useNotify } from '../components/Notices';
import { type SchemaEntry, SchemaForm } from '../components/SchemaForm';
import { useGet } from '../hooks';

const MASK = '••••••••';

interface Settings {
  application_id: string;
  enabled: boolean;
  config: Record<string, unknown>;
}

// Keys whose values the server masks in every reply: the same test as its own.
function sensitiveKey(key: string): boolean {
  const k = key.trim().toLowerCase().replace(/[-.]/g, '_');
  if (k === 'authorization' || k === 'cookie' || k === 'set_cookie') return true;
  return ['password', 'passwd', 'secret', 'token', 'api_key', 'apikey', 'credential', 'private_key', 'access_key'].some((w) =>
    k.includes(w),
  );
}

// An application declares no schema of its configuration, only values; each stored member's
// field follows its value's type, and objects and lists are edited as JSON (a masked member
// inside stays masked and comes back as it was).
function entryFor(key: string, value: unknown, type?: string): SchemaEntry {
  if (type) return { type, secret: type === 'string' && sensitiveKey(key) };
  if (typeof value === 'boolean') return { type: 'boolean' };
  if (typeof value === 'number') return { type: Number.isInteger(value) ? 'integer' : 'number' };
  if (value !== null && typeof value === 'object') return { type: 'json' };
  return { type: 'string', secret: sensitiveKey(key) || value === MASK };
}

const NEW_TYPES = [
  { value: 'string', label: '文本' },
  { value: 'integer', label: '整数' },
  { value: 'number', label: '数字' },
  { value: 'boolean', label: '开关' },
  { value: 'json', label: 'JSON' },
];

function ApplicationConfigForm({ id, onSaved }: { id: string; onSaved: () => void }) {
  const notify = useNotify();
  const [loaded, setLoaded] = useState<{ n: number; settings: Settings }>();
  const [added, setAdded] = useState<Record<string, string>>({});
  const [newKey, setNewKey] = useState('');
  const [newType, setNewType] = useState('string');
  const [error, setError] = useState<string>();
  const path = `/api/applications/${encodeURIComponent(id)}/config`;

  const load = useCallback(async () => {
    try {
      const s = await get<Settings>(path);
      setLoaded((l) => ({ n: (l?.n ?? 0) + 1, settings: { ...s, config: s.config ?? {} } }));
      setAdded({});
      setError(undefined);
    } catch (e) {
      setError((e as Error).message);
    }
  }, [path]);
  useEffect(() => {
    void load();
  }, [load]);

  const config = loaded?.settings.config;
  const schema = useMemo(() => {
    const out: Record<string, SchemaEntry> = {};
    for (const [k, v] of Object.entries(config ?? {})) out[k] = entryFor(k, v);
    for (const [k, t] of Object.entries(added)) out[k] = entryFor(k, undefined, t);
    return out;
  }, [config, added]);

  if (!loaded || !config) return error ? <ErrorText error={error} /> : <Spin />;
  const addMember = () => {
    const k = newKey.trim();
    if (!k) return setError('请输入配置项名称');
    if (k in schema) return setError(`配置项「${k}」已存在`);
    setAdded((a) => ({ ...a, [k]: newType }));
    setNewKey('');
    setError(undefined);
  };
  return (
    <>
      <ErrorText error={error} />
      <Typography.Paragraph type="secondary">
        应用以清单里的默认配置启动，这里保存的配置项覆盖同名默认值。密钥类配置项只显示掩码，原样保存时服务器保留已存的值。
      </Typography.Paragraph>
      <SchemaForm
        key={loaded.n}
        idPrefix="app-cfg"
        schema={schema}
        config={config}
        empty="尚未保存任何配置项"
        extra={
          <Space.Compact style={{ marginBottom: 16 }}>
            <Input aria-label="新配置项名称" placeholder="新配置项名称" value={newKey} onChange={(e) => setNewKey(e.target.value)} onPressEnter={addMember} />
            <Select aria-label="新配置项类型" style={{ width: 100 }} value={newType} options={NEW_TYPES} onChange={setNewType} />
            <Button onClick={addMember}>添加配置项</Button>
          </Space.Compact>
        }
        onSave={async (out) => {
          await put(path, { config: out });
          notify(true, '应用配置已保存');
          await load();
          onSaved();
        }}
      />
    </>
  );
}

// Where an installed application was found.
const SOURCES: Record<string, string> = { user: '用户安装', builtin: '内置', system: '内置' };

// How an application's process starts: its runtime, or the command its manifest names.
function runMode(r: Record<string, unknown>): string {
  const rt = asText(typeof r.runtime === 'object' && r.runtime ? (r.runtime as Record<string, unknown>).type : r.runtime);
  return rt ? zh(rt) : '清单里的启动命令';
}

// Installs an application from a folder on the runtime's host that holds its application.json;
// the folder is copied into the user application directory.
function InstallDialog({ open, onClose, onInstalled }: { open: boolean; onClose: () => void; onInstalled: (name: string) => void }) {
  const [path, setPath] = useState('');
  const [picking, setPicking] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string>();
  useEffect(() => {
    if (open) {
      setPath('');
      setError(undefined);
    }
  }, [open]);
  const install = async () => {
    const p = path.trim();
    if (!p) return setError('请填写应用目录的路径');
    setBusy(true);
    try {
      const info = await post<{ id?: string; name?: string }>('/api/applications/install', { path: p });
      onInstalled(asText(info?.name) || asText(info?.id));
    } catch (e) {
      setError((e as Error).message);
    } finally {
      setBusy(false);
    }
  };
  return (
    <Modal
      title="安装应用"
      open={open}
      onCancel={onClose}
      onOk={install}
      okText="安装"
      cancelText="取消"
      confirmLoading={busy}
      destroyOnHidden
    >
      <Typography.Paragraph type="secondary">
        选择运行时所在主机上的应用目录（其中有 application.json）。目录会被复制到用户应用目录，安装后即可打开。
      </Typography.Paragraph>
      <ErrorText error={error} />
      <Space.Compact style={{ width: '100%' }}>
        <Input aria-label="应用目录" placeholder="例如 ~/apps/hello-app" value={path} onChange={(e) => setPath(e.target.value)} onPressEnter={install} />
        <Button onClick={() => setPicking(true)}>浏览…</Button>
      </Space.Compact>
      <DirectoryPicker
        open={picking}
        start={path || '~'}
        onPick={(p) => {
          setPath(p);
          setPicking(false);
        }}
        onClose={() => setPicking(false)}
      />
    </Modal>
  );
}

// The installed applications, each opened on the main chain, switched on or off and
// configured from here, and the open instances, each closed from here.
export default function Applications() {
  const { message } = AntApp.useApp();
  const apps = useGet('/api/applications');
  const instances = useGet('/api/applications/instances');
  const [error, setError] = useState<string>();
  const [open, setOpen] = useState<string>();
  const [installing, setInstalling] = useState(false);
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
  const appPath = (r: Record<string, unknown>) => `/api/applications/${encodeURIComponent(asText(r.id))}`;
  return (
    <Page title="应用" extra={<Button type="primary" onClick={() => setInstalling(true)}>安装应用</Button>}>
      <ErrorText error={error} />
      <Card title="已安装的应用" size="small">
        <ListOf
          res={apps}
          rowKey="id"
          what="应用"
          empty={<Empty description="还没有安装应用：点右上角“安装应用”选择应用目录，或把应用目录放进应用目录（applications_dir 或 user_applications_dir）" />}
          columns={[
            'id',
            'name',
            'description',
            { key: 'source', title: '来源', render: (r) => SOURCES[asText(r.source)] ?? zh(r.source) },
            'is_enabled',
            { key: 'runtime', title: '运行方式', render: runMode },
          ]}
          actions={(r) => (
            <Space>
              <Button size="small" onClick={() => run(() => post(`${appPath(r)}/open`, { chain_id: '' }), '应用已打开')}>
                打开
              </Button>
              <Button size="small" onClick={() => setOpen(asText(r.id))}>
                配置
              </Button>
              {r.is_enabled === false ? (
                <Button size="small" onClick={() => run(() => post(`${appPath(r)}/enable`), '应用已启用')}>
                  启用
                </Button>
              ) : (
                <Button size="small" onClick={() => run(() => post(`${appPath(r)}/disable`), '应用已停用')}>
                  停用
                </Button>
              )}
            </Space>
          )}
        />
      </Card>
      <Card title="运行中的实例" size="small" style={{ marginTop: 16 }}>
        <ListOf
          res={instances}
          rowKey="instance_id"
          what="应用实例"
          empty={<Empty description="没有运行中的实例：点上方某个应用的“打开”" />}
          columns={['instance_id', 'application_id', 'status', 'chain_id', 'pid', { key: 'started_at', title: '启动时间', render: (r) => when(r.started_at) }]}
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
      <InstallDialog
        open={installing}
        onClose={() => setInstalling(false)}
        onInstalled={(name) => {
          setInstalling(false);
          message.success(`应用「${name}」已安装`);
          apps.reload();
        }}
      />
      <Drawer width={720} open={!!open} onClose={() => setOpen(undefined)} title={`应用 ${open ?? ''}`} destroyOnHidden>
        {open && (
          <InlineNotices>
            <ApplicationConfigForm id={open} onSaved={apps.reload} />
          </InlineNotices>
        )}
      </Drawer>
    </Page>
  );
}
