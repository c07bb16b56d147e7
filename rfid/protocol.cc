/*
 * Turns one received controller chunk into a reply. HandleControllerFrame checks the start byte
 * and that the chunk is longer than its length byte, stores the sender's address in last_address,
 * and dispatches on the command code. Event commands work on EventFrame and event_pending under
 * event_mutex, and table commands work on UserCardTable and table_dirty under table_mutex. The
 * table is saved only from a report poll. An empty ControllerReply (size 0) means nothing is sent,
 * while unknown codes still get an acknowledgement.
 */
#include "protocol.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "card_table.h"
#include "log.h"
#include "relay.h"
#include "rfid_state.h"

namespace {

// The device is 32-bit and runs for years: its clock replies must go on past January 2038 (the
// build asks for a 64-bit time_t there).
static_assert(sizeof(time_t) == 8, "time_t must be 64 bits wide");

// localtime_r is used rather than localtime because several connection threads may build clock and
// event replies at once.
void LocalNow(struct tm* out) {
  time_t now = time(nullptr);
  localtime_r(&now, out);
}

ControllerReply Ack() {
  ControllerReply reply;
  memcpy(reply.bytes, kAckFrame, kAckFrameSize);
  reply.size = kAckFrameSize;
  return reply;
}

// The pending event is not cleared here: each report poll sends it again, stamped with the current
// time and this request's address, until the remove-event command clears event_pending. The lock
// is released before logging, so a log write does not hold event_mutex.
ControllerReply ReportLastEvent() {
  {
    std::unique_lock<std::mutex> lock(event_mutex);
    if (event_pending) {
      struct tm now;
      LocalNow(&now);
      StampEventFrame(EventFrame.data(), now, last_address);
      ControllerReply reply;
      memcpy(reply.bytes, EventFrame.data(), kEventFrameSize);
      reply.size = kEventFrameSize;
      lock.unlock();
      LogPuts("rfid get report last event, repost last event");
      return reply;
    }
  }
  {
    std::lock_guard<std::mutex> lock(table_mutex);
    // Saving happens only on a poll with no event pending, and it runs under table_mutex, so a
    // set-card or clear command on another connection waits until the write is done.
    if (table_dirty) {
      table_dirty = 0;
      // A failed save keeps the changes marked, so the next poll tries again.
      if (WriteRfidAuthFile() != 0) table_dirty = 1;
    }
  }
  return Ack();
}

ControllerReply SetCardContent(const uint8_t* m) {
  LogPuts("rfid get Setting Card Content, return ack");
  LogPrintf("rfid AddrH:%02X L:%02X, SiteH:%02X L:%02X, CardH:%02X L:%02X\n", m[kSetCardUserAt],
            m[kSetCardUserAt + 1], m[kSetCardSiteAt], m[kSetCardSiteAt + 1], m[kSetCardCardAt],
            m[kSetCardCardAt + 1]);
  int user = ReadField16(m, kSetCardUserAt);
  int site = ReadField16(m, kSetCardSiteAt);
  int card = ReadField16(m, kSetCardCardAt);
  LogPrintf("rfid userID:%d Site:%d Card:%d\n", user, site, card);
  {
    std::lock_guard<std::mutex> lock(table_mutex);
    // Example: user 7, site 12, card 345 stores "0001200345" in slot 7. A user of 10000 or more
    // writes no slot, but table_dirty is set either way.
    if (user < kTableSlots) snprintf(UserCardTable[user], kSlotSize, "%05d%05d", site, card);
    table_dirty = 1;
  }
  return Ack();
}

}  // namespace

ControllerReply HandleControllerFrame(const uint8_t* client_message, int read_size) {
  const uint8_t* m = client_message;
  LogPrintf("rfid client_message[0]=0x%02X\n", m[kStartAt]);
  if (m[kStartAt] != kFrameStart) return {};
  int cmd_size = m[kLengthAt];
  // A chunk no longer than its length byte gets no reply: with a length byte of 5, a 5-byte read
  // is dropped and a 6-byte read is handled.
  if (read_size <= cmd_size) {
    LogPrintf("rfid warning: read_size:%d < cmd_size:%d\n", read_size, cmd_size);
    return {};
  }
  last_address = m[kAddressAt];
  uint8_t cmd = m[kCodeAt];
  LogPrintf("rfid cmd=%02X\n", cmd);
  switch (cmd) {
    case kCommandPing:
      return Ack();
    case kCommandRelay: {
      LogPuts("rfid get relay control, return ack");
      // Only the on action pulses the relay, but every action byte gets the same relay reply
      // frame.
      if (m[kRelayActionAt] == kRelayOn && PulseRelay() == kRelayBusy)
        LogPuts("rfid relay.sh is still running: its pulse serves this command");
      ControllerReply reply;
      BuildRelayFrame(reply.bytes);
      reply.size = kRelayFrameSize;
      return reply;
    }
    case kCommandWriteClock:
      LogPuts("rfid get Write real time clock, return ack");
      return Ack();
    case kCommandReadClock: {
      LogPuts("rfid get read real time, return ack");
      struct tm now;
      LocalNow(&now);
      ControllerReply reply;
      BuildClockFrame(reply.bytes, now, last_address);
      reply.size = kClockFrameSize;
      return reply;
    }
    case kCommandReportEvent:
      return ReportLastEvent();
    case kCommandRemoveEvent:
      LogPuts("rfid get remove laste event, return ack");
      {
        std::lock_guard<std::mutex> lock(event_mutex);
        event_pending = 0;
      }
      return Ack();
    case kCommandSetCard:
      return SetCardContent(m);
    case kCommandClearCards:
      LogPuts("rfid get Reset Anti-pass-back, return ack");
      {
        std::lock_guard<std::mutex> lock(table_mutex);
        memset(UserCardTable, 0, sizeof UserCardTable);
        table_dirty = 1;
      }
      return Ack();
    default:
      LogPrintf("rfid get default cmd:%02X, return ack\n", cmd);
      return Ack();
  }
}
