// The connection to a device: one TCP connection, one request frame per write, one reply frame
// read by its length byte. rfidd takes every received chunk as one request and answers it at most
// once, so a request must never be split or run together with the next one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "replies.h"

// size counts the bytes received, also when the reply was rejected.
using Reply = ReplyFrame;

// One connection. The commands use one; sync one per station, each in a thread of its own.
struct Device {
  std::string host;
  int port = 1888;
  std::string name;  // "host:port" as the user gave them, for messages
  int fd = -1;
  // sync reports a station's error on that station's line: when set, an error is kept in error
  // instead of printed.
  bool keep_error = false;
  std::string error;
};

Device DeviceAt(const std::string& host, int port);

// Connects within --timeout. Returns kExitOk, or kExitConnect after printing why not.
int OpenDevice(Device* d);
void CloseDevice(Device* d);

// Sends the request with one write and reads one reply frame within --timeout. Checks the start
// byte, the length byte and the check bytes; the caller checks the reply code and length it
// expects. Returns kExitOk, or the exit status after printing the error (the bytes that did come
// stay in reply). what names the request in messages, e.g. "command 0x24".
int Exchange(Device* d, const uint8_t* request, size_t n, Reply* reply, const char* what);

// One request frame with --address; the reply's kind is left for the caller to judge.
int Ask(Device* d, uint8_t command, const uint8_t* data, size_t data_size, Reply* reply,
        const char* what);

// Prints the one-line error for a reply that is a valid frame of the wrong kind; returns
// kExitBadReply.
int WrongReply(Device* d, const Reply& reply, const char* what, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

bool IsAck(const Reply& r);
// kExitOk for an acknowledgement, else the WrongReply error.
int ExpectAck(Device* d, const Reply& r, const char* what);

// Asks the device to write its table file: it does so at a poll that finds no event pending.
// Returns kExitOk with the note to print, or the status of a failed exchange (commands.cc).
int RequestSave(Device* d, std::string* note);
