// The link moment's frame cost in Debian's chromium: the act's own scene (560 dots, the wireframe
// and some 190 streams a second) stepped and painted on a real 2D canvas, one frame per 16 ms of
// act time. Each frame reads one pixel back so that the raster work is counted, not only the
// calls. The act has 16 ms a frame; this prints how much of it one frame takes.
//
//   node bench/link_moment.mjs [width height ratio]
import {readFile} from 'node:fs/promises';
import {createServer} from 'node:http';
import {extname, join, normalize} from 'node:path';
import {fileURLToPath} from 'node:url';

import {launchBrowser} from '../tests/e2e/harness.mjs';

const [width, height, ratio] = process.argv.slice(2).map(Number);
const size = {
  width: width || 1280,
  height: height || 800,
  ratio: ratio || 1
};
const frontend = fileURLToPath(new URL('../frontend/', import.meta.url));
const types = {
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.html': 'text/html',
  '.json': 'application/json'
};

const page = `<!doctype html><html><body style="margin:0;background:#000">
<canvas id="c" width="${size.width * size.ratio}" height="${size.height * size.ratio}"
        style="width:${size.width}px;height:${size.height}px"></canvas>
<script type="module">
import * as lm from './screens/connect/linkmoment.js';
const size = {width: ${size.width}, height: ${size.height}};
const fold = {left: 0.1 * size.width, top: 0.55 * size.height, width: 0.8 * size.width, height: 80};
const ctx = document.getElementById('c').getContext('2d');
window.run = () => {
  const scene = lm.newScene(lm.sphereLayout(fold, size), size);
  const frame = () => {
    lm.advanceScene(scene, lm.STEP_MS / 1000);
    lm.paintScene(ctx, ${size.ratio}, scene, 'rgb(223,243,255)', 1, null);
    ctx.getImageData(0, 0, 1, 1);
  };
  // The sphere has formed and the streams run at their steady rate from about one second on.
  for (let i = 0; i < 70; i++) frame();
  const ms = [];
  let streams = 0;
  for (let i = 0; i < 40; i++) {
    const t0 = performance.now();
    frame();
    ms.push(performance.now() - t0);
    streams += scene.streams.length;
  }
  return {ms, streams: streams / 40};
};
window.ready = true;
</script></body></html>`;

// Serves only the front end's own files and the page above, on loopback.
const server = createServer(async (req, res) => {
  const path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
  if (path === '/') {
    res.writeHead(200, {'content-type': 'text/html'}).end(page);
    return;
  }
  const file = normalize(join(frontend, path));
  if (!file.startsWith(frontend)) {
    res.writeHead(404).end();
    return;
  }
  try {
    const body = await readFile(file);
    res.writeHead(200, {'content-type': types[extname(file)] || 'application/octet-stream'});
    res.end(body);
  } catch {
    res.writeHead(404).end();
  }
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));

const browser = await launchBrowser();
try {
  const tab = await browser.newPage({viewport: {width: size.width, height: size.height}});
  await tab.goto(`http://127.0.0.1:${server.address().port}/`);
  await tab.waitForFunction(() => window.ready);
  // The first runs warm the JIT; the last one is reported.
  let result;
  for (let i = 0; i < 4; i++) result = await tab.evaluate(() => window.run());
  const sorted = [...result.ms].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  const mean = sorted.reduce((a, b) => a + b, 0) / sorted.length;
  console.log(
      `link moment ${size.width}x${size.height} at ratio ${size.ratio}: ` +
      `${Math.round(result.streams)} streams in flight`);
  console.log(
      `frame: mean ${mean.toFixed(2)} ms, median ${at(0.5).toFixed(2)} ms, ` +
      `p95 ${at(0.95).toFixed(2)} ms (budget 16 ms)`);
} finally {
  await browser.close();
  server.close();
}
