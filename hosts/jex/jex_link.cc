/*
 * Sends messages over a socket from caller threads and one writer thread, and reports the outcome
 * of data sends through completions. A sender writes directly, without blocking, when nobody else
 * is writing and the queue is empty; otherwise its message, or the unsent tail, goes to the queue
 * for the writer thread. The mutex guards queue, credits and flags but is released during socket
 * writes, when the writing_ flag keeps messages from interleaving. Completions and barriers run
 * with the mutex released, completions first. Killing the link fails pending data, after which the
 * writer drains what is left and ends.
 */
#include "hosts/jex/jex_link.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>

#include "hosts/jex/jex_wire.h"

namespace kyx::jex {

Link::Link(int fd, uint64_t id, uint32_t peer_pid) : fd_(fd), id_(id), peer_pid_(peer_pid) {}

// The order matters: Kill unblocks a writer stuck in a socket write, Join waits for it, and only
// then is the descriptor closed, so its number cannot be reused under a running write.
Link::~Link() {
  Kill();
  Join();
  close(fd_);
}

// A second call does nothing while the thread exists, and writer_ended_ stops a start after Join
// has already drained the link.
void Link::Start() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!writer_.joinable() && !writer_ended_) writer_ = std::thread([this] { WriterLoop(); });
}

// Called on the writer thread itself, it skips the join, since a thread cannot join itself, and
// the still joinable writer_ also skips the drain below.
void Link::Join() {
  if (writer_.joinable() && writer_.get_id() != std::this_thread::get_id()) writer_.join();
  // A link whose writer never started still owes its completions.
  std::deque<Done> rest;
  std::deque<Item> items;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!writer_ended_ && !writer_.joinable()) {
      writer_ended_ = true;
      KillLocked();
      rest.swap(done_);
      items.swap(queue_);
    }
  }
  // Completions run before barriers, as in WriterLoop, and without the mutex, so a callback may
  // call back into the link.
  RunCompletions(std::move(rest), 0);
  for (Item& item : items) {
    if (item.kind == Item::kBarrier && item.barrier) item.barrier();
  }
}

bool Link::dead() const {
  std::lock_guard<std::mutex> lock(mu_);
  return dead_;
}

// Needs mu_ held. Safe to repeat: the socket is shut down once, while the queue is swept each
// time.
void Link::KillLocked() {
  if (!dead_) {
    dead_ = true;
    // Shutdown, unlike close, wakes a thread blocked on the socket yet keeps the descriptor valid
    // for it until the destructor.
    shutdown(fd_, SHUT_RDWR);
  }
  // Queued data fails now, in order, ahead of the barriers behind it.
  for (Item& item : queue_) {
    if (item.kind == Item::kData || (item.kind == Item::kRaw && item.has_done)) {
      done_.push_back({item.done, JEX_STATUS_LINK_LOST});
    }
    // Emptied items stay as placeholders that the writer discards; barriers keep their place and
    // still run.
    if (item.kind == Item::kData || item.kind == Item::kRaw) {
      item.kind = Item::kControl;  // nothing left to write
      item.msg.clear();
    }
  }
  // With no credit entries, AddCredit no longer has any effect.
  credit_.clear();
  cv_.notify_all();
}

void Link::Kill() {
  std::lock_guard<std::mutex> lock(mu_);
  KillLocked();
}

// A split of 0 means no extra limit; a larger split than wire::kMaxChunk is capped to it.
uint32_t Link::ChunkLocked(uint32_t want) const {
  uint32_t limit = split_ != 0 ? std::min(split_, wire::kMaxChunk) : wire::kMaxChunk;
  return std::min(want, limit);
}

bool Link::WriteOut(const void* head, size_t head_size, const void* body, size_t body_size) {
  return wire::WriteAllParts(fd_, head, head_size, body, body_size);
}

