// sound_clock.h: the sound as the measure of the video in avirebuild's
// copy.
//
// Where damage took a stretch of video and left the sound of the same
// time, empty frames take the place of the pictures lost, so that the
// pictures after the hole play with their sound. How far the sound runs
// ahead of the pictures in the input's own interleave is learnt before the
// first hole. Where nothing dates the sound and it came first, the
// pictures start that much later.
//
// The clock only decides; the copy adds the empty frames it asks for:
//
//     sound_clock clock = clock_for(plan);
//     for each chunk of the input, in file order:
//         clock_passes(clock, chunk.resynced);
//         before a chunk of the clock's stream:
//             empty = sound_chunk_due(clock, strh, chunk.size, first_of_stream, frames, frame_time);
//         before a picture:
//             empty = picture_due(clock, frames, frame_time);
//
// `frames` are the video frames written so far, empty ones included, and
// `frame_time` the seconds of one.
#pragma once

#include <cstdint>

#include "avi/avi_records.h"
#include "rebuild/rebuild_plan.h"

struct sound_clock {
    int audio = -1;          // the plan's audio stream that keeps time, -1 for none
    double time = 0;         // seconds of that stream's chunks written, its start included
    double lead_sum = 0;     // how far the sound ran ahead of the pictures before any hole,
    std::int64_t leads = 0;  // summed over this many of its chunks
    double last = 0;         // the length of its last chunk, in seconds
    bool started = false;    // a chunk of that stream was written
    bool undated = false;    // nothing in the input dates that stream
    bool interleaved = false;  // that stream and the pictures alternate (see rebuild_plan)
    bool hole = false;       // the walk has resynchronised since
    // Empty frames that may still be added: no more than the input has
    // video chunks, so that a header of absurd rates cannot make a file of
    // nothing but them.
    std::int64_t budget = 0;
};

// The clock of a copy of `plan`: the first audio stream kept keeps time.
sound_clock clock_for(const rebuild_plan& plan);

// For every chunk of the input's list, kept or not: a chunk found by
// scanning after the clock's stream started means a hole.
void clock_passes(sound_clock& clock, bool resynced);

// Before a chunk of `size` bytes of the clock's stream, whose output
// header is `header` (`first`: the stream's first chunk written): before
// any hole, learns the lead; after one, returns the empty frames that
// bring the lead back to within half a frame of what it was.
std::int64_t sound_chunk_due(sound_clock& clock, const avi_stream_header& header, std::uint32_t size, bool first,
                             std::int64_t frames, double frame_time);

// Before a picture, where undated sound came first and no picture has
// been written: a muxer that orders chunks by time wrote the sound up to
// the picture's moment, so the pictures start that much later, less half
// the last sound chunk. Only where the sound is interleaved with the
// pictures: a file with all its sound first says nothing of when its
// pictures start. Returns the empty frames for that.
std::int64_t picture_due(sound_clock& clock, std::int64_t frames, double frame_time);

// An audio stream that nothing dates starts where the video stood when its
// first chunk came: after `frames` frames. A muxer that orders chunks by
// time writes the pictures up to the sound's moment first, one more where
// pictures are reordered, so the sound began one to two frames before:
// the middle of that is taken. In the units of `audio` (its scale and
// rate); false, `start` unchanged, where the frames say nothing.
bool start_from_video(const avi_stream_header& audio, frame_rate video, std::int64_t frames, std::int32_t& start);
