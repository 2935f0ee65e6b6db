// First load of the console's "/" on loopback in headless Chromium: the script and style bytes
// the page fetched, and the time until the overview's heading shows, against a trivial page
// rendered by the same browser in the same run. The page's main-thread CPU time over the same
// span is printed too: on a busy machine the wall time mostly measures the wait for a core,
// while the CPU time stays the page's own work.
import fs from 'node:fs';
import { Runtime, launchBrowser } from '../tests/web/runtime.mjs';

const ROUNDS = 5;

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

const rt = new Runtime({});
await rt.start();
const browser = await launchBrowser();
try {
  const loads = [];
  const bases = [];
  const cpus = [];
  const baseCpus = [];
  let bytes = 0;
  for (let i = 0; i < ROUNDS; i++) {
    // A fresh context each round: nothing cached, as on a first visit.
    const ctx = await browser.newContext();
    const page = await ctx.newPage();
    const cdp = await ctx.newCDPSession(page);
    await cdp.send('Performance.enable', { timeDomain: 'threadTicks' });
    const threadMs = async () =>
      1000 * (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'ThreadTime').value;
    const c0 = await threadMs();
    const t0 = performance.now();
    await page.goto(rt.url + '/');
    await page.getByRole('heading', { level: 3, name: '运行总览' }).waitFor();
    loads.push(performance.now() - t0);
    cpus.push((await threadMs()) - c0);
    await page.waitForLoadState('networkidle').catch(() => {});
    // The page's own record of what it fetched: counting response bodies as they arrive raced
    // with the end of the load and missed late bodies.
    bytes = await page.evaluate(() =>
      performance
        .getEntriesByType('resource')
        .filter((e) => /\.(js|css)$/.test(new URL(e.name).pathname))
        .reduce((sum, e) => sum + e.decodedBodySize, 0),
    );

    const bc0 = await threadMs();
    const b0 = performance.now();
    await page.setContent('<!doctype html><h3>运行总览</h3>');
    await page.getByRole('heading', { level: 3, name: '运行总览' }).waitFor();
    bases.push(performance.now() - b0);
    baseCpus.push((await threadMs()) - bc0);
    await ctx.close();
  }
  const load = median(loads);
  const base = median(bases);
  console.log(`bench: web_first_load_js_css ${(bytes / (1024 * 1024)).toFixed(3)} MiB`);
  console.log(`bench: web_first_render_p50 ${load.toFixed(1)} ms ratio ${(load / base).toFixed(2)} vs web_trivial_page_render_p50`);
  console.log(`bench: web_trivial_page_render_p50 ${base.toFixed(1)} ms`);
  const cpu = median(cpus);
  const baseCpu = median(baseCpus);
  console.log(
    `bench: web_first_render_main_thread_cpu_p50 ${cpu.toFixed(1)} ms ratio ${(cpu / baseCpu).toFixed(2)} vs web_trivial_page_main_thread_cpu_p50`,
  );
  console.log(`bench: web_trivial_page_main_thread_cpu_p50 ${baseCpu.toFixed(1)} ms`);
} finally {
  await browser.close();
  await rt.stop();
  fs.rmSync(rt.dir, { recursive: true, force: true });
}
