// app.js: the page of avirebuild. The files dropped or chosen go, one at
// a time, to the worker (worker.js), which runs the program on them; this
// script shows each one's progress, its summary (from the program's JSON
// report) and its errors as the program words them, and saves the rebuilt
// files from the origin-private file system, where the worker wrote them.
//
// Test hooks: index.html?src=URL rebuilds that file of this site as if it
// had been dropped; ?sha256 (implied by src) shows the SHA-256 of each
// rebuilt file. The checksum of the last one done, or "none" where it
// wrote nothing, goes into #result-sha256; document.body.dataset.state is
// "busy" while any file is waiting or being rebuilt, "idle" once all are.
'use strict';

const OUTPUT_FOLDER = 'avirebuild';  // as in worker.js
const SOURCE_FOLDER = 'avirebuild-sources';

const params = new URLSearchParams(location.search);
const wantHash = params.has('src') || params.has('sha256');

const $ = (id) => document.getElementById(id);
const jobs = new Map();
let nextId = 1;
let worker = null;

function supported() {
    if (!window.isSecureContext) {
        return 'This page needs to be opened from an https:// address or from http://localhost, not as a file.';
    }
    if (!window.Worker || !window.WebAssembly || !navigator.storage || !navigator.storage.getDirectory ||
        !window.FileSystemFileHandle) {
        return UNSUPPORTED;
    }
    return null;
}

// The worker says the same where its part is missing (the synchronous
// access to the origin-private file system exists in workers only).
const UNSUPPORTED = 'This browser lacks what the page needs (Web Workers, WebAssembly and the origin-private file ' +
    'system with synchronous access): use a recent Chrome, Edge, Firefox or Safari.';

function showUnsupported(problem) {
    const p = $('unsupported');
    p.textContent = problem;
    p.hidden = false;
    $('files').disabled = true;
    document.body.dataset.state = 'unsupported';
}

function startWorker() {
    worker = new Worker('worker.js');
    worker.onmessage = (event) => {
        const message = event.data;
        if (message.type === 'unsupported') {
            showUnsupported(UNSUPPORTED);
            return;
        }
        const job = jobs.get(message.id);
        if (!job) return;
        if (message.type === 'progress') showProgress(job, message);
        if (message.type === 'done') finish(job, message);
    };
    worker.onerror = (event) => {
        for (const job of jobs.values()) {
            if (!job.done) finish(job, { status: null, report: '', stderr: `The page's worker failed: ${event.message}` });
        }
    };
}

function setState() {
    const busy = [...jobs.values()].some((job) => !job.done);
    document.body.dataset.state = busy ? 'busy' : 'idle';
}

// ---- The options.

function optionArgs() {
    const args = [];
    const value = (id) => $(id).value.trim();
    if (value('fps')) args.push('--fps', value('fps'));
    if (value('size')) args.push('--size', value('size'));
    if (value('fourcc')) args.push('--fourcc', $('fourcc').value);
    if (value('audio-format')) args.push('--audio-format', value('audio-format'));
    if ($('no-audio').checked) args.push('--no-audio');
    return args;
}

// The reference file for --like, or null.
function referenceFile() {
    const files = $('like').files;
    return files && files.length > 0 ? files[0] : null;
}

function showReference() {
    const file = referenceFile();
    $('like-name').textContent = file ? `${file.name} (${humanSize(file.size)})` : 'none';
    $('like-clear').hidden = !file;
}

// "25 fps (from the MPEG-4 time stamps)"; where the value fell back to the
// default, says so as the program does.
function found(text, from) {
    return `found: ${text} (${from ? `from ${from}` : 'by default: nothing in the file says otherwise'})`;
}

function showFound(input, name) {
    const v = input.video;
    if (!v) return;
    $('found-in').textContent = `Found in ${name}:`;
    $('found-in').hidden = false;
    $('found-fps').textContent = found(`${v.fps_text} fps`, v.rate_from);
    $('found-size').textContent = found(`${v.width}x${v.height}`, v.size_from);
    $('found-fourcc').textContent = found(fourccText(v.fourcc), v.fourcc_from);
    const sounds = (input.audio || []).map((a) => {
        if (a.format) return `${a.format}${a.format_from ? ` (from ${a.format_from})` : ''}`;
        return `stream ${a.stream}: ${a.left_out === '--no-audio' ? 'left out' : 'format unknown'}`;
    });
    $('found-audio').textContent = sounds.length > 0 ? `found: ${sounds.join('; ')}` : 'found: no sound';
}

