/*
 * Checks the snappy compressor against a second implementation and at its limits. The first test
 * sends blocks both ways between this code and Python's snappy module, over repetitive and random
 * data. The second walks the refusals: unknown type, input below the minimum, output room one byte
 * short, null pointers and blocks with bad length headers. Both get their object through the
 * factory, and share a helper that also checks the reported ratio.
 */
#include "sidechannel/compressor.h"

#include <gtest/gtest.h>
#include <snappy-c.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "foundation/log_capture_test_util.h"
#include "lib/misc/testing/python_peer.h"

namespace kyx {
namespace {

// Reads two digits per byte, so "0aff" gives the bytes 0x0a and 0xff. A last unpaired digit is
// dropped, and std::stoi throws on a pair that does not start with a hex digit.
std::string FromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

std::unique_ptr<Compressor> Snappy(uint32_t minimum = 128) {
  return std::unique_ptr<Compressor>(CompressorFactory::CreateCompressor(1, minimum));
}

// The null data pointer is fine because SnappyCompressor's bound depends on the length alone.
// `data` must reach the compressor's minimum size, or the EXPECT_TRUE here fails.
std::string Compress(Compressor* c, const std::string& data) {
  std::string out(c->MaxCompressedLength(nullptr, static_cast<uint32_t>(data.size())), '\0');
  uint32_t size = static_cast<uint32_t>(out.size());
  double ratio = 0;
  EXPECT_TRUE(c->Compress(reinterpret_cast<const uint8_t*>(data.data()),
                          static_cast<uint32_t>(data.size()),
                          reinterpret_cast<uint8_t*>(out.data()), &size, &ratio));
  EXPECT_DOUBLE_EQ(ratio, static_cast<double>(size) / data.size());
  out.resize(size);
  return out;
}

TEST(SnappyCompressorTest, BothWaysWithPythonSnappy) {
  // The fixed seed gives the same noise on every run, so a failure can be repeated.
  std::mt19937 random(5);
  std::vector<std::string> texts;
  // 128 is the smallest input the default Snappy() accepts.
  for (size_t size : {size_t{128}, size_t{1000}, size_t{65536}, size_t{1} << 20}) {
    std::string text, noise(size, '\0');
    while (text.size() < size)
      text += "side channel payload " + std::to_string(text.size() % 97) + " ";
    text.resize(size);
    for (char& ch : noise) ch = static_cast<char>(random());
    texts.push_back(text);
    texts.push_back(noise);
  }
  auto c = Snappy();
  std::vector<std::string> ours;
  for (const std::string& t : texts) ours.push_back(Compress(c.get(), t));
  // Python expands our blocks, and its blocks expand here.
  std::vector<std::string> inputs;
  // The first byte tells the Python line what to do with the rest: 0 expands a block, 1 compresses
  // a text. All the blocks go in before all the texts.
  for (const std::string& block : ours) inputs.push_back(std::string(1, '\0') + block);
  for (const std::string& t : texts) inputs.push_back(std::string(1, '\1') + t);
  const std::vector<std::string> python = testing::PythonPerInput(
      "print((snappy.uncompress(b[1:]) if b[0] == 0 else snappy.compress(b[1:])).hex())", inputs,
      "snappy");
  ASSERT_EQ(python.size(), inputs.size()) << "python3-snappy is part of the set-up";
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(FromHex(python[i]), texts[i]) << i;
    // With 4 sizes and 2 kinds there are 8 texts and 16 answers: python[i] is our block i
    // expanded, and python[8 + i] is text i compressed by Python.
    const std::string theirs = FromHex(python[texts.size() + i]);
    std::string back(c->UncompressedLength(reinterpret_cast<const uint8_t*>(theirs.data()),
                                           static_cast<uint32_t>(theirs.size())),
                     '\0');
    // This has to stop the test on a mismatch, as `back` was sized from the block's own claim and
    // is the buffer written next.
    ASSERT_EQ(back.size(), texts[i].size());
    uint32_t capacity = static_cast<uint32_t>(back.size());
    EXPECT_TRUE(c->Uncompress(reinterpret_cast<const uint8_t*>(theirs.data()),
                              static_cast<uint32_t>(theirs.size()),
                              reinterpret_cast<uint8_t*>(back.data()), &capacity));
    EXPECT_EQ(back, texts[i]) << i;
  }
}

TEST(SnappyCompressorTest, EdgeCases) {
  ScopedCaptureLogger log(kLogError);
  EXPECT_EQ(CompressorFactory::CreateCompressor(2, 128), nullptr);
  EXPECT_TRUE(log->HasText("Unsupported compressor [2]\n"));
  auto c = Snappy();
  const std::string data(500, 'z');
  std::vector<uint8_t> out(c->MaxCompressedLength(nullptr, 500));
  // 127 and 128 bytes lie on either side of the minimum. Each call gets its full bound as room, so
  // the minimum alone decides.
  uint32_t size = static_cast<uint32_t>(c->MaxCompressedLength(nullptr, 127));
  EXPECT_FALSE(
      c->Compress(reinterpret_cast<const uint8_t*>(data.data()), 127, out.data(), &size, nullptr));
  size = static_cast<uint32_t>(c->MaxCompressedLength(nullptr, 128));
  EXPECT_TRUE(
      c->Compress(reinterpret_cast<const uint8_t*>(data.data()), 128, out.data(), &size, nullptr));
  size = static_cast<uint32_t>(c->MaxCompressedLength(nullptr, 500)) - 1;
  EXPECT_FALSE(
      c->Compress(reinterpret_cast<const uint8_t*>(data.data()), 500, out.data(), &size, nullptr))
      << "one byte below the bound, however well the data compresses";
  EXPECT_FALSE(c->Compress(nullptr, 500, out.data(), &size, nullptr));

  const std::string block = Compress(c.get(), data);
  std::vector<uint8_t> back(600);
  // The block expands to 500 bytes, so 499 must fail and 500 must pass; `back` itself has room for
  // 600.
  uint32_t capacity = 499;
  EXPECT_FALSE(c->Uncompress(reinterpret_cast<const uint8_t*>(block.data()),
                             static_cast<uint32_t>(block.size()), back.data(), &capacity));
  capacity = 500;
  EXPECT_TRUE(c->Uncompress(reinterpret_cast<const uint8_t*>(block.data()),
                            static_cast<uint32_t>(block.size()), back.data(), &capacity));
  EXPECT_EQ(capacity, 500u) << "not updated";
  // The fifth byte of the length header carries more bits than a 32-bit length has left, so the
  // header cannot be read at all.
  const std::string junk = "\xff\xff\xff\xff\x7f this is no snappy block";
  capacity = 600;
  EXPECT_EQ(c->UncompressedLength(reinterpret_cast<const uint8_t*>(junk.data()),
                                  static_cast<uint32_t>(junk.size())),
            0u);
  EXPECT_FALSE(c->Uncompress(reinterpret_cast<const uint8_t*>(junk.data()),
                             static_cast<uint32_t>(junk.size()), back.data(), &capacity));
  // A block that claims 4 GiB is refused by its length, before any output.
  const std::string huge = std::string("\x80\x80\x80\x80\x10", 5) + "abc";
  // The largest capacity rules out a refusal for lack of room, so the length header must be what
  // stops the call.
  capacity = UINT32_MAX;
  EXPECT_EQ(c->UncompressedLength(reinterpret_cast<const uint8_t*>(huge.data()),
                                  static_cast<uint32_t>(huge.size())),
            0u);
  EXPECT_FALSE(c->Uncompress(reinterpret_cast<const uint8_t*>(huge.data()),
                             static_cast<uint32_t>(huge.size()), back.data(), &capacity));
  EXPECT_FALSE(c->Uncompress(nullptr, 10, back.data(), &capacity));
}

}  // namespace
}  // namespace kyx
