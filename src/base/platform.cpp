// platform.cpp: what the platform layer keeps the same on every system:
// the flag that an interruption sets. The rest is in platform_posix.cpp or
// platform_windows.cpp, whichever the build picks.
#include "base/platform.h"

#include <atomic>

#include "base/platform_interruption.h"

namespace platform {

namespace {

// The first interruption's number, 0 until one arrives. The one piece of
// state that is not a constant: a signal handler (on Windows a console
// handler, which runs on a thread of its own) can reach nothing else.
std::atomic<int> interruption{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handlers may only touch a lock-free flag");

}  // namespace

bool note_interruption(int signal_number) {
    int none = 0;
    return interruption.compare_exchange_strong(none, signal_number);
}

int interrupt_signal() { return interruption.load(std::memory_order_relaxed); }

}  // namespace platform
