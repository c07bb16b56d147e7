// Threads with a small stack, for both programs. The device is 32-bit: a default 8 MiB stack
// takes that much of its address space for a thread that needs a few KiB, and a thousand of them
// (rfidd's connections) do not fit at all.
#pragma once

#include <pthread.h>

// Starts body(arg) on a new joinable thread, stored in *thread for the caller to join. Returns
// pthread_create's result: 0, or the error.
int StartSmallStackThread(pthread_t* thread, void* (*body)(void*), void* arg);

// Runs body(arg) on a new detached thread. Returns pthread_create's result: 0, or the error.
int StartDetachedThread(void* (*body)(void*), void* arg);
