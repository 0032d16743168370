// console_message.h: printing the program's messages.
//
// Every message leaves the process the moment it is printed: the console
// may be a file or a pipe, which the C library buffers in blocks, and a run
// that is killed (or crashes) afterwards must not take the lines that told
// what it had done with it. A console that cannot be written (a pipe whose
// reader has gone, a full disk) is no reason to stop: errors are ignored.
#pragma once

#include <cstdio>

#if defined(__MINGW32__)
// The format checks of whichever printf family mingw-w64 links.
#define AVISALVAGE_PRINTF_LIKE(format_index, first_arg) \
    __attribute__((format(__MINGW_PRINTF_FORMAT, format_index, first_arg)))
#elif defined(__GNUC__)
#define AVISALVAGE_PRINTF_LIKE(format_index, first_arg) \
    __attribute__((format(printf, format_index, first_arg)))
#else
#define AVISALVAGE_PRINTF_LIKE(format_index, first_arg)
#endif

// Prints as fprintf does, then flushes `console`.
void say(std::FILE* console, const char* format, ...) AVISALVAGE_PRINTF_LIKE(2, 3);
