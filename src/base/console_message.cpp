/*
 * Forwards the variadic arguments to vfprintf as a va_list, then flushes.
 */
#include "base/console_message.h"

#include <cstdarg>

void say(std::FILE* console, const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::vfprintf(console, format, args);
    va_end(args);
    std::fflush(console);
}
