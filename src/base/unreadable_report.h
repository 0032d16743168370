// unreadable_report.h: the message of a run whose input could not be read
// everywhere, in a program's own words.
#pragma once

#include <cstdio>
#include <string>

#include "base/fileio.h"

// Prints `format` on `console` with the bytes read as NUL bytes (int64),
// the input's path, the first such byte's offset (int64) and the system's
// reason for it; prints nothing and returns false when everything was read.
bool report_unreadable(std::FILE* console, const char* format, const read_damage& damage, const std::string& path);
