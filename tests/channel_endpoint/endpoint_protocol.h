// What the two ends of the channel-endpoint tests agree on: the main
// channel's name, the objects, and the commands of the "echo" object.
#ifndef KYX_TESTS_CHANNEL_ENDPOINT_ENDPOINT_PROTOCOL_H_
#define KYX_TESTS_CHANNEL_ENDPOINT_ENDPOINT_PROTOCOL_H_

#include <cstdint>

namespace kyx::endpoint_test {

inline constexpr char kChannelName[] = "RPC#endpoint";
// Created on both sides.
inline constexpr char kEchoObject[] = "echo";
// Created by the agent first; the client creates it without ANY_THREAD.
inline constexpr char kAgentOnlyObject[] = "agentonly";
// Created by the agent only.
inline constexpr char kAgentExtraObject[] = "agentextra";

// Commands of the echo object.
inline constexpr uint32_t kCmdEcho = 1;       // every parameter back as a return value, in order;
                                              // return code 100 + parameter count
inline constexpr uint32_t kCmdMany = 2;       // param 0 = n: n return values 0..n-1 (u32)
inline constexpr uint32_t kCmdDefer = 3;      // answered later (deferred): one string "deferred"
inline constexpr uint32_t kCmdCount = 4;      // counted; one-way requests counted apart
inline constexpr uint32_t kCmdStats = 5;      // returns (requests counted, one-way counted)
inline constexpr uint32_t kCmdHang = 6;       // never answered; the agent writes "hang"
inline constexpr uint32_t kCmdRequestId = 7;  // returns the request id the header carried
inline constexpr uint32_t kCmdFlood = 8;      // param 0 = n, param 1 = padding bytes: answered
                                              // after the agent has sent n echo requests (u32
                                              // 0..n-1, then the padding as a string) to the
                                              // client's echo object; status "flooded" once sent
inline constexpr uint32_t kCmdQuit = 99;      // answered, then the agent exits 0

// The object handle and capability word of the agent's "nopost" mode: a
// peer that speaks the protocol without the POST capability.
inline constexpr uint32_t kNoPostHandle = 77;
inline constexpr uint32_t kNoPostCapability = 0x3000008;
// The return code of its real replies.
inline constexpr uint32_t kNoPostReturnCode = 55;

}  // namespace kyx::endpoint_test

#endif  // KYX_TESTS_CHANNEL_ENDPOINT_ENDPOINT_PROTOCOL_H_
