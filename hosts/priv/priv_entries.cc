#include "hosts/priv/priv_entries.h"

#include <memory>
#include <mutex>
#include <string>

#include "hosts/priv/privd_wire.h"
#include "hosts/priv/side_channel_client.h"

namespace kyx::priv {
namespace {

// The library's state between Init and Exit: the C entries have nowhere
// else to find it.
std::mutex gMutex;
std::shared_ptr<SideChannelClient> gClient;

std::shared_ptr<SideChannelClient> Client() {
  std::lock_guard<std::mutex> lock(gMutex);
  return gClient;
}

uint8_t RequestTcp(uint32_t pid, uint32_t handle, const uint8_t* secret, uint32_t secretLength,
                   uint32_t ttlMs, KyxSideChannelCallback callback) {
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

void InitEntries(const char* logName, LogFn log) {
  const std::string socketPath = SocketPath();
  const std::string name = logName;
  auto client = std::make_shared<SideChannelClient>(
      socketPath, [log, name](int level, const std::string& text) {
        if (log != nullptr) log(name.c_str(), level, "%s", text.c_str());
      });
  {
    std::lock_guard<std::mutex> lock(gMutex);
    gClient.swap(client);
  }
  // A client left by an Init without Exit goes after the lock is free: its
  // thread may be in a callback that makes a request.
  if (client) client->Stop();
  if (log != nullptr) {
    log(logName, 3, "private service library ready, kyx-privd at %s\n", socketPath.c_str());
  }
}

void ExitEntries() {
  std::shared_ptr<SideChannelClient> client;
  {
    std::lock_guard<std::mutex> lock(gMutex);
    client.swap(gClient);
  }
  if (client) client->Stop();
}

uint32_t FillSideChannelInterface(uint32_t version, KyxSideChannelInterface* iface) {
  if (iface == nullptr || version == 0) return 0;
  iface->version = version >= 2 ? 2 : 1;
  iface->versionPad = 0;
  iface->requestTcp = RequestTcp;
  iface->cancelTcp = CancelTcp;
  if (version >= 2) iface->getUdpSocket = GetUdpSocket;
  return 1;
}

}  // namespace kyx::priv
