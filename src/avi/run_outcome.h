// run_outcome.h: how a run that writes an AVI file ended, the same for
// both programs, which each say it in their own words.
#pragma once

#include "avi/vesk_avi.h"

enum class run_outcome {
    completed,
    create_failed,  // the output file could not be created
    read_failed,    // the input failed before its end; the output holds what came before
    write_failed,   // the output could not be written completely
    size_limit,     // the output reached the largest file the writer can describe
    frame_limit,    // the output holds as many chunks as its counts can
    interrupted,    // a signal asked the run to stop; the output holds what came before
    out_of_memory,  // the index could not grow
    refused,        // the writer refused a chunk the pass took as valid
};

// What stops a pass when the writer does not take a chunk. A write that
// failed behind the stream reads `completed` here: closing the writer
// reports it, as write_failed.
run_outcome outcome_of(vavi_add_result refused);

// Closes the writer and settles the outcome: a failed write outweighs
// anything else, since the file is then not whole; `error` then holds its
// errno.
void close_writer(vavi_writer_ptr writer, run_outcome& outcome, int& error);

// The exit status of a run stopped by signal `signal`, as shells report
// one that a signal ended.
constexpr int interrupted_status(int signal) { return 128 + signal; }
