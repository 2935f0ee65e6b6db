import { startTransition, StrictMode } from 'react';
import { createRoot, hydrateRoot } from 'react-dom/client';
import { BrowserRouter } from './router';
// The user-interface library's styles, extracted at build time; components whose styles are
// in it skip generating and injecting them in the browser.
import 'virtual:library-styles.css';
import './font.css';
import { Providers } from './Providers';
import { preloadFirstPage, Shell } from './Shell';

const console_ = (
  <StrictMode>
    <Providers>
      <BrowserRouter>
        <Shell />
      </BrowserRouter>
    </Providers>
  </StrictMode>
);

// The page carries the overview as the build rendered it (vite.config.ts): at "/" it is taken
// over as it stands, in slices between which the browser goes on with the page (it shows
// already), elsewhere it is thrown away for the page asked for.
void preloadFirstPage(location.pathname).then(() => {
  const root = document.getElementById('root')!;
  // Clicks on the overview before now were held by the page's head script (vite.config.ts).
  const w = window as Window & { __earlyClicks?: HTMLElement[] };
  const held = w.__earlyClicks ?? [];
  w.__earlyClicks = undefined;
  if (location.pathname === '/' && root.firstElementChild) {
    startTransition(() => void hydrateRoot(root, console_));
    // Delivered in their order to what they hit: a click on what is not yet taken over has React
    // take it over at once and then handle the click.
    for (const el of held) if (el.isConnected) el.click();
  } else {
    root.replaceChildren();
    createRoot(root).render(console_);
  }
  document.documentElement.classList.remove('later-page');
});
