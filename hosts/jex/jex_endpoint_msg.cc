// The message channels of an endpoint: memberships of this end, the members
// of the session's groups, and (on the display client) the relay.
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "hosts/jex/jex_endpoint.h"

namespace kyx::jex {

namespace {

// As a destination this stands for every other member of the sender's group. RouteMsgLocked tests
// for it before comparing ids, and SendMsg skips its target lookup for it.
constexpr uint64_t kAllMembers = ~0ull;
// The texts of the open parameters and the info record are 255-byte fields
// of at most 254 characters and a zero.
constexpr size_t kMsgField = 255;

// A text of a field that may lack its zero; false when it is empty or
// fills the whole field.
bool FieldText(const char* field, std::string* out) {
  // strnlen stops at 255, so a field without a zero is not read past its end. A result of 255
  // means no zero was found; 254 characters still pass.
  size_t n = strnlen(field, kMsgField);
  if (n == 0 || n >= kMsgField) return false;
  out->assign(field, n);
  return true;
}

// Cuts the text to 254 characters and zeroes the rest, so the field always ends in a zero and
// keeps nothing the caller had in it. A text of 300 gives 254 characters and one zero; a text of 3
// gives 252 zeros.
void PutField(char (&field)[kMsgField], const std::string& text) {
  size_t n = text.size() < kMsgField - 1 ? text.size() : kMsgField - 1;
  std::memcpy(field, text.data(), n);
  std::memset(field + n, 0, kMsgField - n);
}

// HandleMsgFrameLocked reads these back as key, v[0] and v[1]. The recipient is the id of the one
// member this copy is for, or 0 on the way from an agent to the display client, which picks the
// recipients itself.
std::vector<uint8_t> MsgFrame(uint64_t recipient, uint64_t source, uint64_t destination,
                              const void* data, uint32_t size) {
  return wire::Writer(wire::kMsg)
      .U64(recipient)
      .U64(source)
      .U64(destination)
      .Bytes(data, size)
      .Finish();
}

}  // namespace

// The membership is looked up when the event runs, not when it is posted, so events still queued
// at a close do nothing. The lookup and the setting of msg_running_ share one hold of mu_: a close
// either comes first and the callback is skipped, or it finds the handle running and waits.
void Endpoint::PostMsgEvent(bool inline_ok, uint64_t handle, std::function<void()> fn,
                            bool erase_after) {
  PostEvent(inline_ok, [this, handle, fn = std::move(fn), erase_after] {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (shut_down_ || own_.count(handle) == 0) return;
      msg_running_ = handle;
      msg_running_on_ = std::this_thread::get_id();
    }
    // Runs without mu_, so the callback may call back into the endpoint, even to close its own
    // membership. The erase below goes by handle and does nothing if that has happened.
    fn();
    {
      std::lock_guard<std::mutex> lock(mu_);
      msg_running_ = 0;
      msg_running_on_ = {};
      // A failed open is the membership's last word.
      if (erase_after) own_.erase(handle);
    }
    msg_cv_.notify_all();
  });
}

// Goes to every link, the member's own included. That agent has its entry already after a join,
// and has removed it itself before a leave, so the handler of kMsgMember must accept both repeats.
void Endpoint::AnnounceMemberLocked(uint64_t id, const MsgMember& member, bool joined) {
  std::vector<uint8_t> msg = wire::Writer(wire::kMsgMember)
                                 .U32(joined ? 1 : 0)
                                 .U64(id)
                                 .U32(member.pid)
                                 .Text(member.name)
                                 .Text(member.feature)
                                 .Finish();
  for (auto& [link_id, info] : links_) info.link->SendControl(msg);
}

void Endpoint::DeliverLocked(const OwnMember& own, uint64_t source, uint64_t destination,
                             const std::shared_ptr<wire::DataBuffer>& data, uint32_t size,
                             bool inline_ok) {
  // Messages for a membership that is joining or lost are dropped without a report, as are those
  // for one that gave no receive callback.
  if (own.state != MsgState::kOpen || own.cb.receive == nullptr) return;
  // The event holds its own copy of the callback pointer, handle and client data and shares the
  // buffer, because the membership may be erased before it runs. The bytes are freed with the last
  // event that holds them, so a receiver must not keep the pointer.
  PostMsgEvent(
      inline_ok, own.handle,
      [cb = own.cb.receive, handle = own.handle, source, destination, data, size,
       client = own.client] { cb(handle, source, destination, data->get(), size, client); },
      false);
}

