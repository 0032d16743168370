/*
 * Turns the writer's results into a run's outcome: first for a chunk that was not taken, then at
 * closing, which can override it.
 */
#include "avi/run_outcome.h"

run_outcome outcome_of(vavi_add_result refused) {
    switch (refused) {
        case vavi_add_result::added:  // not a refusal; never passed here
        case vavi_add_result::invalid:
            return run_outcome::refused;
        case vavi_add_result::size_limit:
            return run_outcome::size_limit;
        case vavi_add_result::frame_limit:
            return run_outcome::frame_limit;
        case vavi_add_result::out_of_memory:
            return run_outcome::out_of_memory;
        case vavi_add_result::write_failed:  // closing reports the write
            return run_outcome::completed;
    }
    return run_outcome::refused;
}

void close_writer(vavi_writer_ptr writer, run_outcome& outcome, int& error) {
    // The writer is consumed here. On 0, outcome and error keep the caller's values; a null writer
    // yields EINVAL and so write_failed.
    int write_error = vavi_close(std::move(writer));
    if (write_error != 0) {
        outcome = run_outcome::write_failed;
        error = write_error;
    }
}
