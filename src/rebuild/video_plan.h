// video_plan.h: the plan's choice of the video (rebuild_plan.h): its
// picture size, rate and codec, each from the first source that has it,
// and the output's video stream header, format block and main header.
// Pure: a function of the knowledge, the evidence and the command line.
#pragma once

#include "avi/vesk_avi.h"
#include "rebuild/avi_knowledge.h"
#include "rebuild/frame_evidence.h"
#include "rebuild/plan_records.h"

// The video of `plan`, whose input stream is chosen: its properties, its
// output stream (the first of the layout) and the main header; values set
// aside added to plan.set_aside.
void plan_video(const avi_knowledge& k, const frame_evidence& e, const plan_overrides& o, rebuild_plan& plan);

// The output's main header for the video `v` written as `video`.
avi_main_header main_header(const avi_knowledge& k, const video_choice& v, const vavi_stream& video);
