// The link to the building's call-control service: one UNIX stream connection to
// "/tmp/kv610ipc". The GUI thread sends dial and hang-up requests; the receiver thread reads
// status reports into ui_status, reconnecting at once after a lost connection and every 5 s while
// the service is missing. A ringing or answered call ends with the connection that carried it.
#pragma once

#include <cstdint>

enum IpcCommand : int32_t {
  IPC_CMD_DIAL = 1,
  IPC_CMD_HANGUP = 2,
  IPC_CMD_STATUS = 3,
};

// The record both ways, in the host's byte order: cmd, number (NUL-terminated digits), status.
struct IpcMessage {
  int32_t cmd;
  char number[32];
  int32_t status;
};
static_assert(sizeof(IpcMessage) == 40, "the service reads 40-byte records");

inline constexpr char kIpcServerPath[] = "/tmp/kv610ipc";
inline constexpr char kIpcClientPathFormat[] = "/tmp/scktmp%05d";

// Connects to the service at server_path from the bound client path. Returns the descriptor, or
// -1 (no socket), -2 (bind failed) or -4 (connect failed); errno survives the close, and a failed
// connect leaves no client socket file behind.
int unix_socket_conn(const char* server_path);

// Sends the 40 bytes of msg; returns what the send returned (40, or -1 when it failed or no
// connection is up). Logs either way. Never raises SIGPIPE.
int SendIPCcmd(IpcMessage msg);

// Acts on one whole record from the service: a status report sets ui_status (an idle one also
// empties both key buffers) and logs its line; any other record changes nothing. The receiver
// thread's work on each record; tests call it directly.
void ActOnServiceRecord(const IpcMessage& record);

// Body of the receiver thread: runs until ipc_stop is set.
void* IpcReceiverThread(void*);

// Removes the panel's client socket file for good: a receiver still running binds none again.
// For the end of the process, after the receiver was stopped or where it is left running.
void RetireIpcClientFile();

// Sets ipc_stop and wakes the receiver wherever it waits (a receive or the 5 s pause), so that
// joining it takes no longer than a moment.
void StopIpcReceiver();
