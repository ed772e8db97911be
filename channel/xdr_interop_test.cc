// Checks the wire format against an independent XDR implementation: Python's
// xdrlib, run by the test (channel/testdata/xdr_peer.py). Frames built here
// are described by the peer, and frames the peer builds are decoded here;
// both sides must agree item by item.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "channel/buffer_info.h"
#include "channel/channel_ctx.h"

namespace kyx {
namespace {

using Bytes = std::vector<uint8_t>;

// An empty blob becomes "-" so that its field is still visible in the space-separated text.
std::string Hex(const uint8_t* data, uint32_t size) {
  if (size == 0) return "-";
  std::string out;
  // Two digits and the terminating zero that snprintf writes.
  char two[3];
  for (uint32_t i = 0; i < size; ++i) {
    std::snprintf(two, sizeof two, "%02x", data[i]);
    out += two;
  }
  return out;
}

// The text must match the peer's character for character. Seventeen significant digits are enough
// to tell any two doubles apart, and an r4 is widened first, which changes no value: 1.25f prints
// as 1.25. An i1 goes through to_string as a number, not as a character.
std::string ValueText(const _KYX_RPC_VARIANT& v) {
  char buf[64];
  switch (v.type) {
    case KYX_VT_I1:
      return std::to_string(v.value.i1);
    case KYX_VT_I2:
      return std::to_string(v.value.i2);
    case KYX_VT_I4:
      return std::to_string(v.value.i4);
    case KYX_VT_UI2:
      return std::to_string(v.value.ui2);
    case KYX_VT_UI4:
      return std::to_string(v.value.ui4);
    case KYX_VT_I8:
      return std::to_string(v.value.i8);
    case KYX_VT_UI8:
      return std::to_string(v.value.ui8);
    case KYX_VT_R4:
      std::snprintf(buf, sizeof buf, "%.17g", static_cast<double>(v.value.r4));
      return buf;
    case KYX_VT_R8:
      std::snprintf(buf, sizeof buf, "%.17g", v.value.r8);
      return buf;
    case KYX_VT_STRING:
      // Null and empty strings print alike, just as they look alike on the wire.
      return v.value.str != nullptr ? v.value.str : "";
    case KYX_VT_BLOB:
      return Hex(v.value.blob.data, v.value.blob.size);
    default:
      return "?";
  }
}

// The peer's description of a context, made from our own object.
std::string Describe(ChannelCtx& ctx, uint32_t capability, uint32_t scOptions) {
  // The order of the lines is part of the format, since descriptions are compared as whole
  // strings. A string command reads "command 30 DoEverything", and a value without a name shows
  // "-" in the name's place.
  std::ostringstream out;
  out << "frame " << capability << " " << scOptions << "\n";
  out << "type " << ctx.GetType() << "\n";
  uint32_t object = 0, request = 0;
  // The two header lines appear only when the context has ids; 19 is the wire type of a ui4.
  if (ctx.GetObjectAndRequestId(&object, &request)) {
    out << "header 19 " << object << "\nheader 19 " << request << "\n";
  }
  out << "command " << ctx.command().type << " " << ValueText(ctx.command()) << "\n";
  std::string name;
  for (uint32_t i = 0; i < ctx.GetParamCount(); ++i) {
    Variant* v = ctx.GetNamedParam(static_cast<int32_t>(i), &name);
    out << "param " << (name.empty() ? "-" : name) << " " << v->type << " " << ValueText(*v)
        << "\n";
  }
  out << "rc " << ctx.GetReturnCode() << "\n";
  for (uint32_t i = 0; i < ctx.GetReturnValCount(); ++i) {
    Variant* v = ctx.GetNamedReturnVal(static_cast<int32_t>(i), &name);
    out << "ret " << (name.empty() ? "-" : name) << " " << v->type << " " << ValueText(*v) << "\n";
  }
  // Preset so that the abort line has defined values even if the call leaves them untouched.
  bool flag = false;
  uint32_t error = 0;
  ctx.GetExtraFields(&flag, &error);
  out << "abort " << (ctx.IsAborted() ? 1 : 0) << " " << (flag ? 1 : 0) << " " << error << "\n";
  return out.str();
}

// A context with every value type, named and positional.
std::unique_ptr<ChannelCtx> EveryTypeContext() {
  // The values sit where a wrong width or sign would show: 4000000000 does not fit a signed 32-bit
  // integer, 18000000000000000000 does not fit a signed 64-bit one, and -3.0000000000000004 needs
  // all seventeen digits.
  auto ctx = std::make_unique<ChannelCtx>();
  ctx->SetObjectAndRequestId(7, 123456);
  ctx->SetNamedCommand("DoEverything");
  // One variant is reused for several parameters, so the context must take over each value at the
  // append.
  Variant v;
  Variant_SetI1(&v, -7);
  ctx->AppendNamedParam("i1", v);
  Variant_SetI2(&v, -30000);
  ctx->AppendNamedParam("i2", v);
  Variant_SetUI2(&v, 65000);
  ctx->AppendNamedParam("ui2", v);
  ctx->AppendNamedParam("i4", Variant(int32_t{-2000000000}));
  // An unnamed parameter among named ones, to check that names stay with their own values.
  ctx->AppendParam(Variant(uint32_t{4000000000u}));
  Variant_SetI8(&v, -9000000000000000000ll);
  ctx->AppendNamedParam("i8", v);
  ctx->AppendNamedParam("ui8", Variant(uint64_t{18000000000000000000ull}));
  Variant_SetR4(&v, 1.25f);
  ctx->AppendNamedParam("r4", v);
  Variant_SetR8(&v, -3.0000000000000004);
  ctx->AppendNamedParam("r8", v);
  ctx->AppendNamedParam("s", Variant("hello,world"));
  ctx->AppendNamedParam("s3", Variant("abc"));
  std::string bytes;
  // 1027 bytes leave a remainder of 3 when divided by four, so one padding byte follows the blob.
  for (int i = 0; i < 1027; ++i) bytes.push_back(static_cast<char>(i * 7));
  RpcBlob blob{static_cast<uint32_t>(bytes.size()), reinterpret_cast<uint8_t*>(bytes.data())};
  ctx->AppendNamedParam("blob", Variant(&blob));
  RpcBlob empty{0, nullptr};
  ctx->AppendNamedParam("empty", Variant(&empty));
  // The top bit is set, so the code would turn negative if it were printed as a signed 32-bit
  // number.
  ctx->SetReturnCode(0x80070005u);
  ctx->AppendNamedReturnVal("out", Variant(uint32_t{42}));
  ctx->AppendReturnVal(Variant(""));
  return ctx;
}

// Gives each test its own temporary directory, through which it trades files with the Python
// process: RunPeer writes "in", the peer writes "out", and TearDown removes both.
class XdrInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this has to be a writable array.
    char tmpl[] = "/tmp/kyx_xdr_interop.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // rmdir removes only empty directories, so the files go first. A file that was never created
    // is no problem, as unlink's result is ignored.
    for (const char* f : {"/in", "/out"}) unlink((dir_ + f).c_str());
    rmdir(dir_.c_str());
  }

