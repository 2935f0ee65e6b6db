import { ListOf, Page } from '../components/common';
import { useGet } from '../hooks';

export default function Applications() {
  const res = useGet('/api/applications');
  return (
    <Page title="应用">
      <ListOf res={res} />
    </Page>
  );
}
