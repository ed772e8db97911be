// Fuzzes the host and port of a TCP channel name, which comes from the
// peer's listener address: whatever the text, the host is part of it and a
// parse never reads outside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sidechannel/tcp_channel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string name(reinterpret_cast<const char*>(data), size);
  std::string host;
  int port = 0;
  bool ok = kyx::ParseTcpChannelName(name, &host, &port);
  if (ok != (name.find(':') != std::string::npos)) abort();
  if (ok && (host.size() >= name.size() || name.find(host) == std::string::npos)) abort();
  return 0;
}
