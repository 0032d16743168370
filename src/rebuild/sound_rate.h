// sound_rate.h: the sound as the measure of the pictures' rate, for the
// plan (rebuild_plan.h): the first audio stream kept, which keeps time; the
// rate of the video from the sound interleaved with the frames and from the
// length of the whole sound; and a stream's bytes per video frame. Pure:
// functions of the knowledge and the plan so far, with no reads.
#pragma once

#include <cstdint>

#include "rebuild/avi_knowledge.h"
#include "rebuild/plan_records.h"

// The first audio stream kept, which keeps time; null for none.
const audio_choice* clock_stream(const rebuild_plan& plan);

// The rate of the video as the sound beside it measures it: in the
// longest stretch of the input that the walk followed without a break,
// the seconds of the first audio stream kept (by its output stream
// header: one scale / rate a chunk, or its bytes by sample_size) that
// have come at each video frame, fitted to a line: its slope is the time
// of a frame, whatever the lead of the sound in the interleave. A stretch
// of at least 4 seconds and 50 frames counts: a rate within 1 % of a
// usual one is taken as the nearest usual one; any other one, from a
// stretch of 10 seconds or more, to a thousandth of a frame a second.
bool rate_from_sound(const avi_knowledge& k, const rebuild_plan& plan, frame_rate& rate);

// The rate of the video as the whole length of the sound measures it, for
// sound not interleaved with the frames (GStreamer's muxer writes it all
// before them): the frames over the sound's seconds, where the walk saw
// both streams whole (every chunk of them met in step after the first,
// which opens its movi list, none cut, none whose header was lost, none
// that an index lists before it) and the sound's clock is its own (not
// inferred from the video's rate). Sound and pictures of one recording
// last about as long, give or take an audio frame of encoder delay, so
// only a usual rate within 0.5 % is taken, from 8 seconds of sound or
// more.
bool rate_from_sound_length(const avi_knowledge& k, const rebuild_plan& plan, frame_rate& rate);

// The stream's bytes per frame of the video, where both run: in the
// stretch that the walk followed without a break with the most frames
// between its first and its last chunk of the stream (at least 50), the
// slope of a line through the stream's bytes so far at each of those
// frames. Frames before the sound starts or after it ends (a sound shorter
// than the pictures), or sound that comes all before them, would tell a
// byte rate it does not have. 0 where it cannot be told.
double audio_bytes_per_frame(const avi_knowledge& k, int video, int audio);
