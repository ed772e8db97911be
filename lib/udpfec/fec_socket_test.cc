// FEC connections on the simulated host: handshake histories, the opening
// and established transitions by crafted datagram, the listener's children
// and accept queue, the timers, and the mends.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/hashMap/hash_map.h"
#include "lib/misc/testing/log_hooks_capture.h"
#include "lib/misc/testing/python_peer.h"
#include "lib/udpfec/fec_format.h"
#include "lib/udpfec/fec_host.h"
#include "lib/udpfec/fec_socket.h"
#include "lib/udpfec/fec_socket_internal.h"
#include "lib/udpfec/testing/fixed_cc.h"
#include "lib/udpfec/testing/sim_host.h"

namespace kyx::testing {
namespace {

using kyx::platform::DatagramPiece;
using kyx::platform::SocketAddress;

// Gives every connection on the simulated host the same controller settings, so the exact times
// and statistics in these tests don't depend on an adapting window. StatisticsLines expects the 16
// in its controller line and the 1000 in its bandwidth-delay value.
bool FixedFactory(FECCcPort* port, double, void*) {
  return FixedCcCreate(port, 16, 1000.0, 3.0);
}

// Skips the MAC and parses the header behind it. The datagram's size is not checked here, so it
// must be at least a MAC and a header long.
FECHeader HeaderOf(const std::string& datagram) {
  FECHeader h{};
  FECHeader_Read(reinterpret_cast<const uint8_t*>(datagram.data()) + kFECMacSize, kFECHeaderSize,
                 &h);
  return h;
}

uint32_t FlagsOf(const SimDatagram& d) {
  return HeaderOf(d.bytes).flags;
}

// The reverse of HeaderOf. The MAC is left as zeros, which the sockets in these tests accept
// because they are created without a key.
std::string Datagram(const FECHeader& h, const std::string& payload = "") {
  uint8_t header[kFECHeaderSize];
  FECHeader_Write(header, &h);
  return std::string(kFECMacSize, '\0') +
         std::string(reinterpret_cast<char*>(header), sizeof(header)) + payload;
}

// Small rows and windows, so that many connections stay cheap.
FECSocketOptions SmallOptions() {
  FECSocketOptions o;
  FECSocket_DefaultOptions(&o);
  // Must still pass FECSocketVerifyOptions: 100 - 44 = 56 is a multiple of 4, and the window of 16
  // is a power of two. TransitionTable counts on the 16 when it sends a count of 17.
  o.maxLowLevelPacketSize = 100;
  o.maxWindowSize = 16;
  return o;
}

// The reasons logged for a socket's transitions to `state`.
std::vector<std::string> Reasons(int serial, const char* state) {
  std::vector<std::string> out;
  const std::string prefix =
      "socket " + std::to_string(serial) + " transition to state " + state + ", reason ";
  for (const CapturedLine& l : CapturedLogLines()) {
    if (l.text.rfind(prefix, 0) == 0) {
      const std::string rest = l.text.substr(prefix.size());
      // The log line goes on with a reference count that varies, so the reason is cut off before
      // it. A line without that tail is kept whole.
      out.push_back(rest.substr(0, rest.find(" refCount")));
    }
  }
  return out;
}

// Counts lines, not occurrences: a line that contains the text twice adds 1.
int CountLines(const std::string& needle) {
  int n = 0;
  for (const CapturedLine& l : CapturedLogLines()) n += l.text.find(needle) != std::string::npos;
  return n;
}

// A raw UDP end on the simulated network that speaks the format by hand.
struct RawPeer {
  SimHost* sim;
  int fd;
  // Headers in order of arrival, without their payloads. Tests index this, and clear it to look at
  // later replies alone.
  std::vector<FECHeader> received;

  // The host keeps this object's address as callback data. The peer therefore must not move while
  // watched, which is why lists of peers hold pointers, and the watch must be removed if the
  // simulation runs on after the peer is gone.
  RawPeer(SimHost* s, const SocketAddress& at) : sim(s), fd(s->OpenSocket(at)) {
    FECHost_WatchFd(sim->host(), fd, this, Read);
  }
  static void Read(void* cd, int fd) {
    auto* p = static_cast<RawPeer*>(cd);
    char buf[4096];
    int n;
    // Drains the descriptor until a receive fails, so several datagrams that arrive together are
    // recorded by one call.
    while ((n = FECHost_ReceiveDatagram(p->sim->host(), fd, buf, sizeof(buf), nullptr, nullptr)) >=
           0) {
      p->received.push_back(HeaderOf(std::string(buf, n)));
    }
  }
  void Send(const SocketAddress& to, const FECHeader& h, const std::string& payload = "") {
    const std::string d = Datagram(h, payload);
    const DatagramPiece piece{d.data(), d.size()};
    FECHost_SendDatagram(sim->host(), fd, &piece, 1, to, nullptr, 0);
  }
  SocketAddress address() const { return sim->LocalAddress(fd); }
};

// A header without rows, since count stays 0. Callers that send rows set count and codingMode
// themselves. The default packet number 7 is the one the raw peers start from, so a later row
// needs a higher one to count as new.
FECHeader Hdr(uint32_t flags, uint32_t seq, uint32_t ack, uint32_t pktNum = 7) {
  FECHeader h{};
  h.flags = flags;
  h.seq = seq;
  h.ack = ack;
  h.pktNum = pktNum;
  h.wnd = 2;
  h.inSync = 1;
  h.codingMode = 2;
  return h;
}

// A child accepted from a raw peer whose rows and acknowledgements the test
// writes by hand. The peer's rows start at 101.
struct RawLink {
  SimHost* sim;
  RawPeer peer;
  SocketAddress to;
  FECSocket* child = nullptr;
  uint32_t ack = 0;  // what the peer acknowledges of the child's rows
  // The last packet number used. Row raises it before sending, so the first row carries 8; Control
  // sends the current number again.
  uint32_t pktNum = 7;
  uint32_t wnd = 2;

  RawLink(SimHost* s, const SocketAddress& at, uint16_t port = 7000)
      : sim(s), peer(s, SimAddress("10.0.0.9", port)), to(at) {}
  // Ends the watch so that the host can't call into a destroyed peer while the fixture's
  // destructor runs the simulation on.
  ~RawLink() { FECHost_WatchFd(sim->host(), peer.fd, nullptr, nullptr); }

  // The newest packet number of the child's, and how many of its
  // row-carrying datagrams arrived.
  uint32_t Echo() const {
    // The highest number in plain unsigned order, and 0 before anything has arrived.
    uint32_t e = 0;
    for (const FECHeader& h : peer.received) e = std::max(e, h.pktNum);
    return e;
  }
  uint32_t Count() const { return CountFrom(0); }
  // Row-carrying datagrams that arrived after the first `from`.
  uint32_t CountFrom(size_t from) const {
    uint32_t n = 0;
    // The comparison adds 1 for a datagram with rows and 0 for a control datagram. A test can pass
    // the earlier size of received to count what came after that moment.
    for (size_t i = from; i < peer.received.size(); ++i) n += peer.received[i].count > 0;
    return n;
  }
  // Echo and count are worked out from what has arrived by now, so a header reports to the child
  // just what this peer has received up to the time of sending. The ack and wnd fields are
  // whatever the test last set.
  FECHeader Base(uint32_t flags, uint32_t seq) const {
    FECHeader h = Hdr(flags, seq, ack, pktNum);
    h.echoPktNum = Echo();
    h.rcvCount = Count();
    h.wnd = wnd;
    return h;
  }
  // A source row at `seq` with `text`; its chunk header says `chunk` bytes
  // (the text's length unless given).
  void Row(uint32_t seq, const std::string& text, uint32_t flags = kFECFlagACK, int chunk = -1) {
    // Raised first so that each row has a packet number of its own; a repeated number would be
    // counted once by the child.
    ++pktNum;
    FECHeader h = Base(flags, seq);
    // One row with coding mode 0 is a source row. Its payload is a 4-byte chunk header and then
    // the text.
    h.count = 1;
    h.codingMode = 0;
    uint8_t header[4];
    // The stated length can differ from the text's real length, which is how CorruptChunkResets
    // makes a chunk that reaches beyond its row.
    FECChunkHeader_Write(header, chunk < 0 ? static_cast<uint32_t>(text.size()) : chunk);
    peer.Send(to, h, std::string(reinterpret_cast<char*>(header), 4) + text);
  }
  void Control(uint32_t flags, uint32_t seq) { peer.Send(to, Base(flags, seq)); }
};

// Runs each test on a fresh simulated network and checks at the end that nothing is left behind.
// Sockets handed to Own are closed and released by the destructor, so a test can return early from
// an ASSERT without leaking them.
class FecSocketTest : public ::testing::Test {
 protected:
  FecSocketTest() : sim(7), listenAddr(SimAddress("10.0.0.2", 5000)) {
    SimLink link;
    // 10 ms one way. A datagram sent now is answered within 20 ms, which is why the tests run for
    // 0.02 after a send.
    link.delay = 0.01;
    sim.SetDefaultLink(link);
    // Set before any socket exists, so that all connections of the test get the fixed controller.
    FECHost_SetCcFactory(sim.host(), FixedFactory, nullptr);
    ClearCapturedLogLines();
    // Counted before the test creates sockets, so that the check at the end is about this test's
    // sockets alone.
    baseline = FECSocketLiveCount();
  }

