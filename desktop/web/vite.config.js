import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

// The shell serves dist/ from the executable's resources, so asset URLs are
// relative and every script and style sheet is one hashed file.
export default defineConfig({
  base: './',
  plugins: [react()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    cssCodeSplit: false,
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{js,jsx}'],
    setupFiles: ['src/test/setup.js'],
    // A test's time limit catches a test that hangs, not a slow one: beside a
    // busy loop on every core the suite runs several times slower (a main
    // screen case of one second alone took seven).
    testTimeout: 60000,
    hookTimeout: 60000,
  },
});
