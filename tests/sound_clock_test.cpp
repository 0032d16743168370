// The sound clock of avirebuild's copy, driven with sequences of chunks as
// the copy meets them, and the empty frames it asks for.
//
// A sequence is one letter a chunk, in file order: 'a' a chunk of the
// clock's stream, 'v' a picture, 'x' a chunk of any other stream; '~'
// makes the chunk behind it one the walk found by scanning. What the copy
// would write is the same letters with an 'e' for every empty frame the
// clock asks for, where it is written (before the chunk that asked).
//
// The pictures are 4 a second (0.25 s each) and the sound's scale and rate
// binary fractions of a second, so that every time below is exact and the
// arithmetic in the comments is what the clock computes. "ahead" is the
// sound's time minus the pictures' (frames x 0.25); the lead is the mean
// of "ahead" over the sound chunks before the first hole; after one, a
// sound chunk asks for floor((ahead - lead) / 0.25 + 0.5) frames.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "rebuild/sound_clock.h"

namespace {

constexpr double frame_time = 0.25;

avi_stream_header sound_header(std::int32_t scale, std::int32_t rate, std::int32_t sample_size) {
    avi_stream_header h{};
    std::memcpy(h.type, "auds", 5);
    h.scale = scale;
    h.rate = rate;
    h.sample_size = sample_size;
    return h;
}

// Plays `events` into a clock as the copy does and returns what it writes.
std::string play(sound_clock clock, const avi_stream_header& header, std::uint32_t size, const std::string& events) {
    std::string out;
    std::int64_t frames = 0;
    bool first = true;
    bool resynced = false;
    for (char e : events) {
        if (e == '~') {
            resynced = true;
            continue;
        }
        clock_passes(clock, resynced);
        resynced = false;
        std::int64_t due = 0;
        if (e == 'a') {
            due = sound_chunk_due(clock, header, size, first, frames, frame_time);
            first = false;
        } else if (e == 'v') {
            due = picture_due(clock, frames, frame_time);
        }
        out.append(static_cast<std::size_t>(due), 'e');
        frames += due + (e == 'v' ? 1 : 0);
        out += e;
    }
    return out;
}

TEST(SoundClock, EmptyFramesWherePicturesWereLost) {
    struct row {
        const char* name;
        avi_stream_header header;
        std::uint32_t size;  // bytes of each sound chunk
        bool undated;
        std::int64_t budget;
        std::string events;
        std::string written;
        bool interleaved = true;  // the plan found the sound interleaved with the pictures
    };
    const avi_stream_header quarter = sound_header(1, 4, 0);        // 0.25 s a chunk: a frame
    const avi_stream_header eighth = sound_header(1, 8, 0);         // 0.125 s: half a frame
    const avi_stream_header three_quarters = sound_header(3, 4, 0); // 0.75 s: three frames
    const avi_stream_header odd = sound_header(3, 16, 0);           // 0.1875 s
    const avi_stream_header pcm = sound_header(4, 64, 4);           // 4-byte units, 16 a second
    avi_stream_header started = odd;
    started.start = 2;
    const std::vector<row> rows = {
        // No resync: the lead is only learnt, nothing is asked.
        {"in step", quarter, 100, false, 1000, "avavavav", "avavavav"},
        // ~a3: ahead 0.5 - 2 x 0.25 = 0, lead 0: floor(0.5) = 0.
        {"a resync that took nothing", quarter, 100, false, 1000, "avav~avav", "avavavav"},
        // Lead 0 (ahead 0 at a1, a2, a3). Three pictures lost between a3
        // and a4: ~a4 at 2.25 s, 6 frames: (2.25 - 1.5) / 0.25 + 0.5 = 3.5: 3.
        // a5 at 3.0 s, 12 frames: 0.
        {"a hole that took three pictures and left their sound", three_quarters, 100, false, 1000, "avvvavvva~avvva",
         "avvvavvvaeeeavvva"},
        // The sound runs a frame ahead: a1 0, then 0.25 at a2..a8, lead
        // 1.75 / 8 = 0.21875. v7 and v8 lost: ~a9 at 2.0 s, 6 frames:
        // (0.5 - 0.21875) / 0.25 + 0.5 = 1.625: 1; ~a10 at 2.25 s, 7 frames:
        // the same, 1; a11 at 2.5 s, 9 frames: (0.25 - 0.21875) / 0.25 + 0.5: 0.
        // (Without the lead each would ask for 2.)
        {"a lead of a frame is kept", quarter, 100, false, 1000, "aavavavavavava~a~ava", "aavavavavavavaeaeava"},
        // Two sound chunks a picture: ahead 0 and 0.125 by turns, lead
        // 0.5 / 8 = 0.0625. ~a9: ahead 0.25: (0.25 - 0.0625) / 0.25 + 0.5 =
        // 1.25: 1 (three quarters of a frame rounds up); a10: ahead 0.125:
        // 0.75: 0 (a quarter rounds down); the same at ~a11 and a12.
        {"within half a frame", eighth, 100, false, 1000, "aavaavaavaa~aa~aav", "aavaavaavaaeaaeaav"},
        // Three sound chunks lost: a3 at 0.5 s behind 5 frames, ahead
        // -0.75: -0.75 / 0.25 + 0.5 = -2.5: nothing; no picture is taken away.
        {"a hole that took sound and left pictures", quarter, 100, false, 1000, "avav~v~v~vavav", "avavvvvavav"},
        // Undated sound first: before the first picture 3 chunks, 0.5625 s,
        // the last 0.1875: (0.5625 - 0.09375) / 0.25 + 0.5 = 2.375: 2.
        // Later pictures and sound ask for nothing.
        {"undated sound first", odd, 24, true, 1000, "aaavavav", "aaaeevavav"},
        // Starting 2 units (0.375 s) in: (0.9375 - 0.09375) / 0.25 + 0.5 = 3.875: 3.
        {"undated sound first, its start counted", started, 24, true, 1000, "aaavav", "aaaeeevav"},
        {"dated sound first", odd, 24, false, 1000, "aaavavav", "aaavavav"},
        {"undated sound behind a picture", odd, 24, true, 1000, "vaaav", "vaaav"},
        // The same 24-byte chunks as PCM: 6 units of 4/64 s, 0.375 s each:
        // (1.125 - 0.1875) / 0.25 + 0.5 = 4.25: 4. (Timed as one scale/rate
        // a chunk, 0.0625 s, it would be 1.)
        {"undated PCM, timed by its bytes", pcm, 24, true, 1000, "aaavav", "aaaeeeevav"},
        // Budget 4, lead 0. ~a3, ahead 1.5 - 0.75: 3.5, 3; a4 in step, 0;
        // ~a5, ahead 3.0 - 2.25: 3, and gets the 1 left; a6, ahead 3.75 -
        // 13 x 0.25 = 0.5: 2.5, 2, and gets none.
        {"no more empty frames than the budget, across holes", three_quarters, 100, false, 4,
         "avvva~avvva~avvva", "avvvaeeeavvvaeavvva"},
        {"the budget also bounds those before the first picture", odd, 24, true, 1, "aaav", "aaaev"},
        // All the sound first, as GStreamer's muxer writes it: its order
        // says nothing of when the pictures start.
        {"undated sound first, not interleaved", quarter, 100, true, 1000, "aaaavvvv", "aaaavvvv", false},
        // Were the resync a hole, a2 (ahead 0.25, no lead learnt) would ask for 1.
        {"a resync before the sound started is no hole", quarter, 100, false, 1000, "~xaavavav", "xaavavav"},
        {"the sound's first chunk found by scanning is no hole", quarter, 100, false, 1000, "~aavavav", "aavavav"},
        // v1 lost: ~a2 at 0.25 s, no frame yet, lead 0: 1.5: 1.
        {"a resync after the sound started is one", quarter, 100, false, 1000, "a~avav", "aeavav"},
        {"other streams' chunks count for nothing", quarter, 100, false, 1000, "axvxaxvx", "axvxaxvx"},
    };
    for (const row& r : rows) {
        sound_clock clock;
        clock.audio = 0;
        clock.undated = r.undated;
        clock.budget = r.budget;
        clock.interleaved = r.interleaved;
        EXPECT_EQ(play(clock, r.header, r.size, r.events), r.written) << r.name;
    }
}

TEST(SoundClock, AudioStartFromTheVideo) {
    struct row {
        const char* name;
        avi_stream_header audio;
        frame_rate video;
        std::int64_t frames;
        bool set;
        std::int32_t start;
    };
    const avi_stream_header pcm48 = sound_header(4, 192000, 4);  // 48000 units a second
    const avi_stream_header mp3 = sound_header(1152, 44100, 0);
    const std::vector<row> rows = {
        {"no frame before", pcm48, {25, 1}, 0, false, -7},
        {"one frame before", pcm48, {25, 1}, 1, false, -7},
        {"no video rate", pcm48, {0, 1}, 5, false, -7},
        {"no audio scale", sound_header(0, 48000, 0), {25, 1}, 5, false, -7},
        // 0.5 frames of 0.04 s = 0.02 s x 48000 = 960.
        {"two frames before", pcm48, {25, 1}, 2, true, 960},
        // 1.5 x 0.04 = 0.06 s x 44100 / 1152 = 2.297 units: 2.
        {"in MP3 frames", mp3, {25, 1}, 3, true, 2},
        // 9.5 x 1001 / 30000 = 0.3169833 s x 48000 = 15215.2: 15215.
        {"NTSC", pcm48, {30000, 1001}, 11, true, 15215},
        // 2.5 x 0.04 = 0.1 s x 44100 / 1152 = 3.828 units: 4.
        {"rounded to the nearest unit", mp3, {25, 1}, 4, true, 4},
        // About 4.8e13 units.
        {"capped at the field's largest value", pcm48, {1, 1}, 1000000000, true, 2147483647},
    };
    for (const row& r : rows) {
        std::int32_t start = -7;
        EXPECT_EQ(start_from_video(r.audio, r.video, r.frames, start), r.set) << r.name;
        EXPECT_EQ(start, r.start) << r.name;
    }
}

TEST(SoundClock, TheFirstAudioStreamKeptKeepsTime) {
    auto audio = [](int input, int output, bool undated) {
        audio_choice a;
        a.input_stream = input;
        a.output_stream = output;
        a.start_from_video = undated;
        return a;
    };
    struct row {
        const char* name;
        std::vector<audio_choice> audio;
        int clock;
        bool undated;
        std::int64_t budget;
    };
    const std::vector<row> rows = {
        {"no audio", {}, -1, false, 0},
        {"none kept", {audio(1, -1, true), audio(2, -1, false)}, -1, false, 0},
        {"the first is left out", {audio(1, -1, false), audio(2, 1, true), audio(3, 2, false)}, 1, true, 57},
        {"the first kept, dated", {audio(1, 1, false), audio(2, 2, true)}, 0, false, 57},
    };
    for (const row& r : rows) {
        rebuild_plan plan;
        plan.video.input_stream = 0;
        plan.video.chunks = 57;
        plan.audio = r.audio;
        sound_clock clock = clock_for(plan);
        EXPECT_EQ(clock.audio, r.clock) << r.name;
        if (r.clock < 0) continue;
        EXPECT_EQ(clock.undated, r.undated) << r.name;
        EXPECT_EQ(clock.budget, r.budget) << r.name;
        EXPECT_FALSE(clock.started) << r.name;
        EXPECT_FALSE(clock.hole) << r.name;
    }
}

TEST(SoundClock, TheLeadIsThatOfTheInterleave) {
    // Half-frame sound chunks, eight before the first picture, then two a
    // picture as a muxer that orders by time writes them; the picture
    // behind the fifth pair is lost. After the first picture "ahead" is
    // -0.25 and -0.125 by turns undated (the pictures start 4 frames
    // later: (1.0 - 0.0625) / 0.25 + 0.5 = 4.25), 0.75 and 0.875 dated:
    // leads of -0.1875 and 0.8125. The lost picture raises the next two by
    // a frame: (0 + 0.1875) / 0.25 + 0.5 = 1.25 and (1.0 - 0.8125) / 0.25 +
    // 0.5 = 1.25, one empty frame, after which the next asks for 0.75: none.
    // Averaged with the eight chunks before the first picture (ahead 0 to
    // 0.875) the leads are 0.09 and 0.65: undated no empty frame at all,
    // dated two.
    const std::string events = "aaaaaaaav" "aavaavaavaav" "aa" "~aavaavaavaav";
    const std::string dated = "aaaaaaaav" "aavaavaavaav" "aa" "eaav" "aavaavaav";
    for (bool undated : {true, false}) {
        sound_clock clock;
        clock.audio = 0;
        clock.undated = undated;
        clock.budget = 1000;
        clock.interleaved = true;
        EXPECT_EQ(play(clock, sound_header(1, 8, 0), 100, events), undated ? "aaaaaaaaeeee" + dated.substr(8) : dated)
            << (undated ? "undated" : "dated");
    }
}

}  // namespace
