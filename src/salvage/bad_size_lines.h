// bad_size_lines.h: the "Bad frame size" lines of avisalvage's rebuild, in
// the order a pass that writes its output itself prints them.
//
// Such a pass stops right after the marker during which a write failed, so
// it prints no line for a later marker. With a writer thread behind the
// output the pass learns of a failed write later, when it may have gone
// past more markers; so there each line waits until every buffer handed
// over before its marker has reached the file, and a pass that learns of a
// failure goes back to the marker during which the failed buffer was
// handed over.
//
//     bad_size_lines lines(console, meter, behind, write_behind_buffers(tuning));  // behind may be null
//     lines.bad_size(size, marker);               // for each rejected length
//     std::uint64_t before = behind->taken();
//     ... hand the frame to the writer ...
//     lines.handed_over(before, marker);
//     if (lines.write_failed(markers)) { /* stop: `markers` is where a pass writing for itself stopped */ }
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "base/progress.h"
#include "base/write_behind.h"

struct bad_size_lines {
    std::FILE* console;
    progress_meter& meter;
    write_behind* behind = nullptr;  // null: nothing waits

    struct line {
        std::uint64_t after_buffers;  // handed over before its marker
        std::int32_t size;
        std::int64_t marker;
    };
    std::vector<line> waiting;  // a ring of lines that wait
    std::size_t first_waiting = 0;
    std::size_t waiting_count = 0;
    // The marker during which each buffer not yet written was handed
    // over, by buffer number modulo the ring's size; more buffers than the
    // writer holds are never outstanding.
    std::vector<std::int64_t> handed_over_at;

    // `buffers`: of the writer behind; throws std::bad_alloc.
    bad_size_lines(std::FILE* console, progress_meter& meter, write_behind* behind, std::size_t buffers);

    // Prints the line of a rejected length now or, behind a writer thread,
    // once the buffers before it are written.
    void bad_size(std::int32_t size, std::int64_t marker);
    // Notes the buffers handed over during `marker`, from `before` on.
    void handed_over(std::uint64_t before, std::int64_t marker);
    // After each marker: prints what has settled; true, with `markers`
    // set to where a pass writing for itself would have stopped, when a
    // buffer failed.
    bool write_failed(std::int64_t& markers);

  private:
    void print(std::int32_t size, std::int64_t marker);
    // Prints the lines whose buffers have all been written.
    void print_settled(std::uint64_t written);
};
