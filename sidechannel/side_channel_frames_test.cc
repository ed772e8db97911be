/*
 * Exercises SideChannelFrames without a real connection: built frames go through an in-memory
 * StreamReader, Drain keeps calling ReadChannel, and a CollectSink gathers the contexts that come
 * out. A python3 process serves as a second implementation that decodes our frames and encodes its
 * own. MakeFrames keys its objects with the same TestSecret, so a frame built by one can be read
 * by another or by the peer. The later tests cover size thresholds, the stream-data operations,
 * single-bit damage, arbitrary chunking, closing versus dropping, and what reaches the log.
 */
#include "sidechannel/side_channel_frames.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "channel/channel_ctx.h"
#include "channel/frame_format.h"
#include "channel/variant.h"
#include "foundation/log_capture_test_util.h"

namespace kyx {
namespace {

using namespace sideframe;
// Hex of big payloads in one pass (the test's inputs reach a megabyte).
std::string ToHex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Going through unsigned char keeps bytes from 0x80 up from becoming negative indexes; 0xA3
    // picks digits[10] and digits[3], giving "a3".
    const auto c = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = digits[c >> 4];
    out[2 * i + 1] = digits[c & 15];
  }
  return out;
}

constexpr uint64_t kHmacKey = 0x0123456789ABCDEFull;

// The crypto library's settings in the test's own folders.
class OwnFolders : public ::testing::Environment {
 public:
  // gtest runs this before the first test, so the four variables already name the fresh folder
  // when the first SideChannelFrames is made.
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "kyx_frames_XXXXXX";
    // mkdtemp replaces the six X's in place, so it gets the string's own writable buffer and
    // `pattern` afterwards holds the real path.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    for (const char* v : {"KYX_COMMON_APPDATA_DIR", "KYX_REGISTRY_MACHINE_ROOT",
                          "KYX_REGISTRY_USER_ROOT", "XDG_CONFIG_HOME"}) {
      setenv(v, dir_.c_str(), 1);
    }
  }
  void TearDown() override {
    // The error_code overload reports a filesystem error here instead of throwing it, so a failed
    // cleanup does not fail the run.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

 private:
  std::string dir_;
};
// The initializer does the registration during static initialization, ahead of main; gtest owns
// the object and deletes it.
const auto* const kOwnFolders = ::testing::AddGlobalTestEnvironment(new OwnFolders);

SharedSecret TestSecret() {
  SharedSecret s;
  s.authId = 77;
  s.hmacKey = kHmacKey;
  for (int i = 0; i < 32; ++i) s.key[i] = static_cast<uint8_t>(0xA0 + i);
  for (int i = 0; i < 16; ++i) s.iv[i] = static_cast<uint8_t>(0x30 + i);
  return s;
}

// Reads a big-endian word, the order of the frame's header words: 00 00 00 64 gives 100. There is
// no range check, so the string must reach at + 4.
uint32_t BE(const std::string& s, size_t at) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data() + at);
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
void PutBE(std::string* s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*s)[at + i] = static_cast<char>(v >> (24 - 8 * i));
}

// The same n and seed give the same bytes, as mt19937's sequence is fixed by the standard. For n =
// 1 the repetitive half is empty and the single byte is random.
std::string Bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  // Half repetitive so that snappy has something to do.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i < n / 2 ? (i % 7) : rng());
  return s;
}

std::string ToString(const RCPtr<UIntBuffer>& b) {
  return std::string(reinterpret_cast<const char*>(b->data()), b->size());
}

// A transport of bytes appended by the test, read with the partial-read
// contract of the connection.
class StreamReader : public SideChannelFrameReader {
 public:
  void Feed(const std::string& bytes) { pending_ += bytes; }
  size_t Pending() const { return pending_.size(); }
  // The largest size asked for so far, whether or not the bytes came; it shows whether a false
  // length word led to a request for a body.
  uint64_t largest = 0;
  // The first call allocates the whole buffer, later ones go on filling it, and it is handed out
  // only when full. With 10 bytes pending and 24 wanted, it takes the 10, returns null and keeps
  // index_ at 10 for the next call.
  RCPtr<UIntBuffer> ReadData(uint64_t size, bool* moreWaiting) override {
    if (size > largest) largest = size;
    if (!partial_) {
      partial_ = RCPtr<UIntBuffer>(new UIntBuffer(size));
      index_ = 0;
    }
    // Until a read completes the caller must repeat the same size; otherwise the bytes already
    // copied would belong to another read.
    EXPECT_EQ(partial_->size(), size);
    const uint64_t take = std::min<uint64_t>(size - index_, pending_.size());
    memcpy(partial_->data() + index_, pending_.data(), take);
    pending_.erase(0, take);
    index_ += take;
    *moreWaiting = !pending_.empty();
    if (index_ < size) return RCPtr<UIntBuffer>();
    RCPtr<UIntBuffer> done = partial_;
    // Clearing the slot makes the next call start a new buffer instead of writing into the one
    // just handed out.
    partial_ = RCPtr<UIntBuffer>();
    return done;
  }
  bool MoreWaiting() override { return !pending_.empty(); }

