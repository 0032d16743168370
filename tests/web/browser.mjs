// browser.mjs: what the browser tests need besides the page: a small web
// server on the loopback address and headless Chromium driven through the
// DevTools protocol, over the pipe that --remote-debugging-pipe opens (no
// WebSocket, nothing downloaded).
//
//     const server = await serve({'/': webDir, '/media/': mediaDir});
//     const browser = await launch(chromiumPath);
//     const page = await browser.newPage();
//     await page.goto(`${server.url}/index.html`);
//     await page.evaluate('document.title');
//     await page.close(); await browser.close(); server.close();
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

const TYPES = {
    '.html': 'text/html; charset=utf-8',
    '.js': 'text/javascript; charset=utf-8',
    '.mjs': 'text/javascript; charset=utf-8',
    '.css': 'text/css; charset=utf-8',
    '.wasm': 'application/wasm',
    '.avi': 'video/x-msvideo',
};

// Serves the folders of `roots` (URL prefix to folder) on 127.0.0.1, on a
// port of the system's choosing, GET and HEAD only; resolves to
// {url, close()}.
export function serve(roots) {
    const prefixes = Object.keys(roots).sort((a, b) => b.length - a.length);
    const server = http.createServer((request, response) => {
        const url = new URL(request.url, 'http://localhost');
        const prefix = prefixes.find((p) => url.pathname.startsWith(p));
        const relative = prefix === undefined ? null : decodeURIComponent(url.pathname.slice(prefix.length));
        const file = relative === null ? null : path.join(roots[prefix], relative);
        let stat = null;
        try {
            if (file && !relative.split('/').includes('..')) stat = fs.statSync(file);
        } catch {
            stat = null;
        }
        if (!stat || !stat.isFile() || (request.method !== 'GET' && request.method !== 'HEAD')) {
            response.writeHead(404, { 'Content-Type': 'text/plain' });
            response.end('not found\n');
            return;
        }
        response.writeHead(200, {
            'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream',
            'Content-Length': stat.size,
            'Cache-Control': 'no-store',
        });
        if (request.method === 'HEAD') {
            response.end();
            return;
        }
        fs.createReadStream(file).pipe(response);
    });
    return new Promise((resolve, reject) => {
        server.on('error', reject);
        server.listen(0, '127.0.0.1', () => {
            resolve({ url: `http://127.0.0.1:${server.address().port}`, close: () => server.close() });
        });
    });
}

// The Chromium to run: $CHROMIUM, else chromium (or chromium-browser) on
// the PATH; null when there is none.
export function findChromium() {
    const candidates = process.env.CHROMIUM ? [process.env.CHROMIUM] : ['chromium', 'chromium-browser'];
    for (const candidate of candidates) {
        const r = spawnSync(candidate, ['--version'], { encoding: 'utf8' });
        if (r.status === 0) return candidate;
    }
    return null;
}

class Page {
    constructor(browser, targetId, sessionId) {
        this.browser = browser;
        this.targetId = targetId;
        this.sessionId = sessionId;
    }

    send(method, params = {}) {
        return this.browser.send(method, params, this.sessionId);
    }

    async goto(url) {
        await this.send('Page.navigate', { url });
    }

    // The value of a JavaScript expression in the page (awaited when it
    // is a promise).
    async evaluate(expression) {
        const r = await this.send('Runtime.evaluate', { expression, returnByValue: true, awaitPromise: true });
        if (r.exceptionDetails) {
            throw new Error(`${expression}: ${r.exceptionDetails.exception?.description ?? r.exceptionDetails.text}`);
        }
        return r.result.value;
    }

    // Waits until `expression` is truthy, at most `seconds`; returns its value.
    async waitFor(expression, seconds) {
        const until = Date.now() + seconds * 1000;
        for (;;) {
            let value = null;
            try {
                value = await this.evaluate(expression);
            } catch {
                value = null;  // the page is still loading
            }
            if (value) return value;
            if (Date.now() > until) throw new Error(`timed out after ${seconds} s waiting for ${expression}`);
            await new Promise((r) => setTimeout(r, 100));
        }
    }

    // Gives the files (paths on this machine) to the <input type=file>
    // that `selector` finds, as a person choosing them would.
    async setInputFiles(selector, files) {
        const { root } = await this.send('DOM.getDocument', {});
        const { nodeId } = await this.send('DOM.querySelector', { nodeId: root.nodeId, selector });
        if (!nodeId) throw new Error(`no element ${selector}`);
        await this.send('DOM.setFileInputFiles', { nodeId, files });
    }

