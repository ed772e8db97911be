// The sample plugin's Echo object called for real: pcoip-client hosts the
// plugin through libkyxService.so, and this process is the agent, with the
// channel core of the service over libpcoip_vchan.so.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "channel/async_queue.h"
#include "channel/channel.h"
#include "channel/channel_ctx.h"
#include "channel/channel_obj.h"
#include "channel/variant.h"
#include "hosts/pcoip/testdata/child_process.h"
#include "platform/messages.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/utf16.h"
#include "platform/wait_core.h"

namespace kyx {
namespace {

using platform::RegistryRoot;

// Runs one round trip between an agent-side Echo object in this process and the sample plugin
// hosted by a child client process. The fixture points the session and registry variables at a
// temporary folder and registers the two libraries there before the client starts. The test then
// connects a channel, waits for the Echo objects to pair and sends five requests. Replies and
// notifications arrive through callbacks that write text into one AgentState, and these run while
// the test thread pumps its message queue, so every wait is a loop around Pump.
void SetString(RegistryRoot root, const std::string& key, const std::string& name,
               const std::string& text) {
  std::u16string wide;
  platform::Utf8ToUtf16(text, &wide);
  std::vector<uint8_t> bytes;
  for (char16_t c : wide) {
    // Low byte first, so "A" becomes 41 00 in hex; the two zero bytes added after the loop end the
    // string.
    bytes.push_back(static_cast<uint8_t>(c & 0xFF));
    bytes.push_back(static_cast<uint8_t>(c >> 8));
  }
  bytes.insert(bytes.end(), {0, 0});
  platform::RegistryKey k;
  ASSERT_EQ(platform::RegistryKey::Create(root, key, platform::kKeyAllAccess, &k), 0);
  ASSERT_EQ(k.SetValue(name, platform::kRegSz, bytes), 0);
}

// Runs what is queued for this thread, waiting up to `ms` for it.
void Pump(uint32_t ms) {
  // Waits once, then drains whatever has queued up without blocking again, so a call can return
  // well before `ms` has passed.
  platform::WaitForMultipleOrMessage({}, false, ms);
  platform::Message message;
  while (platform::Peek(&message, {}, true)) {
    if (message.id == platform::kQuitMessage) return;
    platform::Dispatch(message);
  }
}

// What the agent's own Echo object saw and what its requests got back.
struct AgentState {
  std::vector<std::string> replies;  // "<code>:<values>"
  std::vector<std::string> notes;    // the values of each "notified"
};

// Values are joined by commas with a type prefix, so "hello" and the 32-bit -5 give
// "s:hello,i4:-5". No values give an empty text, and a null entry shows as "?".
std::string Describe(ChannelCtx* context, bool returnValues) {
  std::string text;
  uint32_t count = returnValues ? context->GetReturnValCount() : context->GetParamCount();
  for (uint32_t i = 0; i < count; ++i) {
    Variant* v = returnValues ? context->GetReturnVal(static_cast<int32_t>(i))
                              : context->GetParam(static_cast<int32_t>(i));
    if (!text.empty()) text += ",";
    if (v == nullptr) {
      text += "?";
    } else if (v->type == KYX_VT_STRING) {
      text += std::string("s:") + v->value.str;
    } else if (v->type == KYX_VT_I8) {
      text += "i8:" + std::to_string(v->value.i8);
    } else if (v->type == KYX_VT_I4) {
      text += "i4:" + std::to_string(v->value.i4);
    } else {
      text += "t" + std::to_string(v->type);
    }
  }
  return text;
}

// `userData` is the AgentState passed along with the request. A reply without values keeps its
// colon, as in "1:".
void OnReply(void* userData, uint32_t, void* handle) {
  auto* state = static_cast<AgentState*>(userData);
  auto* reply = static_cast<ChannelCtx*>(handle);
  state->replies.push_back(std::to_string(reply->GetReturnCode()) + ":" + Describe(reply, true));
}

void OnInvoke(void* userData, void* handle, void*) {
  auto* state = static_cast<AgentState*>(userData);
  auto* context = static_cast<ChannelCtx*>(handle);
  if (context->GetNamedCommand() == "notified") state->notes.push_back(Describe(context, false));
}

class SampleEchoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/kyx-echo-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    folder_ = tmpl;
    for (const char* sub : {"/session", "/machine", "/user"}) {
      ASSERT_EQ(mkdir((folder_ + sub).c_str(), 0700), 0);
    }
    // These come before the registry writes below and before the test starts the client, which
    // inherits them.
    setenv("KYX_PCOIP_SESSION_DIR", (folder_ + "/session").c_str(), 1);
    setenv("KYX_SESSION_ID", "1", 1);
    setenv("KYX_REGISTRY_MACHINE_ROOT", (folder_ + "/machine").c_str(), 1);
    setenv("KYX_REGISTRY_USER_ROOT", (folder_ + "/user").c_str(), 1);
#ifdef KYX_PRELOAD_FOR_SANITIZER
    // Affects only processes started from now on; this one is already loaded. TearDown removes it
    // again so that later children do not inherit it.
    setenv("LD_PRELOAD", KYX_PRELOAD_FOR_SANITIZER, 1);
    setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
#endif
    SetString(RegistryRoot::kMachine, "SOFTWARE\\Teradici\\Client\\VChan\\Plugins\\kyxService",
              "dll", KYX_SERVICE_LIBRARY);
    SetString(RegistryRoot::kMachine, "SOFTWARE\\Tarvex, Inc.\\Tarvex KYXService\\Plugins\\Sample",
              "Dll", KYX_SAMPLE_PLUGIN);
    RegisterAsyncQueueMessages();
  }
  void TearDown() override {
    unsetenv("LD_PRELOAD");
    std::error_code ignored;
    // The error_code overload reports failure without throwing, so a leftover folder does not fail
    // the test.
    std::filesystem::remove_all(folder_, ignored);
  }
  std::string folder_;
};

