import { reset as rereadStyleMap } from '@ant-design/cssinjs/es/util/cacheMapUtil';
import href from 'virtual:library-styles-pages';

let loading: Promise<void> | undefined;

// The style sheet of the pages other than the overview, loaded once. The library reads the map
// of the styles it need not generate once, from the main sheet; once this sheet is in, the map
// is read again from it (its map names both sheets' styles). Until then, or when the sheet
// cannot be had, the library generates what it lacks as usual, so nothing shows unstyled.
export function pageStyles(): Promise<void> {
  if (!href) return Promise.resolve();
  loading ??= new Promise<void>((resolve) => {
    const link = document.createElement('link');
    link.rel = 'stylesheet';
    link.href = href;
    link.onload = () => {
      rereadStyleMap(undefined);
      resolve();
    };
    // Not kept when it failed (the runtime was gone): the next page asks for it again.
    link.onerror = () => {
      link.remove();
      loading = undefined;
      resolve();
    };
    document.head.appendChild(link);
  });
  return loading;
}

// Dates in Chinese for the pages that format or pick them; the overview shows none.
let dates: Promise<void> | undefined;
function chineseDates(): Promise<void> {
  dates ??= Promise.all([import('dayjs'), import('dayjs/locale/zh-cn')]).then(
    ([d]) => void d.default.locale('zh-cn'),
    (e) => {
      dates = undefined;
      throw e;
    },
  );
  return dates;
}

// A page module that renders once the pages' styles are in, with dates in Chinese.
export function withPageStyles<T>(load: () => Promise<T>): () => Promise<T> {
  return () => Promise.all([load(), pageStyles(), chineseDates()]).then(([m]) => m);
}