  // Runs the peer; false (a failure already reported) when it did not
  // answer, a missing xdrlib included.
  bool RunPeer(const char* mode, const std::string& input, std::string* output) {
    {
      // The inner scope closes and flushes the file before the fork, so the peer finds the
      // complete input.
      std::ofstream in(dir_ + "/in", std::ios::binary);
      in << input;
    }
    pid_t pid = fork();
    if (pid == 0) {
      std::string in = dir_ + "/in", out = dir_ + "/out";
      // Returns only when the program could not be started.
      execl(KYX_PYTHON, KYX_PYTHON, KYX_XDR_PEER, mode, in.c_str(), out.c_str(),
            static_cast<char*>(nullptr));
      // _exit keeps the child from running the test process's exit handlers and from flushing its
      // copied stdio buffers. The 127 reaches the parent as an ordinary peer failure.
      _exit(127);
    }
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    // A peer killed by a signal has no exit code, so normal termination is checked first.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ADD_FAILURE() << "python peer failed, status " << status;
      return false;
    }
    // Frames hold arbitrary bytes, hence binary mode in both directions.
    std::ifstream out(dir_ + "/out", std::ios::binary);
    std::stringstream s;
    s << out.rdbuf();
    *output = s.str();
    return true;
  }

  // Has no trailing slash; the file names are appended with their own.
  std::string dir_;
};

// The frame is given this object's address, and static lifetime makes it outlast every frame built
// here.
const FrameDataCalls kNoCalls = {nullptr, nullptr, nullptr};

// Encodes the context as a payload and lets BufferInfo put the frame header before it. The payload
// pointer leads into the codec's buffer, so the codec has to live until InitBuffer has run.
std::string FrameBytes(ChannelCtx* ctx, uint32_t capability, uint32_t scOptions) {
  XdrCodec codec;
  codec.InitEncode(nullptr, 0);
  EXPECT_NE(XdrChannelCtx(&codec, ctx), 0);
  uint32_t length = 0;
  const uint8_t* payload = codec.GetBuffer(&length);
  RCPtr<BufferInfo> frame(new BufferInfo(nullptr, &kNoCalls));
  frame->InitBuffer(nullptr, payload, length, capability, scOptions);
  return std::string(frame->data().begin(), frame->data().end());
}

