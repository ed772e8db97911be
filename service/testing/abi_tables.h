// The tables of the two-process exchange test, obtained the way any caller
// obtains them: through the query-interface record of the export.
#ifndef KYX_SERVICE_TESTING_ABI_TABLES_H_
#define KYX_SERVICE_TESTING_ABI_TABLES_H_

#include <cstdint>
#include <cstring>

#include "kyxService.h"

namespace kyx::testing {

// The commands of the exchange.
inline constexpr char kEchoCommand[] = "echo";      // client -> agent, answered
inline constexpr char kPingCommand[] = "ping";      // agent -> client, answered
inline constexpr char kReportCommand[] = "report";  // agent -> client, one-way
inline constexpr char kQuitCommand[] = "quit";      // client -> agent, one-way
inline constexpr char kObjectName[] = "abi.echo";
inline constexpr char kChannelName[] = "RPC#abi";
// Every request of this number (seq % kDeferEvery == 0) is answered later,
// from a local job, after its reply was deferred.
inline constexpr uint32_t kDeferEvery = 5;

struct AbiTables {
  KYXService_ChannelInterface_V4 ch;
  KYXService_LocalJobInterface_V1 job;
  KYXRPC_ChannelObjectInterface_V4 obj;
  KYXRPC_ChannelContextInterface_V2 ctx;
  KYXRPC_VariantInterface_V1 var;

  // False when the export or a table is refused.
  bool Load(const char* token) {
    KYXService_QueryInterfaceInfo info;
    if (!KYXService_GetQueryInterface(token, &info)) return false;
    const GUID ids[] = {IID_KYXService_ChannelInterface_V4, IID_KYXService_LocalJobInterface_V1,
                        IID_KYXRPC_ChannelObjectInterface_V4, IID_KYXRPC_ChannelContextInterface_V2,
                        IID_KYXRPC_VariantInterface_V1};
    void* tables[] = {&ch, &job, &obj, &ctx, &var};
    for (size_t i = 0; i < 5; ++i) {
      if (!info.QueryInterface(&ids[i], tables[i])) return false;
    }
    return true;
  }

  // The command string of a context ("" when numeric or too long).
  std::string NamedCommand(KYXRPC_ChannelCtx* context) const {
    char buffer[64];
    if (!ctx.Context_GetNamedCommand(context, buffer, sizeof(buffer))) return "";
    return buffer;
  }
};

}  // namespace kyx::testing

#endif  // KYX_SERVICE_TESTING_ABI_TABLES_H_
