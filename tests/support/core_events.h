// What a vchan table's caller (the core) hears through its connect and
// channel callbacks, for the tests that drive a table directly: each event
// as a short text ("conn STATE", "peer-open NAME", "event N") with the
// handle and thread it came with, and waits for one.
#ifndef KYX_TESTS_SUPPORT_CORE_EVENTS_H_
#define KYX_TESTS_SUPPORT_CORE_EVENTS_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "channel/vchan_interface.h"

namespace kyx::testing {

class CoreEvents {
 public:
  // The table's connect callback; `context` is the CoreEvents.
  static void OnConnect(void* context, uint32_t handle, int32_t event, void* data) {
    auto* self = static_cast<CoreEvents*>(context);
    if (event == vchan::kConnectEventConn) {
      self->Add("conn " + std::to_string(*static_cast<uint32_t*>(data)), handle);
    } else {
      auto* open = static_cast<VChanConnectOpenEventData*>(data);
      self->Add("peer-open " + std::string(open->name, strnlen(open->name, sizeof(open->name))),
                handle);
    }
  }
  // The table's channel callback; `context` is the CoreEvents.
  static void OnChannel(void* context, uint32_t handle, int32_t event, void*) {
    static_cast<CoreEvents*>(context)->Add("event " + std::to_string(event), handle);
  }

  void Add(const std::string& text, uint32_t handle) {
    std::lock_guard<std::mutex> lock(mu_);
    heard_.push_back({text, handle, std::this_thread::get_id()});
    cv_.notify_all();
  }
  // Waits (up to 30 s) for `text`; gives the handle and thread it came with.
  bool Wait(const std::string& text, uint32_t* handle = nullptr,
            std::thread::id* thread = nullptr) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] {
      for (const Item& item : heard_) {
        if (item.text == text) {
          if (handle != nullptr) *handle = item.handle;
          if (thread != nullptr) *thread = item.thread;
          return true;
        }
      }
      return false;
    });
  }
  // Waits (up to 30 s) for `text` raised with `handle`.
  bool WaitOn(const std::string& text, uint32_t handle) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] {
      for (const Item& item : heard_) {
        if (item.text == text && item.handle == handle) return true;
      }
      return false;
    });
  }
  // Everything heard, a line each ("TEXT h=HANDLE"), for failure messages.
  std::string Text() {
    std::lock_guard<std::mutex> lock(mu_);
    std::string all;
    for (const Item& item : heard_) all += item.text + " h=" + std::to_string(item.handle) + "\n";
    return all;
  }

 protected:
  // Guards what is heard; a subclass that records more notifies cv_ too.
  std::mutex mu_;
  std::condition_variable cv_;

 private:
  struct Item {
    std::string text;
    uint32_t handle;
    std::thread::id thread;
  };
  std::vector<Item> heard_;
};

}  // namespace kyx::testing

#endif  // KYX_TESTS_SUPPORT_CORE_EVENTS_H_
