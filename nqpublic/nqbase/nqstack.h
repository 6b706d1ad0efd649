// Giving back the part of a thread's stack that it does not use now.
#pragma once

#include <windows.h>

#include <cstddef>

namespace nq {

// How far below the caller's frame the stack is left as it is: the frames of
// the call that releases the rest, with room to spare.
constexpr size_t kStackReleaseMargin = 64 * 1024;

// Tells the system that the pages of the calling thread's stack below its
// frames in use (less kStackReleaseMargin) hold nothing that is needed: they
// stay committed and the thread can grow into them again at any time, but
// their contents go (MEM_RESET) and with them the memory behind them.
//
// Meant for a thread that is about to wait for a long time, or to end: Wine
// writes about 1 MB of a new thread's stack when the thread starts (and keeps
// an ended thread's stack until the next thread ends), which would otherwise
// stay private memory of the process for as long as it runs. Returns the bytes
// released (0: nothing below the margin, or the system refused).
size_t ReleaseUnusedStack();

}  // namespace nq
