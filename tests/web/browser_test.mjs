// browser_test.mjs: the page (build/web/index.html) in headless Chromium
// against the native program.
//
//     node browser_test.mjs NATIVE_AVIREBUILD WEB_BUILD_DIR SCRATCH_DIR
//
// The damaged files of media.mjs are served with the page on 127.0.0.1.
// Each file rebuilt by the page must give the bytes the native program
// writes when run as the page runs it (`avirebuild --json [OPTIONS] --
// NAME` beside the file), compared by SHA-256:
//   - through the test hook, index.html?src=/media/NAME;
//   - chosen through the page's file input, two files at once;
//   - with an option set in the page's form;
//   - a file larger than what the page reads of it at once;
//   - with a reference file (--like) chosen in the page's form;
// and the page must show the summary and what was found as the report
// says, and, for a file too damaged to rebuild and for a bad option, the
// program's own words on standard error. No request may leave the site.
// Exits 77 (a skip, for CTest) when Chromium, ffmpeg or the web build is
// missing, saying why.
import { spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

import { findChromium, launch, serve } from './browser.mjs';
import { have, makeLargeFile, makeMedia } from './media.mjs';
import { checks } from './checks.mjs';

const [native, webDir, scratch] = process.argv.slice(2);

function skip(reason) {
    console.log(`SKIPPED: ${reason}`);
    process.exit(process.env.AVIREBUILD_WEB_REQUIRED ? 1 : 77);
}
for (const file of ['index.html', 'worker.js', 'avirebuild-page.js', 'avirebuild-page.wasm']) {
    if (!fs.existsSync(path.join(webDir, file))) {
        skip(`${path.join(webDir, file)} not found: build it with cmake --workflow --preset web`);
    }
}
const chromium = findChromium();
if (!chromium) skip('chromium not found (set CHROMIUM to its path, or install it)');
if (!have('ffmpeg')) skip('ffmpeg not found');

fs.rmSync(scratch, { recursive: true, force: true });
const mediaDir = path.join(scratch, 'media');
const files = Object.fromEntries([...makeMedia(mediaDir), makeLargeFile(mediaDir)].map((f) => [f.name, f]));

const { check, finish } = checks();

// What the native program does with `name` and `options`, run as the
// page runs it: {status, report (parsed; null after a usage error),
// stderr, sha256 (null for no output)}. `reference`, when given, is
// {path, as}: a file copied beside the input at the path `as` and named
// by --like.
let runs = 0;
function nativeRun(name, options = [], reference = null) {
    const dir = path.join(scratch, 'native', String(runs++));
    fs.mkdirSync(dir, { recursive: true });
    fs.copyFileSync(files[name].path, path.join(dir, name));
    const like = [];
    if (reference) {
        fs.mkdirSync(path.dirname(path.join(dir, reference.as)), { recursive: true });
        fs.copyFileSync(reference.path, path.join(dir, reference.as));
        like.push('--like', reference.as);
    }
    const r = spawnSync(native, ['--json', ...options, ...like, '--', name], { cwd: dir, encoding: 'utf8' });
    // No report after a usage error.
    const report = r.stdout ? JSON.parse(r.stdout) : null;
    const output = report && report.inputs[0].written ? path.join(dir, report.inputs[0].output) : null;
    const sha256 = output ? crypto.createHash('sha256').update(fs.readFileSync(output)).digest('hex') : null;
    return { status: r.status, report, stderr: r.stderr.replace(/\n$/, ''), sha256 };
}

const server = await serve({ '/': webDir, '/media/': mediaDir });
const browser = await launch(chromium);
console.log(`${browser.version}, page at ${server.url}`);

// Every request the pages make, to check that none leaves the site.
const requests = [];
browser.listeners.push((message) => {
    if (message.method === 'Network.requestWillBeSent') requests.push(message.params.request.url);
});

async function openPage(query) {
    const page = await browser.newPage();
    await page.send('Network.enable');
    await page.goto(`${server.url}/index.html${query}`);
    await page.waitFor(`document.body && document.body.dataset.state === 'idle'`, 60);
    return page;
}

// The cards of the page's results, oldest first.
const CARDS = `[...document.querySelectorAll('#results .result')].reverse().map((c) => ({
    name: c.querySelector('.name').textContent,
    phase: c.querySelector('.phase').textContent,
    summary: c.querySelector('.summary').hidden ? '' : c.querySelector('.summary').textContent,
    error: c.querySelector('.error').hidden ? '' : c.querySelector('.error').textContent,
    sha256: c.querySelector('.checksum').hidden ? null : c.querySelector('.sha256').textContent,
    save: c.querySelector('.save').hidden ? null : c.querySelector('.save').download,
    saveShown: c.querySelector('.save').offsetParent !== null,
}))`;

async function doneCards(page, count) {
    await page.waitFor(`document.body.dataset.state === 'idle' &&
        document.querySelectorAll('#results .result.ok, #results .result.failed').length === ${count}`, 120);
    return page.evaluate(CARDS);
}

// The summary and the found values must say what the report says.
function checkShown(label, card, report, found) {
    const input = report.inputs[0];
    check(`${label}: summary`, card.summary.startsWith(
        `Wrote ${input.output}: ${input.frames.written} video frames`) ||
        card.summary.includes(`\nWrote ${input.output}: ${input.frames.written} video frames`), card.summary);
    check(`${label}: summary of the video`, card.summary.includes(`${input.video.width}x${input.video.height}`) &&
        card.summary.includes(`${input.video.fps_text} fps`), card.summary);
    check(`${label}: save as`, card.save === input.output && card.saveShown, card.save);
    if (found) {
        const fromText = (from) => (from ? `from ${from}` : 'by default');
        check(`${label}: frame rate found`, found.fps.includes(`${input.video.fps_text} fps`) &&
            found.fps.includes(fromText(input.video.rate_from)), found.fps);
        check(`${label}: size found`, found.size.includes(`${input.video.width}x${input.video.height}`) &&
            found.size.includes(fromText(input.video.size_from)), found.size);
        check(`${label}: fourcc found`, found.fourcc.includes(input.video.fourcc) &&
            found.fourcc.includes(fromText(input.video.fourcc_from)), found.fourcc);
        const sound = input.audio.find((a) => a.kept);
        if (sound) check(`${label}: sound found`, found.audio.includes(sound.format), found.audio);
    }
}

const FOUND = `({fps: document.getElementById('found-fps').textContent,
    size: document.getElementById('found-size').textContent,
    fourcc: document.getElementById('found-fourcc').textContent,
    audio: document.getElementById('found-audio').textContent})`;

try {
    // The test hook, on a file of each kind and damage.
    for (const name of ['mpeg4-mp3-zeroed.avi', 'mjpeg-pcm-cut.avi', 'mpeg4-mp3-noise.avi']) {
        const expected = nativeRun(name);
        check(`${name}: the native program rebuilds it`, expected.status === 0 && expected.sha256, expected.stderr);
        const page = await openPage(`?src=/media/${encodeURIComponent(name)}`);
        const sha = await page.waitFor(`document.body.dataset.state === 'idle' &&
            document.getElementById('result-sha256').textContent`, 120);
        check(`${name} by ?src: the native program's bytes`, sha === expected.sha256,
            `page ${sha}, native ${expected.sha256}`);
        const [card] = await page.evaluate(CARDS);
        checkShown(`${name} by ?src`, card, expected.report, await page.evaluate(FOUND));
        check(`${name} by ?src: no error shown`, card.error === '', card.error);
        await page.close();
    }

    // Two files chosen at once through the file input.
    {
        const names = ['mpeg4-mp3-cut.avi', 'mjpeg-pcm-noise.avi'];
        const expected = names.map((name) => nativeRun(name));
        const page = await openPage('?sha256');
        // Every state each card's progress line goes through.
        await page.evaluate(`window.phasesSeen = new Set();
            new MutationObserver(() => {
                for (const p of document.querySelectorAll('.phase')) window.phasesSeen.add(p.textContent.split(' ')[0]);
            }).observe(document.getElementById('results'), {subtree: true, childList: true, characterData: true})`);
        await page.setInputFiles('#files', names.map((name) => files[name].path));
        const cards = await doneCards(page, 2);
        const phases = await page.evaluate('[...window.phasesSeen].sort().join(" ")');
        check('the progress line: waiting, reading, copying, done', ['Waiting', 'Reading', 'Copying', 'Done']
            .every((phase) => phases.split(' ').includes(phase)), phases);
        names.forEach((name, i) => {
            const card = cards[i];
            check(`${name} chosen: its card`, card && card.name.startsWith(name), card && card.name);
            if (!card) return;
            check(`${name} chosen: the native program's bytes`, card.sha256 === expected[i].sha256,
                `page ${card.sha256}, native ${expected[i].sha256}`);
            check(`${name} chosen: done`, card.phase.startsWith('Done'), card.phase);
            checkShown(`${name} chosen`, card, expected[i].report, null);
        });
        // The file too damaged to rebuild, then a bad option: the
        // program's words, and no output.
        const hopeless = nativeRun('hopeless.avi');
        check('hopeless.avi: the native program refuses it', hopeless.status === 1 && !hopeless.sha256,
            hopeless.stderr);
        await page.setInputFiles('#files', [files['hopeless.avi'].path]);
        let card = (await doneCards(page, 3))[2];
        check('hopeless.avi: the error as the program words it', card.error === hopeless.stderr,
            `page "${card.error}", native "${hopeless.stderr}"`);
        check('hopeless.avi: failed', card.phase === 'Failed (exit status 1)', card.phase);
        check('hopeless.avi: nothing to save', card.save === null && !card.saveShown && card.sha256 === null,
            card.save);
        check('hopeless.avi: no checksum', await page.evaluate(`document.getElementById('result-sha256').textContent`) === 'none');

        const usage = nativeRun('mpeg4-mp3-cut.avi', ['--fps', 'fast']);
        check('a bad frame rate: the native program refuses it', usage.status === 2, usage.stderr);
        await page.evaluate(`document.getElementById('fps').value = 'fast'`);
        await page.setInputFiles('#files', [files['mpeg4-mp3-cut.avi'].path]);
        card = (await doneCards(page, 4))[3];
        check('a bad frame rate: the error as the program words it', card.error === usage.stderr,
            `page "${card.error}", native "${usage.stderr}"`);
        check('a bad frame rate: failed', card.phase === 'Failed (exit status 2)', card.phase);

        // An option that changes the output.
        const options = ['--fps', '30000/1001', '--fourcc', 'MJPG'];
        const withOptions = nativeRun('mjpeg-pcm-zeroed.avi', options);
        const plain = nativeRun('mjpeg-pcm-zeroed.avi');
        check('options: they change what the native program writes', withOptions.sha256 !== plain.sha256);
        await page.evaluate(`document.getElementById('fps').value = '30000/1001';
            document.getElementById('fourcc').value = 'MJPG'`);
        await page.setInputFiles('#files', [files['mjpeg-pcm-zeroed.avi'].path]);
        card = (await doneCards(page, 5))[4];
        check('options: the native program\'s bytes', card.sha256 === withOptions.sha256,
            `page ${card.sha256}, native ${withOptions.sha256}`);
        checkShown('options', card, withOptions.report, await page.evaluate(FOUND));
        await page.close();
    }

    // A file larger than one read of the page's: the reads that go from
    // run to run, and the looks behind and far ahead, must give the bytes
    // the native program reads.
    {
        const name = 'large-zeroed-noise.avi';
        const expected = nativeRun(name);
        check(`${name}: the native program rebuilds it`, expected.status === 0 && expected.sha256, expected.stderr);
        const page = await openPage('?sha256');
        await page.setInputFiles('#files', [files[name].path]);
        const [card] = await doneCards(page, 1);
        check(`${name} chosen: the native program's bytes`, card.sha256 === expected.sha256,
            `page ${card.sha256}, native ${expected.sha256}`);
        checkShown(`${name} chosen`, card, expected.report, await page.evaluate(FOUND));
        const stats = JSON.parse(await page.evaluate(`document.querySelector('#results .result').dataset.stats`));
        check(`${name}: read in several pieces`, stats.reads > 2, JSON.stringify(stats));
        await page.close();
    }

    // A reference file (--like), chosen in the options: its headers fill
    // in what the zeroed header of a file made the same way lost; then
    // one of the same name as the input, which the program finds in a
    // folder of its own; then one too damaged to be used.
    {
        const name = 'mjpeg-pcm-zeroed.avi';
        const intact = files['mjpeg-pcm-intact.avi'].path;
        const plain = nativeRun(name);
        const expected = nativeRun(name, [], { path: intact, as: 'mjpeg-pcm-intact.avi' });
        check('--like: it changes what the native program writes', expected.status === 0 &&
            expected.sha256 !== plain.sha256, expected.stderr);
        const page = await openPage('?sha256');
        await page.setInputFiles('#like', [intact]);
        check('--like: the reference shown', (await page.evaluate(`document.getElementById('like-name').textContent`))
            .startsWith('mjpeg-pcm-intact.avi'));
        await page.setInputFiles('#files', [files[name].path]);
        let card = (await doneCards(page, 1))[0];
        check('--like: the native program\'s bytes', card.sha256 === expected.sha256,
            `page ${card.sha256}, native ${expected.sha256}`);
        checkShown('--like', card, expected.report, await page.evaluate(FOUND));
        check('--like: the summary names the reference', card.summary.includes('from mjpeg-pcm-intact.avi'),
            card.summary);

        const sameDir = path.join(scratch, 'same-name');
        fs.mkdirSync(sameDir, { recursive: true });
        fs.copyFileSync(intact, path.join(sameDir, name));
        const same = nativeRun(name, [], { path: intact, as: `reference/${name}` });
        check('--like of the same name: the native program rebuilds it', same.status === 0, same.stderr);
        await page.setInputFiles('#like', [path.join(sameDir, name)]);
        await page.setInputFiles('#files', [files[name].path]);
        card = (await doneCards(page, 2))[1];
        check('--like of the same name: the native program\'s bytes', card.sha256 === same.sha256,
            `page ${card.sha256}, native ${same.sha256}`);

        const unusable = nativeRun(name, [], { path: files['hopeless.avi'].path, as: 'hopeless.avi' });
        check('--like of a hopeless file: the native program refuses it', unusable.status === 2, unusable.stderr);
        await page.setInputFiles('#like', [files['hopeless.avi'].path]);
        await page.setInputFiles('#files', [files[name].path]);
        card = (await doneCards(page, 3))[2];
        check('--like of a hopeless file: the error as the program words it', card.error === unusable.stderr,
            `page "${card.error}", native "${unusable.stderr}"`);
        check('--like of a hopeless file: failed', card.phase === 'Failed (exit status 2)', card.phase);

        await page.evaluate(`document.getElementById('like-clear').click()`);
        check('--like cleared', await page.evaluate(`document.getElementById('like-name').textContent`) === 'none');
        await page.setInputFiles('#files', [files[name].path]);
        card = (await doneCards(page, 4))[3];
        check('--like cleared: the bytes without it', card.sha256 === plain.sha256,
            `page ${card.sha256}, native ${plain.sha256}`);
        await page.close();
    }

    const outside = requests.filter((url) => !url.startsWith(`${server.url}/`) && !/^(blob|data):/.test(url));
    check('no request leaves the site', requests.length > 0 && outside.length === 0, outside.join(' '));
    const exceptions = browser.console.filter((line) => line.startsWith('exception:'));
    check('no exception in the page', exceptions.length === 0, exceptions.join('\n'));
} catch (e) {
    check('the run', false, `${e.stack}\nchromium said:\n${browser.stderr().slice(-3000)}`);
} finally {
    await browser.close();
    server.close();
}

finish();