// ---- The summary, from the JSON report, in the words of the program's own.

function fourccText(code) {
    return code === '\u0000\u0000\u0000\u0000' || code === '' ? 'uncompressed' : code.replace(/ +$/, '');
}

function count(n, one, many) {
    return `${n} ${n === 1 ? one : many}`;
}

// "320x240 and 25 fps from the stream header, FMP4 from the MPEG-4 VOL
// header": the properties grouped by where they came from, the defaults
// last.
function propertiesText(props) {
    const groups = [];
    for (const [text, from] of props) {
        let group = groups.find((g) => g.from === from);
        if (!group) {
            group = { from, texts: [] };
            groups.push(group);
        }
        group.texts.push(text);
    }
    groups.sort((a, b) => (a.from === null) - (b.from === null));
    let out = '';
    for (const { from, texts } of groups) {
        const list = texts.map((t, i) => (i === 0 ? '' : i + 1 === texts.length ? ' and ' : ', ') + t).join('');
        if (out) out += from === null ? '; ' : ', ';
        out += from === null ? `${list} by default: nothing in the file says otherwise` : `${list} from ${from}`;
    }
    return out;
}

function summaryText(input) {
    const lines = [];
    const damage = input.damage;
    if (damage && damage.places > 0) {
        lines.push(`Skipped ${damage.bytes} bytes that held no chunk, in ${count(damage.places, 'place', 'places')}.`);
    }
    const f = input.frames;
    const v = input.video;
    if (f && v) {
        let s = `Wrote ${input.output}: ${count(f.written, 'video frame', 'video frames')}`;
        const empties = [];
        if (f.empty_in_input > 0) empties.push(`${f.empty_in_input} of them empty, as in the input`);
        if (f.filled > 0) {
            empties.push(`${f.filled}${f.empty_in_input > 0 ? '' : ' of them'} empty where damage took pictures ` +
                'and left their sound');
        }
        if (empties.length > 0) s += ` (${empties.join('; ')})`;
        const k = f.skipped;
        s += `, ${k.total} skipped`;
        const why = [];
        if (k.cut_off > 0) why.push(`${k.cut_off} cut off`);
        if (k.damaged > 0) why.push(`${k.damaged} damaged`);
        if (k.not_a_frame > 0) why.push(`${k.not_a_frame} not a frame of the codec`);
        if (k.unreadable > 0) why.push(`${k.unreadable} unreadable`);
        if (why.length > 0) s += `: ${why.join(', ')}`;
        lines.push(`${s}.`);
        lines.push(`Video: ${propertiesText([
            [`${v.width}x${v.height}`, v.size_from],
            [`${v.fps_text} fps`, v.rate_from],
            [fourccText(v.fourcc), v.fourcc_from],
        ])}.`);
        const fromBits = f.written - f.empty_in_input - f.filled - f.keys_from_index;
        let keys = `Key frames: ${f.key} of ${f.written}`;
        if (f.keys_from_index > 0 && fromBits > 0) {
            keys += `, flagged by the input's index (${f.keys_from_index} frames) and read from the bitstream ` +
                `(${fromBits})`;
        } else if (f.keys_from_index > 0) {
            keys += ", as the input's index flags them";
        } else if (fromBits > 0) {
            keys += ', read from the bitstream';
        }
        lines.push(`${keys}.`);
    }
    for (const a of input.audio || []) {
        const stream = String(a.stream).padStart(2, '0');
        if (a.kept) {
            let s = `Audio ${stream}: ${a.format} from ${a.format_from}, ${count(a.written, 'chunk', 'chunks')}`;
            if (a.unreadable > 0) s += ` (${a.unreadable} unreadable left out)`;
            if (a.silent > 0) {
                s += `, ${count(a.silent, 'silent chunk', 'silent chunks')} where damage took the sound and left the pictures`;
            }
            if (a.start_from_video) s += ', its start set from the video before it';
            lines.push(`${s}.`);
        } else if (a.left_out === '--no-audio') {
            lines.push(`Audio ${stream}: left out as --no-audio asks (${count(a.chunks, 'chunk', 'chunks')}).`);
        } else {
            lines.push(`Audio ${stream}: left out: nothing tells its format (${count(a.chunks, 'chunk', 'chunks')}); ` +
                'give its format under Options if it is PCM.');
        }
    }
    if (damage) {
        for (const place of damage.list) lines.push(`Damaged: ${place.length} bytes at offset ${place.offset}.`);
        if (damage.places > damage.list.length) lines.push(`… and ${damage.places - damage.list.length} more damaged places.`);
    }
    if (input.unreadable && input.unreadable.bytes > 0) {
        lines.push(`Unreadable: ${input.unreadable.bytes} bytes, read as zeros, the first at offset ` +
            `${input.unreadable.first_offset}.`);
    }
    return lines.join('\n');
}

