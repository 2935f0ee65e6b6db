import { Page } from '../components/common';
import { ListOf } from '../components/DataTable';
import { useGet } from '../hooks';

export default function Tools() {
  const res = useGet('/api/tools');
  return (
    <Page title="工具">
      <ListOf res={res} />
    </Page>
  );
}
