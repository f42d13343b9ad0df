const { launchBrowser } = require('/work/wt/canvas/tests/e2e/helpers/browser');
const { listen } = require('/work/wt/canvas/scripts/serve');
const bench = require('fs').readFileSync('/work/wt/canvas/bench/render/render-bench.js', 'utf8');
const installGraph = eval('(' + bench.slice(bench.indexOf('function installGraph'), bench.indexOf('// Runs in the page: times')) + ')');
(async () => {
  const { server, url } = await listen(0);
  const browser = await launchBrowser();
  const page = await (await browser.newContext({ viewport: { width: 1280, height: 860 } })).newPage();
  await page.goto(url);
  await page.waitForSelector('html[data-app-ready="true"]');
  const g = await page.evaluate(installGraph, 1000);
  const client = await page.context().newCDPSession(page);
  await client.send('Profiler.enable');
  await client.send('Profiler.start');
  const t = await page.evaluate(({centreX, centreY}) => {
    state.view.scale = 1; state.view.panX = 640 - centreX; state.view.panY = 384 - centreY;
    const t0 = performance.now(); renderGraph(); ctx.getImageData(0,0,1,1); const t1 = performance.now();
    renderGraph(); ctx.getImageData(0,0,1,1); return [t1 - t0, performance.now() - t1];
  }, g);
  const { profile } = await client.send('Profiler.stop');
  console.log(t);
  const self = new Map();
  const dt = profile.timeDeltas; const byId = new Map(profile.nodes.map(n => [n.id, n]));
  profile.samples.forEach((id, i) => { const n = byId.get(id); const k = n.callFrame.functionName + ' ' + n.callFrame.url.split('/').pop() + ':' + n.callFrame.lineNumber; self.set(k, (self.get(k) || 0) + (dt[i] || 0)); });
  console.log([...self.entries()].sort((a,b)=>b[1]-a[1]).slice(0,25).map(([k,v]) => `${(v/1000).toFixed(1)}ms ${k}`).join('\n'));
  await browser.close(); server.close();
})();
