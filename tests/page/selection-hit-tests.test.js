'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { loadInteractionPage } = require('./helpers/interaction-page');
const { FRONTEND } = require('./helpers/load-scripts');
const { fixtureNode, fixtureEdge, setGraph } = require('./helpers/render-page');

function view(page, scale, panX, panY) {
  Object.assign(page.state.view, { scale, panX, panY });
}

function screenOf(page, x, y) {
  return page.fn('worldToScreen')(x, y);
}

test('node hit test: radius plus 2 pixels at any zoom, nearest wins, ties keep node order', async (t) => {
  await t.test('a click just inside or outside the 2-pixel rim', () => {
    const page = loadInteractionPage();
    const node = fixtureNode(1, 100, 80);
    setGraph(page, [node]);
    const r = page.fn('nodeRadius')(node);
    const find = page.fn('findNodeAtScreenPoint');
    for (const scale of [0.5, 1, 3]) {
      view(page, scale, 37, -12);
      const c = screenOf(page, node.x, node.y);
      for (const [offset, hit] of [[r * scale + 1.5, true], [r * scale + 2.5, false], [0, true]]) {
        for (const [dx, dy] of [[1, 0], [0, -1], [Math.SQRT1_2, Math.SQRT1_2]]) {
          const found = find(c.x + dx * offset, c.y + dy * offset);
          assert.equal(found ? found.id : null, hit ? node.id : null, `scale ${scale}, offset ${offset.toFixed(2)} px`);
        }
      }
    }
  });

  await t.test('overlapping nodes: the nearer centre wins; at equal distance the earlier node', () => {
    const page = loadInteractionPage();
    const a = fixtureNode(1, 0, 0);
    const b = fixtureNode(2, 10, 0);
    const c = fixtureNode(3, 5, 0);
    view(page, 1, 0, 0);
    setGraph(page, [a, b]);
    const find = page.fn('findNodeAtScreenPoint');
    const cases = [[2, 0, a], [8, 0, b], [5, 0, a], [5, 3, a]];
    for (const [x, y, expected] of cases) assert.equal(find(x, y).id, expected.id, `at ${x},${y}`);
    setGraph(page, [b, a, c]);
    assert.equal(find(5, 0).id, c.id, 'a centre under the point beats two equal ones');
    assert.equal(find(7.5, 0).id, b.id, 'b and c are equally near: b comes first');
  });

  await t.test('nodes far apart in world units are found through the spatial index', () => {
    const page = loadInteractionPage();
    const nodes = [];
    for (let i = 0; i < 400; i += 1) nodes.push(fixtureNode(i + 1, (i % 20) * 700 - 5000, Math.floor(i / 20) * 700 - 3000));
    setGraph(page, nodes);
    view(page, 0.12, 400, 300);
    const find = page.fn('findNodeAtScreenPoint');
    for (const node of [nodes[0], nodes[57], nodes[399]]) {
      const p = screenOf(page, node.x, node.y);
      assert.equal(find(p.x, p.y).id, node.id);
    }
    const between = screenOf(page, nodes[0].x + 350, nodes[0].y);
    assert.equal(find(between.x, between.y), null);
  });
});

