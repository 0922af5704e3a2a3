// ESLint over the page (web/) and its browser tests, run by scripts/lint.sh from the repository's
// root. It lives here because this package holds the linter; nothing of it is served.
import js from '@eslint/js';
import globals from 'globals';

// The page's one error policy (web/js/errors.js): a failure is handled, or dropped by name with
// ignoreBecause(reason), never thrown away unseen: no `.catch(() => {})` and the like, no catch
// with nothing but a comment in it.
const DROPPED = 'A failure thrown away unseen: handle it, or drop it with ignoreBecause(reason) from errors.js.';
const SILENT_REJECTION = [
  "CallExpression[callee.property.name='catch'] > :function[body.type='BlockStatement'][body.body.length=0]",
  "CallExpression[callee.property.name='catch'] > ArrowFunctionExpression[body.type='Literal']",
  "CallExpression[callee.property.name='catch'] > ArrowFunctionExpression[body.type='Identifier'][body.name='undefined']",
].map((selector) => ({ selector, message: DROPPED }));
const EMPTY_CATCH = { selector: 'CatchClause > BlockStatement[body.length=0]', message: DROPPED };

export default [
  { ignores: ['**/node_modules/**', 'build*/**'] },
  js.configs.recommended,
  {
    rules: {
      eqeqeq: ['error', 'always'],
      'no-var': 'error',
      'prefer-const': 'error',
      'no-shadow': 'error',
      'no-throw-literal': 'error',
      'no-promise-executor-return': 'error',
      'no-unused-vars': ['error', { args: 'after-used', argsIgnorePattern: '^_' }],
    },
  },
  {
    files: ['web/**/*.js'],
    languageOptions: { sourceType: 'module', globals: globals.browser },
  },
  {
    files: ['web/**/*.js'],
    rules: { 'no-restricted-syntax': ['error', ...SILENT_REJECTION, EMPTY_CATCH] },
  },
  {
    // The tests run in node and hand functions to the page (page.evaluate), which run there.
    files: ['tests/e2e/**/*.mjs', 'tests/package/**/*.mjs'],
    languageOptions: { sourceType: 'module', globals: { ...globals.node, ...globals.browser } },
  },
];
