// The connection to the device: one TCP connection, one request frame per write, one reply frame
// read by its length byte. rfidd takes every received chunk as one request and answers it at most
// once, so a request must never be split or run together with the next one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "replies.h"

// size counts the bytes received, also when the reply was rejected.
using Reply = ReplyFrame;

// "host:port" as the user gave them, for messages.
const char* DeviceName();

// Connects within --timeout. Returns kExitOk, or kExitConnect after printing why not.
int OpenDevice();
void CloseDevice();

// Sends the request with one write and reads one reply frame within --timeout. Checks the start
// byte, the length byte and the check bytes; the caller checks the reply code and length it
// expects. Returns kExitOk, or the exit status after printing the error (the bytes that did come
// stay in reply). what names the request in messages, e.g. "command 0x24".
int Exchange(const uint8_t* request, size_t n, Reply* reply, const char* what);

// Prints the one-line error for a reply that is a valid frame of the wrong kind; returns
// kExitBadReply.
int WrongReply(const Reply& reply, const char* what, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