 private:
  std::string pending_;
  RCPtr<UIntBuffer> partial_;
  uint64_t index_ = 0;
};

// Owns the contexts it is given and deletes them at the end. CloseConnection merely records the
// call: the frames object is expected to turn its own IsConnected false, which is what stops
// Drain.
class CollectSink : public SideChannelFrameSink {
 public:
  ~CollectSink() override {
    for (ChannelCtx* c : contexts) delete c;
  }
  void ProcessMessage(ChannelCtx* context) override { contexts.push_back(context); }
  void CloseConnection() override { closed = true; }
  std::vector<ChannelCtx*> contexts;
  bool closed = false;
  // A missing context throws from at(), and a first parameter that is absent or no blob gives a
  // marker text, so a comparison fails readably instead of following a bad pointer.
  std::string BlobOf(size_t i) {
    Variant* v = contexts.at(i)->GetParam(0);
    if (v == nullptr || v->type != KYX_VT_BLOB) return "<no blob>";
    return std::string(reinterpret_cast<const char*>(v->value.blob.data), v->value.blob.size);
  }
};

struct Mode {
  bool miniRpc;
  bool integrity;
  bool snappy;
  bool aes;
  // Integrity has no bit here because it is not part of the option word; MakeFrames hands it to
  // the constructor separately.
  uint32_t Options() const {
    return (miniRpc ? kFlagMiniRpc : 0) | (snappy ? kFlagSnappy : 0) | (aes ? kFlagAes : 0);
  }
  std::string Name() const {
    return std::string(miniRpc ? "minirpc" : "ctx") + (integrity ? "+hash" : "") +
           (snappy ? "+snappy" : "") + (aes ? "+aes" : "");
  }
};

std::unique_ptr<SideChannelFrames> MakeFrames(const Mode& m, uint32_t objectHandle = 5) {
  auto f = std::make_unique<SideChannelFrames>("test", m.Options(), m.integrity, false);
  // Needed in modes without AES too, since the secret also carries the HMAC key for the hashes;
  // the call must succeed when there are no ciphers.
  EXPECT_TRUE(f->KeyCiphers(TestSecret()));
  f->SetObjectHandle(objectHandle);
  return f;
}

// The caller owns the result. Object 9, request 1234 and command 42 are repeated in the peer's
// encode requests, so both directions describe the same call.
ChannelCtx* BlobContext(const std::string& data, uint32_t type, uint32_t options) {
  auto* c = new ChannelCtx();
  c->SetType(type);
  c->SetObjectAndRequestId(9, 1234);
  c->SetCommand(42);
  RpcBlob b{static_cast<uint32_t>(data.size()),
            reinterpret_cast<uint8_t*>(const_cast<char*>(data.data()))};
  Variant v(&b);
  c->AppendParam(v);
  c->options = options;
  return c;
}

std::string EncodeContext(ChannelCtx* c) {
  XdrCodec codec;
  codec.InitEncode(nullptr, 0);
  EXPECT_NE(XdrChannelCtx(&codec, c), 0);
  uint32_t n = 0;
  const uint8_t* p = codec.GetBuffer(&n);
  // Copied while codec is still alive, because GetBuffer hands out a pointer and not the bytes
  // themselves.
  return std::string(reinterpret_cast<const char*>(p), n);
}

// The leading fields of a peer request, separated by blanks: MiniRPC, integrity, HMAC key in
// decimal, then key and IV in hex. The peer tells them apart by position, so the order matters.
std::string PeerCommon(const Mode& m) {
  const SharedSecret s = TestSecret();
  return std::string(m.miniRpc ? "1" : "0") + " " + (m.integrity ? "1" : "0") + " " +
         std::to_string(s.hmacKey) + " " +
         ToHex(std::string_view(reinterpret_cast<const char*>(s.key), 32)) + " " +
         ToHex(std::string_view(reinterpret_cast<const char*>(s.iv), 16));
}

