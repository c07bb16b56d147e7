// rfidd: the door station's card-reader daemon.
//   rfidd SERIAL-DEVICE   read cards from SERIAL-DEVICE and serve TCP port 1888
//   rfidd                 serve TCP port 1888 only (also with two or more arguments)
#include <pthread.h>
#include <unistd.h>

#include <cstdio>

#include "card_table.h"
#include "command_server.h"
#include "rfid_state.h"
#include "serial_reader.h"

namespace {
void* ReaderThread(void*) {
  SerialReaderThread();
  return nullptr;
}
}  // namespace

int main(int argc, char** argv) {
  // Every log line reaches a pipe or file as soon as it is complete.
  setvbuf(stdout, nullptr, _IOLBF, 0);

  ReadRfidAuthFile();
  bool with_reader = argc == 2;
  if (with_reader) serial_fd = OpenSerialPort(argv[1]);

  pthread_t reader;
  bool reader_started = false;
  if (with_reader) {
    reader_started = pthread_create(&reader, nullptr, ReaderThread, nullptr) == 0;
    sleep(1);
  }

  RunCommandServer(kCommandPort);

  // The reader has no end: without the server the daemon still records cards.
  if (reader_started) pthread_join(reader, nullptr);
  puts("RFID end... \r");
  if (serial_fd >= 0) close(serial_fd);
  return 0;
}
