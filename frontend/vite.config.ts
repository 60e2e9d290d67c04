import type { Plugin } from 'vite';
import { defineConfig } from 'vitest/config';
import { fillMarkup } from './src/markup';

const env = process.env;
const serviceOrigin = env.ZELNOR_SERVICE_ORIGIN || 'http://127.0.0.1:8787';
const defaultTunnelServer = env.ZELNOR_DEFAULT_TUNNEL_SERVER || '127.0.0.1';
const clientVersion = env.ZELNOR_CLIENT_VERSION || '1.0.0';

// The document's texts live in src/texts.ts; the markup names them by key.
function markupTexts(): Plugin {
  return {
    name: 'zelnor-markup-texts',
    transformIndexHtml: {
      order: 'pre',
      handler: (html) => fillMarkup(html, clientVersion),
    },
  };
}

// Script and style sheet come from the page's own origin; a CORS attribute only adds a mode the shell's
// custom scheme gains nothing from.
function sameOriginAssets(): Plugin {
  return {
    name: 'zelnor-same-origin-assets',
    enforce: 'post',
    transformIndexHtml: (html) => html.replace(/ crossorigin(?=[ >])/g, ''),
  };
}

export default defineConfig({
  base: '/',
  plugins: [markupTexts(), sameOriginAssets()],
  define: {
    __ZELNOR_SERVICE_ORIGIN__: JSON.stringify(serviceOrigin),
    __ZELNOR_DEFAULT_TUNNEL_SERVER__: JSON.stringify(defaultTunnelServer),
    __ZELNOR_CLIENT_VERSION__: JSON.stringify(clientVersion),
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    // Images and fonts stay files: the page's policy allows no data: URLs.
    assetsInlineLimit: 0,
    target: 'es2020',
    rollupOptions: {
      output: { inlineDynamicImports: true },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['tests/**/*.test.ts'],
    setupFiles: ['tests/setup.ts'],
    restoreMocks: true,
    // A bound for a test that hangs, not a speed check: on a busy machine a page start alone can take seconds.
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});
