// sound_clock.h: the sound as the measure of the video in avirebuild's
// copy, and the pictures as the measure of the sound.
//
// Each audio stream kept has a clock. How far its sound runs ahead of the
// pictures in the input's own interleave, and how far that swings, is
// learnt before the first hole. After one, a sound chunk that runs
// further ahead than the interleave ever did means the hole took pictures
// and left their sound: empty frames take the place of the pictures lost
// (asked only by the clock of the first audio stream kept, which keeps
// the pictures' time). One that runs further behind means the hole took
// sound and left the pictures: silence in the stream's own format takes
// the place of the sound lost (silent_frame.h). Where a hole took both,
// both stay where they are. Where nothing dates the sound and it came
// first after the start of the input was lost, the pictures start that
// much later.
//
// The clock only decides; the copy adds the empty frames and the silence
// it asks for:
//
//     std::vector<sound_clock> clocks = clocks_for(plan);  // by plan.audio
//     for each chunk of the input, in file order:
//         clock_passes(clock, chunk.resynced, chunk.opens_movi);  // every clock
//         before a chunk of a clock's stream:
//             due = sound_chunk_due(clock, strh, chunk.size, first_of_stream, frames, frame_time, silent_bytes);
//             write due.empty empty frames, due.silent units of silence, then the chunk
//         before a picture:
//             empty = picture_due(first clock, frames, frame_time);
//
// `frames` are the video frames written so far, empty ones included,
// `frame_time` the seconds of one, and `silent_bytes` the length of the
// unit of silence the copy can make for that stream, a PCM block or a
// silent frame (0 where it can make none: the sound after such a hole then
// comes early by what was lost).
#pragma once

#include <cstdint>
#include <vector>

#include "avi/avi_records.h"
#include "rebuild/avi_knowledge.h"
#include "rebuild/rebuild_plan.h"

struct sound_clock {
    int audio = -1;          // the plan's audio stream it measures, -1 for none
    bool keeps_pictures = false;  // it asks for empty frames (the first audio stream kept)
    double time = 0;         // seconds of that stream's chunks written, its start and silence included
    // How far the sound ran ahead of the pictures before any hole, at this
    // many of its chunks (those with pictures before them): summed, the
    // least and the most of it.
    std::int64_t leads = 0;
    double lead_sum = 0;
    double low = 0;
    double high = 0;
    int last_fill = 0;  // what was last added: 1 empty frames, -1 silence, 0 nothing
    double last = 0;         // the length of its last chunk, in seconds
    bool started = false;    // a chunk of that stream was written
    bool undated = false;    // nothing in the input dates that stream
    bool interleaved = false;  // that stream and the pictures alternate (see rebuild_plan)
    bool hole = false;       // the walk has resynchronised since
    // The first chunk the walk met before that stream started opened a
    // movi list: the input's stream data is there from its start, where
    // every stream starts at once (sound before the first picture is the
    // muxer's preload, as mencoder writes half a second of it).
    bool whole_start = false;
    bool passed_any = false;  // a chunk was passed
    // Empty frames that may still be added: no more than the input has
    // video chunks, so that a header of absurd rates cannot make a file of
    // nothing but them.
    std::int64_t budget = 0;
    // Bytes of silence that may still be added: no more than the input
    // has, so that a header of absurd rates cannot make a file of nothing
    // but silence.
    std::int64_t silence_budget = 0;
};

// What a sound chunk asks for before it.
struct sound_due {
    std::int64_t empty = 0;   // empty video frames
    std::int64_t silent = 0;  // silent units (PCM blocks or frames) of its own stream
};

// The clocks of a copy of `plan` from an input of `input_bytes`, one per
// entry of plan.audio (audio -1 for a stream left out); the first audio
// stream kept keeps the pictures.
std::vector<sound_clock> clocks_for(const rebuild_plan& plan, std::int64_t input_bytes = 0);
// The first audio stream kept's clock, that of the empty frames.
sound_clock clock_for(const rebuild_plan& plan);

// For every chunk of the input's list, kept or not: a chunk found by
// scanning after the clock's stream started means a hole; `opens_movi`,
// the chunk is the first in a movi list.
void clock_passes(sound_clock& clock, bool resynced, bool opens_movi = false);

// Before a chunk of `size` bytes of the clock's stream, whose output
// header is `header` (`first`: the stream's first chunk written): before
// any hole, learns the lead and its swing; after one, where the sound
// runs ahead of the pictures by more than the interleave ever did, the
// empty frames that bring it back to within half a frame of the mean
// lead; where it runs further behind than the interleave ever did, the
// silent units of `silent_size` bytes (for PCM a block, else a frame)
// that bring it back to within half of one of the mean. After one kind,
// the other only beyond a whole swing more.
sound_due sound_chunk_due(sound_clock& clock, const avi_stream_header& header, std::uint32_t size, bool first,
                          std::int64_t frames, double frame_time, std::uint32_t silent_size = 0);

// Before a picture, where undated sound came first, no picture has been
// written and the start of the input's stream data was lost: a muxer that
// orders chunks by time wrote the sound up to the picture's moment, so
// the pictures start that much later, less half the last sound chunk.
// Only where the sound is interleaved with the pictures: a file with all
// its sound first says nothing of when its pictures start. Returns the
// empty frames for that.
std::int64_t picture_due(sound_clock& clock, std::int64_t frames, double frame_time);

// Where nothing in the input dates an audio stream but its idx1 lists
// what the lost start of the data held of both it and the video: how many
// seconds the sound's first chunk found comes after the first picture
// found (below zero: before it). False, `seconds` unchanged, where either
// is not known.
bool gap_from_index(const avi_stream_header& audio, double frame_time, const lost_start& video_lost,
                    const lost_start& sound_lost, double& seconds);

// An audio stream that nothing dates starts where the video stood when its
// first chunk came: after `frames` frames. A muxer that orders chunks by
// time writes the pictures up to the sound's moment first, one more where
// pictures are reordered, so the sound began one to two frames before:
// the middle of that is taken. In the units of `audio` (its scale and
// rate); false, `start` unchanged, where the frames say nothing.
bool start_from_video(const avi_stream_header& audio, frame_rate video, std::int64_t frames, std::int32_t& start);
