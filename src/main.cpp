#include <cstdio>

#include "platform.h"
#include "salvage_tool.h"

int main(int argc, char** argv) {
    platform::init_console();
    int status = run_salvage_tool(platform::utf8_arguments(argc, argv), stdout);
    std::fflush(stdout);
    return status;
}
