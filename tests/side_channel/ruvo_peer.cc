// ruvo_peer [registry folder]: the other process of the RUVO side-channel tests. It reads one
// command per line on stdin and answers with lines on stdout; transfers run
// on threads of their own and answer when they end. Ends when stdin closes.
//
//   listen                       "listening <port>"
//   accept                       "accepted" | "accept failed"
//   connect <port>               "connected" | "connect failed <why>"
//   open server|client           a bare socket channel: "opened <result> <opened events>"
//   send <seed> <bytes> <chunk>  "sent ok|failed <bytes> <fulls> <why>"
//   recv <seed> <bytes>          "received ok|failed <bytes> <why>"
//   echo                         sends back what arrives until the channel closes
//   close                        "closed <result> <closed events>"
//   agent <capabilities>         a type-3 side channel, agent end: "secret <hex>",
//                                then "agent connected" | "agent failed"; it sends
//                                back every context it receives
//   count                        "count <contexts received> <payload bytes>"
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "channel/channel_ctx.h"
#include "channel/variant.h"
#include "lib/pollDefault/poll.h"
#include "platform/testing/registry_roots.h"
#include "sidechannel/asock_chan_table.h"
#include "sidechannel/side_channel_connection.h"
#include "sidechannel/testing/loopback_vchan.h"
#include "tests/support/ruvo_pair.h"

