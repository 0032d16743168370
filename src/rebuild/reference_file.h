// reference_file.h: the intact file that --like names, read for its
// header list.
//
//     reference_file r = read_reference(path);
//     if (r.problem != reference_problem::none) { /* say why, exit 2 */ }
//     overrides.like = r.reference;  // plan_rebuild takes it from there
//
// The reference is read with the same walk as the input (avi_knowledge),
// only for the header list: the walk reads its first reference_read_bytes
// bytes and stops there, for the header list of an AVI file comes before
// its frames. The file is opened for reading only. reference_of copies
// the records out of the walk's knowledge: of the best copy of its header
// list (whole before damaged, a "LIST hdrl" before stream lists without
// one), the main header, the first video stream's strl and every audio
// stream's strl in their order; read_reference adds the codec setup
// headers that its first frames carry, as gather_frame_evidence finds them.
#pragma once

#include <cstdint>
#include <string>

#include "rebuild/avi_knowledge.h"
#include "rebuild/rebuild_plan.h"

constexpr std::int64_t reference_read_bytes = std::int64_t{64} << 20;

enum class reference_problem {
    none,
    unreadable,  // it cannot be opened or read (`error` says why)
    not_avi,     // no RIFF "AVI " at its start and no header list anywhere
    no_header,   // no header list that tells a video or audio property
};

struct reference_file {
    plan_reference reference;
    reference_problem problem = reference_problem::none;
    int error = 0;  // the errno where unreadable
};

// The records of `k` as a reference named `name`, and whether they tell
// anything the plan can take (a picture size, a frame rate or a codec of
// the video, or an audio stream it describes whole).
plan_reference reference_of(const avi_knowledge& k, const std::string& name);
bool usable_reference(const plan_reference& r);

reference_file read_reference(const std::string& path);
// The same of a source already open (a file or memory).
reference_file read_reference(byte_source& source, const std::string& name);
