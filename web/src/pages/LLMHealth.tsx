import { Page } from '../components/common';
import { ListOf } from '../components/DataTable';
import { useGet } from '../hooks';

export default function LLMHealth() {
  const res = useGet('/api/llm/health');
  return (
    <Page title="模型健康">
      <ListOf res={res} />
    </Page>
  );
}
