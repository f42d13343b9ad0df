'use strict';
// Loads the shared state, the graph scripts and the canvas scripts into one vm context with a
// recording stand-in for the 2D context, for drawing and placement tests without a browser.
const { loadScripts } = require('./load-scripts.js');
const { GRAPH_SCRIPTS } = require('./graph-page.js');
const { createNullUi } = require('./null-ui.js');

const RENDER_SCRIPTS = ['core/app-core', ...GRAPH_SCRIPTS, 'render/render', 'render/render-nodes', 'render/render-flows', 'render/render-labels', 'render/render-edge-texts', 'view/viewport'];

// Text is measured as half the font size per character, so widths are easy to reason about.
function fontPx(font) {
  const match = /([\d.]+)px/.exec(String(font || ''));
  return match ? Number(match[1]) : 10;
}

function createRecordingContext(canvas) {
  const ops = [];
  const ctx = {
    canvas,
    ops,
    fillStyle: '#000',
    strokeStyle: '#000',
    lineWidth: 1,
    font: '10px sans-serif',
    textAlign: 'start',
    textBaseline: 'alphabetic',
    lineCap: 'butt',
    lineJoin: 'miter',
    transform: [1, 0, 0, 1, 0, 0],
    measureText(text) { return { width: String(text).length * fontPx(this.font) * 0.5 }; },
    setTransform(...m) { this.transform = m; ops.push(['setTransform', ...m]); },
    drawImage(...args) { ops.push(['drawImage', ...args.slice(1)]); },
    fill() { ops.push(['fill', this.fillStyle]); },
    stroke() { ops.push(['stroke', this.strokeStyle, this.lineWidth]); },
    fillText(text, x, y) { ops.push(['fillText', text, x, y, this.font, this.fillStyle]); },
    strokeText(text, x, y) { ops.push(['strokeText', text, x, y]); },
  };
  for (const name of ['save', 'restore', 'clearRect', 'fillRect', 'beginPath', 'moveTo', 'lineTo', 'arc', 'rect',
    'closePath', 'quadraticCurveTo', 'bezierCurveTo', 'arcTo', 'translate', 'rotate']) {
    ctx[name] = (...args) => ops.push([name, ...args]);
  }
  return ctx;
}

function createFakeCanvas(width, height) {
  const canvas = { width, height, clientWidth: width, clientHeight: height, style: {} };
  const ctx = createRecordingContext(canvas);
  canvas.getContext = () => ctx;
  return canvas;
}

function loadRenderPage(options = {}) {
  const frames = [];
  let nextHandle = 1;
  const ui = options.ui || createNullUi();
  const globals = {
    ...ui.globals,
    requestAnimationFrame: (callback) => { frames.push({ handle: nextHandle, callback }); nextHandle += 1; return nextHandle - 1; },
    cancelAnimationFrame: (handle) => {
      const at = frames.findIndex((frame) => frame.handle === handle);
      if (at >= 0) frames.splice(at, 1);
    },
    ...(options.globals || {}),
  };
  const page = loadScripts(RENDER_SCRIPTS, { globals });
  const canvas = createFakeCanvas(options.width || 900, options.height || 600);
  page.context.__testCanvas = canvas;
  page.eval('dom.canvas = __testCanvas; ctx = __testCanvas.getContext("2d");');
  page.ui = ui;
  page.state = page.eval('state');
  page.canvas = canvas;
  page.ctx = canvas.getContext('2d');
  page.pendingFrames = () => frames.length;
  page.runFrames = () => {
    while (frames.length) frames.shift().callback();
  };
  // One frame: the callbacks queued before it, not those they queue for the next one.
  page.runFrame = () => {
    for (const frame of frames.splice(0, frames.length)) frame.callback();
  };
  return page;
}

// A node as the graph rebuild makes it; `n` gives an EVM address.
function fixtureNode(n, x, y, extra = {}) {
  const address = `0x${n.toString(16).padStart(40, '0')}`;
  return {
    id: `ethereum:${address}`, address, chainCode: 'evm', virtual: false, virtualLabel: '', virtualMembers: 0,
    datasets: new Set([1]), inTx: 1, outTx: 1, userLabel: '', csvLabel: '', apiLabel: '', x, y, ...extra,
  };
}

function fixtureEdge(from, to, extra = {}) {
  return {
    id: `${from.id}->${to.id}`, from: from.id, to: to.id, tokenKey: 'ETH', displayToken: 'ETH', count: 1,
    displayAmountText: '1.5 ETH', displayTimeText: '14.11.2023 22:13 UTC', changeLikely: false, ...extra,
  };
}

// Installs a graph of the given nodes and edges, all visible, in the given order.
function setGraph(page, nodes, edges = []) {
  const graph = page.state.graph;
  graph.nodes = new Map(nodes.map((node) => [node.id, node]));
  graph.edges = new Map(edges.map((edge) => [edge.id, edge]));
  graph.nodeOrder = nodes.slice();
  graph.edgeOrder = edges.slice();
  graph.visibleNodeOrder = nodes.slice();
  graph.visibleEdgeOrder = edges.slice();
  graph.visibleNodeIds = new Set(nodes.map((node) => node.id));
  graph.visibleEdgeIds = new Set(edges.map((edge) => edge.id));
  graph.datasetById = new Map([[1, { id: 1, color: '#3a86ff' }]]);
}

module.exports = { RENDER_SCRIPTS, loadRenderPage, fixtureNode, fixtureEdge, setGraph, createFakeCanvas };
