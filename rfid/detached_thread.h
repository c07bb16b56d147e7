// The short-lived threads of rfidd (one per connection, one per relay pulse) are detached and get a
// small stack: the device is 32-bit, where a thousand default 8 MiB stacks do not fit the address
// space.
#pragma once

// Runs body(arg) on a new detached thread. Returns pthread_create's result: 0, or the error.
int StartDetachedThread(void* (*body)(void*), void* arg);
