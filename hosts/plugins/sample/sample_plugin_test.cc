// The client road end to end: pcoip-client loads libkyxService.so from its
// registration, the service's plugin manager loads the sample plugin from a
// private machine registry, and this process is the agent that opens the
// plugin's channels through libpcoip_vchan.so.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <list>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hosts/pcoip/pcoip_vchan.h"
#include "hosts/pcoip/testdata/child_process.h"
#include "platform/registry.h"
#include "platform/utf16.h"

namespace kyx {
namespace {

using pcoip::testing::ChildProcess;
using platform::RegistryRoot;

// Runs each test in a private temp folder that holds the registry stores, the session directory
// and the logs. SetUp points the environment there, writes the service's registration and joins
// the session as the agent; a hosting test then registers its plugins, starts pcoip-client and
// opens channels by name. The outcome is read from three places: the events that Heard collects,
// the client's own output and the service's log files. Plugins are registered before StartClient,
// and the final look at the log comes after StopClient, when the process that writes it has ended.
constexpr uint32_t kSession = 1;
// Parent of one subkey per plugin; RegisterPlugin appends the plugin's name and stores the library
// path there.
constexpr char kPluginsKey[] = "SOFTWARE\\Tarvex, Inc.\\Tarvex KYXService\\Plugins";

// What the agent end heard on one channel.
class Heard {
 public:
  // The library takes a plain function pointer, so this is static and finds its object through
  // `context`, the Heard that was given at registration. Session 1 is recorded as "session 1", the
  // text StartClient waits for.
  static void OnConnect(void* context, uint32_t, int32_t event, void* data) {
    if (event == PCOIP_VCHAN_CONNECT_EVENT_CONN) {
      static_cast<Heard*>(context)->Add("session " + std::to_string(*static_cast<uint32_t*>(data)));
    }
  }
  // Turns channel events into fixed texts that tests compare whole. The data words are read for a
  // rejection alone, where the second one is the reason: a value of 2 there is recorded as
  // "rejected reason=2".
  static void OnChannel(void* context, uint32_t, int32_t event, void* data) {
    auto* self = static_cast<Heard*>(context);
    const uint32_t* w = static_cast<const uint32_t*>(data);
    if (event == PCOIP_VCHAN_EVENT_OPENED) self->Add("opened");
    if (event == PCOIP_VCHAN_EVENT_OPEN_REJECTED)
      self->Add("rejected reason=" + std::to_string(w[1]));
    if (event == PCOIP_VCHAN_EVENT_CLOSED) self->Add("closed");
  }
  void Add(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    list_.push_back(text);
    cv_.notify_all();
  }
  // Searches the whole history, not just new events, so an event that came before the call still
  // counts. Texts stay in the list, so a second wait for the same text returns at once. False
  // means the time ran out.
  bool Wait(const std::string& text, int seconds = 30) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(seconds), [&] {
      for (const std::string& item : list_) {
        if (item == text) return true;
      }
      return false;
    });
  }
  std::string All() {
    std::lock_guard<std::mutex> lock(mu_);
    std::string all;
    for (const std::string& item : list_) all += item + "; ";
    return all;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> list_;
};

// Builds the bytes of a registry string: UTF-16 with the low byte first, then a two-byte
// terminator. "dll" becomes 64 00 6C 00 6C 00 00 00. The registration test compares stored data
// with this, terminator included.
std::vector<uint8_t> Wide(const std::string& text) {
  std::u16string wide;
  platform::Utf8ToUtf16(text, &wide);
  std::vector<uint8_t> bytes;
  for (char16_t c : wide) {
    bytes.push_back(static_cast<uint8_t>(c & 0xFF));
    bytes.push_back(static_cast<uint8_t>(c >> 8));
  }
  bytes.insert(bytes.end(), {0, 0});
  return bytes;
}

// Returns void because the fatal ASSERT macros can only be used in a function without a return
// value.
void SetString(RegistryRoot root, const std::string& key, const std::string& name,
               const std::string& text) {
  platform::RegistryKey k;
  ASSERT_EQ(platform::RegistryKey::Create(root, key, platform::kKeyAllAccess, &k), 0) << key;
  ASSERT_EQ(k.SetValue(name, platform::kRegSz, Wide(text)), 0);
}

class ClientHostingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array rather than a pointer to a literal, since mkdtemp writes the chosen name over the X
    // characters in place.
    char tmpl[] = "/tmp/kyx-hosting-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    folder_ = tmpl;
    for (const char* sub : {"/session", "/machine", "/user", "/logs"}) {
      ASSERT_EQ(mkdir((folder_ + sub).c_str(), 0700), 0);
    }
    // These are set before the channel library is loaded and before a client is started, so that
    // both ends use the same session folder and registry stores.
    setenv("KYX_PCOIP_SESSION_DIR", (folder_ + "/session").c_str(), 1);
    setenv("KYX_SESSION_ID", "1", 1);
    setenv("KYX_REGISTRY_MACHINE_ROOT", (folder_ + "/machine").c_str(), 1);
    setenv("KYX_REGISTRY_USER_ROOT", (folder_ + "/user").c_str(), 1);
#ifdef KYX_PRELOAD_FOR_SANITIZER
    // pcoip-client loads libtirpc only with the service; the sanitizer's
    // XDR interceptors need it from the start.
    setenv("LD_PRELOAD", KYX_PRELOAD_FOR_SANITIZER, 1);
    // The preload puts another library ahead of the sanitizer's runtime, and the runtime's check
    // of the link order would otherwise end the client at startup.
    setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
#endif
    // pcoip-client finds the service through its registration.
    SetString(RegistryRoot::kMachine, "SOFTWARE\\Teradici\\Client\\VChan\\Plugins\\kyxService",
              "dll", KYX_SERVICE_LIBRARY);
    // Log() reads this same folder back, so the two paths have to stay in step.
    SetString(RegistryRoot::kMachine, "SOFTWARE\\Tarvex, Inc.\\Tarvex KYXService", "logDirectory",
              folder_ + "/logs");
    SetString(RegistryRoot::kMachine, "SOFTWARE\\Tarvex, Inc.\\Tarvex KYXService", "logLevel",
              "DEBUG");