// Never waits for the socket. True means all was written or the socket is full, with the count in
// *written telling which; false means a real error. Partial progress must be kept by the caller,
// as the peer already has those bytes.
bool Link::WriteNow(const void* head, size_t head_size, const void* body, size_t body_size,
                    size_t* written) {
  iovec parts[2] = {{const_cast<void*>(head), head_size}, {const_cast<void*>(body), body_size}};
  *written = 0;
  size_t total = head_size + body_size;
  while (*written < total) {
    size_t done = *written;
    iovec rest[2];
    int count = 0;
    // Resume inside the header or the body. With a 16-byte header, 100-byte body and 20 bytes
    // done, the one remaining part starts at body byte 4 and holds 96 bytes.
    if (done < head_size) {
      rest[count++] = {static_cast<uint8_t*>(parts[0].iov_base) + done, head_size - done};
      if (body_size > 0) rest[count++] = parts[1];
    } else {
      rest[count++] = {static_cast<uint8_t*>(parts[1].iov_base) + (done - head_size), total - done};
    }
    msghdr msg{};
    msg.msg_iov = rest;
    msg.msg_iovlen = static_cast<size_t>(count);
    ssize_t n = sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    *written += static_cast<size_t>(n);
  }
  return true;
}

// Turns the outcome of a direct data write into either a completion or a raw item for the tail.
// Raw items carry no key and need no credit, because SendData already charged the whole size.
void Link::KeepRestLocked(const uint8_t* head, size_t head_size, const uint8_t* body,
                          size_t body_size, size_t written, const Completion* done) {
  if (written >= head_size + body_size) {
    if (done != nullptr) done_.push_back({*done, JEX_STATUS_OK});
    return;
  }
  Item item;
  item.kind = Item::kRaw;
  if (written < head_size) {
    // The header lives on the sender's stack, so its tail is copied; the body is only pointed to
    // and must stay valid until the completion.
    item.msg.assign(head + written, head + head_size);
    item.data = body;
    item.size = static_cast<uint32_t>(body_size);
  } else {
    item.data = body + (written - head_size);
    item.size = static_cast<uint32_t>(body_size - (written - head_size));
  }
  if (done != nullptr) {
    item.done = *done;
    item.has_done = true;
  }
  // Whatever others queued meanwhile follows the message on the wire.
  queue_.push_front(std::move(item));
}

// Returns false only if the link was already dead on entry; true means the message was accepted,
// not that it reached the peer.
bool Link::SendControl(std::vector<uint8_t> msg) {
  std::unique_lock<std::mutex> lock(mu_);
  if (dead_) return false;
  // Writing now would cut into another message or overtake queued ones.
  if (writing_ || !queue_.empty()) {
    Item item;
    item.kind = Item::kControl;
    item.msg = std::move(msg);
    queue_.push_back(std::move(item));
    cv_.notify_all();
    return true;
  }
  writing_ = true;
  lock.unlock();
  size_t written = 0;
  bool ok = WriteNow(msg.data(), msg.size(), nullptr, 0, &written);
  lock.lock();
  writing_ = false;
  if (!ok) {
    KillLocked();
  } else if (written < msg.size()) {
    // The rest needs a copy: msg goes with this call.
    std::vector<uint8_t> rest(msg.begin() + static_cast<std::ptrdiff_t>(written), msg.end());
    Item item;
    item.kind = Item::kRaw;
    item.msg = std::move(rest);
    queue_.push_front(std::move(item));
  }
  // The writer is woken only when it has work (what queued meanwhile).
  if (!queue_.empty() || !done_.empty()) cv_.notify_all();
  return true;
}

void Link::BeginChannel(uint64_t key) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!dead_) credit_[key] = JEX_RECV_WINDOW;
}

