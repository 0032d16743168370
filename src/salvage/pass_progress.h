// pass_progress.h: the progress line of avisalvage's passes.
#pragma once

#include "base/fileio.h"
#include "base/progress.h"

// Called once per marker or block; cheap unless the stream has moved on to
// a new block.
inline void show_progress(progress_meter& meter, const in_stream& in) {
    if (progress_new_block(meter, in.block_end_offset())) progress_update(meter, in.tell(), progress_clock());
}