// One python3 run over the requests, one line each way. (The requests are
// text already and reach megabytes: written and read in bulk.)
std::vector<std::string> Peer(const std::vector<std::string>& requests) {
  std::vector<std::string> out;
  std::string dir = ::testing::TempDir() + "kyx_frame_peer_XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) {
    ADD_FAILURE() << "no folder for the peer";
    // One empty answer per request keeps the callers' indexing valid even when the peer never ran.
    return std::vector<std::string>(requests.size());
  }
  const std::string in = dir + "/requests";
  FILE* f = fopen(in.c_str(), "w");
  for (const std::string& r : requests) {
    fwrite(r.data(), 1, r.size(), f);
    fputc('\n', f);
  }
  // Closing flushes the buffered requests. The peer reads this file as its stdin, so it has to be
  // complete before the command starts.
  fclose(f);
  // A popen pipe runs one way, so the requests enter by redirection and the pipe carries just the
  // answers. The doubled backslash reaches python as \n within its quotes, which strips the line
  // end before handle sees the request.
  const std::string command = std::string(KYX_PYTHON3) +
                              " -c \"import sys; sys.path.insert(0, '" KYX_SIDECHANNEL_TESTDATA
                              "'); import side_channel_peer as p; "
                              "[print(p.handle(l.rstrip('\\n'))) for l in sys.stdin]\" < " +
                              in;
  FILE* pipe = popen(command.c_str(), "r");
  std::string all;
  if (pipe != nullptr) {
    char buffer[1 << 16];
    // Reads to the end of the pipe before pclose, so the peer can write all its answers before it
    // is waited for.
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) all.append(buffer, n);
    pclose(pipe);
  }
  unlink(in.c_str());
  rmdir(dir.c_str());
  for (size_t at = 0; at < all.size();) {
    const size_t end = all.find('\n', at);
    // A last line without its newline is an answer cut short; it is left out and shows up as a
    // wrong count below.
    if (end == std::string::npos) break;
    out.push_back(all.substr(at, end - at));
    at = end + 1;
  }
  EXPECT_EQ(out.size(), requests.size()) << "the python peer failed";
  // Answers that did not come become empty strings, so a failed run ends in failed checks and not
  // in reads past the vector.
  out.resize(requests.size());
  return out;
}

// Expects a hex digit and checks nothing. Setting bit 0x20 folds upper case to lower: 'C' becomes
// 'c', and 99 - 97 + 10 gives 12.
int Nibble(char c) {
  return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}
std::string FromHex(const std::string& hex) {
  std::string out(hex.size() / 2, '\0');
  for (size_t k = 0; k < out.size(); ++k) {
    out[k] = static_cast<char>(Nibble(hex[2 * k]) << 4 | Nibble(hex[2 * k + 1]));
  }
  return out;
}

// An empty payload would leave a blank-separated line without its last field, so a dash marks it,
// in requests and in expected answers alike.
std::string HexOrDash(const std::string& s) {
  return s.empty() ? "-" : ToHex(s);
}

// A frame may need several receive steps, and the last bytes taken can leave one still to do, so
// the loop goes on until three calls have ended with nothing pending. A cut frame ends it too, as
// its bytes then sit in the reader's partial buffer. A refused frame ends it through IsConnected.
void Drain(SideChannelFrames* f, StreamReader* r, CollectSink* s) {
  for (int idle = 0; f->IsConnected() && idle < 3;) {
    f->ReadChannel(r, s);
    if (r->Pending() == 0) ++idle;
  }
}

// Fields are miniRpc, integrity, snappy, aes. These are ten of the sixteen combinations; {false,
// true, true, true} is a context frame with hashes, compression and encryption.
const Mode kModes[] = {
    {false, false, false, false}, {false, true, false, false}, {true, false, false, false},
    {true, true, false, false},   {false, true, true, true},   {true, true, true, true},
    {true, false, true, false},   {false, false, false, true}, {true, true, false, true},
    {false, true, true, false},
};
// 127 and 128 lie on either side of the size from which payloads are compressed; 0 and 1 are the
// smallest bodies.
const size_t kSizes[] = {0, 1, 127, 128, 4096, 1u << 20};

