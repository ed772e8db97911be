// A recording stand-in for the JEX library's four message-channel entries,
// for tests of the JEX manager's message channels and of the servers that
// use them. Install() puts a table with only those entries in place; the
// test reads the records after the calls it made have returned.
#ifndef KYX_BACKENDS_TESTING_FAKE_MSG_CHANNEL_LIBRARY_H_
#define KYX_BACKENDS_TESTING_FAKE_MSG_CHANNEL_LIBRARY_H_

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "backends/jex_api_table.h"

namespace kyx::testing {

struct FakeMsgChannelLibrary {
  std::mutex mu;
  JexMsgChannelOpenParams params{};
  uint64_t openSession = 0;
  const JexMsgChannelCallbacks* callbacks = nullptr;
  void* clientData = nullptr;
  int32_t openResult = 0;
  std::vector<uint64_t> closed;
  struct Sent {
    uint64_t channel = 0;
    uint64_t target = 0;
    std::string data;
  };
  std::vector<Sent> sent;
  int32_t sendResult = 0;
  JexMsgChannelInfo info{};
  int32_t infoResult = 0;
  uint32_t infoVersionSeen = 0;
  uint64_t infoSession = 0;
  uint64_t infoId = 0;

  void Install(JexApiTable* table) {
    Patch(table);
    SetJexApi(table);
  }
  // Only the four entries of a table already in place (a loaded library's).
  void Patch(JexApiTable* table) {
    Current() = this;
    table->OpenMsgChannel = Open;
    table->CloseMsgChannel = Close;
    table->SendMsg = Send;
    table->GetMsgChannelInfo = Info;
  }
  // Closes can come from a server's thread while the test waits for them.
  size_t ClosedCount() {
    std::lock_guard<std::mutex> hold(mu);
    return closed.size();
  }
  void Uninstall() {
    SetJexApi(nullptr);
    Current() = nullptr;
  }

 private:
  static FakeMsgChannelLibrary*& Current() {
    static FakeMsgChannelLibrary* current = nullptr;
    return current;
  }
  static int32_t Open(uint64_t session, const JexMsgChannelOpenParams* params,
                      const JexMsgChannelCallbacks* callbacks, void* clientData, uint64_t* handle) {
    FakeMsgChannelLibrary* lib = Current();
    std::lock_guard<std::mutex> hold(lib->mu);
    lib->openSession = session;
    lib->params = *params;
    lib->callbacks = callbacks;
    lib->clientData = clientData;
    *handle = 0x7001;
    return lib->openResult;
  }
  static int32_t Close(uint64_t handle) {
    FakeMsgChannelLibrary* lib = Current();
    std::lock_guard<std::mutex> hold(lib->mu);
    lib->closed.push_back(handle);
    return 0;
  }
  static int32_t Send(uint64_t handle, uint64_t target, const void* data, int32_t length) {
    FakeMsgChannelLibrary* lib = Current();
    std::lock_guard<std::mutex> hold(lib->mu);
    Sent sent;
    sent.channel = handle;
    sent.target = target;
    sent.data.assign(static_cast<const char*>(data), length);
    lib->sent.push_back(sent);
    return lib->sendResult;
  }
  static int32_t Info(uint64_t session, uint64_t id, JexMsgChannelInfo* info) {
    FakeMsgChannelLibrary* lib = Current();
    std::lock_guard<std::mutex> hold(lib->mu);
    lib->infoVersionSeen = info->version;
    lib->infoSession = session;
    lib->infoId = id;
    *info = lib->info;
    return lib->infoResult;
  }
};

}  // namespace kyx::testing

#endif  // KYX_BACKENDS_TESTING_FAKE_MSG_CHANNEL_LIBRARY_H_
