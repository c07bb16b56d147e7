#include "protocol.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "card_table.h"
#include "log.h"
#include "relay.h"
#include "rfid_state.h"

namespace {

// One write of the whole frame; a client gone away must not raise SIGPIPE, and its receive loop
// notices the end. False only when the client has stopped reading: the connection's send
// time-out ran out (or only part of the frame went), which is reported; the caller then closes.
bool SendReply(int connection, const uint8_t* frame, size_t n) {
  // The request's log lines go out before its reply.
  LogBatchFlush();
  ssize_t r = send(connection, frame, n, MSG_NOSIGNAL);
  if (r == static_cast<ssize_t>(n)) return true;
  if (r >= 0) errno = EAGAIN;
  if (errno != EAGAIN && errno != EWOULDBLOCK) return true;
  perror("send failed");
  return false;
}

// The device is 32-bit and runs for years: its clock replies must go on past January 2038 (the
// build asks for a 64-bit time_t there).
static_assert(sizeof(time_t) == 8, "time_t must be 64 bits wide");

void LocalNow(struct tm* out) {
  time_t now = time(nullptr);
  localtime_r(&now, out);
}

// Bytes 5..11 of the clock and event frames.
void PutTimeFields(uint8_t* frame, const struct tm& t) {
  frame[5] = static_cast<uint8_t>(t.tm_sec);
  frame[6] = static_cast<uint8_t>(t.tm_min);
  frame[7] = static_cast<uint8_t>(t.tm_hour);
  frame[8] = static_cast<uint8_t>(t.tm_wday + 1);
  frame[9] = static_cast<uint8_t>(t.tm_mday);
  frame[10] = static_cast<uint8_t>(t.tm_mon + 1);
  frame[11] = static_cast<uint8_t>(t.tm_year + 1900 - 2000);
}

bool ReportLastEvent(int connection) {
  uint8_t reply[kEventFrameSize];
  {
    std::unique_lock<std::mutex> lock(event_mutex);
    if (event_pending) {
      struct tm now;
      LocalNow(&now);
      StampEventFrame(EventFrame.data(), now, last_address);
      memcpy(reply, EventFrame.data(), sizeof reply);
      lock.unlock();
      LogPuts("rfid get report last event, repost last event");
      return SendReply(connection, reply, sizeof reply);
    }
  }
  {
    std::lock_guard<std::mutex> lock(table_mutex);
    if (table_dirty) {
      table_dirty = 0;
      // A failed save keeps the changes marked, so the next poll tries again.
      if (WriteRfidAuthFile() != 0) table_dirty = 1;
    }
  }
  return SendReply(connection, kAckFrame, sizeof kAckFrame);
}

bool SetCardContent(int connection, const uint8_t* m) {
  LogPuts("rfid get Setting Card Content, return ack");
  LogPrintf("rfid AddrH:%02X L:%02X, SiteH:%02X L:%02X, CardH:%02X L:%02X\n", m[4], m[5], m[6],
            m[7], m[8], m[9]);
  int user = m[4] << 8 | m[5];
  int site = m[6] << 8 | m[7];
  int card = m[8] << 8 | m[9];
  LogPrintf("rfid userID:%d Site:%d Card:%d\n", user, site, card);
  {
    std::lock_guard<std::mutex> lock(table_mutex);
    if (user < kTableSlots) snprintf(UserCardTable[user], kSlotSize, "%05d%05d", site, card);
    table_dirty = 1;
  }
  return SendReply(connection, kAckFrame, sizeof kAckFrame);
}

}  // namespace

void SetCheckBytes(uint8_t* frame, size_t n) {
  uint8_t x = 0xFF;
  for (size_t i = 2; i < n - 2; ++i) x ^= frame[i];
  frame[n - 2] = x;
  uint8_t sum = 0;
  for (size_t i = 2; i < n - 1; ++i) sum = static_cast<uint8_t>(sum + frame[i]);
  frame[n - 1] = sum;
}

