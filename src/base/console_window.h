// console_window.h: whether the program holds its console window open at
// the end.
//
// A console program that Windows starts from Explorer (double-clicked, or
// with a file dropped on it) gets a console window of its own, which
// closes the moment the program ends, before anyone can read what it
// printed. Such a program is the only process attached to its console; one
// started from a command prompt, a script or a terminal shares the console
// with whatever started it. With standard input or output redirected
// nobody is reading the window, so there is nothing to wait for.
#pragma once

#include <cstdio>

// Printed after the last message when the program waits.
constexpr char press_enter_to_close[] = "Press Enter to close this window.\n";

// True when the program should print press_enter_to_close and wait for a
// line on standard input: it is alone on its console (console_processes
// is 1; 0 means no console, or a system without Windows consoles) and
// both standard input and output are that console.
constexpr bool should_wait_for_enter(unsigned console_processes, bool stdin_is_terminal,
                                     bool stdout_is_terminal) {
    return console_processes == 1 && stdin_is_terminal && stdout_is_terminal;
}

// At the end of a program that may have been started from Explorer: when
// should_wait_for_enter says so for this process, prints
// press_enter_to_close on `out` and waits for a line on standard input.
void hold_console_window(std::FILE* out);
