// copy_pass.h: avirebuild's second pass, which copies the chunks the plan
// keeps, in input order, into the writer.
//
//     auto writer = vavi_open_streams(out_stream_on(std::move(file)), input.plan.layout);
//     copy_result copy = copy_chunks(source, input, *writer);
//     close_writer(std::move(writer), copy.outcome, copy.error);
//
// Each video chunk is checked with check_video_frame first and left out,
// counted by cause, where it is no whole frame of its codec, the input
// failed under it (a byte of it was read as a NUL byte in place of what
// the medium could not give) or the input now ends before it. Each audio
// stream kept has a clock (sound_clock.h): the first one's holes in the
// video get the empty frames it asks for in place of the pictures lost,
// and every stream's holes in its sound get the silent chunks its clock
// asks for (silent_frame.h) in place of the sound lost. A signal stops the copy
// between chunks (interrupted), a failed write at once; the writer
// completes the file with what came before either way.
#pragma once

#include <cstdint>
#include <vector>

#include "avi/run_outcome.h"
#include "avi/vesk_avi.h"
#include "base/progress.h"
#include "rebuild/byte_source.h"
#include "rebuild/first_pass.h"

// What the copy did with one audio stream of the plan.
struct audio_copy {
    std::int64_t chunks = 0;      // written
    std::int64_t unreadable = 0;  // left out: the input failed under them (some bytes read as NUL bytes)
    std::int64_t too_large = 0;   // left out: larger than any chunk of an AVI file
    std::int64_t silent = 0;      // silent chunks added where damage took sound and left pictures
    std::int64_t input_shrank = 0;  // left out: the input ends before them now
};

struct copy_result {
    run_outcome outcome = run_outcome::completed;
    int error = 0;                    // errno of a failed write
    int signal = 0;                   // the signal's number when interrupted
    std::int64_t frames = 0;          // video chunks written, empty ones included
    std::int64_t empty = 0;           // of them, chunks of no bytes (dropped frames) of the input
    std::int64_t filled = 0;          // of them, empty chunks the sound clock asked for
    std::int64_t keys = 0;            // of them, flagged as key frames
    std::int64_t keys_from_index = 0; // frames whose flag the input's index gave
    std::int64_t from_index = 0;      // of them, chunks whose header was lost, taken from their index entry
    std::int64_t damaged = 0;         // video chunks left out: zeros the codec cannot have
    std::int64_t no_frame = 0;        // video chunks left out: their bytes are no frame
    std::int64_t unreadable = 0;      // video chunks left out: the input failed under them (some bytes read as NUL bytes)
    std::int64_t input_shrank = 0;    // video chunks left out: the input ends before them now (it shrank)
    std::int64_t too_large = 0;       // video chunks left out: larger than any chunk of an AVI file
    std::int64_t at_chunk = 0;        // chunks handled when the copy stopped
    std::vector<audio_copy> audio;    // by the plan's audio streams
};

// The second pass: copies the chunks the plan keeps, in input order, into
// `writer` (opened with the plan's layout). Each video chunk is checked
// with check_video_frame first.
copy_result copy_chunks(byte_source& source, const rebuild_input& input, vavi_writer& writer);
// The same with a progress line on `meter` (drawn as the copy goes
// through the input, cleared at its end).
copy_result copy_chunks(byte_source& source, const rebuild_input& input, vavi_writer& writer, progress_meter& meter);
// The same, freeing the input's chunk list block by block as the copy
// leaves it behind, so that the writer's index grows into that memory: for
// a driver that needs the list no more (its records may not be read after).
copy_result copy_chunks_once(byte_source& source, rebuild_input& input, vavi_writer& writer, progress_meter& meter);

// A copy that writes nothing (a dry run): the same counts as copy_chunks
// gives where the writer takes every chunk.
copy_result count_chunks(byte_source& source, const rebuild_input& input, progress_meter& meter);
