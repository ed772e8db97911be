#include "hosts/jex/event_queue.h"

namespace kyx::jex {

EventQueue::~EventQueue() {
  Stop();
}

void EventQueue::Start() {
  std::lock_guard<std::mutex> lock(mu_);
  if (started_ || stopped_) return;
  started_ = true;
  thread_ = std::thread([this] { Loop(); });
}

void EventQueue::Stop() {
  std::unique_lock<std::mutex> lock(mu_);
  stopped_ = true;
  queue_.clear();
  work_cv_.notify_all();
  if (running_on_ != std::this_thread::get_id()) {
    stop_waiting_ = true;
    idle_cv_.wait(lock, [this] { return !running_; });
  }
  lock.unlock();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void EventQueue::Post(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopped_) return;
  queue_.push_back(std::move(fn));
  work_cv_.notify_one();
}

void EventQueue::PostQuiet(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopped_) return;
  queue_.push_back(std::move(fn));
}

void EventQueue::Drain() {
  std::unique_lock<std::mutex> lock(mu_);
  if (stopped_ || queue_.empty()) return;
  if (running_) return;  // the runner hands the queue on when it ends
  std::function<void()> fn = std::move(queue_.front());
  queue_.pop_front();
  running_ = true;
  running_on_ = std::this_thread::get_id();
  lock.unlock();
  fn();
  fn = nullptr;  // what it held goes before the next event starts
  lock.lock();
  running_ = false;
  running_on_ = {};
  // Only a thread with something to do is woken: a wake-up per event
  // would cost the data path a context switch.
  if (!queue_.empty()) work_cv_.notify_one();
  if (stop_waiting_) idle_cv_.notify_all();
}

void EventQueue::Loop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    work_cv_.wait(lock, [this] { return stopped_ || (!running_ && !queue_.empty()); });
    if (stopped_) return;
    std::function<void()> fn = std::move(queue_.front());
    queue_.pop_front();
    running_ = true;
    running_on_ = std::this_thread::get_id();
    lock.unlock();
    fn();
    fn = nullptr;
    lock.lock();
    running_ = false;
    running_on_ = {};
    if (stop_waiting_) idle_cv_.notify_all();
  }
}

}  // namespace kyx::jex
