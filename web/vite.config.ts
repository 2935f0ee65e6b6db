import { createServer, defineConfig, type Plugin } from 'vite';
import react from '@vitejs/plugin-react';
import fs from 'node:fs';
import path from 'node:path';

// The server caches everything under static/ for a year, so every emitted name there carries a
// content hash; the user-interface library and the other packages the shell needs at start get
// bundles of their own, and each page is a chunk under static/js/async together with the
// library components only pages use (the shell imports its components one module each, so
// the rest of the library is not reachable from the entry).
const LIB = /node_modules\/(antd|@ant-design|rc-[^/]+|@rc-component)\//;
const LAZY = /node_modules\/(echarts|zrender)\//;
// The modules the entry reaches through static imports, found once the module graph is complete.
type ModuleInfoOf = (id: string) => { isEntry: boolean; importedIds: readonly string[] } | null;
function staticallyReached(ids: Iterable<string>, info: ModuleInfoOf): Set<string> {
  const seen = new Set<string>();
  const todo = [...ids].filter((id) => info(id)?.isEntry);
  while (todo.length) {
    const id = todo.pop()!;
    if (seen.has(id)) continue;
    seen.add(id);
    todo.push(...(info(id)?.importedIds ?? []));
  }
  return seen;
}

function packageOf(id: string): string | null {
  const m = id.match(/node_modules\/((?:@[^/]+\/)?[^/]+)\//);
  return m ? m[1] : null;
}

// One licence notice per bundle, named after it (and so hashed with it).
function licenceNotices(): Plugin {
  return {
    name: 'licence-notices',
    generateBundle(_opts, bundle) {
      for (const chunk of Object.values(bundle)) {
        if (chunk.type !== 'chunk') continue;
        const pkgs = new Set<string>();
        for (const id of chunk.moduleIds) {
          const p = packageOf(id);
          if (p) pkgs.add(p);
        }
        if (pkgs.size === 0) continue;
        const parts: string[] = [];
        for (const p of [...pkgs].sort()) {
          const dir = path.resolve('node_modules', p);
          let meta: { version?: string; license?: string } = {};
          try {
            meta = JSON.parse(fs.readFileSync(path.join(dir, 'package.json'), 'utf8'));
          } catch {
            /* a package without metadata still gets its name listed */
          }
          let text = '';
          const file = fs
            .readdirSync(dir)
            .find((f) => /^(licen[cs]e|copying)(\.(md|txt))?$/i.test(f));
          if (file) text = fs.readFileSync(path.join(dir, file), 'utf8').trim();
          parts.push(`${p} ${meta.version ?? ''} (${meta.license ?? 'see text'})\n\n${text}`);
        }
        this.emitFile({
          type: 'asset',
          fileName: `${chunk.fileName}.LICENSE.txt`,
          source: parts.join('\n\n-----\n\n') + '\n',
        });
      }
    },
  };
}

// The user-interface library generates its styles in the browser at the first render of each
// component, work the first load waits for. The build renders the console once in Node and
// ships what that generated: the shell's and the overview's styles as part of the main style
// sheet, the other pages' as a sheet of their own, which a page waits for before it renders
// (virtual:library-styles-pages gives its address). Each sheet carries a map of the styles it
// holds, and the library skips generating those.
const LIBRARY_STYLES = 'virtual:library-styles.css';
const LIBRARY_STYLES_ID = '\0library-styles.css';
const PAGE_STYLES = 'virtual:library-styles-pages';
const PAGE_STYLES_ID = '\0library-styles-pages';

function libraryStyles(): Plugin {
  let building = false;
  let extracted: Promise<{ main: string; pages: string; firstPage: string }> | undefined;
  const extract = async () => {
    // Production mode: the library names its styles differently in development.
    const server = await createServer({
      configFile: false,
      root: __dirname,
      mode: 'production',
      logLevel: 'error',
      appType: 'custom',
      // Rendered in Node, the pages need no sheet to wait for.
      plugins: [
        react(),
        {
          name: 'no-page-styles',
          resolveId: (id) => (id === PAGE_STYLES ? PAGE_STYLES_ID : undefined),
          load: (id) => (id === PAGE_STYLES_ID ? 'export default "";' : undefined),
        },
      ],
      // The shell imports the library's ES modules one by one, which Node cannot load as
      // they are; the library's packages are transformed like the console's own code.
      ssr: { noExternal: [/^antd(\/|$)/, /^rc-/, /^@rc-component\//, /^@ant-design\//, /^@emotion\//, /^@babel\/runtime\//] },
      server: { middlewareMode: true, hmr: false, ws: false },
      optimizeDeps: { noDiscovery: true, include: [] },
    });
    try {
      const m = await server.ssrLoadModule('/src/styleExtract.tsx');
      return (await m.extractLibraryStyles()) as { main: string; pages: string; firstPage: string };
    } finally {
      await server.close();
    }
  };
  return {
    name: 'library-styles',
    configResolved(c) {
      building = c.command === 'build';
    },
    resolveId(id) {
      if (id === LIBRARY_STYLES) return LIBRARY_STYLES_ID;
      if (id === PAGE_STYLES) return PAGE_STYLES_ID;
      return undefined;
    },
    async load(id) {
      if (id !== LIBRARY_STYLES_ID && id !== PAGE_STYLES_ID) return undefined;
      // The development server generates styles in the browser as usual.
      if (!building) return id === LIBRARY_STYLES_ID ? '' : 'export default "";';
      extracted ??= extract();
      const sheets = await extracted;
      if (id === LIBRARY_STYLES_ID) return sheets.main;
      const ref = this.emitFile({ type: 'asset', name: 'pages.css', source: sheets.pages });
      return `export default import.meta.ROLLUP_FILE_URL_${ref};`;
    },
    // The overview as the same render gave it, with no data: opened at "/", the browser shows
    // it as soon as the page and its style sheet are in, and the entry then takes it over
    // (main.tsx). At any other path it stays hidden, and the entry renders that page instead.
    transformIndexHtml: {
      order: 'post',
      async handler(html) {
        if (!building || !extracted) return undefined;
        const { firstPage } = await extracted;
        if (!html.includes('<div id="root"></div>')) throw new Error('index.html lacks its empty root element');
        return {
          html: html.replace('<div id="root"></div>', `<div id="root">${firstPage}</div>`),
          tags: [
            { tag: 'script', injectTo: 'head-prepend', children: FIRST_PAGE_HEAD },
            { tag: 'style', injectTo: 'head', children: '.later-page #root{display:none}' },
          ],
        };
      },
    },
  };
}

// Runs before the page is parsed. Elsewhere than at "/" the overview stays hidden. At "/" its
// controls show before the entry has taken it over, and do nothing yet: a click on one is held
// (window.__earlyClicks, the elements clicked) and the entry delivers it once it has taken the
// page over (main.tsx), so that a click made while the code loads is not lost.
const FIRST_PAGE_HEAD = `
if (location.pathname !== '/') document.documentElement.classList.add('later-page');
else {
  window.__earlyClicks = [];
  document.addEventListener('click', function (e) {
    var held = window.__earlyClicks, root = document.getElementById('root');
    if (!held || !e.isTrusted || !root || !root.contains(e.target)) return;
    e.preventDefault();
    e.stopPropagation();
    held.push(e.target);
  }, true);
}`;

// The overview is the page most visits open first, but as a page chunk it would be fetched only
// once the shell has rendered and asked for it. Opened at "/", the page fetches the overview's
// chunk and the chunks it imports together with the entry.
function firstPagePreload(): Plugin {
  return {
    name: 'first-page-preload',
    apply: 'build',
    transformIndexHtml: {
      order: 'post',
      handler(_html, ctx) {
        const bundle = ctx.bundle;
        if (!bundle) return undefined;
        const chunks = Object.values(bundle).filter((c) => c.type === 'chunk');
        const page = chunks.find((c) => c.facadeModuleId?.endsWith('/src/pages/Overview.tsx'));
        if (!page) throw new Error('the overview chunk is missing from the bundle');
        const atEntry = new Set<string>();
        const reach = (file: string, into: Set<string>) => {
          if (into.has(file)) return;
          into.add(file);
          const c = bundle[file];
          if (c?.type === 'chunk') c.imports.forEach((f) => reach(f, into));
        };
        chunks.filter((c) => c.isEntry).forEach((c) => reach(c.fileName, atEntry));
        const files = new Set<string>();
        reach(page.fileName, files);
        const hrefs = [...files].filter((f) => !atEntry.has(f)).map((f) => `/${f}`);
        return [
          {
            tag: 'script',
            injectTo: 'head-prepend',
            children:
              `if(location.pathname==='/')for(const h of ${JSON.stringify(hrefs)}){` +
              `const l=document.createElement('link');l.rel='modulepreload';l.crossOrigin='';l.href=h;document.head.appendChild(l)}`,
          },
        ];
      },
    },
  };
}

// The input field and the dialog reach the form package only for its provider, through the
// library's form context; imported by name from the package, that would bring the whole form
// package (fields, validation) with the first page. The context takes the provider from the
// provider's own module instead.
const FORM_PROVIDER_ID = '\0form-provider';

function formProviderOnly(): Plugin {
  return {
    name: 'form-provider-only',
    enforce: 'pre',
    apply: 'build',
    resolveId(source, importer) {
      if (source === 'rc-field-form' && importer && /\/antd\/es\/form\/context\.js$/.test(importer)) return FORM_PROVIDER_ID;
      return undefined;
    },
    load(id) {
      return id === FORM_PROVIDER_ID ? "export { FormProvider } from 'rc-field-form/es/FormContext';" : undefined;
    },
  };
}

// The button's styles take one helper from the colour picker's presets module, a brightness
// test; that module also holds the presets panel, whose collapsible panels and motion styles
// would then count as needed at start and ride in the library bundle, though only pages render
// them (Rollup keeps a named bundle's static imports with it). The styles get the same test
// from a module of its own instead.
const BRIGHTNESS_ID = '\0button-brightness';

function buttonBrightnessOnly(): Plugin {
  return {
    name: 'button-brightness-only',
    enforce: 'pre',
    apply: 'build',
    resolveId(source, importer) {
      const fromButtonStyles = importer !== undefined && /\/antd\/es\/button\/style\/token\.js$/.test(importer);
      return fromButtonStyles && /\/color-picker\/components\/ColorPresets$/.test(source) ? BRIGHTNESS_ID : undefined;
    },
    load(id) {
      if (id !== BRIGHTNESS_ID) return undefined;
      return [
        "import { Color } from '@rc-component/color-picker';",
        'export const isBright = (value, background) => {',
        '  const { r, g, b, a } = value.toRgb();',
        '  if (a <= 0.5) return new Color(value.toRgbString()).onBackground(background).toHsv().v > 0.5;',
        '  return r * 0.299 + g * 0.587 + b * 0.114 > 192;',
        '};',
      ].join('\n');
    },
  };
}

let atStart: Set<string> | undefined;

export default defineConfig({
  plugins: [formProviderOnly(), buttonBrightnessOnly(), react(), libraryStyles(), licenceNotices(), firstPagePreload()],
  base: '/',
  build: {
    outDir: process.env.MAVREL_WEB_OUT || 'dist',
    emptyOutDir: true,
    assetsDir: 'static',
    chunkSizeWarningLimit: 2000,
    rollupOptions: {
      output: {
        entryFileNames: 'static/js/main.[hash].js',
        chunkFileNames: (c) =>
          c.name === 'lib' || c.name === 'vendor'
            ? 'static/js/[name].[hash].js'
            : 'static/js/async/[name].[hash].js',
        assetFileNames: (a) => {
          const n = a.names?.[0] ?? '';
          if (n.endsWith('.css')) return 'static/css/[name].[hash][extname]';
          if (/\.(woff2?|ttf|otf)$/.test(n)) return 'static/font/[name].[hash][extname]';
          return 'static/media/[name].[hash][extname]';
        },
        manualChunks: (id, { getModuleIds, getModuleInfo }) => {
          if (!id.includes('node_modules')) return undefined;
          if (LAZY.test(id)) return undefined;
          atStart ??= staticallyReached(getModuleIds(), getModuleInfo);
          if (!atStart.has(id)) return undefined;
          if (LIB.test(id)) return 'lib';
          return 'vendor';
        },
      },
    },
  },
});
