// One end of the JEX library: the listeners, connections and channels that
// its API (jex_api.h) works on, for an agent process (libkyxjex.so, one link
// to its display client) or for the display client (kyx_jex_client_host, one
// link per agent process).
//
// The endpoint implements every table entry's semantics and turns what
// arrives on its links into callbacks on its event thread (event_queue.h).
// The owner of a link reads it and hands each frame to OnFrame, and tells the
// endpoint when a link comes and goes.
//
// Channels run only between the display client and an agent. An agent's
// opens go to the display client; the display client's go to the agent that
// listens for the name (announced by kListen), or wait until one does.
//
// Message channels: the display client's endpoint keeps the groups of its
// Flurn session (the members of this process and of every linked agent) and
// relays messages; an agent's endpoint joins through its link and keeps the
// members the display client announces. A membership ends with its close,
// its link or the session; the opens and messages of a member are reported
// on the event thread (or a link's reader thread), never inside the call
// that caused them, and none after its close returns.
//
// Locks: one endpoint mutex, never held while a callback runs; it may be
// held while a link's mutex is taken, never the other way round.
#ifndef KYX_HOSTS_JEX_JEX_ENDPOINT_H_
#define KYX_HOSTS_JEX_JEX_ENDPOINT_H_

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "hosts/jex/event_queue.h"
#include "hosts/jex/jex_api.h"
#include "hosts/jex/jex_link.h"
#include "hosts/jex/jex_wire.h"

namespace kyx::jex {

enum class Role { kAgent, kClient };

// A key no channel has (ids start above it).
inline constexpr uint64_t kNoChannel = 0;

// Bytes a receiver returns before it tells the sender (a quarter window).
inline constexpr uint32_t kCreditBatch = JEX_RECV_WINDOW / 4;

// True when a listener of listener_name hears an open of channel_name: the
// same name, or a name ending in '*' whose text before it begins the
// channel name. Exact matches are preferred by the callers.
bool ListenerMatches(const std::string& listener_name, const std::string& channel_name);

class Endpoint {
 public:
  // Handles are ids counted from first_id (a hub gives each of its
  // endpoints a range of its own); hub_session is what listeners' connect
  // callbacks report (0 outside hub mode).
  explicit Endpoint(Role role, uint64_t first_id = kFirstId, uint64_t hub_session = 0);
  static constexpr uint64_t kFirstId = 0x10001;
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  void Start();
  // No callback runs after this returns (unless called from one); every
  // object is forgotten and unreturned buffers are freed. Links must have
  // been removed (RemoveLink) or must be removed afterwards. Idempotent.
  void Shutdown();

  // --- The session ---
  // The Flurn session and its serialized id (the agent learns them from the
  // welcome; the display client knows its own).
  void SetSession(uint32_t flurn_session, const std::string& serialized_id);
  bool KnowsSession(uint32_t* flurn_session) const;
  // The Flurn session is connected: listeners hear connect, or disconnect
  // (every channel is then lost). The display client tells its agents.
  void SetConnected(bool connected);
  bool connected() const;

  // --- Links ---
  void AddLink(std::shared_ptr<Link> link);
  // One frame read from link, on its reader thread; false when it breaks
  // the protocol (the caller then kills the link).
  bool OnFrame(Link* link, wire::Frame& frame);
  // After the link died and its writer was joined: its channels are lost,
  // and for an agent the session is disconnected.
  void RemoveLink(Link* link);

  // --- Controls of the display client ---
  // Data messages of at most split bytes (0: no limit) and a delay before
  // every batch of send-completes, on every link (agents are told).
  void SetLinkConfig(uint32_t split, uint32_t delay_ms);
  void LinkConfig(uint32_t* split, uint32_t* delay_ms) const;
  // Drops every channel of that name on both ends as if the link had failed.
  bool DropChannel(const std::string& name);
  // "name" or "name[feature]" of each channel that is open or accepted,
  // followed by " pid=<agent pid>".
  std::vector<std::string> DescribeChannels() const;
  // The pids of the linked agents.
  std::vector<uint32_t> LinkedPids() const;
  // Shuts down the links of agent pid (0: all); returns how many.
  int KillLinks(uint32_t pid);

