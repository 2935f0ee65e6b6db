import { Page, when } from '../components/common';
import { ListOf } from '../components/DataTable';
import { LearningEmpty, useModuleOn } from '../components/moduleState';
import { RefusedMemories } from '../components/RefusedMemories';
import { useGet } from '../hooks';

export default function MemoryEpisodic() {
  const res = useGet('/api/memory/episodic');
  const learning = useModuleOn('episodic_learning');
  return (
    <Page title="情景记忆">
      <RefusedMemories table="episodic" />
      <ListOf
        res={res}
        what="情景记忆"
        empty={<LearningEmpty on={learning} what="情景记忆" module="情景学习" />}
        columns={[
          { key: 'event_time', title: '发生时间', render: (r) => when(r.event_time) },
          'content',
          { key: 'user_name', title: '用户' },
          'importance_score',
          'strength',
          'access_count',
          'created_at',
        ]}
      />
    </Page>
  );
}
