// A lowered file size limit (ulimit -f) for the tests of writes that fail
// part-way: a real EFBIG at the byte the test chooses.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <sys/resource.h>

#include "base/platform.h"

namespace test {

// Lowers this process's file size limit for as long as it lives.
struct file_size_limit {
    rlimit before{};
    explicit file_size_limit(std::int64_t bytes) {
        platform::ignore_file_size_signal();
        getrlimit(RLIMIT_FSIZE, &before);
        rlimit lowered = before;
        lowered.rlim_cur = static_cast<rlim_t>(bytes);
        EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &lowered), 0);
    }
    ~file_size_limit() { setrlimit(RLIMIT_FSIZE, &before); }
    file_size_limit(const file_size_limit&) = delete;
    file_size_limit& operator=(const file_size_limit&) = delete;
};

}  // namespace test