// A group is the set of members with the sender's name; there is no separate group object. With 5,
// 6 and 7 in "a" and 8 in "b", a message from 5 to all reaches 6 and 7, and one from 5 to 8
// reaches nobody. An unknown source drops the message.
void Endpoint::RouteMsgLocked(uint64_t source, uint64_t destination,
                              const std::shared_ptr<wire::DataBuffer>& data, uint32_t size,
                              bool inline_ok) {
  auto from = members_.find(source);
  if (from == members_.end()) return;
  const std::string& group = from->second.name;
  for (auto& [id, member] : members_) {
    if (id == source || member.name != group) continue;
    if (destination != kAllMembers && destination != id) continue;
    // A member of this process gets a callback that shares the buffer; an agent's member gets a
    // frame of its own, since the recipient id differs. An agent with two members in the group
    // therefore receives two frames.
    if (member.own != 0) {
      auto own = own_.find(member.own);
      if (own != own_.end()) DeliverLocked(own->second, source, destination, data, size, inline_ok);
    } else if (member.link) {
      member.link->SendControl(MsgFrame(id, source, destination, data->get(), size));
    }
  }
}

// On the display client a link ends just that agent's members, while null ends this process's own
// as well. On an agent the argument makes no difference.
void Endpoint::EndMsgMembersLocked(Link* link) {
  if (role_ == Role::kClient) {
    for (auto it = members_.begin(); it != members_.end();) {
      MsgMember& member = it->second;
      bool ends = link != nullptr ? member.link.get() == link : true;
      if (!ends) {
        ++it;
        continue;
      }
      if (member.own != 0) {
        auto own = own_.find(member.own);
        // The membership stays in own_ as lost, so its handle remains valid until the caller
        // closes it: SendMsg then answers JEX_STATUS_LINK_LOST instead of JEX_STATUS_NOT_FOUND.
        if (own != own_.end()) own->second.state = MsgState::kLost;
      }
      // Taken out before the erase, because the announcement still needs the name, feature and
      // pid.
      MsgMember gone = std::move(member);
      uint64_t id = it->first;
      it = members_.erase(it);
      // Without the session every agent drops its members itself.
      if (link != nullptr) AnnounceMemberLocked(id, gone, false);
    }
    return;
  }
  // An agent's memberships run over its one link and the session.
  members_.clear();
  for (auto& [handle, own] : own_) {
    // A join without an answer is reported as a failed open, and its event erases the membership
    // afterwards. That erase needs mu_, which is held here, so it cannot disturb this loop. Open
    // memberships are only marked; their owner learns of the loss from the next SendMsg.
    if (own.state == MsgState::kJoining) {
      own.state = MsgState::kLost;
      if (own.cb.open != nullptr) {
        PostMsgEvent(
            false, handle,
            [cb = own.cb.open, handle = handle, client = own.client] {
              cb(handle, JEX_STATUS_LINK_LOST, 0, client);
            },
            true);
      }
    } else {
      own.state = MsgState::kLost;
    }
  }
}

