// The JEX adapter's listener and channel objects: each listener or channel
// that the vchan table over JEX presents is one object of this family, which
// turns the JEX library's callbacks into the connect and channel events of
// the vchan API (channel/vchan_interface.h) and keeps received buffers until
// the core reads them.
//
// Objects are created, found, counted and destroyed only by JexVchanManager
// (jex_vchan_manager.h), which holds them by shared_ptr: a callback that
// runs holds the object too, so it is destroyed after the last one returns.
// The library is given an object's handle (never reused) as client data, not
// its address, so a late callback finds nothing instead of freed memory.
//
// Threads: the On* methods run on the library's threads; OpenChannel,
// RejectChannel, SendData and ReadData on the core's. Events reach the core
// with no mutex of this file or of the manager held.
#ifndef KYX_BACKENDS_JEX_CHANNELS_H_
#define KYX_BACKENDS_JEX_CHANNELS_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "backends/jex_api_table.h"
#include "channel/safe_handle.h"
#include "channel/vchan_interface.h"
#include "foundation/rc_object.h"

namespace kyx {

// Kinds (GetType).
inline constexpr uint32_t kJexListener = 0;
inline constexpr uint32_t kJexRegular = 1;
inline constexpr uint32_t kJexCreator = 2;
inline constexpr uint32_t kJexPeer = 3;
inline constexpr uint32_t kJexCreatorSide = 4;
inline constexpr uint32_t kJexPeerSide = 5;

// Channel states.
inline constexpr uint32_t kJexStateCreated = 0;
inline constexpr uint32_t kJexStateOpening = 2;
inline constexpr uint32_t kJexStateOpen = 3;
inline constexpr uint32_t kJexStateLocalClose = 4;
inline constexpr uint32_t kJexStatePeerOpenPending = 5;
inline constexpr uint32_t kJexStateFreed = 6;
inline constexpr uint32_t kJexStatePeerClosed = 7;

// The open constants passed to the library unchanged.
inline constexpr uint32_t kJexOpenConstant = 0x15050028;
inline constexpr uint32_t kJexSideOpenConstant = 0x1a04003c;
inline constexpr uint32_t kJexOpenFlags = 0x80;

class JexListenerChannel : public SafeHandle<kJexObjectHandleTag> {
 public:
  // Takes the next handle. Registration of the JEX listener is the
  // manager's (JexVchanManager::JexCreateListener), once the object exists.
  JexListenerChannel(uint32_t session, const std::string& name, VChanConnectCallback connectCb,
                     void* userData);
  ~JexListenerChannel() override;

  virtual uint32_t GetType() const { return kJexListener; }
  virtual void OnConnectCb(const char* name, JexConnectionHandle* connection, uint64_t hubSession,
                           int32_t value, uint32_t session);
  virtual void OnDisconnectCb(int32_t value, uint32_t session);

  // Raises a connect event to the core (no lock held), unless the
  // registration has been withdrawn.
  void RaiseConnectEvent(int32_t event, void* data);
  // Waits for the connect events under way to return (except one this
  // thread is inside: the registrant may unregister from its callback);
  // with `withdraw`, none is raised from then on. After it the registrant's
  // callback is not inside it and, once withdrawn, never will be.
  void EndConnectEvents(bool withdraw);

  // Guarded by the manager mutex unless noted.
  int32_t useCount = 0;
  const uint32_t session;    // as the creator gave it (the maps' key)
  uint32_t resolvedSession;  // what the library is asked for
  std::string name;
  std::atomic<VChanConnectCallback> connectCb;
  std::atomic<void*> userData;
  int32_t callbackSession = 0;
  JexListenerHandle* initialListener = nullptr;
  std::atomic<JexConnectionHandle*> connection{nullptr};
  std::atomic<uint32_t> connected{0};
  const uint32_t handle;
  std::atomic<uint64_t> hubSession{0};

 private:
  std::mutex raiseMu_;
  std::condition_variable raiseDone_;
  int32_t raising_ = 0;  // connect events inside the registrant's callback
  bool withdrawn_ = false;
};

// One send handed to the library: its client data, freed by the
// send-complete callback.
struct JexSendRecord {
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool ok = false;
  };
  bool blocking = false;
  RCPtr<RCObject> completion;  // empty for a blocking send
  uint32_t channel = 0;        // the owner's handle
  std::shared_ptr<Wait> wait;  // blocking sends only
};

class JexRegularChannel : public JexListenerChannel {
 public:
  JexRegularChannel(uint32_t session, const std::string& name, VChanConnectCallback connectCb,
                    void* userData);
  ~JexRegularChannel() override;

