import { ListOf, Page } from '../components/common';
import { useGet } from '../hooks';

export default function LLMGroups() {
  const res = useGet('/api/llm/groups');
  return (
    <Page title="渠道组">
      <ListOf res={res} />
    </Page>
  );
}
