import { Page } from '../components/common';
import { ListOf } from '../components/DataTable';
import { useGet } from '../hooks';

export default function LLMLogs() {
  const res = useGet('/api/llm/logs');
  return (
    <Page title="调用日志">
      <ListOf res={res} />
    </Page>
  );
}