// Our frames decode at the peer with the hashes checked, and the peer's
// frames parse here, in every layout with each transformation.
TEST(SideChannelFrames, AgreeWithPythonPeerBothWays) {
  // All requests are gathered first so that one python run answers them. Each case adds a decode
  // and then an encode request, so case i owns answers 2 * i and 2 * i + 1 but expected[i].
  std::vector<std::string> requests;
  std::vector<std::string> expected;
  struct Case {
    Mode mode;
    std::string data;
  };
  std::vector<Case> cases;
  for (const Mode& m : kModes) {
    for (size_t n : kSizes) {
      // The megabyte once per layout, with its transformations.
      if (n > 4096 && !m.snappy && !m.aes) continue;
      const std::string data = Bytes(n, static_cast<uint32_t>(n));
      auto frames = MakeFrames(m);
      std::unique_ptr<ChannelCtx> ctx(BlobContext(data, kCtxTypeRequest, m.Options()));
      RCPtr<UIntBuffer> frame = frames->Build(ctx.get());
      ASSERT_TRUE(frame) << m.Name() << " " << n;
      requests.push_back("decode " + PeerCommon(m) + " " + ToHex(ToString(frame)));
      // A MiniRPC frame carries the bare blob bytes, a context frame the whole XDR-encoded
      // context, so what the peer should find differs by layout.
      expected.push_back(m.miniRpc ? HexOrDash(data) : HexOrDash(EncodeContext(ctx.get())));
      const uint32_t flags = (m.snappy ? kFlagSnappy : 0) | (m.aes ? kFlagAes : 0);
      const std::string payload = m.miniRpc ? data : EncodeContext(ctx.get());
      // In a MiniRPC header the context type sits in the flags word from bit 24 up, hence 1u << 24
      // for type 1.
      requests.push_back("encode " + PeerCommon(m) + " " +
                         std::to_string(flags | (m.miniRpc ? kFlagMiniRpc | (1u << 24) : 0)) +
                         " 9 1234 42 " + HexOrDash(payload));
      cases.push_back({m, data});
    }
  }
  const std::vector<std::string> answers = Peer(requests);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.mode.Name() + " " + std::to_string(c.data.size()));
    const std::string& decoded = answers[2 * i];
    // rfind with position 0 can match only at the start, so this is a prefix test. The payload is
    // the answer's last field, found below from the last blank.
    ASSERT_EQ(decoded.rfind("ok ", 0), 0u) << decoded;
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings, which can be
    // megabytes of hex.
    EXPECT_TRUE(decoded.substr(decoded.rfind(' ') + 1) == expected[i]) << "payloads differ";

    auto frames = MakeFrames(c.mode);
    StreamReader reader;
    CollectSink sink;
    reader.Feed(FromHex(answers[2 * i + 1]));
    Drain(frames.get(), &reader, &sink);
    ASSERT_EQ(sink.contexts.size(), 1u);
    EXPECT_FALSE(sink.closed);
    EXPECT_TRUE(sink.BlobOf(0) == c.data) << "blobs differ";
    EXPECT_EQ(sink.contexts[0]->GetCommand(), 42u);
  }
}

// Returns a copy of the frame, or an empty string when GetStreamData refuses; a built frame is
// never empty, as it has at least its header. Without a `sequence` argument a local one takes the
// number.
std::string StreamFrame(SideChannelFrames* f, uint32_t flags, const std::string& data,
                        uint32_t type = kCtxTypeOneWay, uint32_t* sequence = nullptr,
                        bool newSequence = true) {
  uint32_t seq = 0;
  RpcBlob in{static_cast<uint32_t>(data.size()),
             reinterpret_cast<uint8_t*>(const_cast<char*>(data.data()))};
  RpcBlob out{};
  if (!f->GetStreamData(type, flags | kFlagMiniRpc, sequence ? sequence : &seq, 7, &in, &out,
                        newSequence)) {
    return "";
  }
  std::string s(reinterpret_cast<const char*>(out.data), out.size);
  // The frame buffer belongs to the caller and is released with free, after the copy above.
  free(out.data);
  return s;
}

