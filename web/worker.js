// worker.js: runs avirebuild for the page, one file at a time, off the
// page's own thread.
//
// The page posts {type: 'rebuild', id, file, args, reference, hash} for
// each file: `args` are the program's options, `reference` null or the
// File for --like, `hash` asks for the output's SHA-256.
// The worker makes a fresh module of avirebuild-page.js for each file (the
// compiled code is kept), gives it the file and an access handle of a new
// file in the origin-private file system (see page_fs.js), and runs the
// program as `avirebuild --json ARGS [--like REFERENCE] -- NAME`, so that
// it rebuilds the file beside itself under the name it chooses. The
// reference lies beside the file under its own name, or in a folder
// `reference` where the two have the same name. Back come
//   {type: 'progress', id, phase: 'Reading' | 'Copying', done, total}
// while it runs, and at the end
//   {type: 'done', id, status, report, stderr, entry, size, sha256, memory, stats}:
// the exit status, the JSON report and standard error as the program
// printed them, the name of the output in the origin-private folder (null
// where none was written), its size and checksum, the module's memory in
// bytes, and the counts and times of the program's reads and writes.
'use strict';

importScripts('avirebuild-page.js', 'sha256.js');

const compiled = fetch('avirebuild-page.wasm')
    .then((response) => {
        if (!response.ok) throw new Error(`avirebuild-page.wasm: ${response.status} ${response.statusText}`);
        return response.arrayBuffer();
    })
    .then((bytes) => WebAssembly.compile(bytes));

// The folder of the rebuilt files in the origin-private file system.
const OUTPUT_FOLDER = 'avirebuild';

// Progress reports at most this often, in milliseconds.
const PROGRESS_INTERVAL = 100;

function sha256Of(access, size) {
    const hash = new Sha256();
    const piece = new Uint8Array(1 << 20);
    for (let at = 0; at < size;) {
        const n = access.read(piece, { at });
        if (n <= 0) break;
        hash.update(piece.subarray(0, n));
        at += n;
    }
    return hash.hex();
}

async function rebuild(job) {
    const root = await navigator.storage.getDirectory();
    const folder = await root.getDirectoryHandle(OUTPUT_FOLDER, { create: true });
    const entry = `${job.id}-${Date.now()}.avi`;
    const access = await (await folder.getFileHandle(entry, { create: true })).createSyncAccessHandle();

    let created = false;
    let removed = false;
    let shown = 0;
    let phase = 'Reading';
    const total = job.file.size;
    const progress = (done, force) => {
        const now = Date.now();
        if (!force && now - shown < PROGRESS_INTERVAL) return;
        shown = now;
        postMessage({ type: 'progress', id: job.id, phase, done, total });
    };
    const stdout = [];
    const stderr = [];
    let status = null;
    let memory = 0;
    const stats = {};
    let reference = null;
    if (job.reference) {
        const name = job.reference.name;
        reference = { file: job.reference, path: name === job.file.name ? `reference/${name}` : name };
    }
    try {
        const module = await createAvirebuild({
            pageJob: {
                file: job.file,
                reference,
                output: access,
                onRead: (end) => progress(end, false),
                onCreate: () => {
                    created = true;
                    phase = 'Copying';
                    progress(0, true);
                },
                onRemove: () => {
                    removed = true;
                },
                stats,
            },
            print: (line) => stdout.push(line),
            printErr: (line) => stderr.push(line),
            instantiateWasm: (imports, done) => {
                compiled.then((m) => WebAssembly.instantiate(m, imports)).then((instance) => done(instance));
                return {};
            },
        });
        progress(0, true);
        const started = performance.now();
        const like = reference ? ['--like', reference.path] : [];
        status = module.callMain(['--json', ...job.args, ...like, '--', job.file.name]);
        stats.runMs = performance.now() - started;
        memory = module.HEAP8 ? module.HEAP8.length : 0;
    } catch (e) {
        // The module stopped without an exit status: a failure of the
        // module itself, not one the program words.
        stderr.push(`avirebuild stopped: ${e && e.message ? e.message : e}`);
    }
    const written = created && !removed;
    let size = 0;
    let sha256 = null;
    try {
        access.flush();
        size = access.getSize();
        const started = performance.now();
        if (written && job.hash) sha256 = sha256Of(access, size);
        stats.hashMs = performance.now() - started;
    } finally {
        access.close();
    }
    if (!written) await folder.removeEntry(entry);
    postMessage({
        type: 'done', id: job.id, status, report: stdout.join('\n'), stderr: stderr.join('\n'),
        entry: written ? entry : null, size, sha256, memory, stats,
    });
}

if (!self.FileSystemFileHandle || !('createSyncAccessHandle' in FileSystemFileHandle.prototype)) {
    postMessage({ type: 'unsupported' });
}

// One file at a time, in the order they came.
let queue = Promise.resolve();
onmessage = (event) => {
    const job = event.data;
    if (job.type !== 'rebuild') return;
    queue = queue.then(() => rebuild(job)).catch((e) => {
        postMessage({
            type: 'done', id: job.id, status: null, report: '', entry: null, size: 0, sha256: null, memory: 0,
            stderr: `avirebuild could not start: ${e && e.message ? e.message : e}`,
        });
    });
};