    async close() {
        await this.browser.send('Target.closeTarget', { targetId: this.targetId });
    }
}

class Browser {
    constructor(child, profile) {
        this.child = child;
        this.profile = profile;
        this.nextId = 1;
        this.waiting = new Map();
        this.listeners = [];
        this.console = [];
        let pending = '';
        child.stdio[4].setEncoding('utf8');
        child.stdio[4].on('data', (data) => {
            pending += data;
            for (let end = pending.indexOf('\0'); end >= 0; end = pending.indexOf('\0')) {
                const message = JSON.parse(pending.slice(0, end));
                pending = pending.slice(end + 1);
                this.receive(message);
            }
        });
        this.exited = new Promise((resolve) => child.on('exit', resolve));
        this.exited.then(() => {
            for (const { reject } of this.waiting.values()) reject(new Error('chromium exited'));
            this.waiting.clear();
        });
    }

    receive(message) {
        if (message.id !== undefined) {
            const call = this.waiting.get(message.id);
            if (!call) return;
            this.waiting.delete(message.id);
            if (message.error) call.reject(new Error(`${call.method}: ${message.error.message}`));
            else call.resolve(message.result);
            return;
        }
        if (message.method === 'Runtime.consoleAPICalled') {
            this.console.push(message.params.args.map((a) => a.value ?? a.description).join(' '));
        } else if (message.method === 'Runtime.exceptionThrown') {
            const d = message.params.exceptionDetails;
            this.console.push(`exception: ${d.exception?.description ?? d.text}`);
        }
        for (const listener of this.listeners) listener(message);
    }

    send(method, params = {}, sessionId = undefined) {
        const id = this.nextId++;
        const message = { id, method, params };
        if (sessionId) message.sessionId = sessionId;
        return new Promise((resolve, reject) => {
            this.waiting.set(id, { resolve, reject, method });
            this.child.stdio[3].write(`${JSON.stringify(message)}\0`);
        });
    }

    async newPage() {
        const { targetId } = await this.send('Target.createTarget', { url: 'about:blank' });
        const { sessionId } = await this.send('Target.attachToTarget', { targetId, flatten: true });
        const page = new Page(this, targetId, sessionId);
        await page.send('Page.enable');
        await page.send('Runtime.enable');
        return page;
    }

    // The process ids of the browser and of all its descendants (its
    // renderers, the GPU and utility processes), from /proc.
    processes() {
        const children = new Map();
        for (const entry of fs.readdirSync('/proc')) {
            if (!/^\d+$/.test(entry)) continue;
            try {
                const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
                const parent = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
                if (!children.has(parent)) children.set(parent, []);
                children.get(parent).push(Number(entry));
            } catch {
                // Gone meanwhile.
            }
        }
        const all = [];
        const walk = (pid) => {
            all.push(pid);
            for (const child of children.get(pid) || []) walk(child);
        };
        walk(this.child.pid);
        return all;
    }

    async close() {
        try {
            await Promise.race([this.send('Browser.close'), new Promise((r) => setTimeout(r, 5000))]);
        } catch {
            // Exited already.
        }
        await Promise.race([this.exited, new Promise((r) => setTimeout(r, 5000))]);
        if (this.child.exitCode === null) this.child.kill('SIGKILL');
        fs.rmSync(this.profile, { recursive: true, force: true });
    }
}

// Starts headless Chromium with a new empty profile; --no-sandbox only
// when running as root, where Chromium's sandbox cannot start.
export async function launch(chromium) {
    const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'avirebuild-chromium-'));
    const args = [
        '--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--no-default-browser-check',
        '--disable-background-networking', '--disable-component-update', '--disable-sync',
        '--disable-extensions', '--disable-dev-shm-usage', '--remote-debugging-pipe',
        `--user-data-dir=${profile}`,
    ];
    if (process.geteuid && process.geteuid() === 0) args.push('--no-sandbox');
    args.push('about:blank');
    const child = spawn(chromium, args, { stdio: ['ignore', 'ignore', 'pipe', 'pipe', 'pipe'] });
    let stderr = '';
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (data) => {
        if (stderr.length < 100000) stderr += data;
    });
    const browser = new Browser(child, profile);
    browser.stderr = () => stderr;
    const version = await Promise.race([
        browser.send('Browser.getVersion'),
        browser.exited.then((code) => {
            throw new Error(`chromium exited with ${code} before it answered: ${stderr}`);
        }),
        new Promise((_, reject) => setTimeout(() => reject(new Error(`chromium did not answer: ${stderr}`)), 30000)),
    ]);
    browser.version = version.product;
    return browser;
}
