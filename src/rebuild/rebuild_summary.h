// rebuild_summary.h: the lines avirebuild prints about what it wrote: the
// frames written and skipped and why, each video property with where it
// came from, the key frames, and each audio stream.
#pragma once

#include <string>
#include <vector>

#include "rebuild/copy_pass.h"
#include "rebuild/first_pass.h"

// A rate as people write it: "25", "29.97", "23.976" (three decimals at
// most, trailing zeros dropped).
std::string rate_text(frame_rate rate);

// A codec's four-character code as the summary shows it ("XVID", "H264";
// "uncompressed" for BI_RGB), trailing spaces dropped.
std::string fourcc_text(const char code[4]);

// The video chunks of the input that the output lacks, whatever the cause:
// the total of the summary's "skipped" and of the JSON report's.
// The count of input stream `stream` in a table by NN, 0 for none.
std::int64_t of_stream(const std::vector<std::int64_t>& counts, int stream);
std::int64_t frames_skipped(const rebuild_input& input, const copy_result& copy);
// Of them, the chunks an index lists whose header is lost (less those the
// copy took from their entries).
std::int64_t frames_header_lost(const rebuild_input& input, const copy_result& copy);

// The summary lines for a rebuild of `input` whose copy gave `copy`
// ("Wrote OUTPUT: ..."; in a dry run "Would write OUTPUT: ...").
std::string rebuild_summary(const rebuild_input& input, const copy_result& copy, const std::string& output,
                            bool dry_run = false);

// The damaged places of the input, one a line ("Damaged: 65536 bytes at
// offset 1048576."), and a line for those not listed.
std::string damaged_places_text(const avi_knowledge& k);
