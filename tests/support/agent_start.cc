/*
 * Blocking helpers for the agent process, among them a loop serving length-prefixed messages over
 * a Unix socket, which moves its data with ReadFull and WriteFull and ends at the first transfer
 * that fails.
 */
#include "tests/support/agent_start.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

namespace kyx::testing {

bool ReadFull(int fd, void* buffer, size_t size) {
  auto* p = static_cast<uint8_t*>(buffer);
  while (size > 0) {
    ssize_t n = read(fd, p, size);
    if (n <= 0) return false;
    // After 4 of 10 bytes, p moves on by 4 and the next read asks for the other 6.
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool WriteFull(int fd, const void* buffer, size_t size) {
  auto* p = static_cast<const uint8_t*>(buffer);
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool LoadVChanLibrary(PCoIPVChanAPI* record) {
  PCoIPVChanAPI::Reset(record);
  if (!PCoIPVChanAPI::Load(record, 0xFFFFFFFF, nullptr, false, nullptr)) {
    std::fprintf(stderr, "agent: cannot load the vchan library\n");
    return false;
  }
  return true;
}

bool WaitForBroker(ChannelConnection* connection) {
  // 2000 sleeps of 10 ms make the 20 s; the state is tested before each, so a connection already
  // up costs no wait.
  for (int i = 0; i < 2000 && connection->GetPCoIPConnectionState() != 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return connection->GetPCoIPConnectionState() == 1;
}

void WriteStatus(const char* path, const char* text) {
  // The stream's destructor flushes and closes the file before the function returns.
  std::ofstream out(path, std::ios::trunc);
  out << text << "\n";
}

void ServeRawPeer(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return;
  }
  std::vector<uint8_t> buffer;
  for (;;) {
    uint32_t length = 0;
    if (!ReadFull(fd, &length, sizeof(length))) break;
    buffer.resize(length);
    // ReadFull succeeds for a length of 0, so the second test keeps buffer[0] from being read in
    // an empty vector.
    if (!ReadFull(fd, buffer.data(), length) || length == 0) break;
    if (buffer[0] == 'P') {
      // The length counts the kind byte, so it goes back unchanged: 'P' with 4 payload bytes is 5
      // both ways.
      if (!WriteFull(fd, &length, sizeof(length)) || !WriteFull(fd, buffer.data(), length)) break;
    } else if (buffer[0] == 'Y') {
      uint32_t one = 1;
      uint8_t y = 'Y';
      if (!WriteFull(fd, &one, sizeof(one)) || !WriteFull(fd, &y, 1)) break;
    }
  }
  close(fd);
}

}  // namespace kyx::testing
