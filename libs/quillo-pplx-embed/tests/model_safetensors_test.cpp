/*
 * Checks the safetensors writer, header parser and mapped reader against each other and against
 * hand-built bytes. Round trips go through a temporary folder: write_file lays the tensors out,
 * MappedFile::open maps them back, and lookups by name lead to the stored bytes. Header failures
 * need no disk, since raw_file assembles a file in a string and parse hands it straight to
 * parse_header. The last test covers the half-precision conversions of the test support code.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "model_folder.hpp"
#include "model_test_support.hpp"
#include "quillo/pplx/safetensors.hpp"
#include "safetensors_internal.hpp"

namespace quillo::safetensors {
namespace {
using pplx::testing::TempDir;

// Copies the values' in-memory bytes, four per float, so {1, 2, 3, 4} gives the 16 bytes that an
// F32 tensor of shape {2, 2} needs.
std::vector<uint8_t> floats(std::vector<float> v) {
  std::vector<uint8_t> b(v.size() * 4);
  std::memcpy(b.data(), v.data(), b.size());
  return b;
}

// A file made of a given header text and `data` bytes of data section.
std::string raw_file(const std::string& header, size_t data, uint64_t claimed = UINT64_MAX) {
  // UINT64_MAX stands for the header's real size; another `claimed` value lets the length prefix
  // disagree with the text after it.
  std::string s(8, '\0');
  uint64_t n = claimed == UINT64_MAX ? header.size() : claimed;
  // The prefix is little-endian whatever the host: 1000 (0x3e8) becomes e8 03 and six zero bytes.
  for (int i = 0; i < 8; ++i) s[i] = char(n >> (8 * i));
  return s + header + std::string(data, '\x01');
}

// Both sizes are the whole string's length, so the data section counts in the bounds checks, as in
// the case with 4 data bytes where 8 are declared.
Result<Header> parse(const std::string& file) {
  return parse_header(reinterpret_cast<const uint8_t*>(file.data()), file.size(), file.size());
}

TEST(SafeTensors, WritesAndMapsBack) {
  TempDir dir;
  const std::string path = dir.file("t.safetensors");
  // The tensors are not in name order, and "empty" has a zero dimension, so its callback must
  // return no bytes.
  ASSERT_TRUE(write_file(path,
                         {{"b", Dtype::F32, {2, 2}, [] { return floats({1, 2, 3, 4}); }},
                          {"a", Dtype::I8, {3}, [] { return std::vector<uint8_t>{1, 2, 0xff}; }},
                          {"empty", Dtype::F16, {0, 4}, [] { return std::vector<uint8_t>{}; }}},
                         {{"format", "pt"}})
                  .ok());
  auto f = MappedFile::open(path);
  ASSERT_TRUE(f.ok()) << f.error().to_string();
  EXPECT_EQ(f->header().metadata.at("format"), "pt");
  EXPECT_EQ(f->header().data_offset % 8, 0u);
  const TensorInfo* b = f->find("b");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->shape, (std::vector<uint64_t>{2, 2}));
  float got[4];
  std::memcpy(got, f->data(*b), 16);
  EXPECT_EQ(got[3], 4.0f);
  const TensorInfo* a = f->find("a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->dtype, Dtype::I8);
  // The byte is compared unsigned; as an I8 element it is -1.
  EXPECT_EQ(f->data(*a)[2], 0xff);
  EXPECT_EQ(element_count(*f->find("empty")), 0u);
  EXPECT_EQ(f->find("missing"), nullptr);
}

TEST(SafeTensors, WriterRefusesWrongByteCounts) {
  TempDir dir;
  // Shape {3} of F32 needs 12 bytes, but the callback returns 8.
  auto s = write_file(dir.file("t.safetensors"), {{"x", Dtype::F32, {3}, [] { return floats({1, 2}); }}});
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().to_string().find("tensor x"), std::string::npos);
}

struct Damaged {
  const char* what;
  std::string file;
  const char* expect;  // a fragment of the message
};

TEST(SafeTensors, RefusesDamagedHeaders) {
  const std::string ok = R"({"x":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})";
  // Each entry is refused for the reason its fragment names. The three-byte string passes its
  // length explicitly, or it would stop at the first NUL. In the shape overflow, 2^32 x 2^32 x 16
  // is 2^68, which would wrap to 0 in 64 bits.
  const std::vector<Damaged> cases = {
      {"empty file", "", "too short"},
      {"cut inside the length", std::string("\x05\0\0", 3), "too short"},
      {"length past the end", raw_file(ok, 8, 1000), "past the end"},
      {"huge length", raw_file(ok, 8, uint64_t(1) << 62), "too large"},
      {"truncated data", raw_file(ok, 4), "ends at byte 8"},
      {"offset past the end", raw_file(R"({"x":{"dtype":"F32","shape":[2],"data_offsets":[8,16]}})", 8), "ends at byte 16"},
      {"overlapping", raw_file(R"({"x":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},"y":{"dtype":"F32","shape":[1],"data_offsets":[4,8]}})", 8), "overlap"},
      {"count mismatch", raw_file(R"({"x":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", 8), "needs 3 x 4"},
      {"offsets reversed", raw_file(R"({"x":{"dtype":"F32","shape":[0],"data_offsets":[8,0]}})", 8), "wrong order"},
      {"negative offset", raw_file(R"({"x":{"dtype":"F32","shape":[2],"data_offsets":[-8,0]}})", 8), "non-negative"},
      {"shape overflow", raw_file(R"({"x":{"dtype":"F32","shape":[4294967296,4294967296,16],"data_offsets":[0,8]}})", 8), "too large"},
      {"unknown dtype", raw_file(R"({"x":{"dtype":"F12","shape":[2],"data_offsets":[0,8]}})", 8), "unknown dtype F12"},
      {"name twice", raw_file(R"({"x":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},"x":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})", 8), "twice"},
      {"not JSON", raw_file("{\"x\":", 8), "not valid JSON"},
      {"not an object", raw_file("[1,2]", 8), "not a JSON object"},
      {"missing offsets", raw_file(R"({"x":{"dtype":"F32","shape":[2]}})", 8), "lacks"},
      {"bad metadata", raw_file(R"({"__metadata__":{"a":1}})", 0), "metadata a"},
      {"invalid UTF-8", raw_file("{\"\xff\":1}", 0), "UTF-8"},
  };
  for (const auto& c : cases) {
    auto h = parse(c.file);
    ASSERT_FALSE(h.ok()) << c.what;
    EXPECT_NE(h.error().to_string().find(c.expect), std::string::npos) << c.what << ": " << h.error().to_string();
  }
  // The undamaged header must parse, which shows that the refusals come from the damage and not
  // from raw_file.
  EXPECT_TRUE(parse(raw_file(ok, 8)).ok());
}

TEST(SafeTensors, OpenNamesTheFileAndRefusesATruncatedOne) {
  TempDir dir;
  auto missing = MappedFile::open(dir.file("none.safetensors"));
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().to_string().find("opening " + dir.file("none.safetensors")), std::string::npos);

  const std::string path = dir.file("t.safetensors");
  ASSERT_TRUE(write_file(path, {{"x", Dtype::F32, {4}, [] { return floats({1, 2, 3, 4}); }}}).ok());
  // Cutting 3 bytes leaves 13 of the 16 data bytes and the header intact, so the failure comes
  // from the tensor's range.
  std::filesystem::resize_file(path, std::filesystem::file_size(path) - 3);
  auto cut = MappedFile::open(path);
  ASSERT_FALSE(cut.ok());
  EXPECT_NE(cut.error().to_string().find("tensor x ends at byte 16"), std::string::npos);
}

TEST(SafeTensors, HalfConversionsRoundToNearestEven) {
  using pplx::testing::to_bf16;
  using pplx::testing::to_f16;
  EXPECT_EQ(to_f16(1.0f), 0x3c00);
  EXPECT_EQ(to_f16(-2.0f), 0xc000);
  // The largest finite half; 70000 below overflows to infinity.
  EXPECT_EQ(to_f16(65504.0f), 0x7bff);
  EXPECT_EQ(to_f16(70000.0f), 0x7c00);
  EXPECT_EQ(to_f16(5.960464477539063e-08f), 0x0001);  // smallest subnormal
  EXPECT_EQ(to_f16(1.0f + 1.0f / 2048), 0x3c00);        // tie to even
  // Halves near 1 are 1/1024 apart, so this lies midway between 0x3c01 and 0x3c02 and goes up to
  // the even one.
  EXPECT_EQ(to_f16(1.0f + 3.0f / 2048), 0x3c02);
  EXPECT_EQ(to_bf16(1.0f), 0x3f80);
  EXPECT_EQ(to_bf16(1.0f + 1.0f / 256), 0x3f80);  // tie to even
  // The same upward tie with a spacing of 1/128: midway between 0x3f81 and 0x3f82.
  EXPECT_EQ(to_bf16(1.0f + 3.0f / 256), 0x3f82);
}

}  // namespace
}  // namespace quillo::safetensors