// Two separate answers: a false return means the frame breaks the protocol, such as a join sent to
// an agent, while handled set to false with a true return means the type is not one of the message
// channels.
bool Endpoint::HandleMsgFrameLocked(Link* link, wire::Frame& frame, bool* handled) {
  const wire::Message& msg = frame.msg;
  *handled = true;
  auto info = links_.find(link->id());
  switch (msg.type) {
    case wire::kMsgJoin: {
      if (role_ != Role::kClient) return false;
      // The key is the agent's own handle, so two agents may use the same one. Only link and key
      // together name a member, and a second join with the same pair breaks the protocol.
      for (auto& [id, member] : members_) {
        if (member.link.get() == link && member.key == msg.key) return false;
      }
      // A refused join is answered with member id 0 and leaves the link up. The name must have 1
      // to 254 characters, the feature may be empty. Without a session the answer is
      // JEX_STATUS_NOT_LINKED even if the texts are bad too.
      if (!connected_ || msg.text.empty() || msg.text.size() >= kMsgField ||
          msg.text2.size() >= kMsgField) {
        link->SendControl(wire::Writer(wire::kMsgJoined)
                              .U64(msg.key)
                              .U32(connected_ ? JEX_STATUS_INVALID_ARG : JEX_STATUS_NOT_LINKED)
                              .U64(0)
                              .Finish());
        return true;
      }
      uint64_t id = NewIdLocked();
      MsgMember member;
      member.name = msg.text;
      member.feature = msg.text2;
      member.pid = link->peer_pid();
      member.link = info->second.link;
      member.key = msg.key;
      // The answer goes out before the announcement, so the agent records the member as its own
      // first; the kMsgMember that follows then only rewrites the same texts and pid.
      link->SendControl(
          wire::Writer(wire::kMsgJoined).U64(msg.key).U32(JEX_STATUS_OK).U64(id).Finish());
      AnnounceMemberLocked(id, member, true);
      members_[id] = std::move(member);
      return true;
    }
    case wire::kMsgLeave: {
      if (role_ != Role::kClient) return false;
      // A leave that matches no member is no error: the join may have been refused, or the session
      // may have ended and taken the member with it.
      for (auto it = members_.begin(); it != members_.end(); ++it) {
        if (it->second.link.get() == link && it->second.key == msg.key) {
          MsgMember gone = std::move(it->second);
          uint64_t id = it->first;
          members_.erase(it);
          AnnounceMemberLocked(id, gone, false);
          break;
        }
      }
      return true;
    }
    case wire::kMsgJoined: {
      if (role_ != Role::kAgent) return false;
      auto it = own_.find(msg.key);
      // Closed meanwhile: its leave is on the way.
      if (it == own_.end() || it->second.state != MsgState::kJoining) return true;
      OwnMember& own = it->second;
      const uint32_t status = msg.u[0];
      // An OK without a member id counts as a failure too and is reported as JEX_STATUS_FAILED, so
      // an open callback with JEX_STATUS_OK always carries a nonzero id.
      if (status != JEX_STATUS_OK || msg.v[0] == 0) {
        own.state = MsgState::kLost;
        if (own.cb.open != nullptr) {
          PostMsgEvent(
              true, own.handle,
              [cb = own.cb.open, handle = own.handle, status, client = own.client] {
                cb(handle, status != JEX_STATUS_OK ? status : JEX_STATUS_FAILED, 0, client);
              },
              true);
        } else {
          // With no callback to post, no event would erase the membership later, so it goes here.
          own_.erase(it);
        }
        return true;
      }
      own.id = msg.v[0];
      own.state = MsgState::kOpen;
      // Setting own ties the member id to the local handle. The delivery of kMsg depends on it: a
      // frame names its recipient by member id, and only an entry with own set leads to a
      // callback.
      MsgMember& member = members_[own.id];
      member.name = own.name;
      member.feature = own.feature;
      member.pid = static_cast<uint32_t>(getpid());
      member.own = own.handle;
      if (own.cb.open != nullptr) {
        PostMsgEvent(
            true, own.handle,
            [cb = own.cb.open, handle = own.handle, id = own.id, client = own.client] {
              cb(handle, JEX_STATUS_OK, id, client);
            },
            false);
      }
      return true;
    }
    case wire::kMsgMember: {
      if (role_ != Role::kAgent) return false;
      const uint64_t id = msg.v[0];
      auto it = members_.find(id);
      if (msg.u[0] != 0) {
        // Leaves own untouched, so the announcement of this end's own member keeps its handle. If
        // the membership was closed before its kMsgJoined came, this makes an entry with own 0,
        // which the later leave announcement removes.
        MsgMember& member = members_[id];
        member.name = msg.text;
        member.feature = msg.text2;
        member.pid = msg.u[1];
      } else if (it != members_.end() && it->second.own == 0) {
        // This end's own members leave only by their close.
        members_.erase(it);
      }
      return true;
    }
    case wire::kMsg: {
      // The bytes move into a shared holder, so several local recipients can use one buffer
      // without a copy.
      auto data = std::make_shared<wire::DataBuffer>(std::move(frame.data));
      const uint32_t size = frame.data_size;
      const uint64_t source = msg.v[0];
      const uint64_t destination = msg.v[1];
      if (role_ == Role::kClient) {
        // An agent speaks only for its own members.
        if (msg.key != 0) return false;
        // A source that is unknown or belongs to another link is dropped without ending the link,
        // since the membership may have ended while the message was on its way.
        auto from = members_.find(source);
        if (from == members_.end() || from->second.link.get() != link) return true;
        RouteMsgLocked(source, destination, data, size, true);
        return true;
      }
      // The recipient may have been closed here while the frame was under way; such a message is
      // dropped and is no protocol error.
      auto to = members_.find(msg.key);
      if (to == members_.end() || to->second.own == 0) return true;
      auto own = own_.find(to->second.own);
      if (own != own_.end()) DeliverLocked(own->second, source, destination, data, size, true);
      return true;
    }
    default:
      *handled = false;
      return true;
  }
}

