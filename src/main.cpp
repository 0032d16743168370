#include <cstdio>

#include "platform.h"
#include "salvage_tool.h"

int main(int argc, char** argv) {
    platform::utf8_console console;
    int status = run_salvage_tool(platform::utf8_arguments(argc, argv), stdout);
    // Everything must reach the console before its code page is put back.
    std::fflush(stdout);
    return status;
}