TEST(SideChannelFrames, EdgeCases) {
  {
    SCOPED_TRACE("127 bytes travel plain, 128 compressed");
    auto f = MakeFrames({true, false, true, false});
    // Offset 8 is the flags word. The flag passed in is a request; the bit in the header tells
    // whether the payload really was compressed.
    EXPECT_EQ(BE(StreamFrame(f.get(), kFlagSnappy, Bytes(127, 1)), 8) & kFlagSnappy, 0u);
    EXPECT_NE(BE(StreamFrame(f.get(), kFlagSnappy, Bytes(128, 1)), 8) & kFlagSnappy, 0u);
  }
  {
    SCOPED_TRACE("16 bytes need no filler, 17 take 15");
    auto f = MakeFrames({true, false, false, true});
    const uint32_t w16 = BE(StreamFrame(f.get(), kFlagAes, Bytes(16, 2)), 8);
    EXPECT_EQ(w16 & kFlagAes, kFlagAes);
    EXPECT_EQ((w16 >> kFillerShift) & kFillerMask, 0u);
    const std::string f17 = StreamFrame(f.get(), kFlagAes, Bytes(17, 2));
    // 17 bytes round up to two 16-byte AES blocks, so 32 - 17 = 15 bytes are filler, and the frame
    // is the 24-byte header plus 32.
    EXPECT_EQ((BE(f17, 8) >> kFillerShift) & kFillerMask, 15u);
    EXPECT_EQ(f17.size(), 24u + 32u);
  }
  {
    SCOPED_TRACE("MiniRPC with integrity: a context of two values is a context frame with HMAC");
    const Mode m{true, true, false, false};
    auto f = MakeFrames(m);
    std::unique_ptr<ChannelCtx> ctx(BlobContext("ab", kCtxTypeRequest, 0));
    // The second value forces the context layout, since a MiniRPC body is a single blob.
    ctx->AppendParam(Variant(uint32_t{5}));
    const std::string frame = ToString(f->Build(ctx.get()));
    // Compared as a whole word, so the MiniRPC bit and a type in the top byte must both be absent.
    EXPECT_EQ(BE(frame, 8), kFlagHmac);
    EXPECT_EQ(BE(frame, 0), frame.size());
    const std::string decoded = Peer({"decode " + PeerCommon(m) + " " + ToHex(frame)})[0];
    EXPECT_EQ(decoded.rfind("ok 4 0 0 0 ", 0), 0u) << decoded;
    StreamReader r;
    CollectSink s;
    r.Feed(frame);
    Drain(f.get(), &r, &s);
    ASSERT_EQ(s.contexts.size(), 1u);
    EXPECT_EQ(s.contexts[0]->GetParamCount(), 2u);
    EXPECT_EQ(s.BlobOf(0), "ab");
  }
  {
    SCOPED_TRACE("a compressed frame with the preamble is 128 + length bytes");
    auto f = MakeFrames({false, true, true, false});
    std::unique_ptr<ChannelCtx> ctx(BlobContext(std::string(4000, 'x'), 1, kFlagSnappy));
    const std::string frame = ToString(f->Build(ctx.get()));
    // The 128-byte preamble comes first and the length word does not count it, so header offsets
    // start at 128 and the total is 128 plus the length.
    EXPECT_NE(BE(frame, 128 + 8) & kFlagSnappy, 0u);
    EXPECT_EQ(frame.size(), 128u + BE(frame, 128));
    EXPECT_LT(frame.size(), 1000u);
  }
  for (bool integrity : {true, false}) {
    SCOPED_TRACE(integrity ? "GetDataInfo with integrity" : "GetDataInfo without");
    auto f = MakeFrames({true, integrity, false, false});
    const std::string frame = StreamFrame(f.get(), 0, "payload");
    uint32_t seq = 0, type = 0, cmd = 0;
    // Starts as true so that the check for false proves the call wrote it.
    bool fresh = true;
    RpcBlob p{};
    ASSERT_TRUE(f->GetDataInfo(reinterpret_cast<const uint8_t*>(frame.data()), &seq, &type, &cmd,
                               &fresh, &p));
    EXPECT_EQ(type, 4u);
    EXPECT_EQ(seq, 100u);
    EXPECT_EQ(cmd, 7u);
    EXPECT_FALSE(fresh);
    // A plain payload points into `frame`, which must therefore outlive it: right after the 24
    // header bytes, or after 32 more bytes of hash, at 56.
    EXPECT_EQ(p.data - reinterpret_cast<const uint8_t*>(frame.data()), integrity ? 56 : 24);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(p.data), p.size), "payload");
    EXPECT_EQ(f->GetDataSize(reinterpret_cast<const uint8_t*>(frame.data())), frame.size());
  }
  {
    SCOPED_TRACE("GetHeaderTail needs the size query first; 5 bytes take a 23-byte tail");
    auto f = MakeFrames({false, true, false, false});
    // The 208 bytes are the 128-byte preamble, the 24-byte frame header and 56 bytes of encoded
    // context ahead of the blob. Of the 23-byte tail, 3 bytes pad the 5 data bytes to XDR's
    // multiple of four.
    uint8_t header[208];
    uint8_t tail[32];
    uint32_t seq = 0;
    const std::string data = "hello";
    RpcBlob b{5, reinterpret_cast<uint8_t*>(const_cast<char*>(data.data()))};
    EXPECT_FALSE(f->GetHeaderTail(0, &seq, 3, &b, header, 208, tail, 32));
    uint32_t hs = 0, ts = 0;
    ASSERT_TRUE(f->GetHeaderTailSize(0, 5, &hs, &ts));
    EXPECT_EQ(hs, 208u);
    EXPECT_EQ(ts, 23u);
    EXPECT_FALSE(f->GetHeaderTail(0, &seq, 3, &b, header, 208, tail, 22));
    ASSERT_TRUE(f->GetHeaderTail(0, &seq, 3, &b, header, 208, tail, 32));
    // Still 100 after two refused calls: a failure must not use up a sequence number.
    EXPECT_EQ(seq, 100u);
    const std::string frame = std::string(reinterpret_cast<char*>(header), 208) + data +
                              std::string(reinterpret_cast<char*>(tail), 23);
    EXPECT_EQ(f->GetDataSize(reinterpret_cast<const uint8_t*>(frame.data())), frame.size());
    uint32_t type = 0, cmd = 0, got = 0;
    RpcBlob p{};
    ASSERT_TRUE(f->GetDataInfo(reinterpret_cast<const uint8_t*>(frame.data()), &got, &type, &cmd,
                               nullptr, &p));
    EXPECT_EQ(got, 100u);
    EXPECT_EQ(type, 4u);
    EXPECT_EQ(cmd, 3u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(p.data), p.size), "hello");
    // The same bytes are an ordinary context frame to a receiver (and the peer).
    StreamReader r;
    CollectSink s;
    r.Feed(frame);
    Drain(f.get(), &r, &s);
    ASSERT_EQ(s.contexts.size(), 1u);
    EXPECT_EQ(s.BlobOf(0), "hello");
    const std::string peer =
        Peer({"decode " + PeerCommon({false, true, false, false}) + " " + ToHex(frame)})[0];
    EXPECT_EQ(peer.rfind("ok 0 0 0 0 ", 0), 0u) << peer;
    // A field of the prefix changed: refused.
    std::string wrong = frame;
    // Offset 128 + 60 lies past the 24 header bytes but ahead of the blob, so the blob stays
    // intact and the frame must be refused all the same.
    PutBE(&wrong, 128 + 60, 2);
    EXPECT_FALSE(f->GetDataInfo(reinterpret_cast<const uint8_t*>(wrong.data()), &got, &type, &cmd,
                                nullptr, &p));
  }
  {
    SCOPED_TRACE("sequence numbers 100, then 101");
    auto f = MakeFrames({true, false, false, false});
    EXPECT_EQ(BE(StreamFrame(f.get(), 0, "a"), 16), 100u);
    EXPECT_EQ(BE(StreamFrame(f.get(), 0, "a"), 16), 101u);
    uint32_t given = 555;
    EXPECT_EQ(BE(StreamFrame(f.get(), 0, "a", 1, &given, false), 16), 555u);
    // The frame with the caller's 555 took no number from the counter, so only the first two calls
    // moved it on.
    EXPECT_EQ(f->PeekSequence(), 102u);
  }
  {
    SCOPED_TRACE("refusals of the stream-data operations");
    auto plain = MakeFrames({false, false, false, false});
    EXPECT_EQ(StreamFrame(plain.get(), 0, "a"), "");  // not MiniRPC mode
    auto f = MakeFrames({true, false, false, false});
    EXPECT_EQ(StreamFrame(f.get(), kFlagAes, "a"), "");     // no cipher
    EXPECT_EQ(StreamFrame(f.get(), kFlagSnappy, "a"), "");  // no compressor
    uint32_t hs = 0, ts = 0;
    EXPECT_FALSE(f->GetHeaderTailSize(kFlagSnappy, 5, &hs, &ts));
    EXPECT_FALSE(f->GetHeaderTailSize(0, -1, &hs, &ts));
    // MiniRPC without integrity has no preamble, hash or encoded context, which leaves the 24
    // header bytes and no tail.
    ASSERT_TRUE(f->GetHeaderTailSize(kFlagMiniRpc, 5, &hs, &ts));
    EXPECT_EQ(hs, 24u);
    EXPECT_EQ(ts, 0u);
    // A PCoIP object gets no ciphers although kFlagAes is in its options, and a request for AES
    // then yields a plain frame, where the ordinary object above refuses.
    auto pcoip = std::make_unique<SideChannelFrames>("p", kFlagMiniRpc | kFlagAes, false, true);
    EXPECT_FALSE(pcoip->HasCiphers());
    EXPECT_EQ(BE(StreamFrame(pcoip.get(), kFlagAes, "abc"), 8) & kFlagAes, 0u);
  }
}