// Each context is encoded here and described twice, by the peer from the bytes and by Describe
// from the object. Equal texts mean that both sides read every listed item alike.
TEST_F(XdrInteropTest, PeerReadsWhatWeWrite) {
  struct Case {
    const char* name;
    std::unique_ptr<ChannelCtx> ctx;
  };
  std::vector<Case> cases;
  cases.push_back({"every type", EveryTypeContext()});
  // The temporary variants last only until the end of this statement, so the created context
  // cannot rely on their addresses later. The command -100 appears as the unsigned 4294967196.
  cases.push_back(
      {"command", std::unique_ptr<ChannelCtx>(ChannelCtx::CreateCommandCtxWithTwoParams(
                      static_cast<uint32_t>(-100), std::make_unique<Variant>("obj").get(),
                      std::make_unique<Variant>(uint32_t{3}).get()))});
  // Has neither parameters nor return values, which covers empty lists.
  auto oneWay = std::make_unique<ChannelCtx>();
  oneWay->SetType(kCtxTypeOneWay);
  oneWay->SetObjectAndRequestId(1, 2);
  oneWay->SetCommand(77);
  cases.push_back({"one-way, no values", std::move(oneWay)});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string description;
    // RunPeer has already reported the failure, and the remaining cases depend on the same peer.
    if (!RunPeer("decode", FrameBytes(c.ctx.get(), 0x3000009, 0x9), &description)) {
      return;
    }
    EXPECT_EQ(description, Describe(*c.ctx, 0x3000009, 0x9));
  }
}

// The opposite direction: the text is the source, the peer builds the frame from it, and
// describing the decoded context must give the same text back. The values therefore have to be
// spelled as ValueText prints them, such as 3.1415926535897931 with all its digits and an empty
// string as nothing after the space.
TEST_F(XdrInteropTest, WeReadWhatThePeerWrites) {
  struct Case {
    const char* name;
    std::string description;
  } cases[] = {
      {"every type",
       "frame 50331649 0\ntype 1\nheader 19 4294967295\nheader 19 0\ncommand 19 4294967196\n"
       "param - 16 -128\nparam n2 2 32767\nparam u2 18 65535\nparam i4 3 -1\n"
       "param u4 19 4294967295\nparam i8 20 -1\nparam u8 21 18446744073709551615\n"
       "param f 4 -0.5\nparam d 5 3.1415926535897931\nparam s 30 x\nparam e 30 \n"
       "param b 65 00ff10\nparam z 65 -\nrc 0\nret - 19 5\nabort 0 0 0\n"},
      {"aborted reply",
       "frame 1 0\ntype 3\nheader 19 9\nheader 19 10\ncommand 19 1\nrc 5\n"
       "abort 1 1 1234\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string frame;
    if (!RunPeer("encode", c.description, &frame)) return;
    // Without this check the size minus 24 below could wrap around for a short frame.
    ASSERT_GE(frame.size(), 24u);
    BufferInfoHeader header{};
    XdrCodec headerCodec;
    headerCodec.InitDecode(frame.data(), 24, false);
    ASSERT_NE(XdrBufferInfoHeader(&headerCodec, &header), 0);
    // The total counts the 24 header bytes as well as the payload.
    EXPECT_EQ(header.totalLength, frame.size());
    ChannelCtx ctx;
    XdrCodec codec;
    codec.InitDecode(frame.data() + 24, static_cast<uint32_t>(frame.size() - 24), true);
    ASSERT_NE(XdrChannelCtx(&codec, &ctx), 0);
    EXPECT_EQ(codec.GetPos(), frame.size() - 24);  // every byte consumed
    // Capability and options come from the frame header, everything else from the payload, so one
    // comparison covers both.
    EXPECT_EQ(Describe(ctx, header.capability, header.scOptions), c.description);
  }
}

// The description has no abort line, yet the context must still decode. The fields that were not
// sent then read as zero, which is why "abort 0 0 0" is added to the expected text.
TEST_F(XdrInteropTest, ContextFromAnOlderPeerWithoutTrailer) {
  std::string description = "frame 1 0\ntype 4\nheader 19 1\nheader 19 2\ncommand 30 Old\nrc 0\n";
  std::string frame;
  if (!RunPeer("encode", description, &frame)) return;
  ChannelCtx ctx;
  XdrCodec codec;
  codec.InitDecode(frame.data() + 24, static_cast<uint32_t>(frame.size() - 24), true);
  ASSERT_NE(XdrChannelCtx(&codec, &ctx), 0);
  EXPECT_EQ(Describe(ctx, 1, 0), description + "abort 0 0 0\n");
}

}  // namespace
}  // namespace kyx
