// first_pass.h: avirebuild's first pass over the input: what the damaged
// file still knows, and what will be written from it.
//
//     rebuild_input input = learn_input(source, overrides);
//     if (input.plan.video.input_stream < 0) { /* no frame at all */ }
//
// The walk gathers the structure (avi_knowledge), the frames are read for
// what their bitstream says, and the plan decides from both and the
// command line's overrides.
#pragma once

#include "base/progress.h"
#include "rebuild/avi_knowledge.h"
#include "rebuild/byte_source.h"
#include "rebuild/rebuild_plan.h"

struct rebuild_input {
    avi_knowledge knowledge;
    rebuild_plan plan;
    bool options_no_audio = false;  // the audio was left out as asked
};

rebuild_input learn_input(byte_source& source, const plan_overrides& overrides);
// The same with a progress line on `meter` while the walk reads the input,
// and the walk reading ahead on a thread where `tuning` has one for it
// (the frames' evidence, a few frames here and there, reads for itself).
rebuild_input learn_input(byte_source& source, const plan_overrides& overrides, progress_meter& meter,
                          const pass_tuning& tuning = {});
