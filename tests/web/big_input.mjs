// big_input.mjs: how much memory the page takes to rebuild a large file,
// and that it writes what the native program does. Not one of the CTest
// tests: it wants a file of gigabytes, which it does not make.
//
//     node big_input.mjs NATIVE_AVIREBUILD WEB_BUILD_DIR FILE
//
// FILE goes through the page's file input, as a person would choose it.
// The memory of the tab is that of the renderer process that runs the
// page and its worker (of Chromium's renderers, the one that used the
// processor while the page worked), and of it the part that is its own: its
// private (anonymous) resident memory, RssAnon in /proc/PID/status, which
// is what Chrome's task manager shows as the tab's memory footprint on
// Linux. The rest of its resident memory is Chromium's code and data
// files, mapped and shared by all its processes. While the page works,
// every 200 ms, the script samples that and the browser process's
// RssAnon from /proc, and each second asks over the DevTools protocol for
// the worker's JavaScript heap and the memory of its ArrayBuffers
// (Runtime.getHeapUsage, which the worker answers between two of the
// program's reads) and for the page's own heap (Performance.getMetrics).
// At the end it prints the peaks against the idle figures, a curve of
// them every 5 s, the program's own heap (the WebAssembly memory), the
// times of the run and of its reads and writes, and the SHA-256 of both
// outputs. Exits 1 when the outputs differ.
import { spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { findChromium, launch, serve } from './browser.mjs';

const [nativeArg, webDir, file] = process.argv.slice(2);
const native = path.resolve(nativeArg);
const name = path.basename(file);
const mib = (bytes) => `${(bytes / 1048576).toFixed(1)} MiB`;

async function sha256Of(filePath) {
    const hash = crypto.createHash('sha256');
    for await (const piece of fs.createReadStream(filePath, { highWaterMark: 1 << 20 })) hash.update(piece);
    return hash.digest('hex');
}

// The native program, beside a link to the file under its own name.
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'avirebuild-big-'));
fs.symlinkSync(path.resolve(file), path.join(scratch, name));
let started = Date.now();
const r = spawnSync(native, ['--json', '--', name], { cwd: scratch, encoding: 'utf8' });
const nativeSeconds = (Date.now() - started) / 1000;
const report = JSON.parse(r.stdout);
const nativeOutput = path.join(scratch, report.inputs[0].output);
const nativeSha = await sha256Of(nativeOutput);
const outputSize = fs.statSync(nativeOutput).size;
fs.rmSync(scratch, { recursive: true, force: true });
console.log(`native: status ${r.status} in ${nativeSeconds.toFixed(1)} s, ${report.inputs[0].frames.written} frames, ` +
    `${mib(outputSize)} written, SHA-256 ${nativeSha}`);

