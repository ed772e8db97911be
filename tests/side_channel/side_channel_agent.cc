// The agent end of the two-process side-channel tests: loads the vendor's
// vchan library through the loader, makes a PCoIP side channel with its
// secret, opens it and writes "ready <name> <id> <key>" into the status
// file for the test process (the folder is the session's private one),
// then plays one role:
//
//   side_channel_agent <status file> echo <count>
//       sends <count> contexts and checks the <count> the client sends, in
//       order; writes "done <bad>" and waits for the client to close;
//       exits 0 when everything matched, 2 when the channel failed first.
//   side_channel_agent <status file> midframe
//       writes a frame header and part of its body, writes "sent" and
//       waits to be killed.
//   side_channel_agent <status file> stream
//       sends contexts until the channel fails, then writes "failed" and
//       exits 0 (for the drop tests).
//   side_channel_agent <status file> bench <socket path>
//       for the benchmark: answers kBenchEcho with the same blob and
//       kBenchSync with an empty reply, takes kBenchStream; serves the same
//       over a plain Unix socket at <socket path>; exits when the channel
//       fails.
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "backends/pcoip_vchan_loader.h"
#include "channel/pcoip_vchan_api.h"
#include "sidechannel/side_channel_connection.h"
#include "sidechannel/testing/loopback_vchan.h"
#include "tests/side_channel/side_channel_messages.h"
#include "tests/support/agent_start.h"

namespace {

using namespace kyx;

bool WaitLinked(const PCoIPVChanAPI* record) {
  for (int i = 0; i < 2000; ++i) {
    if (CallVChanGetConnectState(record) == 1) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 64;
  const char* status = argv[1];
  std::string mode = argv[2];
  PCoIPVChanAPI record;
  if (!testing::LoadVChanLibrary(&record)) return 10;
  if (!WaitLinked(&record)) return 11;
  // The library stays mapped until the process ends: what its process-wide
  // tables hold (the named receive events among them) stays reachable for
  // the leak check at exit instead of being reported once it is unloaded.
  Dl_info info{};
  void* entry = record.sessionAware ? reinterpret_cast<void*>(record.vchanEx.open)
                                    : reinterpret_cast<void*>(record.vchan.open);
  if (entry != nullptr && dladdr(entry, &info) != 0 && info.dli_fname != nullptr) {
    dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
  }
  int exitCode = 0;
  {
    testing::RecordingChannel channel(1);
    std::thread raw;
    if (mode == "bench") {
      if (argc < 4) return 64;
      channel.keepReceived = false;
      raw = std::thread(testing::ServeRawPeer, std::string(argv[3]));
    }
    RCPtr<SideChannelConnection> connection =
        CreateSideChannelConnection(&channel, testing::kSideChannelTestName, "RPC#sidechan",
                                    kSideChannelPcoip, 0x8 | 0x800, &record, nullptr, nullptr);
    connection->SetSideChannelHandle(3);
    connection->SetObjectHandle(testing::kSideChannelTestObject);
    connection->SetOpenConfig(kSideChannelCfgPrioMedEvent);
    char name[kPcoipSideChanNameSize];
    SharedSecret secret;
    if (!connection->GeneratePCoIPSideChanName(name) ||
        !connection->GenerateSharedSecret(&secret) || !connection->Connect()) {
      return 12;
    }
    if (mode == "bench") {
      channel.onReceive = [&connection](ChannelCtx* context) {
        const uint32_t command = context->GetCommand();
        if (command != testing::kBenchEcho && command != testing::kBenchSync) return;
        auto* reply = new ChannelCtx();
        reply->SetType(kCtxTypeReply);
        uint32_t object = 0, request = 0;
        context->GetObjectAndRequestId(&object, &request);
        reply->SetObjectAndRequestId(object, request);
        reply->SetCommand(command);
        Variant* blob = context->GetParam(0);
        if (command == testing::kBenchEcho && blob != nullptr) reply->AppendParam(*blob);
        if (command == testing::kBenchSync) {
          RpcBlob none{0, nullptr};
          reply->AppendParam(Variant(&none));
        }
        connection->Send(reply);
      };
    }
    testing::WriteStatus(status, testing::ReadyLine(name, secret).c_str());
    WipeSecret(&secret);
    if (!channel.WaitFor([](testing::RecordingChannel& c) { return !c.connected.empty(); },
                         60000)) {
      return 13;
    }
    auto failed = [](testing::RecordingChannel& c) { return !c.failed.empty(); };
    if (mode == "echo") {
      if (argc < 4) return 64;
      const uint32_t count = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
      for (uint32_t i = 0; i < count; ++i) connection->Send(testing::MakeMessage(1, i));
      bool all = channel.WaitFor(
          [&](testing::RecordingChannel& c) {
            return c.received.size() >= count || !c.failed.empty();
          },
          120000);
      uint32_t bad = 0;
      channel.WaitFor(
          [&](testing::RecordingChannel& c) {
            if (c.received.size() != count) ++bad;
            for (uint32_t i = 0; i < c.received.size() && i < count; ++i) {
              if (!testing::MatchesMessage(c.received[i].get(), 0, i)) ++bad;
            }
            return true;
          },
          0);
      testing::WriteStatus(status, ("done " + std::to_string(bad)).c_str());
      channel.WaitFor(failed, 60000);
      exitCode = all && bad == 0 ? 0 : 2;
    } else if (mode == "midframe") {
      // A header that promises 100000 bytes of body, and 5000 of them.
      std::vector<uint8_t> bytes(24 + 5000, 0x5A);
      const uint32_t length = 24 + 100000;
      bytes[0] = static_cast<uint8_t>(length >> 24);
      bytes[1] = static_cast<uint8_t>(length >> 16);
      bytes[2] = static_cast<uint8_t>(length >> 8);
      bytes[3] = static_cast<uint8_t>(length);
      for (size_t i = 4; i < 24; ++i) bytes[i] = 0;
      size_t at = 0;
      while (at < bytes.size()) {
        uint32_t sent = 0;
        int32_t r = CallVChanSend(&record, connection->GetTransportHandle(), bytes.data() + at,
                                  static_cast<uint32_t>(bytes.size() - at), &sent, 1000);
        if (r != 0 && r != vchan::kTimeout && r != vchan::kFull) return 14;
        at += sent;
      }
      testing::WriteStatus(status, "sent");
      for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    } else if (mode == "bench") {
      channel.WaitFor(failed, 24 * 3600 * 1000u);
    } else if (mode == "stream") {
      for (uint32_t i = 0; !channel.WaitFor(failed, 0); ++i) {
        connection->Send(testing::MakeMessage(1, i % 1000));
        if (i % 16 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      testing::WriteStatus(status, "failed");
    } else {
      exitCode = 64;
    }
    connection->Close();
    if (raw.joinable()) raw.join();
  }
  PCoIPVChanAPI::Unload(&record, false);
  return exitCode;
}