test('edge hit test: 6 pixels from the drawn line, curves and loops sampled', async (t) => {
  await t.test('a straight flow: 5 px off hits, 7 px off misses, at zoom 0.5, 1 and 3', () => {
    const page = loadInteractionPage();
    const a = fixtureNode(1, 0, 0);
    const b = fixtureNode(2, 400, 0);
    const edge = fixtureEdge(a, b);
    setGraph(page, [a, b], [edge]);
    const find = page.fn('findEdgeAtScreenPoint');
    for (const scale of [0.5, 1, 3]) {
      view(page, scale, 20, 200);
      const mid = screenOf(page, 200, 0);
      for (const [offset, hit] of [[0, true], [5, true], [-5.9, true], [7, false], [-7, false]]) {
        const found = find(mid.x, mid.y + offset);
        assert.equal(found ? found.id : null, hit ? edge.id : null, `scale ${scale}, ${offset} px`);
      }
    }
  });

  await t.test('a flow is hit along its drawn course only, not past its ends', () => {
    const page = loadInteractionPage();
    const a = fixtureNode(1, 0, 0);
    const b = fixtureNode(2, 400, 0);
    const edge = fixtureEdge(a, b);
    setGraph(page, [a, b], [edge]);
    view(page, 1, 0, 0);
    const line = page.fn('computeEdgeLineGeometry')(edge);
    const find = page.fn('findEdgeAtScreenPoint');
    assert.equal(find(line.endX + 5, 0).id, edge.id, 'near the tip');
    assert.equal(find(line.endX + 7, 0), null, 'beyond the tip');
    assert.equal(find(line.startX - 7, 0), null, 'behind the start');
  });

  await t.test('both directions of a pair are curved apart and each is hit on its own curve', () => {
    const page = loadInteractionPage();
    const a = fixtureNode(1, 0, 0);
    const b = fixtureNode(2, 400, 0);
    const ab = fixtureEdge(a, b);
    const ba = fixtureEdge(b, a);
    setGraph(page, [a, b], [ab, ba]);
    const find = page.fn('findEdgeAtScreenPoint');
    const sample = page.fn('sampleEdgeLinePoint');
    for (const scale of [0.5, 1, 3]) {
      view(page, scale, 0, 300);
      for (const edge of [ab, ba]) {
        const line = page.fn('computeEdgeLineGeometry')(edge);
        assert.equal(line.isCurved, true);
        for (const t of [0.2, 0.5, 0.8]) {
          const p = sample(line, t);
          const s = screenOf(page, p.x, p.y);
          assert.equal(find(s.x, s.y).id, edge.id, `scale ${scale}, ${edge.id} at t=${t}`);
        }
      }
    }
  });

  await t.test('a self-loop is hit on its cubic curve, not at its empty middle', () => {
    const page = loadInteractionPage();
    const a = fixtureNode(1, 0, 0);
    const loop = fixtureEdge(a, a);
    setGraph(page, [a], [loop]);
    view(page, 1, 300, 300);
    const line = page.fn('computeEdgeLineGeometry')(loop);
    const find = page.fn('findEdgeAtScreenPoint');
    const p = page.fn('sampleEdgeLinePoint')(line, 0.5);
    const s = screenOf(page, p.x, p.y);
    assert.equal(find(s.x, s.y).id, loop.id);
    const inside = screenOf(page, (line.startX + line.loopControl2X) / 2, (line.startY + line.loopControl2Y) / 2);
    assert.equal(find(inside.x, inside.y), null);
  });

  await t.test('two flows at the same distance: the earlier one in edge order', () => {
    const page = loadInteractionPage();
    const a = fixtureNode(1, 0, -20);
    const b = fixtureNode(2, 400, -20);
    const c = fixtureNode(3, 0, 20);
    const d = fixtureNode(4, 400, 20);
    const upper = fixtureEdge(a, b);
    const lower = fixtureEdge(c, d);
    view(page, 1, 0, 0);
    setGraph(page, [a, b, c, d], [lower, upper]);
    assert.equal(page.fn('findEdgeAtScreenPoint')(200, 0), null, '20 px from both');
    view(page, 0.25, 0, 0);
    assert.equal(page.fn('findEdgeAtScreenPoint')(50, 0).id, lower.id, 'both 5 px away: first in order');
  });
});

test('element hit tests: top element wins, handles of the selected element within 8 px', () => {
  const box = (id, type, left, top, right, bottom) => ({ id, type, left, top, right, bottom, x: (left + right) / 2, y: (top + bottom) / 2 });
  const elements = [box('el-1', 'rectangle', 0, 0, 100, 100), box('el-2', 'text', 50, 50, 150, 150), box('el-3', 'circle', 60, 60, 90, 90)];
  const page = loadInteractionPage({
    globals: {
      isPointInsideCustomElement: (el, x, y) => x >= el.left && x <= el.right && y >= el.top && y <= el.bottom,
      getSelectedCustomElement: () => elements.find((el) => el.id === page.state.view.selectedElementId) || null,
      getCustomElementResizeHandles: (el) => [{ key: 'nw', x: el.left, y: el.top }, { key: 'se', x: el.right, y: el.bottom }],
    },
  });
  page.state.customElements = elements;
  view(page, 2, 0, 0);
  const at = (name, x, y) => {
    const found = page.fn(name)(x, y);
    return found ? found.id : null;
  };
  assert.equal(at('findCustomElementAtScreenPoint', 140, 140), 'el-3');
  assert.equal(at('findCustomElementAtScreenPoint', 20, 20), 'el-1');
  assert.equal(at('findTextElementAtScreenPoint', 140, 140), 'el-2');
  assert.equal(at('findTextElementAtScreenPoint', 20, 20), null);
  const handle = page.fn('findCustomElementResizeHandleAtScreenPoint');
  assert.equal(handle(200, 200), null, 'no element selected');
  page.state.view.selectedElementId = 'el-1';
  const hit = handle(207, 200);
  assert.deepEqual([hit.element.id, hit.handle, hit.x, hit.y], ['el-1', 'se', 100, 100]);
  assert.equal(handle(209, 200), null, '9 px from the handle');
  assert.equal(handle(4, 4).handle, 'nw');
});

