// ClientChannel: the channel of one plugin instance on the client side.
//
// It lives exactly as long as its instance thread (plugin_class.h), which
// creates it, becomes its dispatcher and deletes it. Beyond the Channel it
// answers configuration questions from the plugin argument map that the
// host gave the plugin manager (copied at construction, read-only
// afterwards, so any thread may read it without a lock).
#ifndef KYX_SERVICE_CLIENT_CHANNEL_H_
#define KYX_SERVICE_CLIENT_CHANNEL_H_

#include <cstdint>
#include <string>

#include "backends/jex_api_table.h"
#include "channel/channel.h"
#include "service/plugin_args.h"

namespace kyx {

class ClientChannel : public Channel {
 public:
  ClientChannel(const std::string& token, const PluginArgs& args);
  ~ClientChannel() override;

  uint32_t GetChannelKind() override { return 3; }

  // The value of "VChan.<serviceName>.listener" (the key cut at 255
  // characters); false, `listener` untouched, when absent.
  bool GetListenerInformation(const std::string& serviceName, std::string& listener);
  // The value of "VChan.<token>.args" (the key cut at 31 characters); false,
  // `args` untouched, when absent.
  bool GetPluginArgs(const std::string& token, std::string& args);
  // True only when "EnableFIPSMode" is exactly "TRUE".
  bool IsFIPSModeEnabled() override;
  // RUVO side channels need a Flurn session and its listener: in a Flurn
  // session fills *info with the listener the JEX library offers (its key
  // is never logged); otherwise, or when the library offers none, logs
  // "RUVO only supported in Flurn sessions" (or that the Flurn listener is
  // not available) and returns false.
  bool GetRuvoListener(AuxFlowInfo* info) override;

  // The client connects a side channel only once the agent's shared secret
  // has arrived; before that it only logs and waits for EXCHANGESECRET.
  bool ConnectSideChannel(uint32_t sideChannelHandle) override;

  const PluginArgs& args() const { return args_; }

 private:
  const PluginArgs args_;
};

}  // namespace kyx

#endif  // KYX_SERVICE_CLIENT_CHANNEL_H_
