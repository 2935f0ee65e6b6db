import { App as AntApp, Button, Empty, Popconfirm, Space, Tag, Upload } from 'antd';
import { useState } from 'react';
import { api, del, post } from '../api';
import { asText, ErrorText, Page, RuntimeError, when } from '../components/common';
import { ListOf } from '../components/DataTable';
import { useGet } from '../hooks';

type Row = Record<string, unknown>;

// Where a skill comes from. The registry names the source by the scan directory, so every skill
// of the one skills directory reads "external"; of those, only the ones in its install directory
// were installed (uploaded or added by the agent), and only those can be deleted.
const SOURCES: Record<string, string> = {
  builtin: '内置',
  plugin: '插件提供',
  project: '项目目录',
  external: '技能目录',
  personal: '个人目录',
  'self-developed': '智能体自建',
};

function sourceText(r: Row): string {
  const s = asText(r.source);
  if (s === 'external' && r.installed === true) return '已安装';
  return SOURCES[s] ?? s;
}

function SkillState({ r }: { r: Row }) {
  const err = asText(r.load_error);
  if (err || asText(r.status) === 'error')
    return (
      <Tag color="red" data-testid="skill-state">
        加载出错
      </Tag>
    );
  return r.is_active === true ? (
    <Tag color="green" data-testid="skill-state">
      已激活
    </Tag>
  ) : (
    <Tag data-testid="skill-state">未激活</Tag>
  );
}

// The skills of the registry with their state on the main chain: each switched on or off for
// it here, an installed one deleted, a new one uploaded as a zip archive.
export default function Skills() {
  const { message } = AntApp.useApp();
  const res = useGet('/api/skills');
  const [error, setError] = useState<string>();
  const [busy, setBusy] = useState<string>();
  const run = async (name: string, act: () => Promise<unknown>, done: string) => {
    setBusy(name);
    try {
      await act();
      message.success(done);
      setError(undefined);
    } catch (e) {
      setError((e as Error).message);
    } finally {
      setBusy(undefined);
      res.reload();
    }
  };
  const upload = async (file: File) => {
    const fd = new FormData();
    fd.append('file', file);
    try {
      await api('POST', '/api/skills/upload', undefined, { rawBody: fd });
      message.success('技能已上传');
      setError(undefined);
      res.reload();
    } catch (e) {
      setError((e as Error).message);
    }
    return false;
  };
  const path = (r: Row) => `/api/skills/${encodeURIComponent(asText(r.name))}`;
  return (
    <Page
      title="技能"
      extra={
        <Upload accept=".zip" showUploadList={false} beforeUpload={(f) => upload(f as File)}>
          <Button type="primary">上传技能压缩包</Button>
        </Upload>
      }
    >
      <ErrorText error={error} />
      <ListOf
        res={res}
        rowKey="name"
        what="技能"
        empty={<Empty description="还没有技能：点右上角上传技能压缩包（.zip，内含 SKILL.md）" />}
        columns={[
          { key: 'name', title: '名称' },
          { key: 'description', title: '说明' },
          { key: 'when_to_use', title: '适用场景' },
          { key: 'version', title: '版本' },
          { key: 'source', title: '来源', render: sourceText },
          { key: 'state', title: '主链上的状态', render: (r) => <SkillState r={r} /> },
          {
            key: 'load_error',
            title: '加载错误',
            render: (r) => (asText(r.load_error) ? <RuntimeError text={asText(r.load_error)} /> : '—'),
          },
          { key: 'loaded_at', title: '加载时间', render: (r) => <span className="nowrap">{when(r.loaded_at)}</span> },
        ]}
        actions={(r) => {
          const name = asText(r.name);
          // Offered only where the route deletes: a skill it refuses has no such button.
          const deletable = r.deletable === true;
          return (
            <Space>
              {r.is_active === true ? (
                <Button size="small" loading={busy === name} onClick={() => run(name, () => post(`${path(r)}/deactivate`), `技能「${name}」已停用`)}>
                  停用
                </Button>
              ) : (
                <Button
                  size="small"
                  loading={busy === name}
                  disabled={asText(r.status) === 'error' ? true : undefined}
                  onClick={() => run(name, () => post(`${path(r)}/activate`), `技能「${name}」已在主链上激活`)}
                >
                  激活
                </Button>
              )}
              {deletable && (
                <Popconfirm
                  title={`删除技能「${name}」？`}
                  description="会删除它的目录；这一步不能撤销。"
                  okText="删除"
                  okButtonProps={{ danger: true }}
                  cancelText="取消"
                  onConfirm={() => run(name, () => del(path(r)), `技能「${name}」已删除`)}
                >
                  <Button size="small" danger>
                    删除
                  </Button>
                </Popconfirm>
              )}
            </Space>
          );
        }}
      />
    </Page>
  );
}
