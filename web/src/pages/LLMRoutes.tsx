import { ListOf, Page } from '../components/common';
import { useGet } from '../hooks';

export default function LLMRoutes() {
  const res = useGet('/api/llm/routes');
  return (
    <Page title="用途路由">
      <ListOf res={res} />
    </Page>
  );
}