TEST_F(SampleEchoTest, EchoAddAndNotify) {
  auto client =
      std::make_unique<pcoip::testing::ChildProcess>(std::vector<std::string>{PCOIP_CLIENT});
  ASSERT_TRUE(client->WaitLine("pcoip-client: ready")) << client->Transcript();

  PCoIPVChanAPI record;
  PCoIPVChanAPI::Reset(&record);
  ASSERT_TRUE(PCoIPVChanAPI::Load(&record, 0xFFFFFFFF, nullptr, false, PCOIP_VCHAN_LIBRARY));
  // Declared outside the block so that it outlives the channel and object whose callbacks write to
  // it.
  AgentState state;
  {
    Channel channel("Sample");
    ASSERT_TRUE(
        channel.SessionChannel_Init(&record, nullptr, nullptr, platform::CurrentSessionId()));
    channel.Init("RPC#Sample#echo", 0);
    ASSERT_NE(channel.ThreadInitialize(), 0u);
    // At most 400 rounds of 50 ms, about 20 seconds of waiting; arriving messages use up rounds
    // faster.
    for (int i = 0; i < 400 && channel.GetConnectionState() != kChannelStateConnected; ++i)
      Pump(50);
    ASSERT_TRUE(channel.Create());
    _KYXRPC_ObjectNotifySink sink{1, &OnInvoke, nullptr};
    ChannelObj* echo = nullptr;
    ASSERT_TRUE(channel.CreateChannelObject("Echo", &sink, &state, 0, &echo));
    for (int i = 0; i < 400 && echo->GetObjectState() != 2; ++i) Pump(50);
    ASSERT_EQ(echo->GetObjectState(), 2) << "the plugin's Echo never paired";

    // ASSERT_TRUE needs a void function and leaves only this lambda, so after a failed send the
    // test carries on with the next call.
    auto call = [&](const char* command, std::vector<Variant> params) {
      ChannelCtx* request = echo->CreateContext();
      request->SetNamedCommand(command);
      for (Variant& v : params) request->AppendParam(v);
      _KYXRPC_RequestCallback callback{1, &OnReply, nullptr};
      ASSERT_TRUE(echo->SendContextAsRequest(request, &callback, &state));
    };
    call("echo", {Variant("hello"), Variant(int32_t{-5})});
    // 40 + 2 + 8589934592 (2 to the 33rd) is 8589934634, which does not fit in 32 bits and so
    // shows that the sum is carried as an i8.
    call("add", {Variant(int32_t{40}), Variant(int32_t{2}), Variant(uint64_t{1} << 33)});
    call("add", {Variant(int32_t{1}), Variant("two")});
    call("notify", {Variant("ping")});
    call("nothing", {});
    // The notification is separate from the reply to "notify", so the loop waits for both the
    // fifth reply and the first note.
    for (int i = 0; i < 400 && (state.replies.size() < 5 || state.notes.empty()); ++i) Pump(20);

    // In call order: echo, the sum, code 1 for adding a string, an empty success for "notify" and
    // code 2 for the unknown command. The comparison also fails if replies arrive out of order.
    std::vector<std::string> expected{"0:s:hello,i4:-5", "0:i8:8589934634", "1:", "0:", "2:"};
    EXPECT_EQ(state.replies, expected);
    EXPECT_EQ(state.notes, std::vector<std::string>{"s:ping"});

    channel.DestroyChannelObject("Echo", true);
    channel.Close();
    channel.Stop();
    channel.ThreadUninitialize();
  }
  // The channel was given a pointer to this record, so it must be gone, at the end of the block
  // above, before the record is unloaded.
  PCoIPVChanAPI::Unload(&record, false);
  // End of input is what makes the client stop; its exit status is collected after the closing
  // line has been seen.
  client->CloseStdin();
  EXPECT_TRUE(client->WaitLine("pcoip-client: stopped", 60000)) << client->Transcript();
  int status = client->Wait(60000);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace kyx