    lib_ = dlopen(PCOIP_VCHAN_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib_, nullptr) << dlerror();
    auto get_ex = reinterpret_cast<void (*)(uint32_t, pcoip_vchan_interface_ex_t*)>(
        dlsym(lib_, "pcoip_vchan_get_interface_ex"));
    init2_ = reinterpret_cast<int32_t (*)(uint32_t)>(dlsym(lib_, "pcoip_vchan_plugin_app_init2"));
    exit2_ = reinterpret_cast<int32_t (*)(uint32_t)>(dlsym(lib_, "pcoip_vchan_plugin_app_exit2"));
    ASSERT_TRUE(get_ex && init2_ && exit2_);
    get_ex(1, &api_);
    // The plugin side of the session is opened before the connect callback is registered; TearDown
    // undoes the two in reverse.
    ASSERT_EQ(init2_(kSession), 1);
    ASSERT_EQ(api_.register_connect_cback(kSession, "RPC#@0001_0001", Heard::OnConnect, &session_,
                                          &connect_handle_),
              0);
  }
  // Runs even when SetUp stopped early, hence the test of `lib_`. The callback is unregistered and
  // the session left before dlclose takes the library's code away. The Heard objects are members,
  // so they still exist while this runs.
  void TearDown() override {
    if (lib_ != nullptr) {
      api_.unregister_connect_cback(kSession, connect_handle_);
      exit2_(kSession);
      dlclose(lib_);
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
    unsetenv("KYX_REGISTRY_MACHINE_ROOT");
    unsetenv("KYX_REGISTRY_USER_ROOT");
    unsetenv("LD_PRELOAD");
  }

  void RegisterPlugin(RegistryRoot root, const std::string& name, const std::string& path) {
    SetString(root, std::string(kPluginsKey) + "\\" + name, "Dll", path);
  }

  // Returns once the client has reported itself ready and the connect event has reached this end,
  // so a test can open channels straight away. EXPECT is used because a function that returns a
  // value cannot use ASSERT.
  std::unique_ptr<ChildProcess> StartClient(const std::string& args = "") {
    std::vector<std::string> argv{PCOIP_CLIENT};
    if (!args.empty()) argv.insert(argv.end(), {"--args", args});
    auto client = std::make_unique<ChildProcess>(argv);
    EXPECT_TRUE(client->WaitLine("pcoip-client: ready")) << client->Transcript();
    EXPECT_TRUE(session_.Wait("session 1")) << session_.All();
    return client;
  }

  // Ends the client as its user would and returns its exit status.
  int StopClient(std::unique_ptr<ChildProcess>& client) {
    // End of input is what tells the client to stop. The "stopped" line is awaited first, so a
    // hang during shutdown is reported with the transcript.
    client->CloseStdin();
    EXPECT_TRUE(client->WaitLine("pcoip-client: stopped", 60000)) << client->Transcript();
    int status = client->Wait(60000);
    // Empties the caller's pointer, so the ended process cannot be used again by mistake.
    client.reset();
    return status;
  }

  // The library keeps the address of the new Heard as its callback context. A std::list leaves its
  // elements in place as it grows, so the reference and that address stay good when further
  // channels are opened.
  Heard& Open(const std::string& name, uint32_t* handle) {
    Heard& heard = channels_.emplace_back();
    EXPECT_EQ(api_.open(kSession, name.c_str(), 1, PCOIP_VCHAN_CFG_PRIO_MED, 0, Heard::OnChannel,
                        &heard, handle),
              0);
    return heard;
  }

  // Reads from the channel until `needle` has arrived in its bytes.
  bool ReceiveContaining(uint32_t handle, const std::string& needle) {
    // Bytes are gathered over all reads, so a needle split between two of them is still found.
    // Each recv waits at most 200 ms, which lets the loop look at its 30 second deadline.
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::vector<char> buf(4096);
    while (std::chrono::steady_clock::now() < deadline) {
      uint32_t n = 0;
      api_.recv(kSession, handle, buf.data(), static_cast<uint32_t>(buf.size()), &n, 200);
      got.append(buf.data(), n);
      if (got.find(needle) != std::string::npos) return true;
    }
    return false;
  }

  // Joins the text of all regular files below the log folder, whatever their names or depth. The
  // files are read afresh at each call.
  std::string Log() {
    std::string all;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder_ + "/logs")) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path());
      std::stringstream text;
      text << in.rdbuf();
      all += text.str();
    }
    return all;
  }

  // The logging poll thread writes lines once a second: wait for one.
  bool WaitLog(const std::string& needle) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      if (Log().find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  std::string folder_;
  void* lib_ = nullptr;
  pcoip_vchan_interface_ex_t api_{};
  int32_t (*init2_)(uint32_t) = nullptr;
  int32_t (*exit2_)(uint32_t) = nullptr;
  uint32_t connect_handle_ = 0;
  Heard session_;
  std::list<Heard> channels_;  // outlive the library's callbacks
};