// The data is not copied: the caller's buffer must live until done runs. False means the send was
// refused and done will never run.
bool Link::SendData(uint64_t key, const uint8_t* data, uint32_t size, const Completion& done) {
  std::unique_lock<std::mutex> lock(mu_);
  auto credit = credit_.find(key);
  if (dead_ || credit == credit_.end()) return false;
  if (size == 0) {
    // Nothing to carry: it completes, on the writer thread, like any other.
    done_.push_back({done, JEX_STATUS_OK});
    cv_.notify_all();
    return true;
  }
  // A direct write must fit as one message: enough credit for the whole size and no splitting.
  // With credit 50, a 60-byte send is queued instead and goes out in pieces.
  bool direct = !writing_ && queue_.empty() && credit->second >= size && ChunkLocked(size) == size;
  if (!direct) {
    Item item;
    item.kind = Item::kData;
    item.key = key;
    item.data = data;
    item.size = size;
    item.done = done;
    queue_.push_back(std::move(item));
    cv_.notify_all();
    return true;
  }
  // Credit is charged before the mutex is released, so no other sender can spend it.
  credit->second -= size;
  writing_ = true;
  lock.unlock();
  uint8_t head[wire::kDataHeaderSize];
  wire::PutDataHeader(head, key, size);
  size_t written = 0;
  bool ok = WriteNow(head, sizeof(head), data, size, &written);
  lock.lock();
  writing_ = false;
  if (ok) {
    KeepRestLocked(head, sizeof(head), data, size, written, &done);
  } else {
    done_.push_back({done, JEX_STATUS_LINK_LOST});
    KillLocked();
  }
  // The writer waits while writing_ is set, so it must be woken again once the flag clears.
  cv_.notify_all();
  return true;
}

// Erasing the credit first makes later sends on the key fail. Unfinished queued data completes as
// closed, then the message goes out, then the barrier runs. A direct write still in progress also
// completes before the barrier, since the writer does not proceed until writing_ clears.
void Link::EndChannel(uint64_t key, std::vector<uint8_t> message,
                      std::function<void()> after_completions) {
  std::unique_lock<std::mutex> lock(mu_);
  credit_.erase(key);
  for (auto it = queue_.begin(); it != queue_.end();) {
    if (it->kind == Item::kData && it->key == key && it->offset == 0) {
      done_.push_back({it->done, JEX_STATUS_CLOSED});
      it = queue_.erase(it);
    } else {
      ++it;
    }
  }
  // A send written in part finishes as data: its remaining bytes are
  // dropped by marking it written.
  for (Item& item : queue_) {
    if (item.kind == Item::kData && item.key == key) {
      done_.push_back({item.done, JEX_STATUS_CLOSED});
      item.kind = Item::kControl;
      item.msg.clear();
    }
  }
  // No thread is left to run the barrier, so it runs here on the caller's thread, outside the
  // mutex.
  if (writer_ended_) {
    lock.unlock();
    if (after_completions) after_completions();
    return;
  }
  if (!message.empty() && !dead_) {
    Item item;
    item.kind = Item::kControl;
    item.msg = std::move(message);
    queue_.push_back(std::move(item));
  }
  if (after_completions) {
    Item item;
    item.kind = Item::kBarrier;
    item.barrier = std::move(after_completions);
    queue_.push_back(std::move(item));
  }
  cv_.notify_all();
}

void Link::AddCredit(uint64_t key, uint32_t bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  auto credit = credit_.find(key);
  if (credit == credit_.end()) return;
  credit->second += bytes;
  cv_.notify_all();
}

void Link::SetSplit(uint32_t split) {
  std::lock_guard<std::mutex> lock(mu_);
  split_ = split;
}

void Link::SetCompletionDelay(uint32_t delay_ms) {
  std::lock_guard<std::mutex> lock(mu_);
  delay_ms_ = delay_ms;
}

// Needs mu_ held. If the queue holds data for A without credit, then data for B with credit, it
// returns B's item; a control message behind A's data may pass it too.
std::deque<Link::Item>::iterator Link::ReadyLocked() {
  // Data of a channel without credit waits, and so does later data of the
  // same channel; everything else goes in order.
  std::set<uint64_t> blocked;
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (it->kind != Item::kData) return it;
    if (blocked.count(it->key) != 0) continue;
    auto credit = credit_.find(it->key);
    if (credit != credit_.end() && credit->second > 0) return it;
    blocked.insert(it->key);
  }
  return queue_.end();
}