  // --- The table's entries (contracts in jex_api.h) ---
  int32_t CreateListener(uint32_t session, const char* name, const JexListenerCallbacks* callbacks,
                         void* client_data, JexListener** listener);
  int32_t ActivateListener(JexListener* listener);
  int32_t CloseListener(JexListener* listener);
  int32_t OpenChannel(JexConnection* connection, const char* name,
                      const JexChannelCallbacks* callbacks, uint32_t open_constant,
                      uint32_t open_flags, void* client_data, JexChannel** channel);
  int32_t AcceptChannel(JexChannel* pending, const JexChannelCallbacks* callbacks,
                        void* client_data, JexChannel** channel);
  int32_t RejectChannel(JexChannel* pending, uint32_t reason);
  int32_t ResumeChannel(JexChannel* channel);
  int32_t CloseChannel(JexChannel* channel);
  int32_t Send(JexChannel* channel, const void* data, uint32_t length, void* send_data);
  void RecvComplete(JexChannel* channel, void* buffer);
  void SetChannelFeatureName(JexConnection* connection, JexChannel* channel, const char* feature);
  int32_t CurrentSession(uint32_t* session) const;
  uint8_t CompareSerializedId(uint64_t session, const char* serialized_id) const;

  // --- Message channels (jex_endpoint_msg.cc) ---
  int32_t OpenMsgChannel(const JexMsgChannelOpenParams* params,
                         const JexMsgChannelCallbacks* callbacks, void* client_data,
                         uint64_t* msg_channel);
  int32_t CloseMsgChannel(uint64_t msg_channel);
  int32_t SendMsg(uint64_t msg_channel, uint64_t target, const void* data, int32_t length);
  // The name, feature name and process id of a member of a group of this
  // Flurn session.
  int32_t GetMsgChannelInfo(uint64_t member_id, JexMsgChannelInfo* info) const;
  // "name id=ID pid=P feature=F" of every member known here, " self" added
  // for this process's own.
  std::vector<std::string> DescribeMsgMembers() const;
  // Whether msg_channel names a membership of this end that is still open.
  bool MsgChannelOpen(uint64_t msg_channel) const;

 private:
  enum class State { kWaitingRoute, kOpening, kPending, kAccepted, kOpen };
  struct Listener {
    uint64_t id = 0;
    std::string name;
    JexListenerCallbacks cb{};
    void* client = nullptr;
    bool active = false;
    bool told = false;  // heard connect and no disconnect since
  };
  struct Chan {
    uint64_t id = 0;
    uint64_t key = 0;
    std::string name;
    bool opener = false;
    State state = State::kOpening;
    std::shared_ptr<Link> link;
    JexChannelCallbacks cb{};
    void* client = nullptr;
    uint64_t listener = 0;  // a peer's open: the listener it was announced to
    uint32_t open_constant = 0;
    uint32_t open_flags = 0;
    std::string feature;
    uint64_t unreturned = 0;  // received bytes the caller holds
    uint32_t returned = 0;    // returned bytes not yet credited
  };
  struct LinkInfo {
    std::shared_ptr<Link> link;
    std::vector<std::string> listens;  // the agent's active listeners
  };
  struct Buffer {
    uint64_t chan = 0;
    uint32_t size = 0;
  };
  using Actions = std::vector<std::function<void()>>;
  // A membership of this end.
  enum class MsgState { kJoining, kOpen, kLost };
  struct OwnMember {
    uint64_t handle = 0;
    uint64_t id = 0;  // the member's id, once joined
    std::string name;
    std::string feature;
    JexMsgChannelCallbacks cb{};
    void* client = nullptr;
    MsgState state = MsgState::kJoining;
  };
  // A member of a group of the session, as this end knows it.
  struct MsgMember {
    std::string name;
    std::string feature;
    uint32_t pid = 0;
    uint64_t own = 0;            // this end's handle of it, if it is this end's
    std::shared_ptr<Link> link;  // display client: the agent's link of it
    uint64_t key = 0;            // display client: the agent's handle of it
  };