const server = await serve({ '/': webDir });
const browser = await launch(findChromium());
let failed = false;
try {
    const page = await browser.newPage();
    await page.goto(`${server.url}/index.html?sha256`);
    await page.waitFor(`document.body && document.body.dataset.state === 'idle'`, 60);

    const status = (pid) => {
        try {
            const text = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
            const kib = (field) => Number((text.match(new RegExp(`${field}:\\s+(\\d+)`)) || [0, 0])[1]) * 1024;
            const cmdline = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8');
            const type = (cmdline.match(/--type=([a-z-]+)/) || [null, 'browser'])[1];
            return { pid, type, rss: kib('VmRSS'), hwm: kib('VmHWM'), anon: kib('RssAnon') };
        } catch {
            return null;
        }
    };
    // The renderers, each with its private memory at the start and at its
    // largest and its processor time; the page's is the one that worked.
    const cpu = (pid) => {
        try {
            const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
            return Number(fields[11]) + Number(fields[12]);  // utime + stime
        } catch {
            return 0;
        }
    };
    const renderers = new Map();  // pid -> {idle, peak, cpu0, cpu, last}
    const watchRenderers = () => {
        for (const pid of browser.processes()) {
            const m = status(pid);
            if (!m || m.type !== 'renderer') continue;
            let r = renderers.get(pid);
            if (!r) {
                r = { idle: m.anon, peak: m.anon, cpu0: cpu(pid), cpu: 0, last: m };
                renderers.set(pid, r);
            }
            r.peak = Math.max(r.peak, m.anon);
            r.cpu = cpu(pid) - r.cpu0;
            r.last = m;
        }
    };
    // The worker, attached to as it is, for its heap.
    let workerSession = null;
    browser.listeners.push((message) => {
        if (message.method === 'Target.attachedToTarget' && message.params.targetInfo.type === 'worker') {
            workerSession = message.params.sessionId;
        }
    });
    await page.send('Target.setAutoAttach', { autoAttach: true, waitForDebuggerOnStart: false, flatten: true });
    await page.send('Performance.enable');
    const heaps = async () => {
        const timeout = new Promise((resolve) => setTimeout(() => resolve(null), 2000));
        const worker = workerSession
            ? await Promise.race([browser.send('Runtime.getHeapUsage', {}, workerSession).catch(() => null), timeout])
            : null;
        const metrics = await page.send('Performance.getMetrics').catch(() => null);
        const pageHeap = metrics ? (metrics.metrics.find((m) => m.name === 'JSHeapUsedSize') || { value: 0 }).value : 0;
        return { worker: worker ? worker.usedSize : 0, buffers: worker ? worker.backingStorageSize || 0 : 0, pageHeap };
    };

    // A warm-up on the file's first MiB, so that the worker has compiled
    // and run the program once before the measurement starts.
    const head = path.join(os.tmpdir(), `avirebuild-head-${process.pid}-${name}`);
    const fd = fs.openSync(file, 'r');
    const piece = Buffer.alloc(1 << 20);
    fs.writeFileSync(head, piece.subarray(0, fs.readSync(fd, piece, 0, piece.length, 0)));
    fs.closeSync(fd);
    await page.setInputFiles('#files', [head]);
    await page.waitFor(`document.body.dataset.state === 'idle' &&
        document.querySelector('#results .result.ok, #results .result.failed')`, 120);
    fs.rmSync(head);
    await page.evaluate(`document.getElementById('clear').click()`);
    await page.waitFor(`document.querySelectorAll('#results .result').length === 0`, 30);
    await new Promise((resolve) => setTimeout(resolve, 1000));

    watchRenderers();
    const idle = { browser: status(browser.child.pid), ...(await heaps()) };
    const peak = { browserAnon: idle.browser.anon, worker: idle.worker, buffers: idle.buffers, pageHeap: idle.pageHeap };
    const curve = [];
    let lastCurve = -5000;
    started = Date.now();
    const sample = () => {
        watchRenderers();
        const b = status(browser.child.pid);
        if (b) peak.browserAnon = Math.max(peak.browserAnon, b.anon);
        if (Date.now() - lastCurve >= 5000) {
            lastCurve = Date.now();
            curve.push(`${Math.round((Date.now() - started) / 1000)}s:` +
                [...renderers.values()].map((r) => Math.round(r.last.anon / 1048576)).join('/'));
        }
    };
    let asking = false;
    const ask = async () => {
        if (asking) return;
        asking = true;
        const h = await heaps();
        asking = false;
        peak.worker = Math.max(peak.worker, h.worker);
        peak.buffers = Math.max(peak.buffers, h.buffers);
        peak.pageHeap = Math.max(peak.pageHeap, h.pageHeap);
    };
    const timers = [setInterval(sample, 200), setInterval(ask, 1000)];
    await page.setInputFiles('#files', [path.resolve(file)]);
    await page.waitFor(`document.body.dataset.state === 'idle' &&
        document.querySelector('#results .result.ok, #results .result.failed')`, 3600);
    timers.forEach(clearInterval);
    sample();
    const pageSeconds = (Date.now() - started) / 1000;
    const shown = await page.evaluate(`(() => {
        const c = document.querySelector('#results .result');
        return {phase: c.querySelector('.phase').textContent, sha256: c.querySelector('.sha256').textContent,
                error: c.querySelector('.error').textContent, memory: Number(c.dataset.memory),
                stats: JSON.parse(c.dataset.stats)};
    })()`);
    const [pid, r] = [...renderers.entries()].reduce((a, e) => (e[1].cpu > a[1].cpu ? e : a));
    const s = shown.stats;
    const grew = (from, to) => `${mib(from)} -> ${mib(to)} (+${mib(to - from)})`;
    console.log(`page: ${shown.phase} (${pageSeconds.toFixed(1)} s with the checksum), SHA-256 ${shown.sha256}` +
        `${shown.error ? `, errors: ${shown.error}` : ''}`);
    console.log(`times: the program ran ${(s.runMs / 1000).toFixed(1)} s, of which ${s.reads} reads of the file ` +
        `(${mib(s.readBytes)}) took ${(s.readMs / 1000).toFixed(1)} s and ${s.writes} writes (${mib(s.writeBytes)}) ` +
        `${(s.writeMs / 1000).toFixed(1)} s; the checksum ${(s.hashMs / 1000).toFixed(1)} s`);
    console.log(`the tab's memory (the RssAnon of renderer ${pid}, which worked), idle to peak: ${grew(r.idle, r.peak)}; ` +
        `${mib(r.last.anon)} at the end`);
    console.log(`  its whole resident memory: ${mib(r.last.rss)} at the end, ${mib(r.last.hwm)} at the most ` +
        `(VmHWM, with the shared code)`);
    console.log(`  the worker's JavaScript heap: ${grew(idle.worker, peak.worker)}; its ArrayBuffers (with the ` +
        `program's WebAssembly memory, ${mib(shown.memory)} at the end): ${grew(idle.buffers, peak.buffers)}`);
    console.log(`  the page's JavaScript heap: ${grew(idle.pageHeap, peak.pageHeap)}`);
    console.log(`the browser process's RssAnon: ${grew(idle.browser.anon, peak.browserAnon)}`);
    console.log(`the renderers' RssAnon in MiB, every 5 s (${[...renderers.keys()].join('/')}): ${curve.join(' ')}`);
    failed = shown.sha256 !== nativeSha;
    console.log(failed ? 'the outputs differ' : 'the outputs are the same');
} finally {
    await browser.close();
    server.close();
}
process.exit(failed ? 1 : 0);
