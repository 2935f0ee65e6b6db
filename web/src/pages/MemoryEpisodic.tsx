import { Page } from '../components/common';
import { ListOf } from '../components/DataTable';
import { useGet } from '../hooks';

export default function MemoryEpisodic() {
  const res = useGet('/api/memory/episodic');
  return (
    <Page title="情景记忆">
      <ListOf res={res} />
    </Page>
  );
}
