// libkyxServicePriv.so: the maker's private service library as the agent
// loads it. Its side-channel interface hands over the TCP connections of
// side-channel clients, which kyx-privd accepts, and gives RUVO side
// channels their UDP sockets.
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "backends/priv_sidechannel.h"
#include "hosts/priv/privd_wire.h"
#include "hosts/priv/side_channel_client.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using LogFn = void (*)(const char* functionName, int level, const char* format, ...);

constexpr char kLogName[] = "KyxservicePriv";

// The library's state between Init and Exit: the C entries have nowhere
// else to find it.
std::mutex gMutex;
std::shared_ptr<kyx::priv::SideChannelClient> gClient;

std::shared_ptr<kyx::priv::SideChannelClient> Client() {
  std::lock_guard<std::mutex> lock(gMutex);
  return gClient;
}

uint8_t RequestTcp(uint32_t pid, uint32_t handle, const uint8_t* secret, uint32_t secretLength,
                   uint32_t ttlMs, kyx::KyxSideChannelCallback callback) {
  auto client = Client();
  return client ? client->RequestTcp(pid, handle, secret, secretLength, ttlMs, callback) : 0;
}

uint8_t CancelTcp(uint32_t pid, uint32_t handle) {
  auto client = Client();
  return client ? client->CancelTcp(pid, handle) : 0;
}

uint8_t GetUdpSocket(uint32_t objectHandle, int32_t* fd) {
  auto client = Client();
  if (!client) {
    if (fd != nullptr) *fd = -1;
    return 0;
  }
  return client->GetUdpSocket(objectHandle, fd);
}

}  // namespace

EXPORT void KyxservicePriv_Init(LogFn log) {
  const std::string socketPath = kyx::priv::SocketPath();
  auto client = std::make_shared<kyx::priv::SideChannelClient>(
      socketPath, [log](int level, const std::string& text) {
        if (log != nullptr) log(kLogName, level, "%s", text.c_str());
      });
  {
    // A client left by an Init without Exit goes after the lock is free:
    // its thread may be in a callback that makes a request.
    std::lock_guard<std::mutex> lock(gMutex);
    gClient.swap(client);
  }
  if (client) client->Stop();
  if (log != nullptr)
    log(kLogName, 3, "private service library ready, kyx-privd at %s\n", socketPath.c_str());
}

EXPORT void KyxservicePriv_Exit() {
  std::shared_ptr<kyx::priv::SideChannelClient> client;
  {
    std::lock_guard<std::mutex> lock(gMutex);
    client.swap(gClient);
  }
  // Requests still waiting end here without their callbacks: the service
  // that made them is going.
  if (client) client->Stop();
}

// Fills version 2 (with the UDP entry) for a caller that asks for 2 or
// more, version 1 (its prefix, nothing written past it) for one that asks
// for 1. Returns 1, or 0 for no record or version 0.
EXPORT uint32_t KyxservicePriv_GetSidechannelInterface(uint32_t version,
                                                       kyx::KyxSideChannelInterface* iface) {
  if (iface == nullptr || version == 0) return 0;
  iface->version = version >= 2 ? 2 : 1;
  iface->versionPad = 0;
  iface->requestTcp = RequestTcp;
  iface->cancelTcp = CancelTcp;
  if (version >= 2) iface->getUdpSocket = GetUdpSocket;
  return 1;
}
