/*
 * Walks the input, samples its frames and plans from both, each step needing the one before; an
 * interrupted walk returns its knowledge with a default plan.
 */
#include "rebuild/first_pass.h"

#include "base/platform.h"

rebuild_input learn_input(byte_source& source, const plan_overrides& overrides) {
    progress_meter silent;
    return learn_input(source, overrides, silent);
}

rebuild_input learn_input(byte_source& source, const plan_overrides& overrides, progress_meter& meter,
                          const pass_tuning& tuning) {
    rebuild_input in;
    {
        // The block ends this object's life before gather_frame_evidence reads the same source.
        reading_ahead ahead(source, tuning);
        in.knowledge = gather_avi_knowledge(source, meter);
    }
    // Interrupted: the driver stops with the signal's status and needs no
    // plan.
    if (platform::interrupt_signal() != 0) return in;
    // With no_audio set, no audio chunk is read for evidence.
    in.plan = plan_rebuild(in.knowledge, gather_frame_evidence(in.knowledge, source, !overrides.no_audio), overrides);
    in.options_no_audio = overrides.no_audio;
    return in;
}
