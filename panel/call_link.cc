#include "call_link.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "panel_state.h"

namespace {

// Guards ipc_socket: a send never uses a descriptor that the receiver has closed and the system
// may already have given to another file. A key's send takes it with key_mutex held, so nothing
// here takes key_mutex while holding it.
std::mutex link_mutex;
// Guards the name of the panel's client socket file: the receiver removes and binds it, the end
// of the process removes it for good and keeps this locked, so that a receiver still running
// cannot bind it again. Never destroyed, like stop_signal below.
std::mutex& client_file_mutex = *new std::mutex;
// Wakes the 5 s pause at shutdown. Never destroyed: a panel that ends with -1 leaves the
// receiver waiting on it, and destroying a condition variable with a waiter blocks the exit.
std::condition_variable& stop_signal = *new std::condition_variable;

constexpr auto kRetryPause = std::chrono::seconds(5);
// A service that stops reading cannot hold the GUI thread in a send, nor a connect on a full
// backlog hold the receiver.
constexpr int kSendTimeoutMs = 500;

socklen_t UnixAddress(struct sockaddr_un* addr, const char* path) {
  memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  snprintf(addr->sun_path, sizeof addr->sun_path, "%s", path);
  return static_cast<socklen_t>(strlen(addr->sun_path) + 2);
}

void ClientPath(char (&path)[sizeof(sockaddr_un::sun_path)]) {
  snprintf(path, sizeof path, kIpcClientPathFormat, static_cast<int>(getpid()));
}

// The file outlives its socket: without this every run and every lost link leaves one in /tmp.
void RemoveClientFile() {
  int err = errno;
  char path[sizeof(sockaddr_un::sun_path)];
  ClientPath(path);
  {
    std::lock_guard<std::mutex> lock(client_file_mutex);
    unlink(path);
  }
  errno = err;
}

void PauseBeforeRetry() {
  std::unique_lock<std::mutex> lock(link_mutex);
  stop_signal.wait_for(lock, kRetryPause, [] { return ipc_stop.load() != 0; });
}

void CloseLink() {
  {
    std::lock_guard<std::mutex> lock(link_mutex);
    if (ipc_socket != 0) close(ipc_socket);
    ipc_socket = 0;
  }
  RemoveClientFile();
}

// Without the link no report will ever end a ringing or answered call: the panel ends it itself.
// Takes key_mutex, so the caller holds no link lock.
void EndCallWithoutLink() {
  int32_t was;
  {
    std::lock_guard<std::mutex> lock(key_mutex);
    was = ui_status.load();
    if (was != STATUS_RING && was != STATUS_INCALL) return;
    ui_status = STATUS_IDLE;
    ClearKeyBuffers();
  }
  printf("kv610ui debug link lost in %s: back to idle\n",
         was == STATUS_RING ? "STATUS_RING" : "STATUS_INCALL");
}

}  // namespace

void ActOnServiceRecord(const IpcMessage& record) {
  if (record.cmd != IPC_CMD_STATUS) return;
  switch (record.status) {
    case STATUS_IDLE:
      puts("kv610ui debug STATUS_IDLE");
      break;
    case STATUS_RING:
      puts("kv610ui debug STATUS_RING");
      break;
    case STATUS_INCALL:
      puts("kv610ui debug STATUS_INCALL");
      break;
    case STATUS_NOANSWER:
      puts("kv610ui debug STATUS_NOANSWER");
      break;
    default:
      return;
  }
  // The key and tick handlers read the status and then write it, both under key_mutex: a report
  // stored between the two without the lock would be overwritten. The GUI thread also sees an idle
  // status and the empty buffers together or not at all.
  std::lock_guard<std::mutex> lock(key_mutex);
  ui_status = record.status;
  if (record.status == STATUS_IDLE) ClearKeyBuffers();
}