// ---- The files.

function humanSize(bytes) {
    const units = ['bytes', 'KB', 'MB', 'GB', 'TB'];
    let i = 0;
    let n = bytes;
    while (n >= 1000 && i + 1 < units.length) {
        n /= 1000;
        i += 1;
    }
    return i === 0 ? `${n} bytes` : `${n.toFixed(n < 10 ? 1 : 0)} ${units[i]}`;
}

function addJob(file, displayName) {
    const id = nextId++;
    const card = $('result-template').content.firstElementChild.cloneNode(true);
    card.id = `job-${id}`;
    card.querySelector('.name').textContent = `${displayName || file.name} (${humanSize(file.size)})`;
    $('results').prepend(card);
    const job = { id, file, card, done: false, started: performance.now() };
    jobs.set(id, job);
    card.querySelector('.again').addEventListener('click', () => addJob(file, displayName));
    card.querySelector('.phase').textContent = 'Waiting';
    setState();
    worker.postMessage({ type: 'rebuild', id, file, args: optionArgs(), reference: referenceFile(), hash: wantHash });
    return job;
}

function showProgress(job, message) {
    const bar = job.card.querySelector('progress');
    // The program reads the file twice: first to learn it, then to copy
    // its frames.
    const fraction = message.total > 0 ? Math.min(1, message.done / message.total) : 1;
    bar.value = message.phase === 'Reading' ? fraction / 2 : 0.5 + fraction / 2;
    const percent = Math.floor(fraction * 100);
    job.card.querySelector('.phase').textContent = `${message.phase} ${percent}%`;
}

async function outputFile(entry) {
    const root = await navigator.storage.getDirectory();
    const folder = await root.getDirectoryHandle(OUTPUT_FOLDER);
    return (await folder.getFileHandle(entry)).getFile();
}

