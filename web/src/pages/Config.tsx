import { ErrorText, JsonView, Page } from '../components/common';
import { useGet } from '../hooks';

export default function Config() {
  const schema = useGet('/api/config/schema');
  const all = useGet('/api/config');
  return (
    <Page title="系统设置">
      <ErrorText error={schema.error ?? all.error} />
      {all.data !== undefined && <JsonView value={all.data} />}
    </Page>
  );
}
