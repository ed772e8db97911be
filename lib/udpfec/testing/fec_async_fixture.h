// The set-up the tests of FEC connections through the asynchronous-socket
// calls share: the default poll loop on a thread of its own, the FEC
// transport started, one recursive lock the sockets' callbacks run under,
// and a check that no FEC socket outlives the test.
//
// The objects a socket's callbacks reach (its callback data) belong to the
// fixture (Keep), and every socket a test makes is held (Hold): the teardown
// closes the sockets left open and stops the transport and the loop before
// any of those objects goes, so a callback late at the end of a test never
// reaches a freed one, whatever the test left open or where it stopped.
#ifndef KYX_LIB_UDPFEC_TESTING_FEC_ASYNC_FIXTURE_H_
#define KYX_LIB_UDPFEC_TESTING_FEC_ASYNC_FIXTURE_H_

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "lib/asyncsocket/asyncsocket_int.h"
#include "lib/asyncsocket/testing/poll_loop_fixture.h"
#include "lib/misc/testing/log_hooks_capture.h"
#include "lib/udpfec/fec_async_socket.h"
#include "lib/udpfec/fec_socket_internal.h"
#include "lib/user/userlock.h"

namespace kyx::testing {

class FecAsyncFixture : public PollLoopFixture {
 protected:
  void SetUp() override {
    PollLoopFixture::SetUp();
    baseline_ = FECSocketLiveCount();
    ASSERT_TRUE(FECAsyncSocket_Init());
    lock_ = MXUser_CreateRecLock("fecAsyncTest", 0);
    params_ = AsyncSocketPollParams{0, lock_, POLL_CS_MAIN, nullptr};
    ClearCapturedLogLines();
  }
  void TearDown() override {
    Locked([&] {
      for (AsyncSocket* sock : held_) {
        if (AsyncSocket_GetState(sock) != ASYNCSOCKET_STATE_CLOSED) AsyncSocket_Close(sock);
        AsyncSocketRelease(sock);
      }
      held_.clear();
    });
    FECAsyncSocket_Exit();
    PollLoopFixture::TearDown();
    MXUser_DestroyRecLock(lock_);
    kept_.clear();
    EXPECT_EQ(FECSocketLiveCount(), baseline_);
  }

  void Locked(const std::function<void()>& f) {
    MXUser_AcquireRecLock(lock_);
    f();
    MXUser_ReleaseRecLock(lock_);
  }
  // Waits until done() holds, checked under the lock; true when it did.
  bool WaitLocked(const std::function<bool()>& done, int timeoutMs = 20000) {
    return WaitFor(
        [&] {
          bool r;
          Locked([&] { r = done(); });
          return r;
        },
        timeoutMs);
  }

  // Keeps the socket's object until the teardown, which closes it if the
  // test did not. Takes the lock (it is recursive: callbacks may call it).
  void Hold(AsyncSocket* sock) {
    if (sock == nullptr) return;
    Locked([&] {
      AsyncSocketAddRef(sock);
      held_.push_back(sock);
    });
  }

  // A new T owned by the fixture until every held socket is closed.
  template <class T, class... Args>
  T* Keep(Args&&... args) {
    auto p = std::make_shared<T>(std::forward<Args>(args)...);
    T* raw = p.get();
    Locked([&] { kept_.push_back(std::move(p)); });
    return raw;
  }

  MXUserRecLock* lock_ = nullptr;
  AsyncSocketPollParams params_{};
  int baseline_ = 0;

 private:
  std::vector<AsyncSocket*> held_;
  std::vector<std::shared_ptr<void>> kept_;
};

}  // namespace kyx::testing

#endif  // KYX_LIB_UDPFEC_TESTING_FEC_ASYNC_FIXTURE_H_
