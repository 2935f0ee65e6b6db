// Library parts the first page names but shows only after a click: the dialog component and its
// check boxes load when a dialog first opens, and the message, notice and dialog functions of
// useApp come from the console's own provider (Providers.tsx), which loads them at their first
// call. The pages' other library parts load with the pages.
import AppContext from 'antd/es/app/context';
import type { CheckboxProps } from 'antd/es/checkbox';
import type { ModalProps } from 'antd/es/modal';
import { lazy, Suspense, useContext, useRef } from 'react';

export const AntApp = {
  useApp: () => useContext(AppContext),
};

const checkbox = () => import('antd/es/checkbox');
// The check boxes come with the dialog, so that an opened dialog shows them at once.
const LibraryModal = lazy(() => Promise.all([import('antd/es/modal'), checkbox()]).then(([m]) => m));

// Nothing is rendered, nor loaded, before the dialog is first opened; from then on it stays
// mounted as the library's own dialog would, so that closing it animates.
export function Modal(props: ModalProps) {
  const opened = useRef(false);
  if (props.open) opened.current = true;
  if (!opened.current) return null;
  return (
    <Suspense fallback={null}>
      <LibraryModal {...props} />
    </Suspense>
  );
}

const LibraryCheckbox = lazy(checkbox);

// For check boxes that only a dialog shows: they load as the dialog opens.
export function Checkbox(props: CheckboxProps) {
  return (
    <Suspense fallback={null}>
      <LibraryCheckbox {...props} />
    </Suspense>
  );
}