async function finish(job, message) {
    job.done = true;
    const card = job.card;
    const seconds = ((performance.now() - job.started) / 1000).toFixed(1);
    card.querySelector('progress').value = 1;
    let doc = null;
    try {
        doc = message.report ? JSON.parse(message.report) : null;
    } catch (e) {
        doc = null;
    }
    const input = doc && doc.inputs && doc.inputs[0];
    if (doc && doc.version) $('version').textContent = doc.version;
    const error = card.querySelector('.error');
    // Standard error holds every failure as the program words it; the
    // report's error field the first of them, where nothing was printed.
    const errors = message.stderr || (input && input.error ? `avirebuild: ${input.error}` : '');
    if (errors) {
        error.textContent = errors;
        error.hidden = false;
    }
    let phase = message.status === 0 ? `Done in ${seconds} s` : `Failed (exit status ${message.status})`;
    if (message.status === null) phase = 'Failed';
    card.querySelector('.phase').textContent = phase;
    card.classList.add(message.status === 0 ? 'ok' : 'failed');
    // The program's memory at its largest and its reads and writes, for
    // measurements.
    card.dataset.memory = String(message.memory || 0);
    card.dataset.stats = JSON.stringify(message.stats || {});
    if (input) {
        const text = summaryText(input);
        if (text) {
            const summary = card.querySelector('.summary');
            summary.textContent = text;
            summary.hidden = false;
        }
        showFound(input, job.file.name);
    }
    const actions = card.querySelector('.actions');
    actions.hidden = false;
    if (message.entry) {
        const name = input && input.output ? input.output.replace(/^.*\//, '') : `${job.file.name}.rebuilt.avi`;
        const file = await outputFile(message.entry);
        const save = card.querySelector('.save');
        save.href = URL.createObjectURL(file);
        save.download = name;
        save.textContent = `Save ${name} (${humanSize(message.size)})`;
        if (window.showSaveFilePicker) {
            const saveAs = card.querySelector('.save-as');
            saveAs.hidden = false;
            saveAs.addEventListener('click', () => saveAsFile(file, name, card));
        }
        if (message.sha256) {
            card.querySelector('.sha256').textContent = message.sha256;
            card.querySelector('.checksum').hidden = false;
        }
        if ($('auto-save').checked && !wantHash) save.click();
    } else {
        card.querySelector('.save').hidden = true;
    }
    if (wantHash) {
        $('result-sha256').textContent = message.sha256 || 'none';
        $('result-status').textContent = `exit status ${message.status}`;
        $('test-result').hidden = false;
    }
    setState();
}

async function saveAsFile(file, name, card) {
    try {
        const handle = await window.showSaveFilePicker({
            suggestedName: name,
            types: [{ description: 'AVI file', accept: { 'video/x-msvideo': ['.avi'] } }],
        });
        const writable = await handle.createWritable();
        await file.stream().pipeTo(writable);
    } catch (e) {
        if (e.name === 'AbortError') return;
        const error = card.querySelector('.error');
        error.textContent = `${error.textContent ? `${error.textContent}\n` : ''}Could not save ${name}: ${e.message}`;
        error.hidden = false;
    }
}

function addFiles(files) {
    for (const file of files) addJob(file);
}

// Removes what earlier visits left in the origin-private file system; a
// file another tab of the page has open stays.
async function clearStorage(folderName) {
    try {
        const root = await navigator.storage.getDirectory();
        const folder = await root.getDirectoryHandle(folderName, { create: true });
        const names = [];
        for await (const name of folder.keys()) names.push(name);
        for (const name of names) {
            try {
                await folder.removeEntry(name, { recursive: true });
            } catch (e) {
                // In use elsewhere.
            }
        }
    } catch (e) {
        // No storage: the rebuild says so when it starts.
    }
}

// ?src=URL: the file of this site, streamed into the origin-private file
// system (so that no memory holds it) and rebuilt from there.
async function rebuildFromUrl(src) {
    const url = new URL(src, location.href);
    const name = decodeURIComponent(url.pathname.replace(/^.*\//, '')) || 'input.avi';
    document.body.dataset.state = 'busy';
    const root = await navigator.storage.getDirectory();
    const folder = await root.getDirectoryHandle(SOURCE_FOLDER, { create: true });
    const sub = await folder.getDirectoryHandle(String(Date.now()), { create: true });
    const handle = await sub.getFileHandle(name, { create: true });
    const response = await fetch(url);
    if (!response.ok) throw new Error(`${url}: ${response.status} ${response.statusText}`);
    await response.body.pipeTo(await handle.createWritable());
    addJob(await handle.getFile());
}

function setUp() {
    const problem = supported();
    if (problem) {
        showUnsupported(problem);
        return;
    }
    startWorker();
    const drop = $('drop');
    $('like').addEventListener('change', showReference);
    $('like-clear').addEventListener('click', () => {
        $('like').value = '';
        showReference();
    });
    $('files').addEventListener('change', (event) => {
        addFiles(event.target.files);
        event.target.value = '';
    });
    // Files dropped anywhere on the page, not only on the box.
    document.addEventListener('dragover', (event) => {
        event.preventDefault();
        drop.classList.add('over');
    });
    document.addEventListener('dragleave', (event) => {
        if (event.relatedTarget === null) drop.classList.remove('over');
    });
    document.addEventListener('drop', (event) => {
        event.preventDefault();
        drop.classList.remove('over');
        addFiles([...event.dataTransfer.files]);
    });
    drop.addEventListener('keydown', (event) => {
        if (event.key === 'Enter' || event.key === ' ') $('files').click();
    });
    $('clear').addEventListener('click', async () => {
        if ([...jobs.values()].some((job) => !job.done)) {
            // Stops the file being rebuilt: its output is left unfinished.
            worker.terminate();
            startWorker();
        }
        for (const job of jobs.values()) {
            const link = job.card.querySelector('.save');
            if (link.href) URL.revokeObjectURL(link.href);
        }
        jobs.clear();
        $('results').textContent = '';
        setState();
        await clearStorage(OUTPUT_FOLDER);
        await clearStorage(SOURCE_FOLDER);
    });
    document.body.dataset.state = 'busy';
    Promise.all([clearStorage(OUTPUT_FOLDER), clearStorage(SOURCE_FOLDER)]).then(() => {
        setState();
        if (params.has('src')) {
            rebuildFromUrl(params.get('src')).catch((e) => {
                $('unsupported').textContent = `Could not read ${params.get('src')}: ${e.message}`;
                $('unsupported').hidden = false;
                $('result-sha256').textContent = 'none';
                $('test-result').hidden = false;
                document.body.dataset.state = 'idle';
            });
        }
    });
}

setUp();
