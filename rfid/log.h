// rfidd's log lines go to standard output whole. A connection thread gathers the lines of one
// request in a batch and writes them with one call just before its reply: one system call per
// request instead of one per line, and no other thread's line can land inside them.
#pragma once

#include <cstddef>
#include <cstdint>

// printf and puts that go to this thread's batch when one is open, else straight to stdout.
void LogPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogPuts(const char* line);

// Starts gathering this thread's lines in buffer (capacity bytes); the buffer must outlive the
// batch. A line that does not fit makes the batch write what it holds first.
void LogBatchBegin(char* buffer, size_t capacity);
// Writes the gathered lines now.
void LogBatchFlush();
// Writes the gathered lines and stops gathering.
void LogBatchEnd();

// Logs data as one line of "[i]=0xHH, " entries.
void LogHexDump(const uint8_t* data, int size);
