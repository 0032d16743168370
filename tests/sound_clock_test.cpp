// The sound clock of avirebuild's copy, driven with sequences of chunks as
// the copy meets them, and the empty frames and silence it asks for.
//
// A sequence is one letter a chunk, in file order: 'a' a chunk of the
// clock's stream, 'v' a picture, 'x' a chunk of any other stream; '~'
// makes the chunk behind it one the walk found by scanning. What the copy
// would write is the same letters with an 'e' for every empty frame and an
// 's' for every silent chunk the clock asks for, where it is written
// (before the chunk that asked).
//
// The pictures are 4 a second (0.25 s each) and the sound's scale and rate
// binary fractions of a second, so that every time below is exact and the
// arithmetic in the comments is what the clock computes. "ahead" is the
// sound's time minus the pictures' (frames x 0.25); its mean (the lead),
// least and most are learnt over the sound chunks that come with the
// pictures before the first hole; after one, a sound chunk above the most
// asks for floor((ahead - lead) / 0.25 + 0.5) empty frames, one below the
// least for floor((lead - ahead) / silent + 0.5) silent chunks of `silent`
// seconds (after one kind, the other only a whole swing beyond).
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
// `silent_size` is the length of the silent chunk the copy can make (0 for
// none); each one asked for is an 's' before the chunk that asked. A '|'
// first makes the first chunk one that opens a movi list.
std::string play(sound_clock clock, const avi_stream_header& header, std::uint32_t size, const std::string& events,
                 std::uint32_t silent_size = 0) {
    std::string out;
    std::int64_t frames = 0;
    bool first = true;
    bool resynced = false;
    bool opens = false;
    for (char e : events) {
        if (e == '~' || e == '|') {
            resynced = resynced || e == '~';
            opens = e == '|';
            continue;
        }
        clock_passes(clock, resynced, opens);
        resynced = opens = false;
        sound_due due;
        if (e == 'a') {
            due = sound_chunk_due(clock, header, size, first, frames, frame_time, silent_size);
            first = false;
        } else if (e == 'v') {
            due.empty = picture_due(clock, frames, frame_time);
        }
        out.append(static_cast<std::size_t>(due.empty), 'e');
        out.append(static_cast<std::size_t>(due.silent), 's');
        frames += due.empty + (e == 'v' ? 1 : 0);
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
        // ~a3: ahead 0.5 - 2 x 0.25 = 0, as it always was: nothing.
        {"a resync that took nothing", quarter, 100, false, 1000, "avav~avav", "avavavav"},
        // Ahead 0 at a2 and a3. Three pictures lost between a3
        // and a4: ~a4 at 2.25 s, 6 frames: (2.25 - 1.5) / 0.25 + 0.5 = 3.5: 3.
        // a5 at 3.0 s, 12 frames: 0.
        {"a hole that took three pictures and left their sound", three_quarters, 100, false, 1000, "avvvavvva~avvva",
         "avvvavvvaeeeavvva"},
        // The sound runs a frame ahead: 0.25 at a3..a8, the lead (a1 and
        // a2 come before any picture). v7 and v8 lost: ~a9 at 2.0 s, 6
        // frames: (0.5 - 0.25) / 0.25 + 0.5 = 1.5: 1; ~a10 at 2.25 s, 7
        // frames: the same, 1; a11 at 2.5 s, 9 frames: 0.25, in step.
        // (Without the lead each would ask for 2.)
        {"a lead of a frame is kept", quarter, 100, false, 1000, "aavavavavavava~a~ava", "aavavavavavavaeaeava"},
        // Two sound chunks a picture: ahead 0 and 0.125 by turns, lead
        // 0.0625. ~a9: ahead 0.25, beyond the most: (0.25 - 0.0625) / 0.25
        // + 0.5 = 1.25: 1; a10: ahead 0.125: within; the same at ~a11 and
        // a12.
        {"within half a frame", eighth, 100, false, 1000, "aavaavaavaa~aa~aav", "aavaavaavaaeaaeaav"},
        // Three sound chunks lost: a3 at 0.5 s behind 5 frames, ahead
        // -0.75, below the least 0: silence where the copy can make it (see
        // EachKindOfHole), none here; no picture is taken away.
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
        clock.keeps_pictures = true;
        clock.undated = r.undated;
        clock.budget = r.budget;
        clock.interleaved = r.interleaved;
        EXPECT_EQ(play(clock, r.header, r.size, r.events), r.written) << r.name;
    }
}