test('selection: one of node, flow or element; rebuilds drop what is gone', () => {
  const page = loadInteractionPage();
  const a = fixtureNode(1, 0, 0);
  const b = fixtureNode(2, 100, 0);
  const edge = fixtureEdge(a, b);
  setGraph(page, [a, b], [edge]);
  page.state.customElements = [{ id: 'el-1', type: 'rectangle' }];
  const v = page.state.view;
  const ids = () => [v.selectedNodeId, v.selectedEdgeId, v.selectedElementId];
  page.fn('selectNode')(a.id);
  assert.deepEqual(ids(), [a.id, null, null]);
  page.fn('selectEdge')(edge.id);
  assert.deepEqual(ids(), [null, edge.id, null]);
  page.fn('selectElement')('el-1');
  assert.deepEqual(ids(), [null, null, 'el-1']);
  page.fn('clearSelection')();
  assert.deepEqual(ids(), [null, null, null]);

  const enforce = page.fn('enforceValidSelection');
  v.selectedNodeId = a.id;
  enforce();
  assert.equal(v.selectedNodeId, a.id, 'present node stays');
  page.state.graph.visibleNodeIds.delete(a.id);
  enforce();
  assert.equal(v.selectedNodeId, null, 'a node no longer visible is dropped');
  v.selectedEdgeId = 'x->y';
  enforce();
  assert.equal(v.selectedEdgeId, null);
  v.selectedElementId = 'el-1';
  enforce();
  assert.equal(v.selectedElementId, 'el-1');
  page.state.customElements = [];
  enforce();
  assert.equal(v.selectedElementId, null);
});

test('every way into the selection leaves exactly the one it chose', () => {
  // [name, selection before, action, selection after as [node, flow, element]]
  const rows = [
    ['placing an element', 'node', (p) => p.eval("state.ui.elementInsertType = 'rectangle'; beginCustomElementCreationAt(500, 500)"), [null, null, 'new']],
    ['placing an element', 'edge', (p) => p.eval("state.ui.elementInsertType = 'rectangle'; beginCustomElementCreationAt(500, 500)"), [null, null, 'new']],
    ['editing a text element', 'node', (p, ids) => p.fn('selectTextElementForEditing')(p.state.customElements.find((el) => el.id === ids.text)), [null, null, 'text']],
    ['editing a text element', 'edge', (p, ids) => p.fn('selectTextElementForEditing')(p.state.customElements.find((el) => el.id === ids.text)), [null, null, 'text']],
    ['a flow action row', 'node', (p, ids) => p.fn('focusEdgeTransactionAction')({ key: 'k', edgeId: ids.edge, sequenceText: '[1]' }), [null, 'edge', null]],
    ['a flow action row', 'element', (p, ids) => p.fn('focusEdgeTransactionAction')({ key: 'k', edgeId: ids.edge, sequenceText: '[1]' }), [null, 'edge', null]],
    ['removing the selected element', 'element', (p, ids) => p.fn('removeCustomElementById')(ids.element), [null, null, null]],
    ['removing another element', 'node', (p, ids) => p.fn('removeCustomElementById')(ids.text), ['node', null, null]],
    ['deleting the selected node', 'node', (p, ids) => p.fn('deleteSelectedNode')(ids.node), [null, null, null]],
    ['deleting the selected flow', 'edge', (p, ids) => p.fn('deleteSelectedEdge')(ids.edge), [null, null, null]],
    ['deleting a flow from its menu', 'element', (p, ids) => p.fn('deleteSelectedEdge')(ids.edge), [null, null, null]],
  ];
  for (const [name, before, action, after] of rows) {
    const page = loadInteractionPage();
    const a = fixtureNode(1, 0, 0);
    const b = fixtureNode(2, 100, 0);
    const c = fixtureNode(3, 200, 0);
    const edge = fixtureEdge(a, b);
    const other = fixtureEdge(b, c);
    setGraph(page, [a, b, c], [edge, other]);
    page.state.transactions = [{ id: 't1', from: a.address, to: b.address, token: 'ETH', chainCode: 'evm', networkKey: 'ethereum' },
      { id: 't2', from: b.address, to: c.address, token: 'ETH', chainCode: 'evm', networkKey: 'ethereum' }];
    const make = (type, x) => page.eval(`createCustomElement('${type}', ${x}, 300, { text: 'Note' })`);
    page.state.customElements = [make('rectangle', 0), make('text', 200)];
    const ids = { node: c.id, edge: edge.id, element: page.state.customElements[0].id, text: page.state.customElements[1].id };
    const v = page.state.view;
    if (before === 'node') page.fn('selectNode')(ids.node);
    if (before === 'edge') page.fn('selectEdge')(ids.edge);
    if (before === 'element') page.fn('selectElement')(ids.element);
    action(page, ids);
    const newest = page.state.customElements[page.state.customElements.length - 1];
    const names = { node: ids.node, edge: ids.edge, text: ids.text, new: newest && newest.id };
    assert.deepEqual([v.selectedNodeId, v.selectedEdgeId, v.selectedElementId], after.map((key) => (key === null ? null : names[key])), `${name}, from a selected ${before}`);
  }
});

