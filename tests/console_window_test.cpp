// When the program holds its console window open: only when it is alone on
// a console that is both its input and its output.
#include <gtest/gtest.h>

#include "base/console_window.h"

namespace {

TEST(ConsoleWindow, WaitsOnlyWhenAloneOnItsConsole) {
    struct row {
        const char* name;
        unsigned processes;
        bool stdin_terminal;
        bool stdout_terminal;
        bool waits;
    };
    const row rows[] = {
        {"double-clicked or dropped on in Explorer", 1, true, true, true},
        {"from a command prompt (cmd.exe shares the console)", 2, true, true, false},
        {"from a script run by another program", 3, true, true, false},
        {"alone, output redirected to a file", 1, true, false, false},
        {"alone, input from a file or the null device", 1, false, true, false},
        {"alone, both redirected", 1, false, false, false},
        {"prompt, both redirected", 2, false, false, false},
        {"no console at all (detached, or not Windows)", 0, false, false, false},
        {"Linux terminal (no Windows console)", 0, true, true, false},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(should_wait_for_enter(r.processes, r.stdin_terminal, r.stdout_terminal), r.waits)
            << r.name;
    }
}

}  // namespace
