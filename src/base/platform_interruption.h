// platform_interruption.h: inside the platform layer only, for the handlers
// of each system.
#pragma once

namespace platform {

// Notes the first interruption; false when one was noted before. Safe in a
// signal handler: it touches one lock-free atomic only.
bool note_interruption(int signal_number);

}  // namespace platform
