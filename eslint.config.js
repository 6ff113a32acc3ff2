'use strict';
// ESLint flat config (npm run lint): Node's CommonJS everywhere except the
// viewer's page, which runs in the browser as ES modules.
const js = require('@eslint/js');
const globals = require('globals');

module.exports = [
  {
    ignores: ['build*/**', 'node_modules/**', 'fuzz/**', 'test/types/**'],
  },
  js.configs.recommended,
  {
    files: ['**/*.js'],
    languageOptions: {
      ecmaVersion: 2022,
      sourceType: 'commonjs',
      globals: { ...globals.node },
    },
    rules: {
      // A leading underscore marks an argument kept for its position.
      'no-unused-vars': ['error', { args: 'after-used', argsIgnorePattern: '^_', caughtErrors: 'none' }],
      'no-var': 'error',
      'prefer-const': ['error', { destructuring: 'all' }],
      eqeqeq: ['error', 'always', { null: 'ignore' }],
      strict: ['error', 'global'],
      'no-constant-condition': ['error', { checkLoops: false }],
      'no-empty': ['error', { allowEmptyCatch: true }],
    },
  },
  {
    // Node files whose callbacks run inside the page (page.evaluate).
    files: ['test/js/viewer-browser*.js', 'test/js/viewer-page*.js', 'bench/viewer*.js', 'viewer/screenshots.js'],
    languageOptions: { globals: { ...globals.node, ...globals.browser } },
  },
  {
    files: ['**/*.mjs'],
    languageOptions: { ecmaVersion: 2022, sourceType: 'module', globals: { ...globals.node } },
  },
  {
    files: ['viewer/public/**/*.js'],
    languageOptions: {
      sourceType: 'module',
      globals: { ...globals.browser },
    },
    rules: { strict: 'off' },
  },
];
