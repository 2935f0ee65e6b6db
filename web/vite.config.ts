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
// component, work the first load waits for. The build renders the
// console once in Node and ships what that generated as part of the main style sheet; the
// sheet carries a map of the styles it holds, and the library skips generating those.
const LIBRARY_STYLES = 'virtual:library-styles.css';
const LIBRARY_STYLES_ID = '\0library-styles.css';

function libraryStyles(): Plugin {
  let building = false;
  return {
    name: 'library-styles',
    configResolved(c) {
      building = c.command === 'build';
    },
    resolveId(id) {
      return id === LIBRARY_STYLES ? LIBRARY_STYLES_ID : undefined;
    },
    async load(id) {
      if (id !== LIBRARY_STYLES_ID) return undefined;
      // The development server generates styles in the browser as usual.
      if (!building) return '';
      // Production mode: the library names its styles differently in development.
      const server = await createServer({
        configFile: false,
        root: __dirname,
        mode: 'production',
        logLevel: 'error',
        appType: 'custom',
        plugins: [react()],
        // The shell imports the library's ES modules one by one, which Node cannot load as
        // they are; the library's packages are transformed like the console's own code.
        ssr: { noExternal: [/^antd(\/|$)/, /^rc-/, /^@rc-component\//, /^@ant-design\//, /^@emotion\//, /^@babel\/runtime\//] },
        server: { middlewareMode: true, hmr: false, ws: false },
        optimizeDeps: { noDiscovery: true, include: [] },
      });
      try {
        const m = await server.ssrLoadModule('/src/styleExtract.tsx');
        return (await m.extractLibraryStyles()) as string;
      } finally {
        await server.close();
      }
    },
  };
}

let atStart: Set<string> | undefined;

export default defineConfig({
  plugins: [react(), libraryStyles(), licenceNotices()],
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
