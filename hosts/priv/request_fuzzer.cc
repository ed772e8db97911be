// Fuzzes kyx-privd's request reader: each input is a run of packets, every
// one prefixed by a length byte; what decodes is filed and matched as the
// daemon does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hosts/priv/privd_registry.h"
#include "hosts/priv/privd_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kyx::priv::Registry registry;
  const auto start = kyx::priv::Clock::now();
  int owner = 0;
  while (size > 0) {
    size_t length = data[0];
    data++;
    size--;
    if (length > size) length = size;
    kyx::priv::Request request;
    std::string why;
    if (kyx::priv::DecodeRequest(data, length, &request, &why)) {
      // A request that decodes re-encodes to the same bytes.
      uint8_t again[kyx::priv::kRequestSize];
      kyx::priv::EncodeRequest(request, again);
      if (length != sizeof again || std::memcmp(again, data, sizeof again) != 0) std::abort();
      if (request.type == kyx::priv::RequestType::kTcp) {
        kyx::priv::Registration r;
        r.pid = request.pid;
        r.handle = request.handle;
        std::memcpy(r.authId, request.authId, sizeof r.authId);
        r.deadline = start + std::chrono::milliseconds(request.ttlMs);
        r.owner = owner++;
        size_t before = registry.size();
        bool added = registry.Add(r) == kyx::priv::Registry::AddResult::kAdded;
        if (registry.size() != before + (added ? 1 : 0)) std::abort();
        // Every other one is withdrawn, the rest matched by their auth id.
        if (added && (owner & 1) != 0 && !registry.TakeMatch(request.authId)) std::abort();
      }
    } else if (why.empty()) {
      std::abort();
    }
    data += length;
    size -= length;
  }
  registry.TakeExpired(start + std::chrono::milliseconds(1000));
  while (registry.NextDeadline()) registry.TakeExpired(*registry.NextDeadline());
  return 0;
}
