'use strict';
// A small investigation installed straight into the page's state, shared by the browser and the
// desktop canvas tests. FIXTURE_BODY is the body of an async function run in the page: it imports
// five transfers, rebuilds and fits the graph, waits for the frame and answers with the node
// centres in page (CSS) pixels and the canvas background colour.
const FIXTURE_BODY = `
  const addr = (n) => '0x' + n.toString(16).padStart(40, '0');
  let count = 0;
  const tx = (a, b, extra) => {
    count += 1;
    return Object.assign({
      id: 't' + count, from: addr(a), to: addr(b), fromAddress: addr(a), toAddress: addr(b),
      chainCode: 'evm', networkKey: 'ethereum', token: 'ETH', tokenSymbol: 'ETH', value: 1.5, valueExact: '1.5',
      txHash: '0x' + count.toString(16).padStart(64, '0'), timeMs: 1700000000000 + count * 60000, datasetId: 1,
      sourceType: 'csv',
    }, extra || {});
  };
  state.datasets = [{ id: 1, name: 'fixture', color: '#f97316' }];
  state.transactions = [tx(1, 2), tx(2, 1), tx(2, 3), tx(3, 4, { value: 20, valueExact: '20' }), tx(4, 4)];
  state.labels = {};
  state.labels['ethereum:' + addr(3)] = 'Exchange deposit';
  rebuildGraph();
  fitViewToGraph({ maxScale: 1.4 });
  requestRender(true);
  await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
  const box = dom.canvas.getBoundingClientRect();
  const nodes = state.graph.visibleNodeOrder.map((node) => {
    const p = worldToScreen(node.x, node.y);
    return { id: node.id, x: box.left + p.x, y: box.top + p.y, r: nodeRadius(node) * state.view.scale };
  });
  const surface = getComputedStyle(document.body).getPropertyValue('--surface').trim();
  return { nodes, surface, box: { left: box.left, top: box.top, width: box.width, height: box.height } };
`;

function hexChannels(hex) {
  const text = String(hex).replace('#', '');
  const full = text.length === 3 ? text.split('').map((c) => c + c).join('') : text;
  return [0, 2, 4].map((i) => parseInt(full.slice(i, i + 2), 16));
}

module.exports = { FIXTURE_BODY, hexChannels };