bool CheckBytesValid(const uint8_t* frame, size_t n) {
  uint8_t x = 0xFF;
  for (size_t i = 2; i < n - 2; ++i) x ^= frame[i];
  uint8_t sum = 0;
  for (size_t i = 2; i < n - 1; ++i) sum = static_cast<uint8_t>(sum + frame[i]);
  return frame[n - 2] == x && frame[n - 1] == sum;
}

void BuildRelayFrame(uint8_t out[kRelayFrameSize]) {
  static constexpr uint8_t kRelayFrame[kRelayFrameSize] = {0x7E, 0x09, 0x00, 0x03, 0x01, 0x66,
                                                           0x01, 0x00, 0x00, 0x00, 0x00};
  memcpy(out, kRelayFrame, kRelayFrameSize);
  SetCheckBytes(out, kRelayFrameSize);
}

void BuildClockFrame(uint8_t out[kClockFrameSize], const struct tm& now, uint8_t address) {
  static constexpr uint8_t kClockFrame[kClockFrameSize] = {0x7E, 0x11, 0x00, 0x03, 0x00, 0x00, 0x00,
                                                           0x00, 0x00, 0x00, 0x00, 0x00, 0x66, 0x01,
                                                           0x01, 0x00, 0x22, 0x00, 0x00};
  memcpy(out, kClockFrame, kClockFrameSize);
  out[4] = address;
  PutTimeFields(out, now);
  SetCheckBytes(out, kClockFrameSize);
}

void StampEventFrame(uint8_t* frame, const struct tm& now, uint8_t address) {
  PutTimeFields(frame, now);
  frame[4] = frame[12] = frame[21] = address;
  SetCheckBytes(frame, kEventFrameSize);
}

bool HandleControllerFrame(int connection, const uint8_t* client_message, int read_size) {
  const uint8_t* m = client_message;
  LogPrintf("rfid client_message[0]=0x%02X\n", m[0]);
  if (m[0] != kFrameStart) return true;
  int cmd_size = m[1];
  if (read_size <= cmd_size) {
    LogPrintf("rfid warning: read_size:%d < cmd_size:%d\n", read_size, cmd_size);
    return true;
  }
  last_address = m[2];
  uint8_t cmd = m[3];
  LogPrintf("rfid cmd=%02X\n", cmd);
  switch (cmd) {
    case 0x20:
      return SendReply(connection, kAckFrame, sizeof kAckFrame);
    case 0x21: {
      LogPuts("rfid get relay control, return ack");
      if (m[4] == kRelayOn && PulseRelay() == kRelayBusy)
        LogPuts("rfid relay.sh is still running: its pulse serves this command");
      uint8_t reply[kRelayFrameSize];
      BuildRelayFrame(reply);
      return SendReply(connection, reply, sizeof reply);
    }
    case 0x23:
      LogPuts("rfid get Write real time clock, return ack");
      return SendReply(connection, kAckFrame, sizeof kAckFrame);
    case 0x24: {
      LogPuts("rfid get read real time, return ack");
      struct tm now;
      LocalNow(&now);
      uint8_t reply[kClockFrameSize];
      BuildClockFrame(reply, now, last_address);
      return SendReply(connection, reply, sizeof reply);
    }
    case 0x25:
      return ReportLastEvent(connection);
    case 0x37:
      LogPuts("rfid get remove laste event, return ack");
      {
        std::lock_guard<std::mutex> lock(event_mutex);
        event_pending = 0;
      }
      return SendReply(connection, kAckFrame, sizeof kAckFrame);
    case 0x83:
      return SetCardContent(connection, m);
    case 0x86:
      LogPuts("rfid get Reset Anti-pass-back, return ack");
      {
        std::lock_guard<std::mutex> lock(table_mutex);
        memset(UserCardTable, 0, sizeof UserCardTable);
        table_dirty = 1;
      }
      return SendReply(connection, kAckFrame, sizeof kAckFrame);
    default:
      LogPrintf("rfid get default cmd:%02X, return ack\n", cmd);
      return SendReply(connection, kAckFrame, sizeof kAckFrame);
  }
}
