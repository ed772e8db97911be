// The fixture of the tests whose process is the multi-session agent
// (KYXService_MultiServerInit: the private service library, libkyxjex.so in
// hub mode and the vendor's PCoIP library) with pcoip-client and jex-clients
// as its children in one Windows session. The test target defines the
// paths: JEX_CLIENT, JEX_LIBRARY, KYX_PRIV_LIBRARY, PCOIP_VCHAN_LIBRARY,
// KYX_SERVICE_LIBRARY, KYX_SAMPLE_PLUGIN (and KYX_PRELOAD_FOR_SANITIZER in
// sanitizer builds).
#ifndef KYX_TESTS_SUPPORT_MULTI_SESSION_AGENT_H_
#define KYX_TESTS_SUPPORT_MULTI_SESSION_AGENT_H_

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hosts/pcoip/testdata/child_process.h"
#include "tests/support/agent_environment.h"

namespace kyx::testing {

template <class Predicate>
bool WaitFor(Predicate predicate, int seconds = 30) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class MultiSessionAgentTest : public ::testing::Test {
 protected:
  using ChildProcess = pcoip::testing::ChildProcess;

  // The agent's private world in a new folder made from pattern (mkdtemp's),
  // the service logging everything to <folder>/logs.
  void StartEnvironment(const char* pattern) {
    AgentEnvironment::Options options;
    options.pattern = pattern;
    options.privLibrary = KYX_PRIV_LIBRARY;
    options.samplePlugin = KYX_SAMPLE_PLUGIN;
    options.jexLibrary = JEX_LIBRARY;
    options.pcoipSession = true;
    options.logs = true;
    env_ = std::make_unique<AgentEnvironment>();
    std::string error;
    ASSERT_TRUE(env_->Start(options, &error)) << error;
    folder_ = env_->folder();
    unsetenv("KYX_JEX_FLURN_SESSION");
    // The vendor's agent library is found beside the file AgentDLL names.
    ASSERT_TRUE(SetMachineString(
        "Software\\Teradici\\PCoIP", "AgentDLL",
        (std::filesystem::path(PCOIP_VCHAN_LIBRARY).parent_path().parent_path() / "pcoip_agent")
            .string(),
        &error))
        << error;
    ASSERT_TRUE(
        SetMachineString("SOFTWARE\\Tarvex, Inc.\\Tarvex KYXService", "logLevel", "DEBUG", &error))
        << error;
  }
  void TearDown() override {
    env_.reset();
    unsetenv("LD_PRELOAD");
  }

  // A host child; sanitizer builds load the XDR library first in it.
  std::unique_ptr<ChildProcess> Start(const std::vector<std::string>& argv) {
#ifdef KYX_PRELOAD_FOR_SANITIZER
    setenv("LD_PRELOAD", KYX_PRELOAD_FOR_SANITIZER, 1);
    setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
#endif
    auto child = std::make_unique<ChildProcess>(argv);
    unsetenv("LD_PRELOAD");
    return child;
  }
  // A jex-client for Flurn session flurn (serialized id "serial-<flurn>"),
  // once it is ready.
  std::unique_ptr<ChildProcess> StartJex(int flurn) {
    auto child =
        Start({JEX_CLIENT, "--service", KYX_SERVICE_LIBRARY, "--flurn", std::to_string(flurn),
               "--serialized-id", "serial-" + std::to_string(flurn)});
    EXPECT_TRUE(child->WaitLine("jex-client: ready flurn=" + std::to_string(flurn)))
        << child->Transcript();
    return child;
  }
  // Everything the service wrote to its log files in this test.
  std::string ServiceLogs() const {
    std::string text;
    for (const auto& entry : std::filesystem::directory_iterator(folder_ + "/logs")) {
      std::ifstream in(entry.path());
      std::stringstream content;
      content << in.rdbuf();
      text += content.str();
    }
    return text;
  }

  std::string folder_;

 private:
  std::unique_ptr<AgentEnvironment> env_;
};

}  // namespace kyx::testing

#endif  // KYX_TESTS_SUPPORT_MULTI_SESSION_AGENT_H_
