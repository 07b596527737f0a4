// The page's import rules and its rule that outside text is only ever text.
import js from '@eslint/js';
import globals from 'globals';
import react from 'eslint-plugin-react';
import importPlugin from 'eslint-plugin-import';

// Imports flow one way: lib → components → features → app. A feature never
// imports another feature.
const FEATURES = ['task-list', 'sidebar', 'editor', 'home', 'projects', 'review', 'settings',
  'sync', 'import', 'capture'];

const layerZones = [
  { target: './src/lib', from: './src/components', message: 'lib imports nothing above it' },
  { target: './src/lib', from: './src/features', message: 'lib imports nothing above it' },
  { target: './src/lib', from: './src/app', message: 'lib imports nothing above it' },
  { target: './src/components', from: './src/features', message: 'components import lib only' },
  { target: './src/components', from: './src/app', message: 'components import lib only' },
  { target: './src/features', from: './src/app', message: 'features never import the app' },
  ...FEATURES.map((f) => ({
    target: `./src/features/${f}`,
    from: './src/features',
    except: [`./${f}`],
    message: 'a feature never imports another feature',
  })),
];

export default [
  { ignores: ['dist/**', 'node_modules/**'] },
  js.configs.recommended,
  {
    files: ['src/**/*.{js,jsx}'],
    languageOptions: {
      ecmaVersion: 2023,
      sourceType: 'module',
      parserOptions: { ecmaFeatures: { jsx: true } },
      globals: { ...globals.browser, ...globals.node },
    },
    settings: { react: { version: '19.0' } },
    plugins: { react, import: importPlugin },
    rules: {
      'react/jsx-uses-vars': 'error',
      'react/jsx-uses-react': 'off',
      'react/no-danger': 'error',
      'no-restricted-syntax': ['error',
        { selector: "AssignmentExpression > MemberExpression[property.name=/^(innerHTML|outerHTML)$/]",
          message: 'Outside text is shown as text: no innerHTML.' },
        { selector: "CallExpression[callee.property.name='insertAdjacentHTML']",
          message: 'Outside text is shown as text: no insertAdjacentHTML.' }],
      'import/no-restricted-paths': ['error', { zones: layerZones }],
      'no-unused-vars': ['error', { argsIgnorePattern: '^_', varsIgnorePattern: '^_' }],
    },
  },
];
