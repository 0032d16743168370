// big_input.mjs: how much memory the page takes to rebuild a large file,
// and that it writes what the native program does. Not one of the CTest
// tests: it wants a file of gigabytes, which it does not make.
//
//     node big_input.mjs NATIVE_AVIREBUILD WEB_BUILD_DIR FILE
//
// FILE goes through the page's file input, as a person would choose it.
// While the page works, the resident memory of every Chromium process is
// sampled from /proc every 200 ms; at the end the script prints the
// peaks (the renderer's, which runs the page and its worker, and of all
// processes together), the program's own heap (the WebAssembly memory),
// the page's JavaScript heap, the times, and the SHA-256 of both outputs.
// Exits 1 when the outputs differ.
import { spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { findChromium, launch, serve } from './browser.mjs';

const [native, webDir, file] = process.argv.slice(2);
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

    const peaks = new Map();  // pid -> {type, hwm}
    const rss = (pid) => {
        try {
            const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
            const kib = (field) => Number((status.match(new RegExp(`${field}:\\s+(\\d+)`)) || [0, 0])[1]) * 1024;
            const cmdline = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8');
            const type = (cmdline.match(/--type=([a-z-]+)/) || [null, 'browser'])[1];
            return { type, rss: kib('VmRSS'), hwm: kib('VmHWM') };
        } catch {
            return null;
        }
    };
    let totalPeak = 0;
    const curve = [];  // [seconds, renderer MiB], every 5 s
    let lastCurve = 0;
    const sample = () => {
        let total = 0;
        let renderers = 0;
        for (const pid of browser.processes()) {
            const m = rss(pid);
            if (!m) continue;
            total += m.rss;
            if (m.type === 'renderer') renderers = Math.max(renderers, m.rss);
            const before = peaks.get(pid);
            peaks.set(pid, { type: m.type, hwm: Math.max(m.hwm, before ? before.hwm : 0) });
        }
        totalPeak = Math.max(totalPeak, total);
        if (Date.now() - lastCurve >= 5000) {
            lastCurve = Date.now();
            curve.push(`${Math.round((Date.now() - started) / 1000)}s:${Math.round(renderers / 1048576)}`);
        }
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
    // The largest renderer now: the page's, with its worker.
    const idle = Math.max(0, ...browser.processes().map(rss).filter((m) => m && m.type === 'renderer').map((m) => m.rss));
    started = Date.now();
    sample();
    const timer = setInterval(sample, 200);
    await page.setInputFiles('#files', [path.resolve(file)]);
    await page.waitFor(`document.body.dataset.state === 'idle' &&
        document.querySelector('#results .result.ok, #results .result.failed')`, 3600);
    clearInterval(timer);
    sample();
    const pageSeconds = (Date.now() - started) / 1000;
    const shown = await page.evaluate(`(() => {
        const c = document.querySelector('#results .result');
        return {phase: c.querySelector('.phase').textContent, sha256: c.querySelector('.sha256').textContent,
                error: c.querySelector('.error').textContent, memory: Number(c.dataset.memory),
                stats: c.dataset.stats,
                heap: performance.memory ? performance.memory.usedJSHeapSize : 0};
    })()`);
    const renderer = [...peaks.values()].filter((p) => p.type === 'renderer').reduce((a, p) => Math.max(a, p.hwm), 0);
    const during = Math.max(...curve.map((c) => Number(c.split(':')[1])));
    console.log(`page: ${shown.phase} (${pageSeconds.toFixed(1)} s with the checksum), SHA-256 ${shown.sha256}` +
        `${shown.error ? `, errors: ${shown.error}` : ''}`);
    console.log(`memory: renderer peak ${mib(renderer)} (${mib(idle)} before the file, with the program run once), all Chromium processes ` +
        `at most ${mib(totalPeak)} together; the program's WebAssembly memory ${mib(shown.memory)}; ` +
        `the page's JavaScript heap ${mib(shown.heap)}`);
    console.log(`reads and writes: ${shown.stats}`);
    console.log(`the renderer's memory in MiB, every 5 s: ${curve.join(' ')} (at most ${during} MiB in these samples)`);
    for (const [pid, p] of peaks) console.log(`  ${p.type} ${pid}: peak ${mib(p.hwm)}`);
    failed = shown.sha256 !== nativeSha;
    console.log(failed ? 'the outputs differ' : 'the outputs are the same');
} finally {
    await browser.close();
    server.close();
}
process.exit(failed ? 1 : 0);
