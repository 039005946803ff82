// A parallel loop over an index range on OpenCV's thread pool.
//
// Debian's OpenCV and TBB are not built for ThreadSanitizer, which therefore
// cannot see how TBB hands a range to a pool thread and waits for it: every
// value a loop body writes looks raced with what the caller reads after the
// loop, and the pool thread's stack is often lost, so no suppression can name
// it. In a ThreadSanitizer build the body runs on the calling thread instead;
// the threads we start ourselves (server, slice pool) stay fully checked.
#pragma once

#include <opencv2/core/utility.hpp>

#if defined(__SANITIZE_THREAD__)
#define KX71_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KX71_THREAD_SANITIZER 1
#endif
#endif

namespace kx71::detail {

// Calls body(cv::Range) on parts of [begin, end) that together cover it once.
template <class Body>
void parallel_loop(int begin, int end, const Body& body) {
#ifdef KX71_THREAD_SANITIZER
  if (begin < end) body(cv::Range(begin, end));
#else
  cv::parallel_for_(cv::Range(begin, end), body);
#endif
}

}  // namespace kx71::detail