// A small protected frame and a good one after it.
struct Protected {
  Mode mode;
  std::string frame;
  std::string next;
};

Protected MakeProtected(bool miniRpc) {
  const Mode m{miniRpc, true, false, false};
  auto f = MakeFrames(m);
  std::unique_ptr<ChannelCtx> a(BlobContext("first frame", 1, 0));
  std::unique_ptr<ChannelCtx> b(BlobContext("second", 1, 0));
  // A braced list is evaluated left to right, so `a` is built before `b` and the frames can be fed
  // in that order.
  return {m, ToString(f->Build(a.get())), ToString(f->Build(b.get()))};
}

// The good frame follows each damaged one in the stream, so a reader that went on after the damage
// would give itself away by delivering a context.
TEST(SideChannelFrames, EveryBitFlipClosesAndStopsReading) {
  for (bool miniRpc : {false, true}) {
    const Protected p = MakeProtected(miniRpc);
    for (size_t byte = 0; byte < p.frame.size(); ++byte) {
      if (!miniRpc && byte >= 64 && byte < 128) continue;  // not examined
      for (int bit = 0; bit < 8; ++bit) {
        std::string bad = p.frame;
        bad[byte] = static_cast<char>(bad[byte] ^ (1 << bit));
        auto f = MakeFrames(p.mode);
        StreamReader r;
        CollectSink s;
        r.Feed(bad + p.next);
        // A longer length waits for its bytes: they come.
        const size_t at = miniRpc ? 0 : 128;
        // The length word is at the start in MiniRPC and behind the preamble otherwise. Since it
        // does not count the preamble, adding `at` gives the total bytes claimed.
        const uint64_t claimed = BE(bad, at) + at;
        if (claimed > bad.size() + p.next.size() && claimed <= kMaxFrameSize + at) {
          // Without these zeros a reader could wait for a body that never ends and leave the
          // connection open. Claims above kMaxFrameSize get none, as the header alone must bring
          // the refusal.
          r.Feed(std::string(claimed - bad.size() - p.next.size(), '\0'));
        }
        Drain(f.get(), &r, &s);
        ASSERT_TRUE(s.closed) << (miniRpc ? "minirpc" : "ctx") << " size " << p.frame.size()
                              << " ctxs " << s.contexts.size() << " pending " << r.Pending()
                              << " byte " << byte << " bit " << bit;
        EXPECT_TRUE(s.contexts.empty());
        EXPECT_FALSE(f->IsConnected());
      }
    }
  }
}

