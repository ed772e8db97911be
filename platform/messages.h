// Thread message queues and hidden message-only windows.
//
// Each thread gets a message queue the first time it calls one of the
// queue functions below (EnsureMessageQueue, Peek, Get, CreateHiddenWindow,
// WaitForMultipleOrMessage, SendToWindow). The queue holds posted messages
// in the order they were posted to that thread or to its windows, and the
// synchronous messages that other threads are sending to its windows.
//
// A hidden window belongs to the thread that created it: its procedure only
// ever runs on that thread, from Dispatch, from a synchronous send, or from
// Peek/Get when they deliver sent messages. A window is destroyed by
// DestroyHiddenWindow on its thread, or when its thread ends; then the
// posted messages still queued for it are handed to its clean-up hook (so
// that payloads carried in wparam/lparam can be freed), and senders waiting
// on it fail with kErrorInvalidWindowHandle.
//
// Posting never blocks. When a post fails, nothing was queued: the payload
// stays with the caller. A thread's queue holds at most kMaxPostedMessages
// posted messages (for all its windows and the thread itself); a post beyond
// that fails with kErrorNotEnoughQuota until the thread takes some out.
#ifndef KYX_PLATFORM_MESSAGES_H_
#define KYX_PLATFORM_MESSAGES_H_

#include <cstdint>
#include <functional>
#include <string_view>

#include "platform/error.h"

namespace kyx::platform {

// Names a hidden window; 0 is "no window". Never reused within a process.
struct WindowId {
  uint64_t value = 0;
  explicit operator bool() const { return value != 0; }
  friend bool operator==(WindowId, WindowId) = default;
};

struct Message {
  WindowId window;  // 0 for a message posted to the thread
  uint32_t id = 0;  // message number
  uint64_t wparam = 0;
  int64_t lparam = 0;
};

// The message that ends a message loop; Get returns 0 when it retrieves it,
// and its wparam carries the exit code given to PostQuit.
inline constexpr uint32_t kQuitMessage = 0x0012;
// First number free for the program's own messages.
inline constexpr uint32_t kUserMessage = 0x0400;
// Registered messages are numbered from here to 0xFFFF.
inline constexpr uint32_t kFirstRegisteredMessage = 0xC000;

// Gives the process-wide number of the message called `name`: the same name
// always gives the same number (names compare exactly), in
// [kFirstRegisteredMessage, 0xFFFF]. 0 for an empty name or when the range
// is used up. Thread-safe.
uint32_t RegisterMessage(std::string_view name);

// A window's procedure; runs on the window's thread. Its result is what a
// synchronous send returns and what Dispatch returns.
using WindowProcedure =
    std::function<int64_t(WindowId window, uint32_t id, uint64_t wparam, int64_t lparam)>;
// Called on the window's thread, once for each posted message that was still
// queued for the window when it was destroyed, after the window is gone.
using PendingMessageCleanup = std::function<void(const Message& message)>;

// Creates the calling thread's message queue if it has none yet.
void EnsureMessageQueue();

// Creates a hidden window owned by the calling thread, with its procedure,
// an optional clean-up hook and a user-data word. kErrorInvalidParameter
// when `procedure` is empty.
ErrorCode CreateHiddenWindow(WindowProcedure procedure, PendingMessageCleanup cleanup,
                             uint64_t user_data, WindowId* out);

// Destroys a window of the calling thread (see above). Errors:
// kErrorInvalidWindowHandle for an unknown window; kErrorAccessDenied when
// the window belongs to another thread.
ErrorCode DestroyHiddenWindow(WindowId window);

// The user-data word of a window; false when the window does not exist.
bool GetWindowUserData(WindowId window, uint64_t* out);
// Replaces it; kErrorInvalidWindowHandle when the window does not exist.
ErrorCode SetWindowUserData(WindowId window, uint64_t user_data);

// The id of the thread that owns `window`, 0 when it does not exist.
uint32_t WindowThreadId(WindowId window);

// The most posted messages a thread's queue holds.
inline constexpr uint32_t kMaxPostedMessages = 10000;

// Queues a message for `window` on its thread. kErrorInvalidWindowHandle
// when the window does not exist (or its thread is ending),
// kErrorNotEnoughQuota when that thread's queue is full.
ErrorCode PostToWindow(WindowId window, uint32_t id, uint64_t wparam, int64_t lparam);

// How many posted messages wait in the queue of the thread that owns
// `window` (0 when the window does not exist). A snapshot: other threads
// may post, and the owner take, at any time.
uint32_t PostedMessageCount(WindowId window);

// Queues a thread message (window 0) for thread `thread_id`.
// kErrorInvalidThreadId when that thread has no message queue,
// kErrorNotEnoughQuota when it is full.
ErrorCode PostToThread(uint32_t thread_id, uint32_t id, uint64_t wparam, int64_t lparam);

// Calls the window's procedure on its thread and returns its result in
// *result. On the window's own thread the procedure runs at once. From
// another thread the call waits until that thread delivers the message (in
// Peek, Get or SendToWindow of its own); while waiting, the caller delivers
// messages sent to its own windows, so two threads sending to each other do
// not deadlock. Errors: kErrorInvalidWindowHandle when the window does not
// exist or is destroyed (or its thread ends) before it ran the message.
ErrorCode SendToWindow(WindowId window, uint32_t id, uint64_t wparam, int64_t lparam,
                       int64_t* result);

// Range filter of Peek and Get: messages with first <= id <= last; 0, 0
// means every message. Window filter: a null WindowId means messages of any
// window of the thread and thread messages.
struct MessageFilter {
  WindowId window;
  uint32_t first = 0;
  uint32_t last = 0;
};

// Delivers pending sent messages, then looks for a posted message matching
// `filter`, oldest first. When one is found it is copied to *out (and taken
// off the queue when `remove`) and true is returned; false otherwise. Never
// blocks. A pending quit request is reported (as kQuitMessage) only when no
// posted message matches; with `remove` the request is consumed.
bool Peek(Message* out, const MessageFilter& filter = {}, bool remove = true);

// As Peek with remove, but waits for a matching message. Returns 1 for a
// message, 0 when it retrieved the quit message, -1 on failure (an invalid
// window filter: kErrorInvalidWindowHandle in *error when not null).
int Get(Message* out, const MessageFilter& filter = {}, ErrorCode* error = nullptr);

// Calls the procedure of message->window (on this thread) and returns its
// result; 0 for thread messages and for windows that do not exist or belong
// to another thread.
int64_t Dispatch(const Message& message);

// Asks the calling thread's message loop to end: Get will return 0 with
// `exit_code` in the message's wparam.
void PostQuit(int32_t exit_code);

}  // namespace kyx::platform

#endif  // KYX_PLATFORM_MESSAGES_H_