// On an agent JEX_STATUS_OK only means that the join was sent: the open callback brings the
// result, and until then SendMsg answers JEX_STATUS_BAD_STATE. On the display client the
// membership is open on return. A failed call leaves the handle at 0.
int32_t Endpoint::OpenMsgChannel(const JexMsgChannelOpenParams* params,
                                 const JexMsgChannelCallbacks* callbacks, void* client_data,
                                 uint64_t* msg_channel) {
  if (msg_channel == nullptr) return JEX_STATUS_INVALID_ARG;
  *msg_channel = 0;
  if (params == nullptr || callbacks == nullptr) return JEX_STATUS_INVALID_ARG;
  if (params->version != 2 || callbacks->version != 2) return JEX_STATUS_VERSION;
  OwnMember own;
  if (!FieldText(params->name, &own.name)) return JEX_STATUS_INVALID_ARG;
  // Unlike the name, the feature may be empty, so FieldText does not fit; only a missing zero is
  // refused.
  size_t feature = strnlen(params->feature_name, kMsgField);
  if (feature >= kMsgField) return JEX_STATUS_INVALID_ARG;
  own.feature.assign(params->feature_name, feature);
  own.cb = *callbacks;
  own.client = client_data;
  std::lock_guard<std::mutex> lock(mu_);
  if (shut_down_) return JEX_STATUS_BAD_STATE;
  if (!connected_ || (role_ == Role::kAgent && links_.empty())) return JEX_STATUS_NOT_LINKED;
  own.handle = NewIdLocked();
  const uint64_t handle = own.handle;
  if (role_ == Role::kAgent) {
    std::shared_ptr<Link> link = links_.begin()->second.link;
    // Sent before the membership is stored, so a failed send leaves nothing to undo. The answer
    // cannot overtake the store, because its handler needs mu_, held here until the return.
    if (!link->SendControl(
            wire::Writer(wire::kMsgJoin).U64(handle).Text(own.name).Text(own.feature).Finish())) {
      return JEX_STATUS_LINK_LOST;
    }
    own_[handle] = std::move(own);
  } else {
    // The display client keeps the groups: its own members join at once.
    own.id = NewIdLocked();
    own.state = MsgState::kOpen;
    MsgMember member;
    member.name = own.name;
    member.feature = own.feature;
    member.pid = static_cast<uint32_t>(getpid());
    member.own = handle;
    AnnounceMemberLocked(own.id, member, true);
    members_[own.id] = std::move(member);
    OwnMember& stored = own_[handle] = std::move(own);
    if (stored.cb.open != nullptr) {
      // Posted and not run inline, so the open callback does not run inside this call.
      PostMsgEvent(
          false, handle,
          [cb = stored.cb.open, handle, id = stored.id, client = stored.client] {
            cb(handle, JEX_STATUS_OK, id, client);
          },
          false);
    }
  }
  *msg_channel = handle;
  return JEX_STATUS_OK;
}

