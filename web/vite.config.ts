import { defineConfig, type Plugin } from 'vite';
import react from '@vitejs/plugin-react';
import fs from 'node:fs';
import path from 'node:path';

// The server caches everything under static/ for a year, so every emitted name there carries a
// content hash; the user-interface library and the other packages get bundles of their own,
// and each page is a chunk under static/js/async.
const LIB = /node_modules\/(antd|@ant-design|rc-[^/]+|@rc-component)\//;
const LAZY = /node_modules\/(echarts|zrender)\//;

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

export default defineConfig({
  plugins: [react(), licenceNotices()],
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
        manualChunks: (id) => {
          if (!id.includes('node_modules')) return undefined;
          if (LAZY.test(id)) return undefined;
          if (LIB.test(id)) return 'lib';
          return 'vendor';
        },
      },
    },
  },
});
