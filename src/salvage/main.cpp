#include <cstdio>

#include "base/console_window.h"
#include "base/platform.h"
#include "salvage/salvage_tool.h"

int main(int argc, char** argv) {
    platform::prepare_standard_streams();
    platform::utf8_console console;
    // A signal stops the rescue at the next frame, with a complete file.
    platform::install_interrupt_handlers();
    platform::ignore_file_size_signal();
    int status = run_salvage_tool(platform::utf8_arguments(argc, argv), stdout);
    hold_console_window(stdout);
    // Everything must reach the console before its code page is put back.
    std::fflush(stdout);
    return status;
}