// Draining after each piece makes ReadChannel stop and resume inside the preamble, header, hash
// and body. A cut of 0 starts with nothing at all, and a cut at the full size leaves nothing for
// the inner loop.
TEST(SideChannelFrames, EveryCutCompletesInAnyChunking) {
  for (bool miniRpc : {false, true}) {
    const Protected p = MakeProtected(miniRpc);
    for (size_t cut = 0; cut <= p.frame.size(); ++cut) {
      for (size_t chunk : {size_t{1}, size_t{7}, p.frame.size()}) {
        auto f = MakeFrames(p.mode);
        StreamReader r;
        CollectSink s;
        r.Feed(p.frame.substr(0, cut));
        Drain(f.get(), &r, &s);
        for (size_t at = cut; at < p.frame.size(); at += chunk) {
          r.Feed(p.frame.substr(at, chunk));
          Drain(f.get(), &r, &s);
        }
        ASSERT_EQ(s.contexts.size(), 1u) << "cut " << cut << " chunk " << chunk;
        EXPECT_EQ(s.BlobOf(0), "first frame");
        EXPECT_FALSE(s.closed);
      }
    }
    // Two frames in one read.
    auto f = MakeFrames(p.mode);
    StreamReader r;
    CollectSink s;
    r.Feed(p.frame + p.next);
    Drain(f.get(), &r, &s);
    ASSERT_EQ(s.contexts.size(), 2u);
    EXPECT_EQ(s.BlobOf(1), "second");
  }
}

// A bare 24-byte header whose last three words stay zero. The length is written as given, so a
// test can make it disagree with what follows.
std::string Header(uint32_t length, uint32_t flags) {
  std::string h(24, '\0');
  PutBE(&h, 0, length);
  PutBE(&h, 4, 1);
  PutBE(&h, 8, flags);
  return h;
}

