// rfidd's log lines go to standard output whole. A connection thread gathers the lines of one
// request in a batch and hands them over with one call just before its reply, so no other
// thread's line can land inside them.
//
// Handing over does not wait for another thread's write (unless 64 KiB already wait behind it),
// which would make connections that log at the same time queue on standard output. A thread that
// finds no write under way writes its lines itself, so a lone client finds them logged before its
// reply. Lines handed over during another thread's write join a queue; while several connections
// log at once, a gathering thread writes that queue every 2 ms, one write for many requests. A
// thread's lines keep their order, and what was handed over is written before the process exits.
#pragma once

#include <cstddef>
#include <cstdint>

// printf and puts that go to this thread's batch when one is open, else straight to stdout.
void LogPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogPuts(const char* line);

// Starts gathering this thread's lines in buffer (capacity bytes); the buffer must outlive the
// batch. A line that does not fit makes the batch hand over what it holds first.
void LogBatchBegin(char* buffer, size_t capacity);
// Hands the gathered lines over: written now, or queued behind the write under way.
void LogBatchFlush();
// Hands the gathered lines over, waits until they are written and stops gathering: lines that
// this thread prints afterwards come after them.
void LogBatchEnd();

// Logs data as one line of "[i]=0xHH, " entries.
void LogHexDump(const uint8_t* data, int size);
