// The event thread of one end of the JEX library: every callback but
// send-complete runs through it, one at a time and in the order posted.
//
// A library thread that has just read an event (a link's reader) queues it
// quietly and, once it holds no lock, drains: it runs the oldest event itself
// when no other runs, which saves a thread hand-over on the data path without
// giving up the order. API callers always post: a callback never runs inside
// the call that caused it.
#ifndef KYX_HOSTS_JEX_EVENT_QUEUE_H_
#define KYX_HOSTS_JEX_EVENT_QUEUE_H_

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace kyx::jex {

class EventQueue {
 public:
  EventQueue() = default;
  ~EventQueue();  // Stop()
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  void Start();
  // Drops what is queued, waits for a running event (unless called from
  // one) and ends the thread. Posts afterwards are dropped. Idempotent.
  void Stop();

  // Runs fn on the event thread after everything posted before.
  void Post(std::function<void()> fn);
  // Queues fn without waking the event thread; the caller must call Drain
  // once it holds no lock.
  void PostQuiet(std::function<void()> fn);
  // Runs the oldest queued event on the calling thread when none runs, and
  // hands what is left to the event thread.
  void Drain();

 private:
  void Loop();

  std::mutex mu_;
  std::condition_variable work_cv_;  // the event thread waits for events
  std::condition_variable idle_cv_;  // Stop waits for a running event
  bool stop_waiting_ = false;
  std::deque<std::function<void()>> queue_;
  bool running_ = false;  // an event runs (on the thread or inline)
  bool stopped_ = false;
  bool started_ = false;
  std::thread thread_;
  std::thread::id running_on_;
};

}  // namespace kyx::jex

#endif  // KYX_HOSTS_JEX_EVENT_QUEUE_H_