TEST_F(ClientHostingTest, PeerOpensStartInstancesAndUnknownTokensAreRejected) {
  // The subkey name is also the middle part of the channel names: "Sample" here answers
  // "RPC#Sample#1".
  RegisterPlugin(RegistryRoot::kMachine, "Sample", KYX_SAMPLE_PLUGIN);
  auto client = StartClient();

  uint32_t first = 0, second = 0, unknown = 0;
  Heard& one = Open("RPC#Sample#1", &first);
  ASSERT_TRUE(one.Wait("opened")) << one.All() << client->Transcript() << Log();
  // The instance created its object: the announcement carries its name.
  EXPECT_TRUE(ReceiveContaining(first, "Echo")) << Log();
  Heard& two = Open("RPC#Sample#2", &second);
  ASSERT_TRUE(two.Wait("opened")) << two.All();
  EXPECT_TRUE(ReceiveContaining(second, "Echo"));
  // No plugin is registered as "Nope", so the service has to refuse the open instead of leaving it
  // pending.
  Heard& none = Open("RPC#Nope#1", &unknown);
  EXPECT_TRUE(none.Wait("rejected reason=2")) << none.All();

  // Ending with live instances stops every thread and unloads the plugin;
  // a sanitizer build fails the exit status on a leak.
  int status = StopClient(client);
  // Both halves are needed: a client killed by a signal has no exit status to judge.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The client has exited, so one read is enough here; WaitLog is for a client that still runs.
  std::string log = Log();
  for (const char* line :
       {"Creating channel RPC#Sample#1", "Creating channel RPC#Sample#2",
        "Client RPC#Sample#1 is over", "Client RPC#Sample#2 is over",
        "Rejecting channel RPC#Nope#1; no matching plugin found.", "Unloaded plugin ["}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

TEST_F(ClientHostingTest, DroppedChannelEndsItsInstanceOnly) {
  RegisterPlugin(RegistryRoot::kMachine, "Sample", KYX_SAMPLE_PLUGIN);
  auto client = StartClient();
  uint32_t first = 0, second = 0;
  Heard& one = Open("RPC#Sample#a", &first);
  Heard& two = Open("RPC#Sample#b", &second);
  ASSERT_TRUE(one.Wait("opened")) << one.All();
  ASSERT_TRUE(two.Wait("opened")) << two.All();
  // The client takes commands on its standard input. This one cuts a single channel from the
  // client's end while the session goes on.
  client->WriteLine("drop-channel RPC#Sample#a");
  ASSERT_TRUE(client->WaitLine("dropped RPC#Sample#a")) << client->Transcript();
  // Polled, because the client is still running and the line may not have been written yet.
  EXPECT_TRUE(WaitLog("Client RPC#Sample#a is over")) << Log();
  // The other instance still serves its channel.
  Heard& three = Open("RPC#Sample#c", &first);
  EXPECT_TRUE(three.Wait("opened")) << three.All();
  int status = StopClient(client);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The second instance was left open, so its end is looked for after the stop.
  EXPECT_NE(Log().find("Client RPC#Sample#b is over"), std::string::npos);
}

TEST_F(ClientHostingTest, HostArgumentsCanSwitchThePluginOff) {
  RegisterPlugin(RegistryRoot::kMachine, "Sample", KYX_SAMPLE_PLUGIN);
  // "VChan.Sample.enable" -> "false", escaped as the host writes it.
  auto client = StartClient("VChan/2ESample/2Eenable,false");
  uint32_t handle = 0;
  Heard& heard = Open("RPC#Sample#1", &handle);
  // The plugin is registered as usual, so the same open that succeeds in the first test fails here
  // because of the argument.
  EXPECT_TRUE(heard.Wait("rejected reason=2")) << heard.All();
  int status = StopClient(client);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_NE(Log().find("VChan.Sample.enable set to false (client)."), std::string::npos) << Log();
}

TEST_F(ClientHostingTest, TheLibraryRegistersAndUnregistersItself) {
  SetString(RegistryRoot::kMachine, "SOFTWARE\\Tarvex, Inc.\\Tarvex WZN\\Client", "x", "y");
  // Loaded into this process, with no client involved; the environment from SetUp keeps the
  // registration inside the test's own machine store.
  void* service = dlopen(KYX_SERVICE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(service, nullptr) << dlerror();
  auto reg = reinterpret_cast<uint32_t (*)()>(dlsym(service, "DllRegisterServer"));
  auto unreg = reinterpret_cast<uint32_t (*)()>(dlsym(service, "DllUnregisterServer"));
  ASSERT_TRUE(reg && unreg);
  // The first key exists already, since SetUp wrote it, so registering must also cope with a key
  // that is there. Unregistering has to remove both.
  const char* keys[] = {"SOFTWARE\\Teradici\\Client\\VChan\\Plugins\\kyxService",
                        "SOFTWARE\\Tarvex, Inc.\\Tarvex WZN\\KYXOverlayHost\\kyxService"};
  EXPECT_EQ(reg(), 0u);
  for (const char* key : keys) {
    platform::RegistryKey k;
    ASSERT_EQ(platform::RegistryKey::Open(RegistryRoot::kMachine, key, platform::kKeyRead, &k), 0);
    uint32_t type = 0;
    std::vector<uint8_t> data;
    ASSERT_EQ(k.QueryValue("dll", &type, &data), 0);
    EXPECT_EQ(type, platform::kRegSz);
    // The stored path is the canonical one, with links and relative parts resolved, and the whole
    // value must match byte for byte.
    EXPECT_EQ(data, Wide(std::filesystem::canonical(KYX_SERVICE_LIBRARY).string()));
  }
  EXPECT_EQ(unreg(), 0u);
  // A second removal finds nothing to remove and must still report success.
  EXPECT_EQ(unreg(), 0u);
  for (const char* key : keys) {
    platform::RegistryKey k;
    EXPECT_EQ(platform::RegistryKey::Open(RegistryRoot::kMachine, key, platform::kKeyRead, &k),
              platform::kErrorFileNotFound);
  }
  dlclose(service);
}

TEST_F(ClientHostingTest, PluginsFromUntrustedPlacesAreRefused) {
  // The user's own store, a relative path, and a copy in a folder that
  // other users can write: none of them is loaded.
  RegisterPlugin(RegistryRoot::kUser, "Sample", KYX_SAMPLE_PLUGIN);
  RegisterPlugin(RegistryRoot::kMachine, "Relative", "libkyxSamplePlugin.so");
  std::string open_folder = folder_ + "/open";
  ASSERT_EQ(mkdir(open_folder.c_str(), 0700), 0);
  // chmod is a separate step because the umask cuts the mode given to mkdir: with umask 022, 0777
  // would become 0755 and the folder would not be writable by others.
  ASSERT_EQ(chmod(open_folder.c_str(), 0777), 0);
  std::filesystem::copy_file(KYX_SAMPLE_PLUGIN, open_folder + "/libkyxSamplePlugin.so");
  RegisterPlugin(RegistryRoot::kMachine, "Open", open_folder + "/libkyxSamplePlugin.so");

  auto client = StartClient();
  uint32_t handle = 0;
  Heard& heard = Open("RPC#Sample#1", &handle);
  // The token is the one from the user's store. With that entry refused, it is as unknown as a
  // name that was not registered.
  EXPECT_TRUE(heard.Wait("rejected reason=2")) << heard.All();
  int status = StopClient(client);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::string log = Log();
  // One line for each of the three registrations, so a plugin refused for the wrong reason fails
  // the test.
  for (const char* line : {"Plugin key [Sample] in the user registry refused",
                           "Plugin [libkyxSamplePlugin.so] refused: not an absolute path",
                           "refused: writable by other users"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  // Refusal has to come before any instance is started.
  EXPECT_EQ(log.find("Creating channel"), std::string::npos);
}

TEST_F(ClientHostingTest, PluginsLoadThroughTheirRealPathOnce) {
  // A link in a folder others can write could be turned elsewhere between
  // the check and the load: the library checked is the one loaded. The
  // same library under two names is one plugin.
  std::string open_folder = folder_ + "/open";
  ASSERT_EQ(mkdir(open_folder.c_str(), 0700), 0);
  ASSERT_EQ(chmod(open_folder.c_str(), 0777), 0);
  // The link lies in the open folder, but its target does not; the target's own place is what
  // counts.
  std::filesystem::create_symlink(KYX_SAMPLE_PLUGIN, open_folder + "/link.so");
  RegisterPlugin(RegistryRoot::kMachine, "Link", open_folder + "/link.so");
  RegisterPlugin(RegistryRoot::kMachine, "Sample", KYX_SAMPLE_PLUGIN);

  auto client = StartClient();
  uint32_t handle = 0;
  Heard& heard = Open("RPC#Sample#1", &handle);
  EXPECT_TRUE(heard.Wait("opened")) << heard.All() << Log();
  int status = StopClient(client);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::string log = Log();
  std::string real = std::filesystem::canonical(KYX_SAMPLE_PLUGIN).string();
  EXPECT_NE(log.find("load plugin [" + real + "] Successfully"), std::string::npos) << log;
  // The log must not show a load through the link's path, even though that path is what the
  // registry holds.
  EXPECT_EQ(log.find("load plugin [" + open_folder), std::string::npos) << log;
  // Both names lead to one real path, so whichever comes second is recognised. The check does not
  // depend on the order in which the keys are read.
  EXPECT_NE(log.find("loaded previously"), std::string::npos) << log;
}

TEST_F(ClientHostingTest, PluginBelowARootOwnedStickyFolderIsLoaded) {
  // A shared folder like /tmp: writable by all, but sticky and root's, so no
  // one else can replace what lies in it. Only root can make such a folder.
  if (geteuid() != 0) GTEST_SKIP() << "needs a root-owned folder";
  std::string sticky = folder_ + "/sticky";
  ASSERT_EQ(mkdir(sticky.c_str(), 0700), 0);
  // The leading 1 is the sticky bit, with which only the owner of an entry, the owner of the
  // folder or root may rename or delete it. The 0777 folder in the tests above lacks it.
  ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
  std::string mine = sticky + "/mine";
  // The library's direct folder is private, so the sticky folder above it is the one part of the
  // path under test that others can write.
  ASSERT_EQ(mkdir(mine.c_str(), 0700), 0);
  std::filesystem::copy_file(KYX_SAMPLE_PLUGIN, mine + "/libkyxSamplePlugin.so");
  RegisterPlugin(RegistryRoot::kMachine, "Sample", mine + "/libkyxSamplePlugin.so");

  auto client = StartClient();
  uint32_t handle = 0;
  Heard& heard = Open("RPC#Sample#1", &handle);
  EXPECT_TRUE(heard.Wait("opened")) << heard.All() << Log();
  int status = StopClient(client);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace kyx
