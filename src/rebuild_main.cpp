#include <cstdio>

#include "platform.h"
#include "rebuild_tool.h"

int main(int argc, char** argv) {
    platform::utf8_console console;
    int status = run_rebuild_tool(platform::utf8_arguments(argc, argv), stdout, stderr);
    // Everything must reach the console before its code page is put back.
    std::fflush(stdout);
    std::fflush(stderr);
    return status;
}