test('only the selection script writes the selection', () => {
  // The PNG export blanks and restores the selection around one drawing; the data model drops a
  // node it removes (it sits below the selection script and cannot call up into it).
  const allowed = new Set(['interaction/selection.js', 'io/files.js', 'project/project-mutations.js']);
  const writes = [];
  const walk = (dir) => {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      const full = path.join(dir, entry.name);
      if (entry.isDirectory()) walk(full);
      else if (entry.name.endsWith('.js')) {
        const name = path.relative(FRONTEND, full).split(path.sep).join('/');
        fs.readFileSync(full, 'utf8').split('\n').forEach((line, index) => {
          if (/\.selected(Node|Edge|Element)Id\s*=(?!=)/.test(line) && !allowed.has(name)) writes.push(`${name}:${index + 1}`);
        });
      }
    }
  };
  walk(FRONTEND);
  assert.deepEqual(writes, []);
});

test('a rebuild that puts nodes back at their stored spots is seen by the next hit test', () => {
  // More nodes than the hit tests sample: the moved ones are not all among the sampled.
  const page = loadInteractionPage();
  const hub = `0x${'f'.repeat(40)}`;
  page.state.transactions = page.fn('normalizeTransactionRecords')(Array.from({ length: 200 }, (_, i) => ({
    id: `r${i}`, from: hub, to: `0x${(i + 1).toString(16).padStart(40, '0')}`, chainCode: 'evm', networkKey: 'ethereum',
    token: 'ETH', value: 1, valueExact: '1', txHash: `0x${(i + 1).toString(16).padStart(64, '0')}`, timeMs: 1700000000000 + i,
  })));
  page.fn('rebuildGraph')({});
  view(page, 1, 0, 0);
  const find = page.fn('findNodeAtScreenPoint');
  // Five nodes the position sample leaves out.
  const order = page.state.graph.visibleNodeOrder;
  const step = Math.max(1, Math.floor(order.length / page.fn('HIT_INDEX_SAMPLE_SIZE')));
  assert.ok(step > 1);
  const nodes = order.filter((_, i) => i % step !== 0).slice(0, 5);
  for (const node of nodes) assert.equal(find(node.x, node.y)?.id, node.id, 'found where the layout put it');
  const graph = page.state.graph;
  nodes.forEach((node, i) => { page.state.nodePositions[node.id] = { x: -5000 - i * 100, y: -5000 }; });
  page.fn('rebuildGraph')({ preserveLayout: true });
  assert.equal(page.state.graph, graph, 'nothing else changed: the graph is kept');
  nodes.forEach((node, i) => {
    assert.deepEqual([node.x, node.y], [-5000 - i * 100, -5000]);
    assert.equal(find(screenOf(page, node.x, node.y).x, screenOf(page, node.x, node.y).y)?.id, node.id, `${node.id} found at its stored spot`);
  });
});