  uint32_t GetType() const override { return kJexRegular; }
  virtual bool OpenChannel(const char* name, uint32_t option1, uint32_t option2, uint32_t option3,
                           VChanEventCallback callback, void* userData, uint32_t* handle) = 0;
  virtual void OnChannelOpenCb(JexChannelHandle*, int32_t, uint64_t, uint64_t) {}
  virtual void OnChannelCloseCb() {}
  // Blocking (empty completion): returns when the library reports the send
  // complete, false when it failed or the channel closed first.
  // Non-blocking: the record holds the completion until then.
  bool SendData(const void* data, uint32_t length, RCPtr<RCObject> completion, uint32_t* sent);
  // Copies up to size queued bytes, across received buffers, and returns
  // each buffer read to its end to the library. False when nothing is
  // queued (or no buffer is given).
  bool ReadData(void* buffer, int32_t size, uint32_t* read);
  virtual void* GetUserData() const { return nullptr; }
  virtual VChanEventCallback GetCallback() const { return nullptr; }
  void ProcessRcvData(void* buffer, uint32_t length);
  // Every queued byte not read yet.
  uint32_t GetPendingByteCount();
  void CleanupJexRecvBuffer();
  // Ends every blocking send still waiting, with failure.
  void FailBlockingSends();
  // Raises a channel event with zero data (no lock held).
  void RaiseChannelEvent(int32_t event);

  std::atomic<uint32_t> bytesSent{0};
  std::atomic<uint32_t> bytesReceived{0};
  std::atomic<JexChannelHandle*> jexChannel{nullptr};
  std::atomic<uint32_t> state{kJexStateCreated};

 private:
  struct RecvRecord {
    void* buffer;
    uint32_t length;
    uint32_t consumed;
  };
  void RaiseRecvReady();

  std::mutex queueMutex_;
  std::deque<RecvRecord> queue_;
  bool rdyOutstanding_ = false;  // raised and not yet followed by a count or read
  bool raising_ = false;         // a receive-ready event runs; another one is owed
  bool owed_ = false;
  std::mutex waitsMutex_;
  std::set<std::shared_ptr<JexSendRecord::Wait>> waits_;
};

class JexCreatorChannel : public JexRegularChannel {
 public:
  using JexRegularChannel::JexRegularChannel;
  uint32_t GetType() const override { return kJexCreator; }
  bool OpenChannel(const char* name, uint32_t option1, uint32_t option2, uint32_t option3,
                   VChanEventCallback callback, void* userData, uint32_t* handle) override;
  void OnChannelOpenCb(JexChannelHandle* channel, int32_t status, uint64_t, uint64_t) override;
  void OnChannelCloseCb() override;
  void* GetUserData() const override { return channelUserData.load(); }
  VChanEventCallback GetCallback() const override { return channelCb.load(); }

  uint32_t options[3] = {0, 0, 0};
  std::atomic<void*> channelUserData{nullptr};
  std::atomic<VChanEventCallback> channelCb{nullptr};
};

class JexCreatorSideChannel : public JexCreatorChannel {
 public:
  using JexCreatorChannel::JexCreatorChannel;
  uint32_t GetType() const override { return kJexCreatorSide; }
  void OnConnectCb(const char* name, JexConnectionHandle* connection, uint64_t hubSession,
                   int32_t value, uint32_t session) override;
  bool OpenChannel(const char* name, uint32_t option1, uint32_t option2, uint32_t option3,
                   VChanEventCallback callback, void* userData, uint32_t* handle) override;
};

class JexPeerChannel : public JexRegularChannel {
 public:
  using JexRegularChannel::JexRegularChannel;
  uint32_t GetType() const override { return kJexPeer; }
  bool OpenChannel(const char* name, uint32_t option1, uint32_t option2, uint32_t option3,
                   VChanEventCallback callback, void* userData, uint32_t* handle) override;
  void OnChannelOpenCb(JexChannelHandle* channel, int32_t status, uint64_t, uint64_t) override;
  void OnChannelCloseCb() override;
  void* GetUserData() const override { return channelUserData.load(); }
  VChanEventCallback GetCallback() const override { return channelCb.load(); }
  virtual bool RejectChannel();
  virtual void HandleOnOpenCallback();

  uint32_t options[3] = {0, 0, 0};
  std::atomic<void*> channelUserData{nullptr};
  std::atomic<VChanEventCallback> channelCb{nullptr};
};

class JexPeerSideChannel : public JexPeerChannel {
 public:
  using JexPeerChannel::JexPeerChannel;
  ~JexPeerSideChannel() override;  // joins the open thread
  uint32_t GetType() const override { return kJexPeerSide; }
  void OnChannelOpenCb(JexChannelHandle* channel, int32_t status, uint64_t, uint64_t) override;

 private:
  std::mutex threadMutex_;
  std::thread openThread_;  // "Kyxservice JEX sidechannel open helper thread"
};

// True when object is a live object of the family (never reads freed
// memory).
bool IsValidJexChannelHandle(const JexListenerChannel* object);

}  // namespace kyx

#endif  // KYX_BACKENDS_JEX_CHANNELS_H_
