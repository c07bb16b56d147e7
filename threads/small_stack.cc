/*
 * Starts pthreads with one fixed, small stack size, either joinable or detached, through a shared
 * helper that builds the attributes, creates the thread and destroys the attributes again. The
 * size is 128 KiB, or 1 MiB under AddressSanitizer or ThreadSanitizer.
 */
#include "small_stack.h"

#include <cstddef>

namespace {

// Sanitizers need far more room per frame.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kStackSize = 1024 * 1024;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr size_t kStackSize = 1024 * 1024;
#else
constexpr size_t kStackSize = 128 * 1024;
#endif
#else
constexpr size_t kStackSize = 128 * 1024;
#endif

int Start(pthread_t* thread, void* (*body)(void*), void* arg, int detach_state) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStackSize);
  pthread_attr_setdetachstate(&attr, detach_state);
  int rc = pthread_create(thread, &attr, body, arg);
  pthread_attr_destroy(&attr);
  return rc;
}

}  // namespace

int StartSmallStackThread(pthread_t* thread, void* (*body)(void*), void* arg) {
  return Start(thread, body, arg, PTHREAD_CREATE_JOINABLE);
}

// The handle stays local because a detached thread is never joined, so the caller gets only the
// result code.
int StartDetachedThread(void* (*body)(void*), void* arg) {
  pthread_t thread;
  return Start(&thread, body, arg, PTHREAD_CREATE_DETACHED);
}