// The delay is slept once per batch, not per completion.
void Link::RunCompletions(std::deque<Done> batch, uint32_t delay_ms) {
  if (batch.empty()) return;
  if (delay_ms != 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
  for (const Done& d : batch) {
    if (d.completion.fn != nullptr) {
      d.completion.fn(d.completion.channel, d.status, 0, d.completion.length, 0,
                      d.completion.send_data);
    }
  }
}

void Link::WriterLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    // Even a dead link waits for writing_ to clear, because a direct sender may still add a
    // completion or a raw tail that this thread has to handle.
    cv_.wait(lock, [this] {
      return !writing_ && (dead_ || !done_.empty() || ReadyLocked() != queue_.end());
    });
    // Completions go ahead of any queue item, which is what lets a barrier rely on earlier
    // completions having run.
    if (!done_.empty()) {
      std::deque<Done> batch;
      batch.swap(done_);
      uint32_t delay = delay_ms_;
      lock.unlock();
      RunCompletions(std::move(batch), delay);
      lock.lock();
      continue;
    }
    auto it = ReadyLocked();
    if (it == queue_.end()) {
      // Dead, with nothing left to run.
      writer_ended_ = true;
      return;
    }
    if (it->kind == Item::kBarrier) {
      std::function<void()> barrier = std::move(it->barrier);
      queue_.erase(it);
      lock.unlock();
      barrier();
      // Destroys whatever the function captured before the mutex is taken again.
      barrier = nullptr;
      lock.lock();
      continue;
    }
    if (it->kind == Item::kRaw) {
      Item item = std::move(*it);
      queue_.erase(it);
      writing_ = true;
      lock.unlock();
      bool ok = WriteOut(item.msg.data(), item.msg.size(), item.data, item.size);
      lock.lock();
      writing_ = false;
      if (!ok) {
        if (item.has_done) done_.push_back({item.done, JEX_STATUS_LINK_LOST});
        KillLocked();
      } else if (item.has_done) {
        done_.push_back({item.done, JEX_STATUS_OK});
      }
      continue;
    }
    if (it->kind == Item::kControl) {
      std::vector<uint8_t> msg = std::move(it->msg);
      queue_.erase(it);
      // Empty messages are placeholders left by KillLocked or EndChannel.
      if (msg.empty() || dead_) continue;
      writing_ = true;
      lock.unlock();
      bool ok = WriteOut(msg.data(), msg.size(), nullptr, 0);
      lock.lock();
      writing_ = false;
      if (!ok) KillLocked();
      continue;
    }
    // Data: one message within the credit.
    int64_t& credit = credit_[it->key];
    uint32_t n =
        ChunkLocked(static_cast<uint32_t>(std::min<int64_t>(it->size - it->offset, credit)));
    credit -= n;
    uint64_t key = it->key;
    // Key and body pointer are copied out because the item may vanish during the write.
    const uint8_t* body = it->data + it->offset;
    writing_ = true;
    lock.unlock();
    uint8_t head[wire::kDataHeaderSize];
    wire::PutDataHeader(head, key, n);
    bool ok = WriteOut(head, sizeof(head), body, n);
    lock.lock();
    writing_ = false;
    // The item itself was failed by KillLocked, or had already been completed by EndChannel.
    if (!ok) {
      KillLocked();
      continue;
    }
    // The item may have been ended meanwhile (then it is no longer data);
    // find it again by its place: it is still the first data item of key.
    for (auto at = queue_.begin(); at != queue_.end(); ++at) {
      if (at->kind == Item::kData && at->key == key) {
        // A 100-byte send with credit 60, within the chunk limit, moves offset to 60 and stays
        // queued until AddCredit lets the last 40 go; only then does it complete.
        at->offset += n;
        if (at->offset >= at->size) {
          done_.push_back({at->done, JEX_STATUS_OK});
          queue_.erase(at);
        }
        break;
      }
    }
  }
}

}  // namespace kyx::jex