namespace {

using kyx::testing::RuvoPairEnd;

std::mutex gOut;

void Line(const std::string& text) {
  std::lock_guard<std::mutex> guard(gOut);
  std::fprintf(stdout, "%s\n", text.c_str());
  std::fflush(stdout);
}

struct Agent {
  kyx::testing::RecordingChannel channel{1};
  kyx::RCPtr<kyx::SideChannelConnection> side;
  std::atomic<uint64_t> contexts{0}, bytes{0};
};

// A copy of a received context, for the way back.
kyx::ChannelCtx* Echo(kyx::ChannelCtx* in, bool miniRpc) {
  auto* out = new kyx::ChannelCtx();
  out->SetType(in->GetType());
  uint32_t object = 0, request = 0;
  in->GetObjectAndRequestId(&object, &request);
  out->SetObjectAndRequestId(object, request);
  out->SetCommand(in->GetCommand());
  out->options = in->options;
  kyx::Variant* blob = in->GetParam(miniRpc ? 0 : 2);
  if (!miniRpc) {
    out->AppendParam(kyx::Variant(static_cast<int32_t>(in->GetCommand())));
    out->AppendParam(kyx::Variant("text"));
  }
  if (blob != nullptr) {
    RpcBlob copy{blob->value.blob.size, blob->value.blob.data};
    out->AppendParam(kyx::Variant(&copy));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // The side channel reads its handshake time to live from the machine
  // store: the test's folder when it names one (so a killed peer leaves
  // nothing behind), else a folder of this process's own.
  char pattern[] = "/tmp/kyx-ruvo-peer-XXXXXX";
  const bool own = argc < 2;
  const std::string folder = own ? mkdtemp(pattern) : argv[1];
  kyx::testing::UseRegistryRootsIn(folder);
  Poll_InstallDefault();
  std::vector<std::thread> workers;
  Agent agent;
  {
    RuvoPairEnd end;
    if (!end.started()) {
      Line("start failed");
      return 3;
    }
    AsyncSocket* socket = nullptr;
    uint32_t handle = 0;
    std::string name;
    void* context = nullptr;
    std::string text;
    while (std::getline(std::cin, text)) {
      std::istringstream in(text);
      std::string command;
      in >> command;
      if (command == "listen") {
        uint16_t port = 0;
        std::string error;
        Line(end.Listen(&port, &error) ? "listening " + std::to_string(port) : "listen failed");
      } else if (command == "accept") {
        socket = end.Accept(10000);
        Line(socket != nullptr ? "accepted" : "accept failed");
      } else if (command == "connect") {
        unsigned port = 0;
        in >> port;
        std::string error;
        socket = end.Connect("127.0.0.1", static_cast<uint16_t>(port), 10000, &error);
        Line(socket != nullptr ? "connected" : "connect failed " + error);
      } else if (command == "open") {
        std::string side;
        in >> side;
        const int32_t r = end.OpenChannel(side == "server", socket, &handle, &name, &context);
        Line("opened " + std::to_string(r) + " " +
             std::to_string(kyx::testing::ChannelEvents::Count(context, kyx::vchan::kEventOpened)));
      } else if (command == "send") {
        uint64_t seed = 0, bytes = 0;
        uint32_t chunk = 0;
        in >> seed >> bytes >> chunk;
        workers.emplace_back([=] {
          auto r = kyx::testing::SendStream(handle, seed, bytes, chunk, 120000);
          Line(std::string("sent ") + (r.ok ? "ok " : "failed ") + std::to_string(r.bytes) + " " +
               std::to_string(r.fulls) + " " + r.error);
        });
      } else if (command == "recv") {
        uint64_t seed = 0, bytes = 0;
        in >> seed >> bytes;
        workers.emplace_back([=] {
          auto r = kyx::testing::ReceiveStream(handle, name, seed, bytes, 120000);
          Line(std::string("received ") + (r.ok ? "ok " : "failed ") + std::to_string(r.bytes) +
               " " + r.error);
        });
      } else if (command == "echo") {
        workers.emplace_back([=] {
          std::vector<uint8_t> buffer(65536);
          for (;;) {
            uint32_t got = 0;
            int32_t r = kyx::asock_chan_recv(handle, buffer.data(), 65536, &got, 0);
            if (r == kyx::vchan::kEmpty) {
              usleep(500);
              continue;
            }
            if (r != kyx::vchan::kSuccess) return;
            uint32_t done = 0;
            while (done < got) {
              uint32_t sent = 0;
              r = kyx::asock_chan_send(handle, buffer.data() + done, got - done, &sent, 0);
              done += sent;
              if (r == kyx::vchan::kFull)
                usleep(500);
              else if (r != kyx::vchan::kSuccess)
                return;
            }
          }
        });
      } else if (command == "close") {
        const int32_t r = kyx::asock_chan_close(handle, 1, 0);
        Line("closed " + std::to_string(r) + " " +
             std::to_string(kyx::testing::ChannelEvents::Count(context, kyx::vchan::kEventClosed)));
      } else if (command == "agent") {
        uint32_t capabilities = 0;
        in >> capabilities;
        agent.side =
            end.MakeSideChannel(&agent.channel, "RPC#ruvo#1", true, capabilities, socket, 5);
        agent.side->SetObjectHandle(11);
        kyx::SharedSecret secret;
        if (agent.side == nullptr || !agent.side->GenerateSharedSecret(&secret)) {
          Line("agent failed");
          continue;
        }
        const bool miniRpc = agent.side->IsMiniRpc();
        kyx::SideChannelConnection* side = agent.side.get();
        agent.channel.keepReceived = false;
        agent.channel.onReceive = [&agent, side, miniRpc](kyx::ChannelCtx* c) {
          kyx::Variant* blob = c->GetParam(miniRpc ? 0 : 2);
          agent.contexts.fetch_add(1);
          if (blob != nullptr) agent.bytes.fetch_add(blob->value.blob.size);
          side->Send(Echo(c, miniRpc));
        };
        Line("secret " + kyx::testing::SecretToHex(secret));
        kyx::WipeSecret(&secret);
        if (!agent.side->Connect()) {
          Line("agent failed");
          continue;
        }
        workers.emplace_back([&agent] {
          const bool ok = agent.channel.WaitFor(
              [](kyx::testing::RecordingChannel& c) {
                return !c.connected.empty() || !c.failed.empty();
              },
              60000);
          bool connected = false;
          agent.channel.WaitFor([&](kyx::testing::RecordingChannel& c) {
            connected = !c.connected.empty();
            return true;
          });
          Line(ok && connected ? "agent connected" : "agent failed");
        });
      } else if (command == "count") {
        Line("count " + std::to_string(agent.contexts.load()) + " " +
             std::to_string(agent.bytes.load()));
      } else {
        Line("unknown " + command);
      }
    }
    if (agent.side != nullptr) agent.side->Close();
    if (handle != 0) kyx::asock_chan_close(handle, 1, 0);
    for (std::thread& t : workers) t.join();
    agent.side = nullptr;
  }
  Poll_Exit();
  kyx::testing::DropRegistryRoots();
  if (own) {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  return 0;
}
