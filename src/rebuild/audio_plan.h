// audio_plan.h: the plan's choice of each audio stream (rebuild_plan.h):
// the first description that has it of a surviving header, its frame
// headers, --audio-format, the reference, the DV frames' audio data and PCM
// inferred from its bytes (pcm_inference.h), with its output stream.
// Pure: a function of the knowledge, the evidence and the command line.
#pragma once

#include "rebuild/avi_knowledge.h"
#include "rebuild/frame_evidence.h"
#include "rebuild/plan_records.h"

// The audio streams of `plan`, whose video is chosen: plan.audio, their
// output streams in plan.layout and plan.output_of, values set aside
// added to plan.set_aside.
void plan_audio(const avi_knowledge& k, const frame_evidence& e, const plan_overrides& o, rebuild_plan& plan);

// An audio stream left out whose samples read as PCM.
bool pcm_left_out(const frame_evidence& e, const rebuild_plan& plan);
