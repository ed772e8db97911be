// The overlay messages as the main channel carries them, for tests and the
// fuzzer: a manager with the service's tables but no transport, and frames
// of a context to and from bytes, checked against the independent XDR peer
// (channel/testdata/xdr_peer.py on Python's xdrlib).
#ifndef KYX_OVERLAY_TESTING_WIRE_PEER_H_
#define KYX_OVERLAY_TESTING_WIRE_PEER_H_

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "channel/buffer_info.h"
#include "channel/channel_ctx.h"
#include "channel/xdr_codec.h"
#include "kyxInterfaceIds.h"
#include "overlay/message_mgr.h"
#include "service/query_interface.h"

namespace kyx::testing {

// A manager whose reader and encoder work: the service's tables, no
// transport (so the writer always finds it not ready).
inline std::unique_ptr<KYXOverlayMessageMgr> BareManager(uint8_t guest,
                                                         KYXOverlayEventCallback callback,
                                                         uint64_t userData) {
  auto m = std::make_unique<KYXOverlayMessageMgr>();
  m->callback = callback;
  m->userData = userData;
  m->guest = guest;
  GUID variantId = IID_KYXRPC_VariantInterface_V1;
  GUID contextId = IID_KYXRPC_ChannelContextInterface_V1;
  if (!KYXService_QueryInterface(&variantId, &m->variant) ||
      !KYXService_QueryInterface(&contextId, &m->context)) {
    return nullptr;
  }
  return m;
}

inline KYXRPC_ChannelCtx* Handle(ChannelCtx* context) {
  return reinterpret_cast<KYXRPC_ChannelCtx*>(context);
}

// The frame (24-byte header and the context) of `context`.
inline std::string FrameOf(ChannelCtx* context) {
  static const FrameDataCalls kNoCalls = {nullptr, nullptr, nullptr};
  XdrCodec codec;
  codec.InitEncode(nullptr, 0);
  if (XdrChannelCtx(&codec, context) == 0) return "";
  uint32_t length = 0;
  const uint8_t* payload = codec.GetBuffer(&length);
  RCPtr<BufferInfo> frame(new BufferInfo(nullptr, &kNoCalls));
  frame->InitBuffer(nullptr, payload, length, 1, 0);
  return std::string(frame->data().begin(), frame->data().end());
}

// Decodes a frame's context into *context; false when it does not decode.
inline bool ContextOf(const std::string& frame, ChannelCtx* context) {
  if (frame.size() < 24) return false;
  XdrCodec codec;
  codec.InitDecode(frame.data() + 24, static_cast<uint32_t>(frame.size() - 24), true);
  return XdrChannelCtx(&codec, context) != 0;
}

// Runs the peer ("decode": frame -> description, "encode": description ->
// frame) in a folder of its own. Empty output and *ok false when the peer
// did not run to its end (a missing xdrlib included: that is a failure).
inline std::string RunXdrPeer(const char* python, const char* peer, const char* mode,
                              const std::string& input, bool* ok) {
  *ok = false;
  char folder[] = "/tmp/kyx_overlay_peer.XXXXXX";
  if (mkdtemp(folder) == nullptr) return "";
  std::string in = std::string(folder) + "/in", out = std::string(folder) + "/out";
  {
    std::ofstream file(in, std::ios::binary);
    file << input;
  }
  pid_t pid = fork();
  if (pid == 0) {
    execl(python, python, peer, mode, in.c_str(), out.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  bool ran =
      pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  std::stringstream text;
  {
    std::ifstream file(out, std::ios::binary);
    text << file.rdbuf();
  }
  unlink(in.c_str());
  unlink(out.c_str());
  rmdir(folder);
  *ok = ran;
  return ran ? text.str() : "";
}

}  // namespace kyx::testing

#endif  // KYX_OVERLAY_TESTING_WIRE_PEER_H_
