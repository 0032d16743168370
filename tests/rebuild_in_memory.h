// The two passes of avirebuild on bytes in memory, as the command line
// runs them on a file: the first pass learns the input, the copy writes
// the output file. For tests that judge what comes out.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "rebuild/copy_pass.h"
#include "test_support.h"

namespace test {

struct rebuilt {
    rebuild_input input;
    copy_result copy;
    bool written = false;  // the writer took the layout and closed the file
};

inline rebuilt rebuild_in_memory(const bytes& file, const std::string& out_path) {
    rebuilt r;
    byte_source source = memory_byte_source(file.data(), file.size());
    r.input = learn_input(source, {});
    auto writer = vavi_open_streams(out_path, r.input.plan.layout);
    if (!writer) return r;
    r.copy = copy_chunks(source, r.input, *writer);
    r.written = vavi_close(std::move(writer)) == 0;
    return r;
}

}  // namespace test
