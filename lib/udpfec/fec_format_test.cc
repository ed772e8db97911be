// The datagram layout against an independent reader and writer in Python
// (testing/fec_dissect.py).
#include "lib/udpfec/fec_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/misc/testing/python_peer.h"

namespace {

using kyx::testing::PythonPerInput;
using kyx::testing::ToHex;

// One header field as data: its name in the script's output, where it lives in FECHeader and its
// width on the wire. The tests loop over these instead of naming fields one by one.
struct Field {
  const char* name;
  uint32_t FECHeader::*member;
  int width;
};
// The order matters: the values are zipped with fec_dissect.NAMES by position, and the printed
// lines are compared as whole strings.
const Field kFields[] = {
    {"tag", &FECHeader::tag, 32},
    {"seq", &FECHeader::seq, 22},
    {"count", &FECHeader::count, 10},
    {"ack", &FECHeader::ack, 22},
    {"wnd", &FECHeader::wnd, 10},
    {"pktNum", &FECHeader::pktNum, 32},
    {"flags", &FECHeader::flags, 4},
    {"heldRows", &FECHeader::heldRows, 10},
    {"ackDelayMs", &FECHeader::ackDelayMs, 16},
    {"inSync", &FECHeader::inSync, 1},
    {"codingMode", &FECHeader::codingMode, 2},
    {"rcvCount", &FECHeader::rcvCount, 16},
    {"unaOffset", &FECHeader::unaOffset, 10},
    {"echoPktNum", &FECHeader::echoPktNum, 32},
};

uint32_t Mask(int width) {
  return width == 32 ? 0xFFFFFFFFu : (1u << width) - 1;
}

// The text starts with a bare module name, so it has to follow an import keyword, and it uses sys
// without importing it.
std::string DissectorImports() {
  return std::string("os\nsys.path.insert(0, '") + KYX_UDPFEC_SOURCE_DIR +
         "/testing')\nimport fec_dissect";
}

// Headers with one field at 0, at its maximum and one above it (cut to its
// width), the others at distinct values.
std::vector<FECHeader> HeaderTable() {
  std::vector<FECHeader> table;
  for (const Field& f : kFields) {
    const uint64_t max = Mask(f.width);
    // Three headers for each of the 14 fields, 42 in all. For a 10-bit field the values are 0,
    // 1023 and 1024; for a 32-bit field the last one turns into 0 in the cast below.
    for (uint64_t v : {uint64_t{0}, max, max + 1}) {
      FECHeader h{};
      uint32_t fill = 0x9E3779B9;
      for (const Field& g : kFields) {
        h.*(g.member) = fill;
        // Unsigned wraparound is intended. The fill values use the whole 32 bits, so the narrow
        // fields around the tested one usually need cutting as well.
        fill = fill * 2654435761u + 12345;
      }
      h.*(f.member) = static_cast<uint32_t>(v);
      table.push_back(h);
    }
  }
  return table;
}

std::string FieldLine(const FECHeader& h) {
  std::string line;
  for (const Field& f : kFields) {
    if (!line.empty()) line += ' ';
    // Masked here, so the expected text shows what the wire can hold and not what the caller
    // stored.
    line += std::string(f.name) + "=" + std::to_string(h.*(f.member) & Mask(f.width));
  }
  return line;
}

TEST(FECFormatTest, HeaderWrittenHereReadsInTheDissector) {
  const std::vector<FECHeader> table = HeaderTable();
  std::vector<std::string> inputs;
  for (const FECHeader& h : table) {
    uint8_t out[kFECHeaderSize];
    FECHeader_Write(out, &h);
    inputs.emplace_back(reinterpret_cast<char*>(out), sizeof(out));
  }
  // After the named fields the script prints the two reserved groups, bits 31-30 of word 4 and
  // bits 28-26 of word 5.
  const auto lines = PythonPerInput(
      "h = fec_dissect.unpack_header(b)\n"
      "print(' '.join('%s=%d' % (n, h[n]) for n in fec_dissect.NAMES), struct.unpack('>7I', b)[4] "
      ">> 30, (struct.unpack('>7I', b)[5] >> 26) & 7)",
      inputs, DissectorImports() + "\nimport struct");
  ASSERT_EQ(lines.size(), table.size());
  for (size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(lines[i], FieldLine(table[i]) + " 0 0") << i;  // reserved bits written as zero
  }
  // A heldRows of 1024 is written as 0.
  FECHeader h{};
  h.heldRows = 1024;
  uint8_t out[kFECHeaderSize];
  FECHeader_Write(out, &h);
  FECHeader back{};
  FECHeader_Read(out, sizeof(out), &back);
  EXPECT_EQ(back.heldRows, 0u);
}

TEST(FECFormatTest, HeaderPackedByTheDissectorReadsHere) {
  const std::vector<FECHeader> table = HeaderTable();
  std::vector<std::string> inputs;
  for (const FECHeader& h : table) {
    std::string in;
    for (const Field& f : kFields) {
      const uint32_t v = h.*(f.member);
      // Copies the value in host byte order, which matches the '<14I' below only on a
      // little-endian machine.
      in.append(reinterpret_cast<const char*>(&v), 4);  // little-endian words for the script
    }
    inputs.push_back(in);
  }
  const auto lines = PythonPerInput(
      "vals = struct.unpack('<14I', b)\n"
      "print(fec_dissect.pack_header(dict(zip(fec_dissect.NAMES, vals)), reserved=True).hex())",
      inputs, DissectorImports() + "\nimport struct");
  ASSERT_EQ(lines.size(), table.size());
  for (size_t i = 0; i < table.size(); ++i) {
    std::string bytes;
    // Two hex digits make one byte; the size check after the loop catches a line that is too short
    // or too long.
    for (size_t j = 0; j + 1 < lines[i].size(); j += 2) {
      bytes += static_cast<char>(std::stoi(lines[i].substr(j, 2), nullptr, 16));
    }
    ASSERT_EQ(bytes.size(), kFECHeaderSize);
    FECHeader h{};
    FECHeader_Read(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &h);
    EXPECT_EQ(FieldLine(h), FieldLine(table[i])) << i;  // reserved bits ignored
    // FieldLine masks what it prints, so it would hide stray high bits from a neighbouring field;
    // this check finds them.
    for (const Field& f : kFields) EXPECT_LE(h.*(f.member), Mask(f.width));
  }
}

TEST(FECFormatTest, ChunkHeaders) {
  struct {
    uint32_t length;
    uint8_t bytes[4];
  } cases[] = {{1152, {0x90, 0x10, 0x00, 0x00}},  // (1152 << 21) | (1 << 20)
               {0, {0x00, 0x10, 0x00, 0x00}},
               {2047, {0xFF, 0xF0, 0x00, 0x00}},
               {1, {0x00, 0x30, 0x00, 0x00}}};
  for (const auto& c : cases) {
    uint8_t out[4];
    FECChunkHeader_Write(out, c.length);
    // For length 1 the word is 0x00200000 | 0x00100000 = 0x00300000, hence the byte 0x30.
    EXPECT_EQ(memcmp(out, c.bytes, 4), 0) << c.length;
    FECChunkHeader chunk;
    size_t size = 0;
    FECChunkHeader_Read(out, 4, &chunk, &size);
    EXPECT_EQ(chunk.length, c.length);
    EXPECT_EQ(size, 4u);
  }
  // Bits 20-0 are ignored on reading.
  const uint8_t noisy[4] = {0x90, 0x0F, 0xFF, 0xFF};
  FECChunkHeader chunk;
  size_t size;
  // Here bit 20 is 0 and bits 19-0 are all ones, yet 0x900FFFFF >> 21 is still 1152.
  FECChunkHeader_Read(noisy, 4, &chunk, &size);
  EXPECT_EQ(chunk.length, 1152u);
}

// Each call is just one past its limit: 27 of 28 bytes, length 2048 of at most 2047, and 3 of 4
// bytes.
TEST(FECFormatDeathTest, ProgrammingErrors) {
  uint8_t buf[kFECHeaderSize] = {};
  FECHeader h;
  EXPECT_DEATH(FECHeader_Read(buf, 27, &h), "VERIFY");
  EXPECT_DEATH(FECChunkHeader_Write(buf, 2048), "VERIFY");
  FECChunkHeader chunk;
  size_t size;
  EXPECT_DEATH(FECChunkHeader_Read(buf, 3, &chunk, &size), "VERIFY");
}

TEST(FECFormatTest, SequenceArithmetic) {
  EXPECT_EQ(FECSeqDiff(0, kFECSeqMask), 1);
  EXPECT_EQ(FECSeqDiff(kFECSeqMask, 0), -1);
  // The distance across the wrap is -9, so the larger number counts as the earlier one.
  EXPECT_TRUE(FECSeqLT(kFECSeqMask - 5, 3));
  EXPECT_EQ(FECSeqDiff(1u << 21, 0), -(1 << 21));  // bit 21 is the sign
  EXPECT_EQ(FECSeqAdd(kFECSeqMask, 2), 1u);
  EXPECT_EQ(FECPktDiff(0, 0xFFFFFFFF), 1);
  EXPECT_EQ(FECRcvCountDiff(2, 0xFFFF), 3);
  // Only the low 16 bits count: the difference 0x10000 is cut to 0.
  EXPECT_EQ(FECRcvCountDiff(0x18000, 0x8000), 0);
}

}  // namespace