int32_t Endpoint::CloseMsgChannel(uint64_t msg_channel) {
  std::unique_lock<std::mutex> lock(mu_);
  auto it = own_.find(msg_channel);
  if (it == own_.end()) return JEX_STATUS_NOT_FOUND;
  OwnMember own = std::move(it->second);
  // Once the handle is out of own_, events already queued for it find nothing and return. This
  // must come before the wait below, or another callback could start after it.
  own_.erase(it);
  if (own.id != 0) {
    auto member = members_.find(own.id);
    if (member != members_.end() && member->second.own == msg_channel) {
      MsgMember gone = std::move(member->second);
      members_.erase(member);
      // A lost membership has nothing to announce, as its member was removed when the session
      // ended.
      if (role_ == Role::kClient && own.state != MsgState::kLost)
        AnnounceMemberLocked(own.id, gone, false);
    }
  }
  // Also sent while the join is unanswered; the display client then sees the join first and this
  // leave after it. A failed send is ignored, since the membership is already gone on this end.
  if (role_ == Role::kAgent && own.state != MsgState::kLost && !links_.empty()) {
    links_.begin()->second.link->SendControl(
        wire::Writer(wire::kMsgLeave).U64(msg_channel).Finish());
  }
  // A callback of it that runs on another thread ends first; one that
  // called this goes on, and none starts afterwards.
  if (msg_running_on_ != std::this_thread::get_id()) {
    msg_cv_.wait(lock, [&] { return msg_running_ != msg_channel; });
  }
  return JEX_STATUS_OK;
}

// JEX_STATUS_OK means that the message was passed on, not that anyone received it. On an agent the
// target is checked against the members announced so far; one that has left meanwhile is dropped
// by the display client.
int32_t Endpoint::SendMsg(uint64_t msg_channel, uint64_t target, const void* data, int32_t length) {
  if (length < 0 || (data == nullptr && length != 0)) return JEX_STATUS_INVALID_ARG;
  if (static_cast<uint32_t>(length) > wire::kMaxChunk) return JEX_STATUS_INVALID_ARG;
  const uint32_t size = static_cast<uint32_t>(length);
  std::lock_guard<std::mutex> lock(mu_);
  auto it = own_.find(msg_channel);
  if (it == own_.end()) return JEX_STATUS_NOT_FOUND;
  const OwnMember& own = it->second;
  if (own.state == MsgState::kJoining) return JEX_STATUS_BAD_STATE;
  if (own.state == MsgState::kLost) return JEX_STATUS_LINK_LOST;
  // A target must be another member of the same group; the sender's own id is refused like an
  // unknown one.
  if (target != kAllMembers) {
    auto to = members_.find(target);
    if (to == members_.end() || to->second.name != own.name || target == own.id)
      return JEX_STATUS_NOT_FOUND;
  }
  if (role_ == Role::kClient) {
    // The receive callbacks run after this call, when the caller's data may be gone, so they share
    // a copy. An empty message still allocates one byte, because malloc(0) may return null and
    // would look like a failure.
    auto copy = std::make_shared<wire::DataBuffer>(
        static_cast<uint8_t*>(std::malloc(size == 0 ? 1 : size)));
    if (*copy == nullptr) return JEX_STATUS_FAILED;
    if (size != 0) std::memcpy(copy->get(), data, size);
    RouteMsgLocked(own.id, target, copy, size, false);
    return JEX_STATUS_OK;
  }
  if (links_.empty()) return JEX_STATUS_LINK_LOST;
  if (!links_.begin()->second.link->SendControl(MsgFrame(0, own.id, target, data, size)))
    return JEX_STATUS_LINK_LOST;
  return JEX_STATUS_OK;
}

// Takes a member id, as the open and receive callbacks report it, not the handle from
// OpenMsgChannel. The caller must set info->version to 2 beforehand.
int32_t Endpoint::GetMsgChannelInfo(uint64_t member_id, JexMsgChannelInfo* info) const {
  if (info == nullptr) return JEX_STATUS_INVALID_ARG;
  if (info->version != 2) return JEX_STATUS_VERSION;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = members_.find(member_id);
  if (it == members_.end()) return JEX_STATUS_NOT_FOUND;
  PutField(info->name, it->second.name);
  PutField(info->feature_name, it->second.feature);
  info->value = it->second.pid;
  return JEX_STATUS_OK;
}

std::vector<std::string> Endpoint::DescribeMsgMembers() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  for (const auto& [id, member] : members_) {
    std::string text = member.name + " id=" + std::to_string(id) +
                       " pid=" + std::to_string(member.pid) + " feature=" + member.feature;
    if (member.own != 0) text += " self";
    out.push_back(text);
  }
  return out;
}

bool Endpoint::MsgChannelOpen(uint64_t msg_channel) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = own_.find(msg_channel);
  // A membership still joining counts as open, so true does not mean that SendMsg will accept a
  // message.
  return it != own_.end() && it->second.state != MsgState::kLost;
}

}  // namespace kyx::jex