// A clock of stream 0 with room for 1000 empty frames and
// `silence_budget` bytes of silence, its sound interleaved.
sound_clock clock_of(bool keeps_pictures, bool undated, std::int64_t silence_budget) {
    sound_clock clock;
    clock.audio = 0;
    clock.keeps_pictures = keeps_pictures;
    clock.undated = undated;
    clock.budget = 1000;
    clock.silence_budget = silence_budget;
    clock.interleaved = true;
    return clock;
}

TEST(SoundClock, EachKindOfHole) {
    struct row {
        const char* name;
        avi_stream_header header;
        std::uint32_t silent_size;  // of the silent chunk the copy can make, 0 for none
        bool undated;
        std::string events;
        std::string written;
    };
    const avi_stream_header quarter = sound_header(1, 4, 0);         // 0.25 s a chunk: a frame
    const avi_stream_header eighth = sound_header(1, 8, 0);          // 0.125 s: half a frame
    const avi_stream_header three_quarters = sound_header(3, 4, 0);  // 0.75 s: three frames
    const avi_stream_header odd = sound_header(3, 16, 0);            // 0.1875 s
    const avi_stream_header bytes = sound_header(1, 64, 1);          // 64 bytes a second
    const std::vector<row> rows = {
        // Lead 0 (ahead 0 at a2 and a3). Three pictures' sound lost: a4 at
        // 0.75 s behind 6 frames, ahead -0.75: three silent chunks of 0.25
        // s; a5 at 1.75 s behind 7 frames: in step.
        {"sound lost, pictures kept", quarter, 100, false, "avavav~v~v~vavav", "avavavvvvsssavav"},
        {"sound lost, no silent frame to be had", quarter, 0, false, "avavav~v~v~vavav", "avavavvvvavav"},
        // Timed by bytes: 16-byte silent chunks are 0.25 s, 32-byte chunks
        // 0.5 s. Lead 0.25 (a2, a3); a4 at 1.0 s behind 5 frames, ahead
        // -0.25: 0.5 / 0.25 + 0.5 = 2.5: 2.
        {"sound lost, timed by bytes", bytes, 16, false, "avvavvavv~v~vavvavv", "avvavvavvvvssavvavv"},
        // Lead 0. Three pictures lost: ~a4 at 0.75 s behind 3 frames, in
        // step (their sound is still to come); ~a5 at 1.0 s, ahead 0.25: one
        // empty frame; the same for a6.
        {"pictures lost, sound kept", quarter, 100, false, "avavav~a~a~avav", "avavavaeaeavav"},
        {"both lost", quarter, 100, false, "avavav~avav", "avavavavav"},
        // Chunks of 0.75 s in pairs, 6 pictures a pair: ahead 0 and 0.75
        // by turns, lead 0.375. A resync that took nothing: a7 (0) and a8
        // (0.75) are within what the interleave did, nothing is asked
        // (without the swing a8 would ask (0.75 - 0.375) / 0.25 + 0.5: 2).
        {"the interleave's own swing is no hole", three_quarters, 100, false,
         "aavvvvvvaavvvvvvaavvvvvv~aavvvvvv", "aavvvvvvaavvvvvvaavvvvvvaavvvvvv"},
        // The same swing, now with a hole that took 2.5 s of sound and
        // none of the pictures: a5 at 3.0 s behind 22 frames, ahead -2.5:
        // (0.375 + 2.5) / 0.75 + 0.5 = 4.33: four chunks, to the mean lead.
        // a6 then sits at 1.25, beyond the most (0.75) but within a swing
        // more: no empty frame.
        {"silence beyond the swing", three_quarters, 100, false,
         "aavvvvvvaavvvvvvvvv~v~vvvvvvaavvvvvv", "aavvvvvvaavvvvvvvvvvvvvvvvssssaavvvvvv"},
        // mencoder writes half a second of sound before the first picture
        // and keeps that lead: at the start of the data (the first chunk
        // opens the movi list) both start at once, no empty frame.
        {"sound first at the start of the data", eighth, 100, true, "|aaaavaavaavaav", "aaaavaavaavaav"},
        // Behind a hole that took the start: 0.5 s of sound, less half the
        // last chunk: (0.5 - 0.0625) / 0.25 + 0.5 = 2.25: 2.
        {"sound first behind a lost start", eighth, 100, true, "~aaaavaavaavaav", "aaaaeevaavaavaav"},
        // Lead 0.3125 (0.25 and 0.375 by turns): ~a9 at 0.25 is within it.
        {"a preload's lead kept across a resync", eighth, 100, true, "|aaaavaavaav~aavaav", "aaaavaavaavaavaav"},
        // Frame-timed sound of 0.1875 s a frame in time order with 0.25 s
        // pictures, as VBR MP3 is muxed: no hole, nothing asked; a resync
        // that took nothing asks nothing either.
        {"VBR in time order", odd, 100, false, "avavavaavavavaavavavaav", "avavavaavavavaavavavaav"},
        {"VBR in time order, a resync that took nothing", odd, 100, false, "avavavaavavava~avavavaav",
         "avavavaavavavaavavavaav"},
    };
    for (const row& r : rows) {
        EXPECT_EQ(play(clock_of(true, r.undated, 100000), r.header, r.header.sample_size > 0 ? 32 : 100, r.events, r.silent_size), r.written)
            << r.name;
    }
}

