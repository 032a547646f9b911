// Clearing what a thread's returned calls left on its stack.
//
// A call's locals stay in memory after it returns, until a later call is as deep: a library's
// read buffer that held a request, the vector registers the dynamic loader or a signal saved
// there. A thread that has finished with a secret and is about to wait calls `wipeDeadStack`
// from its outermost frame. Thread safety: touches only the calling thread's stack.
#pragma once

namespace velmora::util {

// Zeroes a fixed region (64 KiB, well within any thread's stack) just below the caller's frame.
void wipeDeadStack() noexcept;

}  // namespace velmora::util
