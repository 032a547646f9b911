// The front end's imports point one way: no module reaches itself again through its imports, and a
// screen reaches another screen only through core/ (its hooks or a shared widget), never by
// importing that screen's module. The page loads the files as they are, so the check reads the
// import statements of frontend/ itself.
import assert from 'node:assert/strict';
import {existsSync, readdirSync, readFileSync} from 'node:fs';
import {dirname, join, normalize, relative} from 'node:path';
import {describe, test} from 'node:test';
import {fileURLToPath} from 'node:url';

const FRONTEND = fileURLToPath(new URL('../../frontend/', import.meta.url));

// Static imports and re-exports (also spread over several lines), bare imports for their effects
// and dynamic imports of a fixed path.
const IMPORT_FORMS = [
  /^\s*(?:import|export)\s[^'";]*?\sfrom\s*['"]([^'"]+)['"]/gm,
  /^\s*import\s*['"]([^'"]+)['"]/gm,
  /\bimport\(\s*['"]([^'"]+)['"]\s*\)/g,
];

function importsOf(source) {
  const code = source.replace(/\/\*[\s\S]*?\*\//g, '').replace(/^\s*\/\/.*$/gm, '');
  return IMPORT_FORMS.flatMap((form) => [...code.matchAll(form)].map((m) => m[1]));
}

// Module path (relative to frontend/, with '/') -> the relative paths it imports.
function frontendGraph() {
  const graph = new Map();
  const walk = (dir) => {
    for (const e of readdirSync(join(FRONTEND, dir), {withFileTypes: true})) {
      const path = dir ? `${dir}/${e.name}` : e.name;
      if (e.isDirectory()) {
        if (e.name !== 'node_modules') walk(path);
      } else if (e.name.endsWith('.js')) {
        const specs = importsOf(readFileSync(join(FRONTEND, path), 'utf8'));
        const local = specs.filter((s) => s.startsWith('.'));
        graph.set(path, local.map((s) => normalize(join(dirname(path), s)).split('\\').join('/')));
      }
    }
  };
  walk('');
  return graph;
}

const screenOf = (path) => /^screens\/([^/]+)\//.exec(path)?.[1] ?? null;

// Every import from one screen's folder into another's, as "from -> to".
function screenToScreen(graph) {
  const found = [];
  for (const [from, targets] of graph) {
    for (const to of targets) {
      if (screenOf(from) && screenOf(to) && screenOf(from) !== screenOf(to))
        found.push(`${from} -> ${to}`);
    }
  }
  return found;
}

// The first circle found, as the list of modules around it (first repeated at the end), or null.
function findCircle(graph) {
  const state = new Map();  // undefined: unseen, 1: on the current path, 2: done
  const path = [];
  const visit = (node) => {
    state.set(node, 1);
    path.push(node);
    for (const next of graph.get(node) ?? []) {
      if (state.get(next) === 1) return [...path.slice(path.indexOf(next)), next];
      if (state.get(next) === undefined) {
        const circle = visit(next);
        if (circle) return circle;
      }
    }
    path.pop();
    state.set(node, 2);
    return null;
  };
  for (const node of graph.keys()) {
    if (state.get(node) === undefined) {
      const circle = visit(node);
      if (circle) return circle;
    }
  }
  return null;
}

describe('front-end imports', () => {
  test('the checks see what they look for', () => {
    const cases = [
      {
        name: 'two screens importing each other',
        graph: {
          'screens/a/a.js': ['core/app.js', 'screens/b/b.js'],
          'screens/b/b.js': ['screens/a/a.js']
        },
        circle: ['screens/a/a.js', 'screens/b/b.js', 'screens/a/a.js'],
        across: ['screens/a/a.js -> screens/b/b.js', 'screens/b/b.js -> screens/a/a.js'],
      },
      {
        name: 'a circle through the core',
        graph: {
          'core/app.js': ['core/keys.js'],
          'core/keys.js': ['screens/s/s.js'],
          'screens/s/s.js': ['core/app.js']
        },
        circle: ['core/app.js', 'core/keys.js', 'screens/s/s.js', 'core/app.js'],
        across: [],
      },
      {
        name: 'a screen importing a module of its own folder and the core',
        graph: {
          'screens/t/t.js': ['screens/t/part.js', 'core/app.js'],
          'screens/t/part.js': ['core/app.js'],
          'core/app.js': []
        },
        circle: null,
        across: [],
      },
    ];
    for (const c of cases) {
      const graph = new Map(Object.entries(c.graph));
      assert.deepEqual(findCircle(graph), c.circle, c.name);
      assert.deepEqual(screenToScreen(graph), c.across, c.name);
    }
    assert.deepEqual(
        importsOf(
            `import {a,\n  b} from './x.js';\nimport './y.js';\nexport {c} from "../z.js";\n` +
            `// import {no} from './comment.js';\nconst m = await import('./w.js');\n`),
        ['./x.js', '../z.js', './y.js', './w.js']);
  });

  test(
      'every import of frontend/ finds its file, no screen imports another, nothing in a circle',
      () => {
        const graph = frontendGraph();
        assert.ok(graph.has('core/boot.js') && graph.has('core/app.js'), 'the modules are read');
        for (const [from, targets] of graph) {
          for (const to of targets)
            assert.ok(
                existsSync(join(FRONTEND, to)), `${from} imports ${to}, which does not exist`);
        }
        assert.deepEqual(screenToScreen(graph), []);
        const circle = findCircle(graph);
        assert.equal(circle, null, `import circle: ${circle?.join(' -> ')}`);
      });
});