TEST(SoundClock, SilenceOnlyFromItsBudget) {
    // Ahead 0 at a2 and a3; a4 asks for 3 silent chunks of 100 bytes, the
    // 250 bytes left give 2; a5 asks for one more, the 50 left give none.
    EXPECT_EQ(play(clock_of(true, false, 250), sound_header(1, 4, 0), 100, "avavav~v~v~va~v~vav", 100), "avavavvvvssavvav");
}

TEST(SoundClock, OnlyTheFirstStreamAsksForEmptyFrames) {
    // A second audio stream's clock: its holes in the pictures are the
    // first stream's to fill; its lost sound gets silence all the same.
    const sound_clock clock = clock_of(false, false, 100000);
    EXPECT_EQ(play(clock, sound_header(1, 4, 0), 100, "avavav~a~a~avav", 100), "avavavaaavav");
    EXPECT_EQ(play(clock, sound_header(1, 4, 0), 100, "avavav~v~v~vavav", 100), "avavavvvvsssavav");
}

TEST(SoundClock, TheGapFromTheIndex) {
    struct row {
        const char* name;
        avi_stream_header audio;
        lost_start video, sound;
        bool known;
        double seconds;
    };
    auto lost = [](std::int64_t chunks, std::int64_t bytes) {
        lost_start l;
        l.known = true;
        l.chunks = chunks;
        l.bytes = bytes;
        return l;
    };
    const avi_stream_header frames = sound_header(1, 8, 0);  // 0.125 s a chunk
    const avi_stream_header bytes = sound_header(1, 64, 2);  // 2-byte units, 64 a second
    const std::vector<row> rows = {
        // 12 pictures lost (3 s), 28 frames of sound (3.5 s): the sound
        // found comes half a second after the first picture found, as
        // mencoder's preload leaves it.
        {"the sound ahead", frames, lost(12, 0), lost(28, 9999), true, 0.5},
        {"the sound behind", frames, lost(12, 0), lost(20, 0), true, -0.5},
        // Timed by bytes: 448 bytes are 224 units, 3.5 s.
        {"timed by bytes", bytes, lost(12, 0), lost(3, 448), true, 0.5},
        {"nothing lost", frames, lost(0, 0), lost(0, 0), true, 0},
        {"the video's count unknown", frames, lost_start{}, lost(28, 0), false, -7},
        {"the sound's count unknown", frames, lost(12, 0), lost_start{}, false, -7},
        {"no audio rate", sound_header(1, 0, 0), lost(12, 0), lost(28, 0), false, -7},
    };
    for (const row& r : rows) {
        double seconds = -7;
        EXPECT_EQ(gap_from_index(r.audio, frame_time, r.video, r.sound, seconds), r.known) << r.name;
        EXPECT_DOUBLE_EQ(seconds, r.seconds) << r.name;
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
    // later: (1.0 - 0.0625) / 0.25 + 0.5 = 4.25), 0.75 and 0.875 dated.
    // Leads -0.1875 and 0.8125. The lost picture raises the next two by a
    // frame: (0 + 0.1875) / 0.25 + 0.5 = 1.25 undated and (1.0 - 0.8125) /
    // 0.25 + 0.5 = 1.25 dated, one empty frame, after which the next is in
    // step again. Counted with the eight chunks before the first picture
    // (ahead up to 0.875 undated) the most would hide the lost picture: no
    // empty frame at all.
    const std::string events = "aaaaaaaav" "aavaavaavaav" "aa" "~aavaavaavaav";
    const std::string dated = "aaaaaaaav" "aavaavaavaav" "aa" "eaav" "aavaavaav";
    for (bool undated : {true, false}) {
        sound_clock clock;
        clock.audio = 0;
        clock.keeps_pictures = true;
        clock.undated = undated;
        clock.budget = 1000;
        clock.interleaved = true;
        EXPECT_EQ(play(clock, sound_header(1, 8, 0), 100, events), undated ? "aaaaaaaaeeee" + dated.substr(8) : dated)
            << (undated ? "undated" : "dated");
    }
}

}  // namespace