int unix_socket_conn(const char* server_path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    puts("socket failed");
    return -1;
  }
  // 0 means "no connection" to the rest of the panel; a closed stdin must not make it ours.
  if (fd == 0) {
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
    close(fd);
    if (moved < 0) return -1;
    fd = moved;
  }
  struct timeval timeout = {0, kSendTimeoutMs * 1000};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);

  struct sockaddr_un client;
  char client_path[sizeof client.sun_path];
  ClientPath(client_path);
  socklen_t client_len = UnixAddress(&client, client_path);
  int bound;
  int bind_err;
  {
    // A file left by a dead process that had this pid goes first.
    std::lock_guard<std::mutex> lock(client_file_mutex);
    unlink(client_path);
    bound = bind(fd, reinterpret_cast<struct sockaddr*>(&client), client_len);
    bind_err = errno;
  }
  if (bound != 0) {
    close(fd);
    errno = bind_err;
    return -2;
  }

  struct sockaddr_un server;
  socklen_t server_len = UnixAddress(&server, server_path);
  int r = connect(fd, reinterpret_cast<struct sockaddr*>(&server), server_len);
  if (r != 0) {
    int err = errno;
    printf("connect failed:%d \n", r);
    printf("Error[%d] when connect:%s.\n", err, strerror(err));
    close(fd);
    RemoveClientFile();
    errno = err;
    return -4;
  }
  return fd;
}

int SendIPCcmd(IpcMessage msg) {
  int sent;
  int err;
  {
    std::lock_guard<std::mutex> lock(link_mutex);
    if (ipc_socket == 0) {
      sent = -1;
      err = ENOTCONN;
    } else {
      sent = static_cast<int>(send(ipc_socket, &msg, sizeof msg, MSG_NOSIGNAL));
      err = errno;
    }
  }
  if (sent >= 0) {
    printf("SendIPCcmd Data[%d] Sended.cmd:%d Number:%.32s\n", sent, msg.cmd, msg.number);
  } else {
    printf("Error[%d] when Sending Data.\n", err);
  }
  return sent;
}

void* IpcReceiverThread(void*) {
  IpcMessage record = {};
  size_t have = 0;  // bytes of the record assembled so far
  CloseLink();
  while (ipc_stop.load() == 0) {
    int fd;
    {
      std::lock_guard<std::mutex> lock(link_mutex);
      fd = ipc_socket;
    }
    if (fd == 0) {
      fd = unix_socket_conn(kIpcServerPath);
      if (fd < 0) {
        printf("kv610ui unix_socket_conn Error[%d] when connecting...\n", errno);
        PauseBeforeRetry();
        continue;
      }
      std::lock_guard<std::mutex> lock(link_mutex);
      // A stop that came while the connect waited found no connection to shut down: nothing
      // would end the receive.
      if (ipc_stop.load() != 0) {
        close(fd);
        break;
      }
      ipc_socket = fd;
      have = 0;
    }

    puts("kel debug IPC recv");
    ssize_t n = recv(fd, reinterpret_cast<char*>(&record) + have, sizeof record - have, 0);
    int err = errno;
    printf("kel debug IPC recv size:%d\n", static_cast<int>(n));
    // Shutdown woke the receive: that is no failure of the service.
    if (ipc_stop.load() != 0) break;
    if (n > 0) {
      // Only whole records count: a record split over several receives is put together first.
      have += static_cast<size_t>(n);
      if (have == sizeof record) {
        ActOnServiceRecord(record);
        have = 0;
      }
      continue;
    }
    if (n < 0 && err == EINTR) continue;
    printf("Error[%d] when recieving Data.restart IPC\n", n == 0 ? 0 : err);
    CloseLink();
    EndCallWithoutLink();
  }
  return nullptr;
}

void StopIpcReceiver() {
  std::lock_guard<std::mutex> lock(link_mutex);
  ipc_stop = 1;
  if (ipc_socket != 0) shutdown(ipc_socket, SHUT_RDWR);
  stop_signal.notify_all();
}

void RetireIpcClientFile() {
  char path[sizeof(sockaddr_un::sun_path)];
  ClientPath(path);
  // Never unlocked: a receiver left running waits here, before any bind, until the process ends.
  client_file_mutex.lock();
  unlink(path);
}
