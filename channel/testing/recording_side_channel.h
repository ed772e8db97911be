// A side channel for tests: records what the channel asks of it and counts
// the live instances, so that a test sees every reference dropped.
#ifndef KYX_CHANNEL_TESTING_RECORDING_SIDE_CHANNEL_H_
#define KYX_CHANNEL_TESTING_RECORDING_SIDE_CHANNEL_H_

#include <atomic>
#include <string>
#include <vector>

#include "channel/channel_ctx.h"
#include "sidechannel/side_channel_connection.h"

namespace kyx::testing {

// Counts live doubles, so that a test sees the channel drop its references.
inline std::atomic<int> gLiveDoubles{0};

// A side channel that records what the channel asks of it.
class RecordingSideChannel : public SideChannelConnection {
 public:
  RecordingSideChannel(Channel* owner, const std::string& channelName,
                       const std::string& sideChannelName, uint32_t type, uint32_t capabilities,
                       const PCoIPVChanAPI* table, const RuvoConnectionInfo* ruvo)
      : SideChannelConnection(owner, channelName, sideChannelName, type, capabilities, table, ruvo,
                              nullptr),
        ruvo(ruvo) {
    ++gLiveDoubles;
  }
  bool Connect() override {
    connects.push_back(GetOpenConfig());
    return connectResult;
  }
  bool Close() override {
    ++closes;
    return closeResult;
  }
  bool Send(ChannelCtx* context) override {
    ++sends;
    delete context;
    return true;
  }
  bool GenerateASockSideChanName(char*) override { return false; }
  bool GeneratePCoIPSideChanName(char*) override { return false; }
  bool GenerateSharedSecret(SharedSecret*) override { return false; }
  bool SendSharedSecret(const SharedSecret*) override { return false; }
  bool SwitchToStreamDataMode() override {
    ++switches;
    return true;
  }
  int32_t GetSocketHandle() override { return socket; }
  bool GetHeaderTailSize(uint32_t, uint32_t, uint32_t*, uint32_t*) override { return false; }
  bool GetHeaderTail(uint32_t, uint32_t*, uint32_t, const RpcBlob*, uint8_t*, int32_t, uint8_t*,
                     int32_t) override {
    return false;
  }
  uint32_t GetMinimalSize() override { return 24; }
  uint32_t GetDataSize(const uint8_t*) override { return 0; }
  bool GetDataInfo(const uint8_t*, uint32_t*, uint32_t*, uint32_t*, uint8_t*, RpcBlob*) override {
    return false;
  }
  bool GetStreamData(uint32_t, uint32_t, uint32_t*, uint32_t, const RpcBlob*, RpcBlob*,
                     bool) override {
    return false;
  }

  const RuvoConnectionInfo* ruvo;
  std::vector<uint32_t> connects;  // the open configuration of each connect
  bool connectResult = true;
  bool closeResult = true;
  int closes = 0;
  int sends = 0;
  int switches = 0;
  int32_t socket = -1;

 protected:
  ~RecordingSideChannel() override { --gLiveDoubles; }
};

}  // namespace kyx::testing

#endif  // KYX_CHANNEL_TESTING_RECORDING_SIDE_CHANNEL_H_
