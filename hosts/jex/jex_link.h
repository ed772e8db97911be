// The writing half of one link: what an end sends to the other over the
// link's socket, in order, with each channel's flow control, and the
// send-complete callbacks of the data it carried.
//
// A caller writes at once on its own thread when the link is idle (nothing
// queued or being written) and the data fits the channel's credit and one
// message, as far as the socket takes it without waiting; everything else
// goes through the link's writer thread. So a caller never blocks on the
// socket: a reader thread that sends from a callback keeps reading. Every
// accepted data send gets exactly one completion, always on the writer
// thread: status 0 once its last byte was written, JEX_STATUS_CLOSED when
// its channel's transmission was ended first (EndChannel), or
// JEX_STATUS_LINK_LOST when the link died first.
//
// The reading half (the link's reader thread) belongs to the owner of the
// link; it reports credit and death here.
#ifndef KYX_HOSTS_JEX_JEX_LINK_H_
#define KYX_HOSTS_JEX_JEX_LINK_H_

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "hosts/jex/jex_api.h"

namespace kyx::jex {

class Link {
 public:
  // What a completed send reports, and to whom.
  struct Completion {
    JexOnSendCompleteFn fn = nullptr;
    JexChannel* channel = nullptr;
    void* send_data = nullptr;
    uint64_t length = 0;
  };

  // Takes fd over (closed by the destructor).
  Link(int fd, uint64_t id, uint32_t peer_pid);
  ~Link();  // Kill() and Join()
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  void Start();  // the writer thread
  uint64_t id() const { return id_; }
  uint32_t peer_pid() const { return peer_pid_; }
  int fd() const { return fd_; }

  // Queues a control message. False when the link is dead.
  bool SendControl(std::vector<uint8_t> msg);

  // Starts transmission for a channel key with a full window of credit.
  void BeginChannel(uint64_t key);
  // Queues data of a channel begun before; the bytes are read until the
  // completion. False (and no completion) when the link is dead or the
  // channel was not begun or was ended.
  bool SendData(uint64_t key, const uint8_t* data, uint32_t size, const Completion& done);
  // Ends transmission of key: its queued data completes with
  // JEX_STATUS_CLOSED; then, if message is not empty, it is sent; then,
  // after every completion of the channel, after_completions runs on the
  // writer thread (at once on the caller's when the writer has ended).
  void EndChannel(uint64_t key, std::vector<uint8_t> message,
                  std::function<void()> after_completions);
  // The receiver returned bytes of key.
  void AddCredit(uint64_t key, uint32_t bytes);

  // Data messages carry at most split bytes (0: the largest message).
  void SetSplit(uint32_t split);
  // Each batch of completions waits delay_ms first.
  void SetCompletionDelay(uint32_t delay_ms);

  // The link is dead: the socket is shut down (the reader sees its end),
  // queued data completes with JEX_STATUS_LINK_LOST and the writer ends.
  void Kill();
  bool dead() const;
  // Waits for the writer thread (after Kill, or once the link died).
  void Join();

 private:
  struct Item {
    // kRaw: the rest of a message that a caller began to write; it goes
    // out before anything else.
    enum Kind { kControl, kData, kBarrier, kRaw } kind = kControl;
    uint64_t key = 0;
    std::vector<uint8_t> msg;
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    uint32_t offset = 0;
    Completion done;
    bool has_done = false;  // kRaw: the rest of a data send
    std::function<void()> barrier;
  };
  struct Done {
    Completion completion;
    uint32_t status;
  };

  uint32_t ChunkLocked(uint32_t want) const;
  // The first item that can be written now; end() when none.
  std::deque<Item>::iterator ReadyLocked();
  bool WriteOut(const void* head, size_t head_size, const void* body, size_t body_size);
  // Writes what the socket takes now without waiting; false on an error.
  bool WriteNow(const void* head, size_t head_size, const void* body, size_t body_size,
                size_t* written);
  // After a caller's direct write of `written` bytes of head and body: the
  // rest, if any, goes first to the writer thread.
  void KeepRestLocked(const uint8_t* head, size_t head_size, const uint8_t* body, size_t body_size,
                      size_t written, const Completion* done);
  void KillLocked();
  void WriterLoop();
  void RunCompletions(std::deque<Done> batch, uint32_t delay_ms);

  const int fd_;
  const uint64_t id_;
  const uint32_t peer_pid_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> queue_;
  std::deque<Done> done_;
  std::map<uint64_t, int64_t> credit_;  // channels begun and not ended
  bool writing_ = false;                // one thread at a time writes to fd_
  bool dead_ = false;
  bool writer_ended_ = false;
  uint32_t split_ = 0;
  uint32_t delay_ms_ = 0;
  std::thread writer_;
};

}  // namespace kyx::jex

#endif  // KYX_HOSTS_JEX_JEX_LINK_H_