  ~FecSocketTest() override {
    // The sockets are closed while their references are still held. The 30 s that follow cover the
    // roughly ten seconds a close takes when the peer doesn't answer. After the releases the
    // simulation runs once more, so that what they set off is done before timers and sockets are
    // counted.
    for (FECSocket* s : owned) FECSocketDoClose(s);
    sim.RunFor(30);
    for (FECSocket* s : owned) FECSocket_Release(s);
    sim.RunFor(1);
    EXPECT_TRUE(sim.Idle()) << sim.PendingTimers() << " timers left";
    EXPECT_EQ(FECSocketLiveCount(), baseline);
  }

  // Takes over one reference from the caller, to be released once by the destructor. A null socket
  // is passed through and not recorded.
  FECSocket* Own(FECSocket* s) {
    if (s != nullptr) owned.push_back(s);
    return s;
  }

  FECSocket* Listen(const FECSocketOptions* o = nullptr) {
    FECSocket* l = Own(FECSocketCreate(sim.host(), true, 0, nullptr, 0, o));
    EXPECT_EQ(FECSocket_Listen(l, &listenAddr, 1), 0);
    return l;
  }

  // Without a descriptor, -1 makes the socket create its own. The tag 0x1234 is what the handshake
  // test looks for in the SYN.
  FECSocket* Connect(const FECSocketOptions* o = nullptr, int fd = -1) {
    FECSocket* c = Own(FECSocketCreate(sim.host(), false, 0x1234, nullptr, 0, o));
    EXPECT_EQ(FECSocketDoConnect(c, &listenAddr, 1, 0, fd), 0);
    return c;
  }

  // Returns null when nothing can be accepted; the reason can then be read from the listener's
  // last error. An accepted child's reference goes to the fixture.
  FECSocket* Accept(FECSocket* l) {
    FECSocket* child = nullptr;
    if (FECSocketDoAccept(l, &child) != 0) return nullptr;
    return Own(child);
  }

  // The listener's children, whatever their state.
  static std::vector<FECSocket*> Children(FECSocket* l) {
    // The pointers are borrowed. A test that keeps a child while it may be closed and reaped must
    // take a reference first.
    std::vector<FECSocket*> out;
    HashMap_Iterate(
        l->childMap,
        [](void*, void* data, void* cd) {
          static_cast<std::vector<FECSocket*>*>(cd)->push_back(*static_cast<FECSocket**>(data));
        },
        false, &out);
    return out;
  }

  // Establishes `link`'s child through the listener `l`.
  void RawAccept(FECSocket* l, RawLink* link) {
    // The SYN uses up number 100, so the peer's rows start at 101 as RawLink says; the child's own
    // start one past the number in its reply in the same way. A failed ASSERT here leaves just
    // this function, with the child still null.
    link->peer.Send(listenAddr, Hdr(kFECFlagSYN, 100, 0, 7));
    sim.RunFor(0.02);
    ASSERT_EQ(link->peer.received.size(), 1u);
    link->ack = FECSeqAdd(link->peer.received[0].seq, 1);
    link->Control(kFECFlagACK, 101);
    sim.RunFor(0.02);
    link->child = Accept(l);
    ASSERT_NE(link->child, nullptr);
  }

