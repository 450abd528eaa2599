// The vector shard bytes: layout, caps and cuts, sort orders, quantisation and file names.

#include "quillo/notes/smart_search_vectors.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quillo::smart_search_vectors {
namespace {

// Its length of 26 bytes is written into the offsets and the 48-byte total below, so a name of
// another length means changing those sums.
constexpr const char* kModel = "pplx-embed-v2-context-0.6b";

// A little-endian reader over encoded bytes.
struct Reader {
  // A view, so the encoded string must outlive the reader.
  std::string_view b;
  size_t pos = 0;
  // The lowest byte comes first: 0x00 0x04 gives 0 + (4 << 8) = 1024. Without the unsigned cast, a
  // byte above 127 could be sign-extended and spoil the higher bits. The caller keeps `pos + n`
  // within the data.
  uint64_t uint(size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= uint64_t(static_cast<unsigned char>(b[pos + i])) << (8 * i);
    pos += n;
    return v;
  }
  // Reads a two-byte length and then that many bytes, which is why a stored text can't exceed
  // 65535 bytes.
  std::string text() {
    size_t n = uint(2);
    std::string s(b.substr(pos, n));
    pos += n;
    return s;
  }
};

TEST(SmartSearchVectors, EmptyShardIs48Bytes) {
  std::string bytes = encode({kModel, 1024, {}, {}});
  // 8 bytes of signature, 2 for a number, 2 + 26 for the model, 2 for the dimension, and 4 for
  // each of the two counts.
  ASSERT_EQ(bytes.size(), 48u);
  // The length is passed because the signature ends in a zero byte, where a plain C string would
  // stop.
  EXPECT_EQ(bytes.substr(0, 8), std::string("QLOVECS\0", 8));
  Reader r{bytes, 8};
  EXPECT_EQ(r.uint(2), 1u);
  EXPECT_EQ(r.text(), kModel);
  EXPECT_EQ(r.uint(2), 1024u);
  EXPECT_EQ(r.uint(4), 0u);
  EXPECT_EQ(r.uint(4), 0u);
}

TEST(SmartSearchVectors, RecordsInPathOrder) {
  VectorShard s{kModel, 2, {}, {}};
  // Added out of order on purpose: the encoder has to sort them.
  for (const char* p : {"b.md", "a.md", "c.md"}) s.notes.push_back({p, 7, {{"H", "prev", {1, -2}, 3, 4}}});
  s.images.push_back({"img.png", 9, {"z.md", "a.md"}, {-127, 127}});
  std::string bytes = encode(s);
  // Skips 40 bytes of header and lands on the note count.
  Reader r{bytes, 8 + 2 + 2 + 26 + 2};
  ASSERT_EQ(r.uint(4), 3u);
  for (const char* want : {"a.md", "b.md", "c.md"}) {
    EXPECT_EQ(r.text(), want);
    EXPECT_EQ(r.uint(8), 7u);
    EXPECT_EQ(r.uint(2), 1u);
    EXPECT_EQ(r.uint(4), 3u);
    EXPECT_EQ(r.uint(4), 4u);
    EXPECT_EQ(r.text(), "H");
    EXPECT_EQ(r.text(), "prev");
    EXPECT_EQ(int8_t(r.uint(1)), 1);
    // The reader returns unsigned values, so the cast restores the sign: 254 becomes -2.
    EXPECT_EQ(int8_t(r.uint(1)), -2);
  }
  ASSERT_EQ(r.uint(4), 1u);
  EXPECT_EQ(r.text(), "img.png");
  EXPECT_EQ(r.uint(8), 9u);
  EXPECT_EQ(r.uint(2), 2u);
  // The paths inside an image record are sorted too; they were given as z, a.
  EXPECT_EQ(r.text(), "a.md");
  EXPECT_EQ(r.text(), "z.md");
  EXPECT_EQ(int8_t(r.uint(1)), -127);
  EXPECT_EQ(int8_t(r.uint(1)), 127);
  EXPECT_EQ(r.pos, bytes.size());
}

TEST(SmartSearchVectors, TextsCutOnCharacterBoundaries) {
  // The single "a" puts the three-byte characters at 1, 4, 7 and so on, so the limit of 65535
  // falls inside one. The cut goes back to 1 + 3 * 21844 = 65533.
  std::string preview = "a";
  for (int i = 0; i < 30000; ++i) preview += "\xE2\x82\xAC";  // 90001 bytes
  VectorShard s{kModel, 0, {{"n.md", 1, {{std::string(70000, 'h'), preview, {}, 1, 1}}}}, {}};
  std::string bytes = encode(s);
  Reader r{bytes, 8 + 2 + 2 + 26 + 2 + 4};
  r.text();
  r.uint(8);
  r.uint(2);
  // Takes the chunk's two four-byte numbers in one read.
  r.uint(8);
  EXPECT_EQ(r.text().size(), 65535u);
  std::string cut = r.text();
  EXPECT_EQ(cut.size(), 65533u);
  EXPECT_EQ(cut, preview.substr(0, 65533));
}

TEST(SmartSearchVectors, ChunkCountCapped) {
  VectorNote note{"n.md", 1, std::vector<VectorChunk>(70000, VectorChunk{"", "", {}, 1, 1})};
  std::string bytes = encode({kModel, 0, {note}, {}});
  Reader r{bytes, 8 + 2 + 2 + 26 + 2 + 4};
  r.text();
  r.uint(8);
  EXPECT_EQ(r.uint(2), 65535u);
  // Each chunk: 4 + 4 + 2 + 2 bytes, then the image count.
  EXPECT_EQ(bytes.size(), r.pos + 65535u * 12 + 4);
}

// The largest finite magnitude maps to 127 and halves round away from zero: 0.5 * 127 = 63.5 gives
// 64. An infinity turns the whole vector to zeros, while a NaN becomes zero alone.
TEST(SmartSearchVectors, Quantize) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<float> in;
    std::vector<int8_t> out;
  } cases[] = {
      {{0.5f, -1.0f, 0.25f}, {64, -127, 32}},
      {{1.0f, 0.5f}, {127, 64}},
      {{-1.0f, -0.5f}, {-127, -64}},
      {{0.0f, 0.0f}, {0, 0}},
      {{1.0f, inf}, {0, 0}},
      {{nan, 1.0f, -0.5f}, {0, 127, -64}},
      {{1e-45f, 0.0f, -1e-45f}, {127, 0, -127}},  // the scale overflows to infinity
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(quantize(c.in), c.out);
}

TEST(SmartSearchVectors, FileNames) {
  EXPECT_EQ(shard_file_name(0), "000.vectors");
  EXPECT_EQ(shard_file_name(10), "00a.vectors");
  EXPECT_EQ(shard_file_name(1023), "3ff.vectors");
  // Names are three lower-case hex digits up to 3ff. Upper case, other lengths and higher numbers
  // are refused, so a shard has one accepted name.
  EXPECT_EQ(shard_from_file_name("00a.vectors"), 10);
  EXPECT_EQ(shard_from_file_name("3ff.vectors"), 1023);
  for (const char* bad : {"00A.vectors", "400.vectors", "fff.vectors", "0a.vectors", "000.vector", "0000.vectors",
                          "000.vectorsx", "00g.vectors"})
    EXPECT_EQ(shard_from_file_name(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace quillo::smart_search_vectors
