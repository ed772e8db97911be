// udp_impair_relay: the impairing UDP relay as a program of its own.
//
//   udp_impair_relay <listen host> <listen port> <server host> <server port>
//                    [--seed N] [--up k=v,...] [--down k=v,...] [--record FILE]
//
// Prints "relay <port>" once it listens. Commands on stdin, one a line,
// each answered with a line: "blackhole up|down|both on|off" ("ok"),
// "counts" ("up read R forwarded F lost L queue Q blackholed B duplicated D
// reordered O truncated T corrupted C", then the same for "down"), "quit"
// (or the end of stdin) stops it; --record then writes one line per
// datagram: "<up|down> <time> <size> <fate> <arrival> <length>" plus the
// words reordered, duplicated, corrupted, truncated that apply.
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <iostream>
#include <string>

#include "tests/support/udp_impair_relay/udp_impair_relay.h"

namespace {

using kyx::testing::RelayCounts;
using kyx::testing::RelayDirection;
using kyx::testing::UdpImpairRelay;

bool Resolve(const char* host, const char* port, kyx::platform::SocketAddress* out) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  if (getaddrinfo(host, port, &hints, &list) != 0 || list == nullptr) return false;
  memcpy(&out->storage, list->ai_addr, list->ai_addrlen);
  out->length = list->ai_addrlen;
  freeaddrinfo(list);
  return true;
}

void PrintCounts(const char* name, const RelayCounts& c) {
  printf(
      "%s read %llu forwarded %llu lost %llu queue %llu blackholed %llu duplicated %llu "
      "reordered %llu truncated %llu corrupted %llu\n",
      name, static_cast<unsigned long long>(c.read), static_cast<unsigned long long>(c.forwarded),
      static_cast<unsigned long long>(c.lost), static_cast<unsigned long long>(c.queueDropped),
      static_cast<unsigned long long>(c.blackholed), static_cast<unsigned long long>(c.duplicated),
      static_cast<unsigned long long>(c.reordered), static_cast<unsigned long long>(c.truncated),
      static_cast<unsigned long long>(c.corrupted));
}

const char* FateName(kyx::testing::LinkFate::Kind k) {
  switch (k) {
    case kyx::testing::LinkFate::kDelivered:
      return "delivered";
    case kyx::testing::LinkFate::kLost:
      return "lost";
    case kyx::testing::LinkFate::kQueueDrop:
      return "queue-drop";
    case kyx::testing::LinkFate::kBlackholed:
      return "blackholed";
  }
  return "?";
}

int Usage() {
  fprintf(stderr,
          "usage: udp_impair_relay <listen host> <listen port> <server host> <server port> "
          "[--seed N] [--up k=v,...] [--down k=v,...] [--record FILE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return Usage();
  kyx::platform::SocketAddress listen, server;
  if (!Resolve(argv[1], argv[2], &listen) || !Resolve(argv[3], argv[4], &server)) {
    fprintf(stderr, "udp_impair_relay: bad address\n");
    return 2;
  }
  kyx::testing::SimLink up, down;
  uint64_t seed = 1;
  const char* record = nullptr;
  for (int i = 5; i < argc; i += 2) {
    if (i + 1 >= argc) return Usage();
    const std::string flag = argv[i];
    if (flag == "--seed") {
      seed = strtoull(argv[i + 1], nullptr, 10);
    } else if (flag == "--up" || flag == "--down") {
      if (!kyx::testing::ParseSimLink(argv[i + 1], flag == "--up" ? &up : &down)) {
        fprintf(stderr, "udp_impair_relay: bad link %s\n", argv[i + 1]);
        return 2;
      }
    } else if (flag == "--record") {
      record = argv[i + 1];
    } else {
      return Usage();
    }
  }
  UdpImpairRelay relay;
  std::string error;
  if (!relay.Start(listen, server, up, down, seed, &error)) {
    fprintf(stderr, "udp_impair_relay: %s\n", error.c_str());
    return 1;
  }
  printf("relay %u\n", relay.port());
  fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    char which[16] = "", state[16] = "";
    if (line == "quit") break;
    if (line == "counts") {
      PrintCounts("up", relay.Counts(kyx::testing::kRelayUp));
      PrintCounts("down", relay.Counts(kyx::testing::kRelayDown));
    } else if (sscanf(line.c_str(), "blackhole %15s %15s", which, state) == 2 &&
               (strcmp(state, "on") == 0 || strcmp(state, "off") == 0) &&
               (strcmp(which, "up") == 0 || strcmp(which, "down") == 0 ||
                strcmp(which, "both") == 0)) {
      const bool on = strcmp(state, "on") == 0;
      if (strcmp(which, "down") != 0) relay.SetBlackhole(kyx::testing::kRelayUp, on);
      if (strcmp(which, "up") != 0) relay.SetBlackhole(kyx::testing::kRelayDown, on);
      printf("ok\n");
    } else {
      printf("unknown command\n");
    }
    fflush(stdout);
  }
  relay.Stop();
  if (record != nullptr) {
    FILE* f = fopen(record, "w");
    if (f == nullptr) {
      fprintf(stderr, "udp_impair_relay: cannot write %s\n", record);
      return 1;
    }
    for (const kyx::testing::RelayRecord& r : relay.Records()) {
      fprintf(f, "%s %.6f %zu %s %.6f %zu%s%s%s%s\n",
              r.direction == kyx::testing::kRelayUp ? "up" : "down", r.sentAt, r.size,
              FateName(r.fate.kind), r.fate.arrivesAt, r.fate.length,
              r.fate.reordered ? " reordered" : "", r.fate.duplicated ? " duplicated" : "",
              r.fate.corrupted ? " corrupted" : "", r.fate.truncated ? " truncated" : "");
    }
    fclose(f);
  }
  return 0;
}
