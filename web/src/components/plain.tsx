// Page parts of the first page as plain markup in the library's look (font.css): the library's
// card and description list pull tabs, menus and a responsive grid into the first load.
import type { ReactNode } from 'react';

export function Panel({ title, children, testId }: { title: ReactNode; children?: ReactNode; testId?: string }) {
  return (
    <section className="panel" data-testid={testId}>
      <div className="panel-head">{title}</div>
      <div className="panel-body">{children}</div>
    </section>
  );
}

// Labels and values, one pair a line.
export function KV({ items, bordered }: { items: [ReactNode, ReactNode][]; bordered?: boolean }) {
  return (
    <dl className={bordered ? 'kv kv-bordered' : 'kv'}>
      {items.map(([k, v], i) => (
        <div className="kv-row" key={i}>
          <dt>{k}</dt>
          <dd>{v}</dd>
        </div>
      ))}
    </dl>
  );
}
