'use strict';
// Prints the layout of a small graph whose ids sort differently under different languages,
// plus the default collation locale; run under several LANG values by the layout test.
const { loadScripts } = require('./load-scripts');

const state = {
  settings: { layoutLocked: false, autoLayoutMode: 'flow' },
  view: { selectedNodeId: null },
  nodePositions: { zeta: { x: 40, y: 40 }, 'ärende': { x: 40, y: 40 }, Icon: { x: 40, y: 40 }, 'ıcon': { x: 40, y: 40 } },
  graph: { nodes: new Map(), edges: new Map() },
};
const page = loadScripts(['graph/layout'], { globals: { state } });
const ids = ['zeta', 'ärende', 'Icon', 'ıcon', 'aa', 'ch', 'cz', 'ha', 'öl', 'oz', 'w', 'v'];
const mk = () => new Map(ids.map((id) => [id, { id, virtual: false, inTx: 0, outTx: 0, times: [], x: 0, y: 0 }]));
const edges = new Map([['root->x', { from: 'w', to: 'v' }]]);
let nodes = mk();
page.fn('autoLayoutGraphData')(nodes, edges);
const out = [];
for (const n of nodes.values()) out.push(`${n.id}:${n.x},${n.y}`);
nodes = mk();
page.fn('restoreNodePositions')(nodes, edges);
for (const n of nodes.values()) out.push(`${n.id}:${n.x.toFixed(6)},${n.y.toFixed(6)}`);
process.stdout.write(`${out.join('\n')}\n`);
process.stderr.write(new Intl.Collator().resolvedOptions().locale);