  bool HandleFrame(Link* link, wire::Frame& frame);
  uint64_t NewIdLocked() { return next_id_++; }
  Chan* FindChanLocked(JexChannel* handle);
  Chan* FindByKeyLocked(Link* link, uint64_t key);
  void EraseChanLocked(uint64_t id);
  uint64_t MatchListenerLocked(const std::string& name) const;
  std::shared_ptr<Link> RouteLocked(const std::string& name) const;
  void RouteLocked(Chan& chan, const std::shared_ptr<Link>& link, Actions* after);
  void AnnouncePeerOpenLocked(Chan& chan, const Listener& listener, bool inline_ok);
  // Ends chan for the reason `status`: its opener's open fails, or its
  // close callback runs after its send-completes; `message` goes to the
  // peer. The chan is erased.
  void EndChanLocked(uint64_t id, int32_t status, std::vector<uint8_t> message, bool inline_ok);
  void SetConnectedLocked(bool connected, Actions* after);
  void PostEvent(bool inline_ok, std::function<void()> fn);
  // Message channels (jex_endpoint_msg.cc).
  bool HandleMsgFrameLocked(Link* link, wire::Frame& frame, bool* handled);
  // Runs fn for the membership handle on the event thread, unless the
  // membership is gone by then; CloseMsgChannel waits for one that runs.
  void PostMsgEvent(bool inline_ok, uint64_t handle, std::function<void()> fn, bool erase_after);
  // Display client: tells every link of a member that joined or left.
  void AnnounceMemberLocked(uint64_t id, const MsgMember& member, bool joined);
  // Display client: delivers a message from member source to its recipients.
  void RouteMsgLocked(uint64_t source, uint64_t destination,
                      const std::shared_ptr<wire::DataBuffer>& data, uint32_t size, bool inline_ok);
  // Every membership that ran over link (null: every one) ends.
  void EndMsgMembersLocked(Link* link);
  void DeliverLocked(const OwnMember& own, uint64_t source, uint64_t destination,
                     const std::shared_ptr<wire::DataBuffer>& data, uint32_t size, bool inline_ok);

  bool IsOwnKey(uint64_t key) const {
    return ((key & wire::kClientBit) != 0) == (role_ == Role::kClient);
  }

  const Role role_;
  const uint64_t hub_session_;
  EventQueue events_;

  mutable std::mutex mu_;
  bool shut_down_ = false;
  uint64_t next_id_;
  bool session_known_ = false;
  uint32_t flurn_session_ = 0;
  std::string serialized_id_;
  bool connected_ = false;
  uint64_t conn_id_ = 0;  // the connection while connected
  uint32_t split_ = 0;
  uint32_t delay_ms_ = 0;
  std::map<uint64_t, Listener> listeners_;
  std::map<uint64_t, Chan> chans_;
  std::map<std::pair<uint64_t, uint64_t>, uint64_t> peer_index_;  // (link, key) -> chan
  std::map<uint64_t, LinkInfo> links_;
  std::unordered_map<void*, Buffer> buffers_;
  std::map<uint64_t, OwnMember> own_;      // handle -> membership of this end
  std::map<uint64_t, MsgMember> members_;  // member id -> member
  std::condition_variable msg_cv_;         // a membership's callback ended
  uint64_t msg_running_ = 0;               // the membership whose callback runs
  std::thread::id msg_running_on_;
};

}  // namespace kyx::jex

#endif  // KYX_HOSTS_JEX_JEX_ENDPOINT_H_
