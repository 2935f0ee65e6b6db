import { JsonView, ErrorText, Page } from '../components/common';
import { useGet } from '../hooks';

export default function LLMOverview() {
  const res = useGet('/api/llm/overview');
  return (
    <Page title="模型网关总览">
      <ErrorText error={res.error} />
      {res.data !== undefined && <JsonView value={res.data} />}
    </Page>
  );
}
