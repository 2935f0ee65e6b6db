import { App as AntApp, Button, Upload } from 'antd';
import { api } from '../api';
import { Page } from '../components/common';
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
      <ListOf res={res} rowKey="name" />
    </Page>
  );
}