TEST(SideChannelFrames, BadFramesCloseOrDropAsTheyMust) {
  struct Close {
    const char* name;
    Mode mode;
    std::string bytes;
  };
  // 10 is less than the 24 header bytes; 40 leaves 16 bytes where a 32-byte hash must fit; 27
  // covers the header and "abc" but lacks kFlagHmac although integrity is on.
  const Close closes[] = {
      {"length below the header", {false, false, false, false}, Header(10, 0)},
      {"length beyond the bound", {false, false, false, false}, Header(kMaxFrameSize + 1, 0)},
      {"hash field that does not fit", {true, true, false, false}, Header(40, kFlagHmac)},
      {"MiniRPC frame without its hash",
       {true, true, false, false},
       Header(27, kFlagMiniRpc | (4u << 24)) + "abc"},
  };
  for (const Close& c : closes) {
    SCOPED_TRACE(c.name);
    auto f = MakeFrames(c.mode);
    StreamReader r;
    CollectSink s;
    r.Feed(c.bytes + std::string(64, '\0'));
    Drain(f.get(), &r, &s);
    EXPECT_TRUE(s.closed);
    EXPECT_TRUE(s.contexts.empty());
    EXPECT_LE(r.largest, 64u);  // nothing allocated for the claimed body
  }
  // Without the check a MiniRPC frame without hash is accepted.
  {
    auto f = MakeFrames({true, false, false, false});
    StreamReader r;
    CollectSink s;
    r.Feed(Header(27, kFlagMiniRpc | (4u << 24)) + "abc");
    Drain(f.get(), &r, &s);
    ASSERT_EQ(s.contexts.size(), 1u);
    EXPECT_EQ(s.BlobOf(0), "abc");
    EXPECT_EQ(s.contexts[0]->GetType(), 4u);
  }

  // Dropped frames: the next one parses.
  const Mode ctxAes{false, false, false, true};
  auto good = MakeFrames(ctxAes);
  std::unique_ptr<ChannelCtx> ctx(BlobContext("after", 1, 0));
  const std::string next = ToString(good->Build(ctx.get()));
  std::string snappyBlock =
      FromHex(Peer({"encode 0 0 0 - - 2048 0 0 0 " +
                    ToHex(EncodeContext(ctx.get()) + std::string(200, 'z'))})[0]);
  std::string wrongLength = snappyBlock;
  // The four bytes behind the header hold the uncompressed length. Changing them leaves the frame
  // length true, so only decompression can notice.
  PutBE(&wrongLength, 24, BE(snappyBlock, 24) + 1);
  std::string hugeLength = snappyBlock;
  PutBE(&hugeLength, 24, 0xFFFFFFF0u);
  struct Drop {
    const char* name;
    std::string bytes;
  };
  // Each frame's own length matches its bytes, so the reader stays in step and finds the next
  // frame even though the payload is dropped. In the filler case 20 bytes of filler exceed the 16
  // decrypted ones, and a length of 41 leaves 17 bytes, not a multiple of 16.
  const Drop drops[] = {
      {"snappy length one more than the block's", wrongLength},
      {"snappy length beyond the bound", hugeLength},
      {"snappy payload shorter than its length word", Header(26, kFlagSnappy) + "ab"},
      {"filler beyond the decrypted bytes",
       Header(40, kFlagAes | (64u | 20u) << 16) + std::string(16, 'q')},
      {"encrypted body of no whole block", Header(41, kFlagAes) + std::string(17, 'q')},
      {"a context that does not decode", Header(32, 0) + std::string(8, '\x7f')},
  };
  for (const Drop& d : drops) {
    SCOPED_TRACE(d.name);
    auto f = MakeFrames(ctxAes);
    StreamReader r;
    CollectSink s;
    r.Feed(d.bytes + next);
    Drain(f.get(), &r, &s);
    EXPECT_FALSE(s.closed);
    ASSERT_EQ(s.contexts.size(), 1u);
    EXPECT_EQ(s.BlobOf(0), "after");
  }
  {
    SCOPED_TRACE("GetDataInfo reports a payload that cannot be read as a failure");
    auto f = MakeFrames({true, false, false, true});
    std::string frame = Header(24 + 16, kFlagMiniRpc | kFlagAes | (64u | 20u) << 16 | 4u << 24) +
                        std::string(16, 'q');
    uint32_t seq, type, cmd;
    bool fresh = false;
    RpcBlob p{};
    EXPECT_FALSE(f->GetDataInfo(reinterpret_cast<const uint8_t*>(frame.data()), &seq, &type, &cmd,
                                &fresh, &p));
    EXPECT_EQ(p.data, nullptr);
    // A good encrypted one comes back in a new buffer.
    const std::string ok = StreamFrame(f.get(), kFlagAes, "secret data");
    ASSERT_TRUE(
        f->GetDataInfo(reinterpret_cast<const uint8_t*>(ok.data()), &seq, &type, &cmd, &fresh, &p));
    EXPECT_TRUE(fresh);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(p.data), p.size), "secret data");
    // Decrypted bytes cannot point into `ok`, so they come in a buffer the caller frees. With
    // newBuffer false, free would be wrong, as the data then lies within the frame.
    free(p.data);
  }
}

TEST(SideChannelFrames, NoSecretInTheLog) {
  // Capturing starts before the objects are made, so lines logged while they are constructed and
  // keyed are searched too.
  ScopedCaptureLogger log(kLogVerbose);
  const SharedSecret secret = TestSecret();
  for (const Mode& m : kModes) {
    auto f = MakeFrames(m);
    std::unique_ptr<ChannelCtx> ctx(BlobContext(Bytes(300, 3), 1, m.Options()));
    RCPtr<UIntBuffer> frame = f->Build(ctx.get());
    ASSERT_TRUE(frame);
    StreamReader r;
    CollectSink s;
    r.Feed(ToString(frame));
    Drain(f.get(), &r, &s);
    EXPECT_EQ(s.contexts.size(), 1u) << m.Name();
  }
  // The HMAC key is sought in decimal, in hex of both cases without its leading zero, so padded
  // and unpadded prints match, and as its first four bytes in little-endian memory order. The
  // first 8 bytes of key and IV suffice, since a longer hex dump contains them.
  std::vector<std::string> secrets = {
      std::to_string(secret.hmacKey),
      "123456789abcdef",
      "123456789ABCDEF",
      "efcdab89",
      ToHex(std::string_view(reinterpret_cast<const char*>(secret.key), 8)),
      ToHex(std::string_view(reinterpret_cast<const char*>(secret.iv), 8))};
  // With no captured lines the search below would pass without having checked anything.
  EXPECT_FALSE(log->Lines().empty());
  for (const CapturedLine& line : log->Lines()) {
    for (const std::string& x : secrets)
      EXPECT_EQ(line.text.find(x), std::string::npos) << line.text;
  }
}

}  // namespace
}  // namespace kyx