  SimHost sim;
  SocketAddress listenAddr;
  std::vector<FECSocket*> owned;
  int baseline = 0;
};

// ---------------------------------------------------------------------------
// Handshake histories.

struct History {
  const char* name;
  // Which datagrams the network loses, duplicates or delays, by flags and
  // by how many with those flags went before.
  std::function<SimAction(uint32_t flags, int nth)> fate;
  // Seconds after the connect call, counted with the 10 ms link delay and the time lost to
  // repeats.
  double establishedBy;  // both ends ESTABLISHED by then
};

TEST_F(FecSocketTest, HandshakeHistoriesEstablishOnce) {
  const uint32_t kSyn = kFECFlagSYN, kSynAck = kFECFlagSYN | kFECFlagACK, kAck = kFECFlagACK;
  // The limits follow from the SYN repeats after 0.05, 0.075 and 0.1125 s. With three SYNs lost,
  // the fourth goes out at 0.2375 and three trips of 10 ms end at 0.2675, inside the 0.3 allowed.
  // A clean handshake needs those three trips alone, 0.03 of its 0.05.
  const History histories[] = {
      {"clean", [](uint32_t, int) { return SimAction{}; }, 0.05},
      {"first SYN lost",
       [=](uint32_t f, int n) {
         return SimAction{f == kSyn && n == 0, false, 0};
       },
       0.1},
      {"three SYNs lost",
       [=](uint32_t f, int n) {
         return SimAction{f == kSyn && n < 3, false, 0};
       },
       0.3},
      {"SYN|ACK lost",
       [=](uint32_t f, int n) {
         return SimAction{f == kSynAck && n == 0, false, 0};
       },
       0.2},
      {"last ACK lost",
       [=](uint32_t f, int n) {
         return SimAction{f == kAck && n == 0, false, 0};
       },
       0.2},
      {"SYN duplicated",
       [=](uint32_t f, int) {
         return SimAction{false, f == kSyn, 0};
       },
       0.1},
      {"SYN|ACK duplicated",
       [=](uint32_t f, int) {
         return SimAction{false, f == kSynAck, 0};
       },
       0.1},
      {"SYN|ACK overtaken by a repeated SYN",
       [=](uint32_t f, int n) {
         return SimAction{false, false, f == kSynAck && n == 0 ? 0.1 : 0};
       },
       0.3},
      {"last ACK late behind a repeated SYN|ACK",
       [=](uint32_t f, int n) {
         return SimAction{false, false, f == kAck && n == 0 ? 0.12 : 0};
       },
       0.3},
  };
  for (const History& h : histories) {
    SCOPED_TRACE(h.name);
    std::map<uint32_t, int> seen;
    // The count is kept for each exact combination of flags, so a SYN and a SYN|ACK are numbered
    // apart. The filter refers to h and seen, which end with this pass of the loop, so it has to
    // be removed before then.
    sim.SetFilter([&](const SimDatagram& d) { return h.fate(FlagsOf(d), seen[FlagsOf(d)]++); });
    FECSocket* l = Listen();
    FECSocket* c = Connect();
    sim.RunFor(h.establishedBy);
    EXPECT_EQ(FECSocket_GetState(c), FEC_ESTABLISHED);
    FECSocket* child = Accept(l);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(FECSocket_GetState(child), FEC_ESTABLISHED);
    FECSocket* again = nullptr;
    // A second accept must find the queue empty (10035, would block): lost, late or doubled
    // datagrams may not queue the connection twice.
    EXPECT_EQ(FECSocketDoAccept(l, &again), -1);
    EXPECT_EQ(FECSocket_GetLastError(l), 10035);
    EXPECT_EQ(Children(l).size(), 1u);
    // Established both ways and in sync: nothing more is sent.
    sim.RunFor(2);
    // Two seconds let late repeats die down. From here the count of captured datagrams must stand
    // still for five more seconds, less than the default keepalive time.
    const size_t quiet = sim.captured().size();
    sim.RunFor(5);
    EXPECT_EQ(sim.captured().size(), quiet);
    EXPECT_EQ(FECSocket_GetState(c), FEC_ESTABLISHED);
    EXPECT_EQ(FECSocket_GetState(child), FEC_ESTABLISHED);
    // The same order as in the destructor, done here so that the listening address is free for the
    // next history. Clearing owned keeps the destructor from releasing these sockets a second
    // time.
    for (FECSocket* s : owned) FECSocketDoClose(s);
    sim.RunFor(30);
    for (FECSocket* s : owned) FECSocket_Release(s);
    owned.clear();
    sim.SetFilter(nullptr);
    sim.RunFor(1);
  }
}

TEST_F(FecSocketTest, HandshakeFieldsAsTheDissectorReadsThem) {
  FECSocket* l = Listen();
  FECSocket* c = Connect();
  sim.RunFor(0.1);
  ASSERT_EQ(FECSocket_GetState(c), FEC_ESTABLISHED);
  ASSERT_GE(sim.captured().size(), 3u);
  // Nothing is lost or delayed on this link, so the first three captured datagrams are the
  // handshake in the order it was sent.
  const FECHeader syn = HeaderOf(sim.captured()[0].bytes);
  const FECHeader synAck = HeaderOf(sim.captured()[1].bytes);
  const FECHeader ack = HeaderOf(sim.captured()[2].bytes);
  EXPECT_EQ(syn.flags, kFECFlagSYN);
  EXPECT_EQ(syn.tag, 0x1234u);
  EXPECT_EQ(syn.ack, 0u);
  EXPECT_EQ(syn.count, 0u);
  EXPECT_EQ(syn.codingMode, 2u);
  EXPECT_EQ(synAck.flags, kFECFlagSYN | kFECFlagACK);
  EXPECT_EQ(synAck.tag, 0u);  // children have the tag 0
  EXPECT_EQ(synAck.ack, FECSeqAdd(syn.seq, 1));
  EXPECT_EQ(synAck.echoPktNum, syn.pktNum);
  EXPECT_EQ(ack.flags, kFECFlagACK);
  EXPECT_EQ(ack.seq, FECSeqAdd(syn.seq, 1));
  EXPECT_EQ(ack.ack, FECSeqAdd(synAck.seq, 1));
  EXPECT_EQ(ack.pktNum, syn.pktNum);  // control datagrams do not advance it
  for (const FECHeader* h : {&syn, &synAck}) {
    EXPECT_EQ(h->wnd, 2u);
    EXPECT_EQ(h->heldRows, 0u);
    EXPECT_EQ(h->unaOffset, 0u);
    EXPECT_EQ(h->inSync, 1u);
  }
  // The independent reader sees the same fields and zero MACs.
  std::vector<std::string> inputs;
  for (size_t i = 0; i < 3; ++i) inputs.push_back(sim.captured()[i].bytes);
  // Runs a separate Python reader over the raw bytes and prints one line for each datagram. The
  // second printed value tells whether the 16 MAC bytes are zero, which is the True at the end of
  // the expected text.
  const std::vector<std::string> lines =
      PythonPerInput("print(fec_dissect.dissect(b), b[:16] == bytes(16))", inputs,
                     std::string("os\nsys.path.insert(0, '") + KYX_UDPFEC_SOURCE_DIR +
                         "/testing')\nimport fec_dissect");
  ASSERT_EQ(lines.size(), 3u);
  auto expect = [](const FECHeader& h, const char* flags) {
    char buf[512];
    // The expected line is built from the fields as the C++ reader sees them, so the comparison
    // fails if the two readers disagree about where a field lies.
    snprintf(buf, sizeof(buf),
             "tag=%u seq=%u count=%u ack=%u wnd=%u pktNum=%u flags=%u heldRows=%u ackDelayMs=%u "
             "inSync=%u codingMode=%u rcvCount=%u unaOffset=%u echoPktNum=%u %s payload=0 True",
             h.tag, h.seq, h.count, h.ack, h.wnd, h.pktNum, h.flags, h.heldRows, h.ackDelayMs,
             h.inSync, h.codingMode, h.rcvCount, h.unaOffset, h.echoPktNum, flags);
    return std::string(buf);
  };
  EXPECT_EQ(lines[0], expect(syn, "SYN"));
  EXPECT_EQ(lines[1], expect(synAck, "SYN|ACK"));
  EXPECT_EQ(lines[2], expect(ack, "ACK"));
  (void)l;
}

TEST_F(FecSocketTest, UnansweredSynRepeatsAndClosesAtThreeSeconds) {
  // Nobody listens at the address.
  FECSocket* c = Connect();
  double closedAt = -1;
  // The callback has no captures and gets its output through the client data, so this has to be
  // set before the simulation runs.
  FECSocket_SetClientData(c, &closedAt);
  FECSocket_SetStateCb(c, [](FECSocket* s, void* cd) {
    if (s->state == FEC_CLOSED) *static_cast<double*>(cd) = FECSocketNow(s);
  });
  sim.RunFor(5);
  std::vector<double> synTimes;
  for (const SimDatagram& d : sim.captured()) {
    if (FlagsOf(d) == kFECFlagSYN) synTimes.push_back(d.sentAt);
  }
  ASSERT_GE(synTimes.size(), 7u);
  // The wait grows by half each time up to 0.2 s: 0.05, 0.075, 0.1125, 0.16875, and then 0.253 is
  // held at 0.2. Six gaps need the seven SYNs asserted above.
  const double gaps[] = {0.05, 0.075, 0.1125, 0.16875, 0.2, 0.2};
  for (size_t i = 0; i < std::size(gaps); ++i) {
    EXPECT_NEAR(synTimes[i + 1] - synTimes[i], gaps[i], 1e-9) << i;
  }
  EXPECT_EQ(FECSocket_GetState(c), FEC_CLOSED);
  EXPECT_NEAR(closedAt, 3.0, 1e-9);
  EXPECT_EQ(Reasons(FECSocket_GetSerial(c), "CLOSED"),
            std::vector<std::string>{"FECSocketRexmitCb"});
  EXPECT_EQ(CountLines("FECSocketRexmitCb: rexmitCount 3, closing"), 1);
  // Nothing after the close.
  EXPECT_LT(synTimes.back(), 3.0);
}

TEST_F(FecSocketTest, ConnectWithoutAnyAddressAborts) {
  FECSocket* c = Own(FECSocketCreate(sim.host(), false, 0, nullptr, 0, nullptr));
  EXPECT_EQ(FECSocketDoConnect(c, &listenAddr, 1, 0, 424242), -1);  // no such descriptor
  EXPECT_EQ(FECSocket_GetLastError(c), 10053);
  EXPECT_EQ(FECSocket_GetState(c), FEC_CLOSED);
  // An empty address list fails in the same place as the unknown descriptor before it, which makes
  // the two log lines counted next.
  EXPECT_EQ(FECSocketDoConnect(c, &listenAddr, 0, 0, -1), -1);
  EXPECT_EQ(CountLines("FECSocketDoConnect: FECHostSocket_Create failed"), 2);
}

TEST_F(FecSocketTest, CreationRefusals) {
  // One byte over the limit of 32 that the log line names.
  const uint8_t key[33] = {};
  EXPECT_EQ(FECSocketCreate(sim.host(), false, 0, key, 33, nullptr), nullptr);
  EXPECT_EQ(CountLines("Key size exceeds max of 32!"), 1);
  // Options the format or the matrices could not carry fail creation.
  for (uint32_t size : {1u, 48u, 50u}) {
    FECSocketOptions o;
    FECSocket_DefaultOptions(&o);
    o.maxLowLevelPacketSize = size;
    EXPECT_EQ(FECSocketCreate(sim.host(), false, 0, nullptr, 0, &o), nullptr) << size;
  }
  FECSocketOptions o;
  FECSocket_DefaultOptions(&o);
  // A power of two, so it is refused for being larger than 512 alone.
  o.maxWindowSize = 1024;
  EXPECT_EQ(FECSocketCreate(sim.host(), false, 0, nullptr, 0, &o), nullptr);
  // Sockets are numbered upwards.
  FECSocket* a = Own(FECSocketCreate(sim.host(), false, 0, nullptr, 0, nullptr));
  FECSocket* b = Own(FECSocketCreate(sim.host(), false, 0, nullptr, 0, nullptr));
  EXPECT_GT(FECSocket_GetSerial(a), 100);
  EXPECT_EQ(FECSocket_GetSerial(b), FECSocket_GetSerial(a) + 1);
}

// ---------------------------------------------------------------------------
// Transitions by crafted datagram.

struct Row {
  // One transition: a starting state, a datagram built from the numbers of that moment, and what
  // must follow. The datagram and reply are functions because the socket's own numbers are random
  // and known first when the row runs.
  const char* name;
  uint32_t start;  // FEC_SYN_SENT, FEC_SYN_RECEIVED or FEC_ESTABLISHED
  // The datagram, from the socket's numbers: its own next row (`snd`), the
  // peer's next row as it expects it (`rcv`).
  std::function<FECHeader(uint32_t snd, uint32_t rcv, uint32_t iss)> datagram;
  uint32_t end;
  const char* reason;  // of the transition to `end`, or null: no transition
  // The exact flags of the single reply that is expected.
  int replyFlags;      // -1: no reply
  // The reply's seq and ack from the same numbers and the datagram.
  std::function<std::pair<uint32_t, uint32_t>(uint32_t snd, uint32_t rcv, const FECHeader& in)>
      reply;
};

TEST_F(FecSocketTest, TransitionTable) {
  const uint32_t SYN = kFECFlagSYN, ACK = kFECFlagACK, RST = kFECFlagRST, FIN = kFECFlagFIN;
  const uint32_t kPeerIss = 5000;
  // The reply most rows expect: the socket's next row and the row it waits for, both unmoved by
  // the refused datagram.
  auto seqAck = [](uint32_t snd, uint32_t rcv, const FECHeader&) {
    return std::make_pair(snd, rcv);
  };
  // A reset that answers an unacceptable acknowledgement takes that number as its own seq and
  // acknowledges nothing.
  auto rstToAck = [](uint32_t, uint32_t, const FECHeader& in) {
    return std::make_pair(in.ack, 0u);
  };
  // Rows that start in FEC_SYN_SENT get rcv as 0, since the peer has sent nothing yet. An offset
  // of 600 is far beyond the 16-row window, so it stands for a datagram out of window, while small
  // offsets on snd acknowledge rows that were not sent.
  const Row rows[] = {
      {"ss,syn", FEC_SYN_SENT, [](uint32_t, uint32_t, uint32_t) { return Hdr(SYN, 700, 0); },
       FEC_CLOSED, "ss,syn", RST | ACK,
       [](uint32_t, uint32_t, const FECHeader& in) { return std::make_pair(0u, in.seq + 1); }},
      {"ss,ack below", FEC_SYN_SENT,
       [](uint32_t, uint32_t, uint32_t iss) { return Hdr(ACK, 700, iss); }, FEC_SYN_SENT, nullptr,
       RST, rstToAck},
      {"ss,ack beyond", FEC_SYN_SENT,
       [](uint32_t snd, uint32_t, uint32_t) { return Hdr(SYN | ACK, 700, snd + 5); }, FEC_SYN_SENT,
       nullptr, RST, rstToAck},
      {"ss,rst bad ack", FEC_SYN_SENT,
       [](uint32_t snd, uint32_t, uint32_t) { return Hdr(RST | ACK, 700, snd + 5); }, FEC_SYN_SENT,
       nullptr, -1, nullptr},
      {"ss,rst", FEC_SYN_SENT,
       [](uint32_t snd, uint32_t, uint32_t) { return Hdr(RST | ACK, 0, snd); }, FEC_CLOSED,
       "FECSocketSegmentArrives_OPENING", -1, nullptr},
      {"ss,ack without syn", FEC_SYN_SENT,
       [](uint32_t snd, uint32_t, uint32_t) { return Hdr(ACK, 700, snd); }, FEC_SYN_SENT, nullptr,
       -1, nullptr},
      {"ss,rst without ack", FEC_SYN_SENT,
       [](uint32_t, uint32_t, uint32_t) { return Hdr(RST, 0, 0); }, FEC_SYN_SENT, nullptr, -1,
       nullptr},
      {"ss,syn-ack", FEC_SYN_SENT,
       [](uint32_t snd, uint32_t, uint32_t) { return Hdr(SYN | ACK, 700, snd); }, FEC_ESTABLISHED,
       "FECSocketSegmentArrives_OPENING", ACK,
       [](uint32_t snd, uint32_t, const FECHeader& in) { return std::make_pair(snd, in.seq + 1); }},
      {"sr,rst", FEC_SYN_RECEIVED,
       [](uint32_t, uint32_t rcv, uint32_t) { return Hdr(RST, rcv, 0); }, FEC_CLOSED,
       "sr,rst/connection refused", -1, nullptr},
      {"sr,val-seq,syn", FEC_SYN_RECEIVED,
       [](uint32_t, uint32_t rcv, uint32_t) { return Hdr(SYN, rcv, 0); }, FEC_CLOSED,
       "sr,val-seq,syn", RST, seqAck},
      {"sr,repeated syn", FEC_SYN_RECEIVED,
       [=](uint32_t, uint32_t, uint32_t) { return Hdr(SYN, kPeerIss, 0); }, FEC_SYN_RECEIVED,
       nullptr, ACK, seqAck},
      {"sr,out of window", FEC_SYN_RECEIVED,
       [](uint32_t snd, uint32_t rcv, uint32_t) { return Hdr(ACK, rcv + 600, snd); },
       FEC_SYN_RECEIVED, nullptr, ACK, seqAck},
      {"sr,rst out of window", FEC_SYN_RECEIVED,
       [](uint32_t, uint32_t rcv, uint32_t) { return Hdr(RST, rcv + 600, 0); }, FEC_SYN_RECEIVED,
       nullptr, -1, nullptr},
      {"sr,val-seq,inv-ack", FEC_SYN_RECEIVED,
       [](uint32_t snd, uint32_t rcv, uint32_t) { return Hdr(ACK, rcv, snd + 5); }, FEC_CLOSED,
       "sr,val-seq,inv-ack", RST, seqAck},
      {"sr,val-seq,ack,fin", FEC_SYN_RECEIVED,
       [](uint32_t snd, uint32_t rcv, uint32_t) { return Hdr(ACK | FIN, rcv, snd + 5); },
       FEC_CLOSED, "sr,val-seq,ack,fin", -1, nullptr},
      {"sr,no ack", FEC_SYN_RECEIVED,
       [](uint32_t, uint32_t rcv, uint32_t) { return Hdr(0, rcv, 0); }, FEC_SYN_RECEIVED, nullptr,
       -1, nullptr},
      {"sr,ack", FEC_SYN_RECEIVED,
       [](uint32_t snd, uint32_t rcv, uint32_t) { return Hdr(ACK, rcv, snd); }, FEC_ESTABLISHED,
       "sr,ack", ACK, seqAck},
      {"es,val-seq,rst", FEC_ESTABLISHED,
       [](uint32_t, uint32_t rcv, uint32_t) { return Hdr(RST, rcv, 0); }, FEC_CLOSED,
       "es,val-seq,rst", -1, nullptr},
      {"es,val-seq,syn", FEC_ESTABLISHED,
       [](uint32_t snd, uint32_t rcv, uint32_t) { return Hdr(SYN | ACK, rcv, snd); }, FEC_CLOSED,
       "es,val-seq,syn", RST, seqAck},
      {"es,out of window", FEC_ESTABLISHED,
       [](uint32_t snd, uint32_t rcv, uint32_t) { return Hdr(ACK, rcv + 600, snd); },
       FEC_ESTABLISHED, nullptr, ACK, seqAck},
      {"es,rst out of window", FEC_ESTABLISHED,
       [](uint32_t, uint32_t rcv, uint32_t) { return Hdr(RST, rcv + 600, 0); }, FEC_ESTABLISHED,
       nullptr, -1, nullptr},
      {"es,count beyond the matrix", FEC_ESTABLISHED,
       [](uint32_t snd, uint32_t rcv, uint32_t) {
         // Starts at the expected row but claims 17 rows, one more than the window of 16. It is
         // answered like a datagram out of window and the connection stays up.
         FECHeader h = Hdr(ACK, rcv, snd);
         h.count = 17;
         return h;
       },
       FEC_ESTABLISHED, nullptr, ACK, seqAck},
      {"es,bad ack", FEC_ESTABLISHED,
       [](uint32_t snd, uint32_t rcv, uint32_t) { return Hdr(ACK, rcv, snd + 3); }, FEC_ESTABLISHED,
       nullptr, -1, nullptr},
  };
  const FECSocketOptions small = SmallOptions();
  // Each row has a port of its own, so a late datagram from an earlier row can't reach the current
  // peer.
  uint16_t port = 6000;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ClearCapturedLogLines();
    RawPeer peer(&sim, SimAddress("10.0.0.9", port++));
    FECSocket* s = nullptr;
    uint32_t snd = 0, rcv = 0, iss = 0;
    if (row.start == FEC_SYN_SENT) {
      s = Own(FECSocketCreate(sim.host(), false, 0, nullptr, 0, &small));
      const SocketAddress to = peer.address();
      ASSERT_EQ(FECSocketDoConnect(s, &to, 1, 0, -1), 0);
      // The SYN leaves at 0 and is repeated at 0.05. The row's datagram goes out at 0.02 and the
      // result is read at 0.045, so a repeat can't be mistaken for a reply.
      sim.RunFor(0.02);
      ASSERT_FALSE(peer.received.empty());
      iss = peer.received[0].seq;
      snd = FECSeqAdd(iss, 1);
    } else {
      FECSocket* l = Listen(&small);
      peer.Send(listenAddr, Hdr(SYN, kPeerIss, 0));
      sim.RunFor(0.02);
      ASSERT_EQ(peer.received.size(), 1u);
      iss = peer.received[0].seq;
      snd = FECSeqAdd(iss, 1);
      rcv = kPeerIss + 1;
      const std::vector<FECSocket*> children = Children(l);
      ASSERT_EQ(children.size(), 1u);
      s = children[0];
      // Many rows close the child, after which the listener gives it up, yet its state and serial
      // are read later. In the established rows Accept adds a second reference, and s then stands
      // twice in owned, once for each.
      FECSocket_AddRef(s);  // beyond its reaping
      Own(s);
      if (row.start == FEC_ESTABLISHED) {
        peer.Send(listenAddr, Hdr(ACK, rcv, snd));
        sim.RunFor(0.02);
        FECSocket* accepted = Accept(l);
        ASSERT_EQ(accepted, s);
      }
    }
    ASSERT_EQ(s->state, row.start);
    ClearCapturedLogLines();
    peer.received.clear();
    const FECHeader in = row.datagram(snd, rcv, iss);
    const SocketAddress to = row.start == FEC_SYN_SENT ? SimAddress("10.0.0.1", 0) : listenAddr;
    if (row.start == FEC_SYN_SENT) {
      SocketAddress self;
      // The connecting socket was given its port by the host, so the peer has to ask for the
      // address before it can send there.
      ASSERT_EQ(FECSocket_GetLocalAddr(s, &self), 0);
      peer.Send(self, in);
    } else {
      peer.Send(to, in);
    }
    sim.RunFor(0.025);  // there and back, before any timer fires
    EXPECT_EQ(s->state, row.end);
    const int serial = s->serial;
    if (row.reason != nullptr) {
      // Comparing the whole list also shows that the socket entered the state once and for no
      // other reason.
      EXPECT_EQ(Reasons(serial, FECSocketStateName(row.end)), std::vector<std::string>{row.reason});
    } else {
      // With no reason given, no socket at all may change state, which is why every line captured
      // since the clear is searched.
      for (const CapturedLine& l : CapturedLogLines()) {
        EXPECT_EQ(l.text.find("transition to state"), std::string::npos) << l.text;
      }
    }
    if (row.replyFlags < 0) {
      EXPECT_TRUE(peer.received.empty()) << peer.received.size();
    } else {
      ASSERT_EQ(peer.received.size(), 1u);
      EXPECT_EQ(peer.received[0].flags, static_cast<uint32_t>(row.replyFlags));
      const auto [seq, ack] = row.reply(snd, rcv, in);
      // The table adds offsets without wrapping, while the header carries 22-bit numbers. A start
      // close to the top, such as 4194302 + 5, must come out as 3 on both sides.
      EXPECT_EQ(peer.received[0].seq, seq & kFECSeqMask);
      EXPECT_EQ(peer.received[0].ack, ack & kFECSeqMask);
    }
    // Clean up before the next row: nothing answers from here on.
    FECHost_WatchFd(sim.host(), peer.fd, nullptr, nullptr);
    for (FECSocket* o : owned) FECSocketDoClose(o);
    sim.RunFor(30);
    for (FECSocket* o : owned) FECSocket_Release(o);
    owned.clear();
    sim.RunFor(1);
  }
}

// ---------------------------------------------------------------------------
// The listener.

TEST_F(FecSocketTest, UnknownPeersGetResetOrNothing) {
  // Four datagrams from a peer without a child: the plain ACK alone is answered. Resets get no
  // answer, as two ends could otherwise reset each other without end, and the FIN carries no
  // acknowledgement to answer.
  FECSocket* l = Listen();
  RawPeer peer(&sim, SimAddress("10.0.0.9", 7000));
  peer.Send(listenAddr, Hdr(kFECFlagACK, 10, 4321));
  peer.Send(listenAddr, Hdr(kFECFlagRST, 10, 0));
  peer.Send(listenAddr, Hdr(kFECFlagRST | kFECFlagACK, 10, 99));
  peer.Send(listenAddr, Hdr(kFECFlagFIN, 10, 0));
  sim.RunFor(0.1);
  ASSERT_EQ(peer.received.size(), 1u);
  EXPECT_EQ(peer.received[0].flags, kFECFlagRST);
  // The reset takes its number from the acknowledgement that was sent, so the peer can recognise
  // it.
  EXPECT_EQ(peer.received[0].seq, 4321u);
  EXPECT_TRUE(Children(l).empty());
  // Datagrams shorter than a header or longer than the options allow are
  // dropped unseen.
  const std::string tooShort(43, '\0');
  const DatagramPiece piece{tooShort.data(), tooShort.size()};
  FECHost_SendDatagram(sim.host(), peer.fd, &piece, 1, listenAddr, nullptr, 0);
  // 44 bytes in front of 1157 make 1201, one over the limit of 1200; the 43 bytes above are one
  // short of a header.
  peer.Send(listenAddr, Hdr(kFECFlagACK, 10, 1), std::string(1200 - 44 + 1, 'x'));
  sim.RunFor(0.1);
  EXPECT_EQ(peer.received.size(), 1u);
}

TEST_F(FecSocketTest, RepeatedSynsMakeOneChild) {
  FECSocket* l = Listen();
  RawPeer peer(&sim, SimAddress("10.0.0.9", 7000));
  // Same source address and same seq, so the listener must lead the repeats to the child that the
  // first one made.
  for (int i = 0; i < 5; ++i) peer.Send(listenAddr, Hdr(kFECFlagSYN, 800, 0));
  sim.RunFor(0.1);
  EXPECT_EQ(Children(l).size(), 1u);
  EXPECT_EQ(CountLines("create FECSocket"), 1);
  // The child answered the first with SYN|ACK and the repeats as too old.
  ASSERT_GE(peer.received.size(), 5u);
  EXPECT_EQ(peer.received[0].flags, kFECFlagSYN | kFECFlagACK);
  for (int i = 1; i < 5; ++i) EXPECT_EQ(peer.received[i].flags, kFECFlagACK);
  // The peer goes silent here, so that the child's timeouts run out.
  FECHost_WatchFd(sim.host(), peer.fd, nullptr, nullptr);
  // A half-open child that hears nothing more goes after ten timeouts and
  // is reaped.
  sim.RunFor(11);
  EXPECT_TRUE(Children(l).empty());
}

TEST_F(FecSocketTest, AcceptQueueHoldsAHundred) {
  const FECSocketOptions small = SmallOptions();
  FECSocket* l = Listen(&small);
  std::vector<std::unique_ptr<RawPeer>> peers;
  // One more than the queue holds. The half-open limit must lie above 101 for all these peers to
  // get their SYN|ACK.
  for (int i = 0; i < 101; ++i) {
    peers.push_back(std::make_unique<RawPeer>(&sim, SimAddress("10.0.1.1", 10000 + i)));
    peers.back()->Send(listenAddr, Hdr(kFECFlagSYN, 100, 0));
  }
  sim.RunFor(0.02);
  for (auto& p : peers) {
    ASSERT_EQ(p->received.size(), 1u);
    // Completes the handshakes in the order of the peers, so the first hundred fill the queue and
    // the last finds it full.
    p->Send(listenAddr, Hdr(kFECFlagACK, 101, FECSeqAdd(p->received[0].seq, 1)));
  }
  sim.RunFor(0.02);
  EXPECT_EQ(
      CountLines("FECSocketAddToAcceptQueue: accept queue full, dropping incoming connection"), 1);
  int refused = 0;
  // Looks at the latest reply alone, since each peer has the SYN|ACK in front of it.
  for (auto& p : peers) refused += p->received.back().flags == kFECFlagRST;
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(peers.back()->received.back().flags, kFECFlagRST);
  int accepted = 0;
  while (Accept(l) != nullptr) ++accepted;
  EXPECT_EQ(accepted, 100);
  int queueFull = 0;
  for (const CapturedLine& line : CapturedLogLines()) {
    // The refused child is closed with a reason of its own, which tells it apart from one that its
    // peer reset.
    queueFull += line.text.find("reason sr,ack,queue-full") != std::string::npos;
  }
  EXPECT_EQ(queueFull, 1);
  for (auto& p : peers) FECHost_WatchFd(sim.host(), p->fd, nullptr, nullptr);
}

TEST_F(FecSocketTest, AcceptSkipsDeadChildren) {
  const FECSocketOptions small = SmallOptions();
  FECSocket* l = Listen(&small);
  FECSocket* child = nullptr;
  EXPECT_EQ(FECSocketDoAccept(l, &child), -1);
  EXPECT_EQ(FECSocket_GetLastError(l), 10035);
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (int i = 0; i < 3; ++i) {
    peers.push_back(std::make_unique<RawPeer>(&sim, SimAddress("10.0.1.1", 10000 + i)));
    peers.back()->Send(listenAddr, Hdr(kFECFlagSYN, 100, 0));
  }
  sim.RunFor(0.02);
  for (auto& p : peers)
    p->Send(listenAddr, Hdr(kFECFlagACK, 101, FECSeqAdd(p->received[0].seq, 1)));
  sim.RunFor(0.02);
  // The first and the last reset themselves while queued.
  for (int i : {0, 2}) peers[i]->Send(listenAddr, Hdr(kFECFlagRST, 101, 0));
  sim.RunFor(0.02);
  // The queue holds a dead, a live and a dead child. This accept passes over the first and returns
  // the second, whose peer has port 10001.
  FECSocket* live = Accept(l);
  ASSERT_NE(live, nullptr);
  SocketAddress remote;
  FECSocket_GetRemoteAddr(live, &remote);
  EXPECT_EQ(remote.port(), 10001);
  // Just the dead third child is left: the call uses it up and reports 10053, connection aborted.
  // The next call finds the queue empty and reports 10035, so a caller can tell the two apart.
  EXPECT_EQ(FECSocketDoAccept(l, &child), -1);
  EXPECT_EQ(FECSocket_GetLastError(l), 10053);
  EXPECT_EQ(FECSocketDoAccept(l, &child), -1);
  EXPECT_EQ(FECSocket_GetLastError(l), 10035);
  // Accept on a socket that does not listen.
  EXPECT_EQ(FECSocketDoAccept(live, &child), -1);
  EXPECT_EQ(FECSocket_GetLastError(live), 10022);
  for (auto& p : peers) FECHost_WatchFd(sim.host(), p->fd, nullptr, nullptr);
}

TEST_F(FecSocketTest, AcceptInsideTheAcceptCallbackFindsTheChild) {
  FECSocket* l = Listen();
  struct Seen {
    std::vector<FECSocket*> children;
    uint32_t state = 0;
  } seen;
  FECSocket_SetClientData(l, &seen);
  // The child has to be in the queue and established before the callback runs, or an accept from
  // within it would fail. The callback has no captures and can't reach the fixture, so it collects
  // the child in Seen, and the test takes ownership at the end.
  FECSocket_SetAcceptCb(l, [](FECSocket* parent, void* cd) {
    auto* s = static_cast<Seen*>(cd);
    FECSocket* child = nullptr;
    if (FECSocketDoAccept(parent, &child) == 0) {
      s->children.push_back(child);
      s->state = child->state;
    }
  });
  Connect();
  sim.RunFor(0.1);
  ASSERT_EQ(seen.children.size(), 1u);
  EXPECT_EQ(seen.state, FEC_ESTABLISHED);
  Own(seen.children[0]);
}

TEST_F(FecSocketTest, ThousandConnectionsComeAndGo) {
  const FECSocketOptions small = SmallOptions();
  FECSocket* l = Listen(&small);
  // 20 rounds of 50 connections make the thousand. These sockets are not handed to Own, so the
  // test itself must release each of them.
  for (int round = 0; round < 20; ++round) {
    std::vector<FECSocket*> batch;
    for (int i = 0; i < 50; ++i) {
      FECSocket* c = FECSocketCreate(sim.host(), false, 0, nullptr, 0, &small);
      ASSERT_EQ(FECSocketDoConnect(c, &listenAddr, 1, 0, -1), 0);
      batch.push_back(c);
    }
    sim.RunFor(0.1);
    for (FECSocket* c : batch) EXPECT_EQ(FECSocket_GetState(c), FEC_ESTABLISHED);
    FECSocket* child;
    while (FECSocketDoAccept(l, &child) == 0) batch.push_back(child);
    // The connectors are at 0 to 49 and their accepted children at 50 to 99, which the closing
    // loop relies on.
    EXPECT_EQ(batch.size(), 100u);
    // Connectors close by reset and by close, children by reset.
    for (size_t i = 0; i < batch.size(); ++i) {
      if (i % 2 == 0 || i >= 50) {
        FECSocketResetAndClose(batch[i], "test");
      } else {
        FECSocketDoClose(batch[i]);
      }
      // The reference goes right after the close, while datagrams and timers may still be under
      // way; the connection has to finish without its owner.
      FECSocket_Release(batch[i]);
    }
    // Longer than the ten seconds after which an unanswered close gives up.
    sim.RunFor(12);
    EXPECT_TRUE(Children(l).empty());
  }
  // One above the baseline is the listener, which the fixture still holds.
  EXPECT_EQ(FECSocketLiveCount(), baseline + 1);
}

// ---------------------------------------------------------------------------
// Mends.

TEST_F(FecSocketTest, AcceptedChildrenOutliveTheirListener) {
  const FECSocketOptions small = SmallOptions();
  FECSocket* l = Listen(&small);
  RawPeer kept(&sim, SimAddress("10.0.0.9", 7000)), waiting(&sim, SimAddress("10.0.0.9", 7001));
  for (RawPeer* p : {&kept, &waiting}) p->Send(listenAddr, Hdr(kFECFlagSYN, 100, 0));
  sim.RunFor(0.02);
  // Just one of the two finishes its handshake, so the close below meets both an accepted child
  // and a half-open one.
  kept.Send(listenAddr, Hdr(kFECFlagACK, 101, FECSeqAdd(kept.received[0].seq, 1)));
  sim.RunFor(0.02);
  FECSocket* child = Accept(l);
  ASSERT_NE(child, nullptr);
  // Read before the close, because the test follows the descriptor itself after the listener has
  // given it up.
  const int fd = l->fd;
  FECSocketDoClose(l);
  sim.RunFor(0.02);
  EXPECT_EQ(FECSocket_GetState(l), FEC_CLOSED);
  // The half-open child was reset; the accepted one keeps the descriptor.
  ASSERT_FALSE(waiting.received.empty());
  EXPECT_EQ(waiting.received.back().flags, kFECFlagRST);
  EXPECT_EQ(FECSocket_GetState(child), FEC_ESTABLISHED);
  EXPECT_TRUE(sim.IsOpen(fd));
  // ...and is still served through it: the peer's reset reaches it.
  sim.RunFor(2);
  kept.Send(listenAddr, Hdr(kFECFlagRST, 101, 0));
  sim.RunFor(0.02);
  EXPECT_EQ(FECSocket_GetState(child), FEC_CLOSED);
  EXPECT_EQ(Reasons(FECSocket_GetSerial(child), "CLOSED"),
            std::vector<std::string>{"es,val-seq,rst"});
  sim.RunFor(0.01);
  // With its last child closed, nothing uses the descriptor any more and it goes too. Closing it
  // with the listener would have cut the child off.
  EXPECT_FALSE(sim.IsOpen(fd));
  // A closed listener makes no new children.
  waiting.Send(listenAddr, Hdr(kFECFlagSYN, 300, 0));
  sim.RunFor(0.02);
  // The two children made at the start; the SYN just sent added none.
  EXPECT_EQ(CountLines("create FECSocket"), 2);
}

TEST_F(FecSocketTest, HalfOpenChildrenAreBounded) {
  const FECSocketOptions small = SmallOptions();
  FECSocket* l = Listen(&small);
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (int i = 0; i < 300; ++i) {
    peers.push_back(std::make_unique<RawPeer>(&sim, SimAddress("10.0.2.1", 20000 + i)));
    // The replies are not read, and no handshake here is completed, so the children stay half open
    // until they time out.
    FECHost_WatchFd(sim.host(), peers.back()->fd, nullptr, nullptr);
    peers.back()->Send(listenAddr, Hdr(kFECFlagSYN, 100, 0));
  }
  sim.RunFor(0.5);
  EXPECT_EQ(Children(l).size(), static_cast<size_t>(kFECHalfOpenMax));
  // One line stands for all the dropped SYNs, so a flood of them doesn't fill the log.
  EXPECT_EQ(CountLines("half open, dropping SYNs from new peers"), 1);
  // Once they time out, new peers are served again.
  sim.RunFor(11);
  EXPECT_TRUE(Children(l).empty());
  // This peer came last and was beyond the limit before; now the same SYN gets a child.
  peers[299]->Send(listenAddr, Hdr(kFECFlagSYN, 100, 0));
  sim.RunFor(0.02);
  EXPECT_EQ(Children(l).size(), 1u);
}

TEST_F(FecSocketTest, CloseInSynReceivedResets) {
  FECSocket* l = Listen();
  RawPeer peer(&sim, SimAddress("10.0.0.9", 7000));
  peer.Send(listenAddr, Hdr(kFECFlagSYN, 100, 0));
  sim.RunFor(0.02);
  std::vector<FECSocket*> children = Children(l);
  ASSERT_EQ(children.size(), 1u);
  FECSocket* child = children[0];
  // The close below ends the child at once, and the listener may then drop it while the test still
  // reads it.
  FECSocket_AddRef(child);
  Own(child);
  FECSocketDoClose(child);
  EXPECT_EQ(FECSocket_GetState(child), FEC_CLOSED);
  sim.RunFor(0.02);
  // The SYN|ACK from before and the reset. The peer learns of the close right away, with no FIN
  // exchange on a connection that was never established.
  ASSERT_EQ(peer.received.size(), 2u);
  EXPECT_EQ(peer.received[1].flags, kFECFlagRST);
}

// Peer input the Parts let through but the matrices would stop the process
// on: an ACK of the child's iss (it counted the SYN as an outstanding row),
// the coding mode 3 in a SYN and in a coded row.
TEST_F(FecSocketTest, ForeignNumbersCannotStopTheProcess) {
  FECSocket* l = Listen();
  RawPeer peer(&sim, SimAddress("10.0.0.9", 7000));
  FECHeader syn = Hdr(kFECFlagSYN, 100, 0);
  // A mode the child must not take over: it settles on 2, as checked below.
  syn.codingMode = 3;
  peer.Send(listenAddr, syn);
  sim.RunFor(0.02);
  ASSERT_EQ(peer.received.size(), 1u);
  const uint32_t iss = peer.received[0].seq;
  peer.Send(listenAddr, Hdr(kFECFlagACK, 101, iss));  // acknowledges iss, not iss + 1
  sim.RunFor(0.02);
  FECSocket* child = Accept(l);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(child->peerMode, 2u);
  // The acknowledgement named iss, one short of the first row. The two must be equal all the same,
  // because a SYN counted as outstanding would have no row behind it when the repair timer looks
  // for one.
  EXPECT_EQ(child->sndUna, child->sndNxt);
  const char data[] = "rows go out and are repaired";
  int e = 0;
  EXPECT_EQ(FECSocket_Send(child, data, sizeof(data), &e), static_cast<int>(sizeof(data)));
  sim.RunFor(3);  // timeouts, coded rows: nothing outstanding that is not a row
  EXPECT_EQ(FECSocket_GetState(child), FEC_ESTABLISHED);
  peer.received.clear();
  // Acknowledges sndUna, so the header is acceptable in everything but its coding mode. The packet
  // number 50 is new, so the rows aren't passed over as a repeat.
  FECHeader coded = Hdr(kFECFlagACK, 101, child->sndUna);
  coded.count = 2;
  coded.codingMode = 3;
  coded.pktNum = 50;
  peer.Send(listenAddr, coded, std::string(40, 'c'));
  sim.RunFor(0.02);
  EXPECT_EQ(child->rcvdCoded, 0u);
  // Answered with a bare ACK, as a row that does not fit.
  bool bareAck = false;
  for (const FECHeader& h : peer.received) bareAck |= h.count == 0 && h.flags == kFECFlagACK;
  EXPECT_TRUE(bareAck);
  EXPECT_EQ(FECSocket_GetState(child), FEC_ESTABLISHED);
  FECHost_WatchFd(sim.host(), peer.fd, nullptr, nullptr);
}

// Rows from a raw peer: a repeated packet number counts once, a row-carrying
// one 64 or more below the newest is dropped, the data arrives once.
TEST_F(FecSocketTest, RepeatedAndStalePacketNumbers) {
  FECSocket* l = Listen();
  RawPeer peer(&sim, SimAddress("10.0.0.9", 7000));
  peer.Send(listenAddr, Hdr(kFECFlagSYN, 100, 0, 7));
  sim.RunFor(0.02);
  ASSERT_EQ(peer.received.size(), 1u);
  const uint32_t snd = FECSeqAdd(peer.received[0].seq, 1);
  // Kept fixed for all rows, since the child sends no rows in this test.
  const uint32_t echo = peer.received[0].pktNum;
  peer.Send(listenAddr, Hdr(kFECFlagACK, 101, snd, 7));
  sim.RunFor(0.02);
  FECSocket* child = Accept(l);
  ASSERT_NE(child, nullptr);
  // Takes the packet number as an argument, where RawLink counts it up, because repeated and old
  // numbers are the point here.
  auto row = [&](uint32_t seq, uint32_t pktNum, const std::string& text) {
    FECHeader h = Hdr(kFECFlagACK, seq, snd, pktNum);
    h.count = 1;
    h.codingMode = 0;
    h.echoPktNum = echo;
    uint8_t chunk[4];
    FECChunkHeader_Write(chunk, static_cast<uint32_t>(text.size()));
    peer.Send(listenAddr, h, std::string(reinterpret_cast<char*>(chunk), 4) + text);
  };
  row(101, 8, "hello");
  row(101, 8, "hello");
  sim.RunFor(0.02);
  // The second copy had the same packet number and was not counted as received.
  EXPECT_EQ(child->rcvdSource, 1u);
  char buf[64];
  EXPECT_EQ(FECSocket_Recv(child, buf, sizeof(buf)), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  // Raises the newest packet number to 78, so the 9 sent next is 78 - 9 = 69 behind, past the
  // limit of 64.
  row(102, 8 + 70, "world");
  sim.RunFor(0.02);
  EXPECT_EQ(child->rcvdSource, 2u);
  row(103, 9, "stale");  // 69 below the newest
  sim.RunFor(0.02);
  EXPECT_EQ(child->rcvdSource, 2u);
  EXPECT_EQ(FECSocket_Recv(child, buf, sizeof(buf)), 5);
  EXPECT_EQ(std::string(buf, 5), "world");
  // Had "stale" been taken in, its 5 bytes would be returned here.
  EXPECT_EQ(FECSocket_Recv(child, buf, sizeof(buf)), -1);
  EXPECT_EQ(FECSocket_GetLastError(child), 10035);
  FECHost_WatchFd(sim.host(), peer.fd, nullptr, nullptr);
}

// A row that starts below rcvBase (already read and released) is not
// inserted again, but what it acknowledges counts.
TEST_F(FecSocketTest, RowBelowTheBaseOnlyAcknowledges) {
  FECSocket* l = Listen();
  RawLink link(&sim, listenAddr);
  RawAccept(l, &link);
  FECSocket* child = link.child;
  link.Row(101, "hello");
  link.Row(102, "world");
  sim.RunFor(0.02);
  char buf[64];
  // Two rows of 5 bytes come out of one read, which also lets the child release the rows in front
  // of rcvBase.
  ASSERT_EQ(FECSocket_Recv(child, buf, sizeof(buf)), 10);
  EXPECT_EQ(child->rcvBase, 102u);  // the peer still holds row 102
  int e = 0;
  ASSERT_EQ(FECSocket_Send(child, "x", 1, &e), 1);
  sim.RunFor(0.02);
  const uint32_t sent = link.ack;
  // One row is outstanding, so the acknowledgement sent next has something to move.
  ASSERT_EQ(FECSeqDiff(child->sndNxt, sent), 1);
  link.ack = child->sndNxt;
  const uint64_t before = child->rcvdSource;
  // Row 101 lies below rcvBase 102. It has a new packet number and the new acknowledgement, so the
  // datagram is counted and its header used while its data is left out.
  link.Row(101, "again");
  sim.RunFor(0.02);
  EXPECT_EQ(child->rcvdSource, before + 1);
  EXPECT_EQ(child->sndUna, child->sndNxt);  // its acknowledgement was taken
  // Still one past row 102; the repeated row moved nothing on the receive side.
  EXPECT_EQ(child->rcvNxt, 103u);
  EXPECT_EQ(FECSocket_Recv(child, buf, sizeof(buf)), -1);
  EXPECT_EQ(FECSocket_GetLastError(child), 10035);
  EXPECT_EQ(FECSocket_GetState(child), FEC_ESTABLISHED);
}

// A peer window of 0 keeps every row unsent; 1 allows one outstanding row
// (repaired by coded rows over it, never a second row).
TEST_F(FecSocketTest, PeerWindowZeroAndOne) {
  FECSocket* l = Listen();
  RawLink link(&sim, listenAddr);
  RawAccept(l, &link);
  FECSocket* child = link.child;
  link.wnd = 0;
  // The child learns the window from this datagram, so it has to arrive before the data is handed
  // over.
  link.Control(kFECFlagACK, 101);
  sim.RunFor(0.02);
  // At up to 1152 bytes a row, 5000 bytes need five rows, so a further row is waiting whenever the
  // window would wrongly let one go.
  const std::string data(5000, 'w');
  int e = 0;
  // A closed window doesn't refuse the data: it is queued and waits.
  ASSERT_GT(FECSocket_Send(child, data.data(), data.size(), &e), 0);
  sim.RunFor(2);
  EXPECT_EQ(link.Count(), 0u);
  const uint32_t first = link.ack;
  // The first pass opens the window without acknowledging anything, so row first goes out. The
  // second acknowledges that row, and just row first + 1 may follow.
  for (uint32_t k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    const size_t mark = link.peer.received.size();
    link.ack = FECSeqAdd(first, static_cast<int32_t>(k));
    link.wnd = 1;
    link.Control(kFECFlagACK, 101);
    // Long enough for repeats, so the loop below sees the repairs too; they must cover the same
    // single row.
    sim.RunFor(0.5);
    // Acknowledged, the next row goes, and only that one.
    ASSERT_GT(link.CountFrom(mark), 0u);
    for (size_t i = mark; i < link.peer.received.size(); ++i) {
      const FECHeader& h = link.peer.received[i];
      if (h.count == 0) continue;
      EXPECT_EQ(h.seq, FECSeqAdd(first, static_cast<int32_t>(k)));
      EXPECT_EQ(h.count, 1u);
    }
  }
}

// A chunk length beyond its row resets the connection with "corruption":
// when it arrives, and when it waits decoded behind a full delivery buffer
// until a read reaches it (that read fails).
TEST_F(FecSocketTest, CorruptChunkResets) {
  uint16_t port = 7100;
  FECSocket* l = Listen();
  for (const bool pendingRead : {false, true}) {
    SCOPED_TRACE(pendingRead);
    ClearCapturedLogLines();
    RawLink link(&sim, listenAddr, port++);
    RawAccept(l, &link);
    FECSocket* child = link.child;
    uint32_t seq = 101;
    // With the 4-byte chunk header this is 1156 bytes, which fills a datagram of 1200 behind its
    // 44 bytes.
    const std::string full(1152, 'f');
    size_t filled = 0;
    if (pendingRead) {
      // Stops when less than one full row of space is left in the delivery buffer, so a further
      // row has to wait outside it.
      while (filled + 1156 <= kFECDeliveryBufferSize) {
        link.Row(seq++, full);
        filled += full.size();
        // Lets the child take in the rows sent so far after every 64 row numbers, so they don't
        // all arrive in one burst.
        if (seq % 64 == 0) sim.RunFor(0.02);
      }
      sim.RunFor(0.02);
      ASSERT_EQ(child->deliveryFill, filled);
    }
    // The header claims 500 bytes while the row holds 5 behind it.
    link.Row(seq, "short", kFECFlagACK, 500);
    sim.RunFor(0.02);
    if (pendingRead) {
      EXPECT_EQ(FECSocket_GetState(child), FEC_ESTABLISHED);
      EXPECT_EQ(child->rcvNxt, FECSeqAdd(seq, 1));  // decoded, not delivered
      // Larger than all the data that is buffered, so the read goes past the delivery buffer to
      // the waiting row. It then returns -1 with 10014 and none of the good bytes before it.
      std::vector<char> buf(2 * kFECDeliveryBufferSize);
      EXPECT_EQ(FECSocket_Recv(child, buf.data(), buf.size()), -1);
      EXPECT_EQ(FECSocket_GetLastError(child), 10014);
    }
    // Time for the reset to travel the 10 ms to the peer.
    sim.RunFor(0.03);
    EXPECT_EQ(FECSocket_GetState(child), FEC_CLOSED);
    EXPECT_EQ(Reasons(child->serial, "CLOSED"), std::vector<std::string>{"corruption"});
    EXPECT_EQ(CountLines("Invalid chunk length, possible data corruption"), 1);
    ASSERT_FALSE(link.peer.received.empty());
    EXPECT_NE(link.peer.received.back().flags & kFECFlagRST, 0u);
  }
}

// A FIN that arrives before the rows in front of it changes nothing; the
// segment that brings rcvNxt to its end closes the receive side (the peer
// sees its FIN acknowledged by that and sends it no more).
TEST_F(FecSocketTest, FinBeforeItsRowsAreDecoded) {
  FECSocket* l = Listen();
  RawLink link(&sim, listenAddr);
  RawAccept(l, &link);
  FECSocket* child = link.child;
  // Three rows carry 101 to 103, and the FIN marks the end behind 103. It uses no number of its
  // own: rcvNxt ends at 104 below.
  link.Row(103, "c", kFECFlagACK | kFECFlagFIN);  // 101 and 102 are still on their way
  sim.RunFor(0.02);
  EXPECT_EQ(FECSocket_GetState(child), FEC_ESTABLISHED);
  link.Row(101, "a");
  sim.RunFor(0.02);
  EXPECT_EQ(FECSocket_GetState(child), FEC_ESTABLISHED);
  char buf[8];
  // Row 102 is missing, so just the first byte can be read though 103 has arrived.
  EXPECT_EQ(FECSocket_Recv(child, buf, sizeof(buf)), 1);
  link.Row(102, "b");
  sim.RunFor(0.02);
  EXPECT_EQ(child->rcvNxt, 104u);
  EXPECT_EQ(FECSocket_GetState(child), FEC_CLOSE_WAIT);
  EXPECT_EQ(Reasons(child->serial, "CLOSE_WAIT"), std::vector<std::string>{"es,val-seq,ack,fin"});
  EXPECT_EQ(FECSocket_Recv(child, buf, sizeof(buf)), 2);
  EXPECT_EQ(std::string(buf, 2), "bc");
  // 0 means the end of the stream, told apart from the -1 that an open connection without data
  // returns. It comes after the last bytes were read.
  EXPECT_EQ(FECSocket_Recv(child, buf, sizeof(buf)), 0);
  // The FIN repeated changes nothing more.
  link.Control(kFECFlagACK | kFECFlagFIN, 104);
  sim.RunFor(0.02);
  EXPECT_EQ(FECSocket_GetState(child), FEC_CLOSE_WAIT);
}

TEST_F(FecSocketTest, DscpValues) {
  FECSocket* l = Listen();
  // A DSCP value has 6 bits, so 63 is the highest. The refused calls must leave the socket's value
  // unset.
  EXPECT_FALSE(FECSocket_SetDscp(l, 64));
  EXPECT_EQ(CountLines("Invalid DSCP value to set:0x40"), 1);
  EXPECT_FALSE(FECSocket_SetDscp(l, kFECDscpUnset));
  EXPECT_EQ(FECSocket_GetDscp(l), kFECDscpUnset);
  EXPECT_TRUE(FECSocket_SetDscp(l, 46));
  EXPECT_EQ(FECSocket_GetDscp(l), 46u);
  // The value was passed on to the descriptor of the host as well as stored in the socket.
  EXPECT_EQ(sim.DscpRequests().at(l->fd), 46u);
  // A child takes the listener's value and its datagrams carry it.
  FECSocket* c = Connect();
  sim.RunFor(0.1);
  FECSocket* child = Accept(l);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(FECSocket_GetDscp(child), 46u);
  // Captured datagram 1 is the child's SYN|ACK, so the value was in force from its first datagram.
  // The connector's SYN in front of it is unmarked.
  EXPECT_EQ(sim.captured()[1].dscp, 46u);
  EXPECT_EQ(sim.captured()[0].dscp, kFECDscpUnset);
  (void)c;
}

// ---------------------------------------------------------------------------
// Timers and statistics.

TEST_F(FecSocketTest, StatisticsLines) {
  FECSocket* l = Listen();
  FECSocket* c = Connect();
  sim.RunFor(0.1);
  FECSocket* child = Accept(l);
  ASSERT_NE(child, nullptr);
  // Brings the clock to 10.05 s, just past the first report at 10 s; the 60 s further down pass
  // the second at 70 s.
  sim.RunFor(9.95);
  const std::string state = " state: ESTABLISHED local: ";
  auto lineOf = [&](FECSocket* s, const std::string& what) {
    return CountLines("socket " + std::to_string(FECSocket_GetSerial(s)) + what);
  };
  EXPECT_EQ(lineOf(c, state), 1);
  EXPECT_EQ(lineOf(child, state + "10.0.0.2:5000 remote: 10.0.0.1:"), 1);
  EXPECT_EQ(lineOf(l, " state:"), 0);
  // No rows have been sent, so the lines show 100 ms and 10% although the link takes 20 ms both
  // ways and loses nothing.
  for (const char* what : {" network: rtt 100ms var 25", " send: a ", " recv: a ",
                           " loss: recent 10.0%", " cc: fixed cwnd 16"}) {
    EXPECT_EQ(lineOf(c, what), 1) << what;
  }
  sim.RunFor(60);
  EXPECT_EQ(lineOf(c, state), 2);
  int bdp, rtt, var, unsent, outstanding;
  double loss;
  ASSERT_EQ(FECSocket_GetStats(c, &bdp, &rtt, &var, &unsent, &outstanding, &loss), 0);
  EXPECT_EQ(rtt, 100);
  EXPECT_EQ(var, 25);
  // 0.1 s times 1000 packets a second times 1200 bytes, which is 120000.
  EXPECT_EQ(bdp, static_cast<int>(0.1 * 1000 * 1200));
  EXPECT_EQ(unsent, 0);
  EXPECT_EQ(outstanding, 0);
  EXPECT_DOUBLE_EQ(loss, 10.0);
  // A listener has no connection to report on, hence 10057, not connected.
  EXPECT_EQ(FECSocket_GetStats(l, &bdp, &rtt, &var, &unsent, &outstanding, &loss), -1);
  EXPECT_EQ(FECSocket_GetLastError(l), 10057);
}

TEST_F(FecSocketTest, KeepaliveAfterIdle) {
  FECSocketOptions o;
  FECSocket_DefaultOptions(&o);
  o.keepaliveSec = 5;
  FECSocket* l = Listen(&o);
  FECSocket* c = Connect(&o);
  sim.RunFor(0.1);
  ASSERT_NE(Accept(l), nullptr);
  // Past one idle time of 5 s but short of two, so exactly one keepalive line is expected.
  sim.RunFor(5.5);
  EXPECT_EQ(
      CountLines("*** socket " + std::to_string(FECSocket_GetSerial(c)) + " keepalive packet"), 1);
}

TEST_F(FecSocketTest, VanishedPeerClosesAtTheTenthTimeout) {
  FECSocket* l = Listen();
  FECSocket* c = Connect();
  sim.RunFor(0.1);
  ASSERT_NE(Accept(l), nullptr);
  // From now on everything is lost, so the FIN is never acknowledged. The filter captures nothing
  // and can stay in place until the simulation ends.
  sim.SetFilter([](const SimDatagram&) { return SimAction{true, false, 0}; });
  const double closeAt = FECHost_Clock(sim.host());
  FECSocketDoClose(c);
  EXPECT_EQ(FECSocket_GetState(c), FEC_FIN_WAIT_1);
  // The two checks enclose the tenth timeout: still waiting at 9.9 s and closed by 10.1 s.
  sim.RunFor(9.9);
  EXPECT_EQ(FECSocket_GetState(c), FEC_FIN_WAIT_1);
  sim.RunFor(0.2);
  EXPECT_EQ(FECSocket_GetState(c), FEC_CLOSED);
  EXPECT_EQ(Reasons(FECSocket_GetSerial(c), "CLOSED"),
            std::vector<std::string>{"FECSocketRexmitCb"});
  (void)closeAt;
}

TEST_F(FecSocketTest, ListenRefusals) {
  FECSocket* l = Listen();
  EXPECT_EQ(FECSocket_Listen(l, &listenAddr, 1), -1);
  EXPECT_EQ(FECSocket_GetLastError(l), 10009);
  FECSocket* other = Own(FECSocketCreate(sim.host(), true, 0, nullptr, 0, nullptr));
  EXPECT_EQ(FECSocket_Listen(other, &listenAddr, 1), -1);  // the address is taken
  // The failed bind leaves the socket closed but usable, and the same one listens on another port
  // below.
  EXPECT_EQ(FECSocket_GetState(other), FEC_CLOSED);
  EXPECT_EQ(CountLines("could not bind"), 1);
  // A port range finds the next free port.
  EXPECT_EQ(FECSocket_ListenInPortRange(other, &listenAddr, 1, 5000, 3), 0);
  SocketAddress bound;
  // For a listener this call gives the address it is bound to.
  ASSERT_EQ(FECSocket_GetRemoteAddr(other, &bound), 0);
  EXPECT_EQ(bound.port(), 5001);
  // On the application's descriptor.
  const int fd = sim.OpenSocket(SimAddress("10.0.0.3", 5000));
  FECSocket* third = Own(FECSocketCreate(sim.host(), true, 0, nullptr, 0, nullptr));
  ASSERT_EQ(FECSocket_ListenOnFd(third, fd), 0);
  EXPECT_EQ(FECSocket_GetState(third), FEC_PARENT);
  FECSocket* fourth = Own(FECSocketCreate(sim.host(), true, 0, nullptr, 0, nullptr));
  // No such descriptor was opened, so listening on it must fail.
  EXPECT_EQ(FECSocket_ListenOnFd(fourth, 999999), -1);
}

}  // namespace
}  // namespace kyx::testing
