// node_identity_test.mjs: the WebAssembly build run under Node does what
// the native program does, byte for byte.
//
//     node node_identity_test.mjs NATIVE_AVIREBUILD WEB_BUILD_DIR SCRATCH_DIR
//
// Each damaged file of media.mjs is rebuilt by both programs, each in a
// folder of its own holding a copy of the file under the same name, so
// that every path either prints is the same: the exit status, standard
// output (the JSON report, or the summary), standard error and the
// rebuilt file must be identical. A few runs add options, and one file
// has its frames past 2 GiB, behind a hole. Exits 77 (a
// skip, for CTest) when node's build or ffmpeg is missing, saying why.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { have, makeFarFile, makeMedia } from './media.mjs';
import { checks } from './checks.mjs';

const [native, webDir, scratch] = process.argv.slice(2);
const webProgram = path.join(webDir, 'avirebuild.js');

function skip(reason) {
    console.log(`SKIPPED: ${reason}`);
    process.exit(process.env.AVIREBUILD_WEB_REQUIRED ? 1 : 77);
}
if (!fs.existsSync(webProgram)) {
    skip(`${webProgram} not found: build it with cmake --workflow --preset web`);
}
if (!have('ffmpeg')) skip('ffmpeg not found');

fs.rmSync(scratch, { recursive: true, force: true });
const files = makeMedia(path.join(scratch, 'media'));

function run(command, args, cwd) {
    const r = spawnSync(command, args, { cwd, encoding: 'latin1', maxBuffer: 64 << 20 });
    if (r.error) throw r.error;
    return { status: r.status, stdout: r.stdout, stderr: r.stderr };
}

const { check, finish } = checks();

// Rebuilds `file` with `args` (the input's name is appended, and `out`
// after it where given) by both programs and compares all they did.
function compare(label, file, args, out, expect) {
    const dirs = {};
    const results = {};
    for (const who of ['native', 'web']) {
        const dir = path.join(scratch, label, who);
        fs.mkdirSync(dir, { recursive: true });
        fs.copyFileSync(file.path, path.join(dir, file.name));
        const operands = out ? [file.name, out] : [file.name];
        results[who] = who === 'native'
            ? run(native, [...args, ...operands], dir)
            : run(process.execPath, [webProgram, ...args, ...operands], dir);
        dirs[who] = dir;
    }
    const n = results.native;
    const w = results.web;
    check(`${label}: exit status`, n.status === w.status, `native ${n.status}, web ${w.status}`);
    check(`${label}: standard output`, n.stdout === w.stdout, `native:\n${n.stdout}\nweb:\n${w.stdout}`);
    check(`${label}: standard error`, n.stderr === w.stderr, `native:\n${n.stderr}\nweb:\n${w.stderr}`);
    check(`${label}: exit status ${expect.status}`, n.status === expect.status, `got ${n.status}: ${n.stderr}`);
    // The files each folder holds besides the input, and their bytes.
    const made = (dir) => fs.readdirSync(dir).filter((f) => f !== file.name).sort();
    const madeNative = made(dirs.native);
    const madeWeb = made(dirs.web);
    check(`${label}: files written`, JSON.stringify(madeNative) === JSON.stringify(madeWeb),
        `native ${madeNative}, web ${madeWeb}`);
    check(`${label}: ${expect.written ? 'an output' : 'no output'}`, madeNative.length === (expect.written ? 1 : 0),
        `native wrote ${madeNative}`);
    for (const name of madeNative.filter((f) => madeWeb.includes(f))) {
        const a = fs.readFileSync(path.join(dirs.native, name));
        const b = fs.readFileSync(path.join(dirs.web, name));
        check(`${label}: ${name} byte for byte`, a.equals(b), `native ${a.length} bytes, web ${b.length} bytes`);
        // Something worth comparing: a file with its frames.
        check(`${label}: ${name} holds frames`, a.length > 20000 && a.subarray(0, 4).toString() === 'RIFF',
            `${a.length} bytes`);
    }
    return n;
}

for (const file of files) {
    const expect = file.rebuildable ? { status: 0, written: true } : { status: 1, written: false };
    const report = compare(`json-${file.name}`, file, ['--json'], null, expect);
    if (file.rebuildable) {
        let written = 0;
        try {
            written = JSON.parse(report.stdout).inputs[0].frames.written;
        } catch {
            // Said by the check below.
        }
        check(`json-${file.name}: frames written`, written > 50, report.stdout);
    }
}
// The summary as printed, with the damaged places, into a named outfile.
const byName = Object.fromEntries(files.map((f) => [f.name, f]));
compare('summary-noise', byName['mpeg4-mp3-noise.avi'], ['-v'], 'rebuilt.avi', { status: 0, written: true });
// The options that override what the file says.
compare('options-zeroed', byName['mjpeg-pcm-zeroed.avi'],
    ['--fps', '25', '--size', '176x144', '--fourcc', 'MJPG', '--audio-format', '1:16:22050'], 'out.avi',
    { status: 0, written: true });
// Frames past 2 GiB, which only reads at 64-bit offsets reach.
const far = makeFarFile(path.join(scratch, 'media'), byName['mpeg4-mp3-intact.avi']);
const farReport = compare('far', far, ['--json'], null, { status: 0, written: true });
check('far: the frames past 2 GiB', farReport.stdout.includes('"written": true') &&
    /"frames": \{"written": 1\d\d,/.test(farReport.stdout), farReport.stdout);
// A usage error.
compare('usage', byName['mpeg4-mp3-cut.avi'], ['--fps', 'fast'], null, { status: 2, written: false });

finish();
