// What both ends of the two-process side-channel tests send: contexts of a
// known command, size and content, and the status line that hands the
// agent's side-channel name and secret to the test process (inside the
// session's private folder).
#ifndef KYX_TESTS_SIDE_CHANNEL_SIDE_CHANNEL_MESSAGES_H_
#define KYX_TESTS_SIDE_CHANNEL_SIDE_CHANNEL_MESSAGES_H_

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "channel/channel_ctx.h"
#include "channel/variant.h"
#include "sidechannel/shared_secret.h"

namespace kyx::testing {

constexpr char kSideChannelTestName[] = "RPC#sidechan#1";
constexpr uint32_t kSideChannelTestObject = 5;
// The benchmark's commands.
constexpr uint32_t kBenchEcho = 0x10000001;
constexpr uint32_t kBenchStream = 0x10000002;
constexpr uint32_t kBenchSync = 0x10000003;

// The product wraps at 32 bits and the seed is XORed in, so both ends compute the same size
// without exchanging it. Seed 0, index 0 gives 2654435761, not a multiple of 3, hence 61 bytes;
// seed 1 gives 2654435760, a multiple of 3, hence 3760. Sizes stay below 4000, and a multiple of
// 12000 yields an empty message.
inline size_t MessageSize(uint32_t seed, uint32_t index) {
  uint32_t x = (index + 1) * 2654435761u ^ seed;
  return x % 3 == 0 ? x % 4000 : x % 300;
}

inline std::vector<uint8_t> MessageBytes(uint32_t seed, uint32_t index) {
  std::vector<uint8_t> bytes(MessageSize(seed, index));
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Even indexes repeat a 13-byte run, odd ones step by 7 modulo 256. The seed shifts every
    // byte: seed 1, index 0 starts 1, 2, 3.
    bytes[i] = static_cast<uint8_t>((index % 2 == 0 ? i % 13 : i * 7 + index) + seed);
  }
  return bytes;
}

// A MiniRPC-shaped request: one blob parameter.
inline ChannelCtx* MakeMessage(uint32_t seed, uint32_t index) {
  auto* context = new ChannelCtx();
  context->SetType(kCtxTypeRequest);
  // Request ids start at 1 for index 0.
  context->SetObjectAndRequestId(kSideChannelTestObject, index + 1);
  context->SetCommand(index);
  context->options = 0x800;  // SNAPPY
  std::vector<uint8_t> bytes = MessageBytes(seed, index);
  RpcBlob blob{static_cast<uint32_t>(bytes.size()), bytes.data()};
  context->AppendParam(Variant(&blob));
  return context;
}

// Takes the sender's seed, not the receiver's: the agent sends with 1, the test process with 0.
inline bool MatchesMessage(ChannelCtx* context, uint32_t seed, uint32_t index) {
  if (context->GetCommand() != index || context->GetParamCount() != 1) return false;
  Variant* blob = context->GetParam(0);
  std::vector<uint8_t> expected = MessageBytes(seed, index);
  // Sizes are compared first, so memcmp stays within both buffers.
  return blob != nullptr && blob->value.blob.size == expected.size() &&
         (expected.empty() ||
          std::memcmp(blob->value.blob.data, expected.data(), expected.size()) == 0);
}

inline std::string ReadyLine(const std::string& name, const SharedSecret& secret) {
  // Everything but the name takes 40 characters, which leaves 87 for it before snprintf truncates.
  char text[128];
  std::snprintf(text, sizeof text, "ready %s %016" PRIx64 " %016" PRIx64, name.c_str(),
                secret.authId, secret.hmacKey);
  return text;
}

inline bool ParseReadyLine(const std::string& line, std::string* name, SharedSecret* secret) {
  char nameBuffer[64] = {};
  unsigned long long id = 0, key = 0;
  // Width 63 leaves room for the terminator; on failure neither output has been touched.
  if (std::sscanf(line.c_str(), "ready %63s %llx %llx", nameBuffer, &id, &key) != 3) return false;
  *name = nameBuffer;
  *secret = SharedSecret();
  secret->authId = id;
  secret->hmacKey = key;
  return true;
}

}  // namespace kyx::testing

#endif  // KYX_TESTS_SIDE_CHANNEL_SIDE_CHANNEL_MESSAGES_H_
