// media.mjs: the damaged files of the web tests, made by ffmpeg at test
// time: real AVI files of two kinds, each damaged the ways downloads break,
// and one file too damaged to rebuild.
//
//     import { have, makeFarFile, makeLargeFile, makeMedia } from './media.mjs';
//     const files = makeMedia(dir);   // [{name, path, rebuildable}]
//     const far = makeFarFile(dir, files[0]);
//     const large = makeLargeFile(dir);
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

// True when `program` runs (as `program -version`).
export function have(program) {
    const r = spawnSync(program, ['-version'], { stdio: 'ignore' });
    return r.status === 0;
}

function ffmpeg(args, cwd) {
    const r = spawnSync('ffmpeg', ['-nostdin', '-v', 'error', '-y', ...args], { cwd, encoding: 'utf8' });
    if (r.status !== 0) throw new Error(`ffmpeg ${args.join(' ')} failed: ${r.stderr}`);
}

// A repeatable stream of bytes that hold no chunk marker: the payload of
// the damaged stretches.
function noise(length, seed) {
    const out = Buffer.alloc(length);
    let x = seed >>> 0 || 1;
    for (let i = 0; i < length; ++i) {
        x ^= x << 13;
        x >>>= 0;
        x ^= x >>> 17;
        x ^= x << 5;
        x >>>= 0;
        // Lower case letters and digits only: "00dc" needs two digits and
        // two letters in a row, which the spacing below never gives.
        out[i] = i % 3 === 2 ? 0x20 : 0x61 + (x % 26);
    }
    return out;
}

// The sources: MPEG-4 Part 2 with MP3 sound, and MJPEG at 29.97 frames a
// second with PCM sound.
const sources = [
    {
        name: 'mpeg4-mp3',
        args: ['-f', 'lavfi', '-i', 'testsrc=size=320x240:rate=25', '-f', 'lavfi', '-i',
            'sine=frequency=440:sample_rate=44100', '-t', '6', '-c:v', 'mpeg4', '-q:v', '5',
            '-c:a', 'libmp3lame', '-b:a', '96k'],
    },
    {
        name: 'mjpeg-pcm',
        args: ['-f', 'lavfi', '-i', 'testsrc2=size=176x144:rate=30000/1001', '-f', 'lavfi', '-i',
            'sine=frequency=300:sample_rate=22050', '-t', '4', '-c:v', 'mjpeg', '-q:v', '8',
            '-c:a', 'pcm_s16le'],
    },
];

// Writes the files into `dir` (made when missing) and lists them. Each
// source gives: the file as ffmpeg wrote it, its first 64 KiB zeroed (no
// header), cut at 60% (no index, no tail) and with 20 KiB of noise in the
// middle. The last file is noise alone, which holds no frame.
export function makeMedia(dir) {
    fs.mkdirSync(dir, { recursive: true });
    const files = [];
    const add = (name, bytes, rebuildable) => {
        const file = path.join(dir, name);
        fs.writeFileSync(file, bytes);
        files.push({ name, path: file, rebuildable });
    };
    for (const source of sources) {
        const made = `${source.name}.source.avi`;
        ffmpeg([...source.args, made], dir);
        const bytes = fs.readFileSync(path.join(dir, made));
        add(`${source.name}-intact.avi`, bytes, true);
        const zeroed = Buffer.from(bytes);
        zeroed.fill(0, 0, 65536);
        add(`${source.name}-zeroed.avi`, zeroed, true);
        add(`${source.name}-cut.avi`, bytes.subarray(0, Math.floor(bytes.length * 0.6)), true);
        const middle = Buffer.from(bytes);
        noise(20480, 7).copy(middle, Math.floor(bytes.length * 0.4));
        add(`${source.name}-noise.avi`, middle, true);
    }
    add('hopeless.avi', noise(300000, 11), false);
    return files;
}

// A file whose frames all lie past 2 GiB: `file` (one of makeMedia's)
// behind 2 GiB and 16 MiB of NUL bytes, which are a hole in the file
// where the file system has them, so that it takes no space.
export function makeFarFile(dir, file) {
    const name = `far-${file.name}`;
    const far = path.join(dir, name);
    const fd = fs.openSync(far, 'w');
    try {
        fs.writeSync(fd, fs.readFileSync(file.path), 0, undefined, 2 ** 31 + (16 << 20));
    } finally {
        fs.closeSync(fd);
    }
    return { name, path: far, rebuildable: true };
}

// A file of some 40 MB, larger than what the page reads of a file at once
// (web/page_fs.js), so that its reads go from one run of the file to the
// next and look back and far ahead: 12 s of MPEG-4 at 1920x1080 and its
// best quality, with MP3 sound, its header zeroed and 20 KiB of noise at 45%, its index kept.
export function makeLargeFile(dir) {
    fs.mkdirSync(dir, { recursive: true });
    const made = 'large.source.avi';
    ffmpeg(['-f', 'lavfi', '-i', 'testsrc2=size=1920x1080:rate=25', '-f', 'lavfi', '-i',
        'sine=frequency=440:sample_rate=48000', '-t', '12', '-c:v', 'mpeg4', '-q:v', '1', '-c:a', 'libmp3lame', '-b:a', '128k', made], dir);
    const bytes = fs.readFileSync(path.join(dir, made));
    bytes.fill(0, 0, 65536);
    noise(20480, 5).copy(bytes, Math.floor(bytes.length * 0.45));
    const name = 'large-zeroed-noise.avi';
    const file = path.join(dir, name);
    fs.writeFileSync(file, bytes);
    fs.rmSync(path.join(dir, made));
    return { name, path: file, rebuildable: true };
}
