/*
 * Queries the platform's console state, then prompts and blocks.
 */
#include "base/console_window.h"

#include "base/platform.h"

void hold_console_window(std::FILE* out) {
    if (!should_wait_for_enter(platform::console_process_count(), platform::stdin_is_terminal(),
                               platform::stdout_is_terminal())) {
        return;
    }
    std::fputs(press_enter_to_close, out);
    std::fflush(out);
    // Stopping at EOF matters too: a closed input never delivers a newline.
    for (int c = std::getchar(); c != '\n' && c != EOF; c = std::getchar()) {
    }
}
