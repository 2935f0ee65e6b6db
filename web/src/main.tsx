import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { BrowserRouter } from './router';
// The user-interface library's styles, extracted at build time; components whose styles are
// in it skip generating and injecting them in the browser.
import 'virtual:library-styles.css';
import './font.css';
import { Providers } from './Providers';
import { preloadFirstPage, Shell } from './Shell';

void preloadFirstPage(location.pathname).then(() =>
  createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <Providers>
      <BrowserRouter>
        <Shell />
      </BrowserRouter>
    </Providers>
  </StrictMode>,
  ),
);
