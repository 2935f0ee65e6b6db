import { App as AntApp, Button, Empty, Tag, Upload } from 'antd';
import { api } from '../api';
import { asText, Page, when, yesNo, zh } from '../components/common';
import { ListOf } from '../components/DataTable';
import { useGet } from '../hooks';

export default function Skills() {
  const { message } = AntApp.useApp();
  const res = useGet('/api/skills');
  const upload = async (file: File) => {
    const fd = new FormData();
    fd.append('file', file);
    try {
      await api('POST', '/api/skills/upload', undefined, { rawBody: fd });
      message.success('技能已上传');
      res.reload();
    } catch (e) {
      message.error((e as Error).message);
    }
    return false;
  };
  return (
    <Page
      title="技能"
      extra={
        <Upload accept=".zip" showUploadList={false} beforeUpload={(f) => upload(f as File)}>
          <Button type="primary">上传技能压缩包</Button>
        </Upload>
      }
    >
      <ListOf
        res={res}
        rowKey="name"
        what="技能"
        empty={<Empty description="还没有技能：点右上角上传技能压缩包（.zip，内含 SKILL.md）" />}
        columns={[
          'name',
          'description',
          { key: 'when_to_use', title: '适用场景' },
          'version',
          'source',
          { key: 'status', title: '状态', render: (r) => (asText(r.load_error) ? <Tag color="red" title={asText(r.load_error)}>加载出错</Tag> : zh(r.status)) },
          { key: 'is_active', title: '已激活', render: (r) => yesNo(r.is_active) },
          { key: 'loaded_at', title: '加载时间', render: (r) => when(r.loaded_at) },
        ]}
      />
    </Page>
  );
}
