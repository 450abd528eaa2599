/*
 * Tests parse_manifest on JSON text assembled from parts that are valid by default. manifest_json
 * joins a Parts value with some fixed fields, and the small builders make lists of a wanted
 * length, so a case can sit exactly on a limit or one past it. The tests cover a whole record, the
 * limits and refusals with their error texts, and the shape of the document: trailing text, the
 * array form, missing fields and bad nested records.
 */
#include <gtest/gtest.h>

#include <string>

#include "quillo/filesystem/hash.hpp"
#include "quillo/protocol/protocol.hpp"
#include "quillo/test_support/outcome.hpp"

namespace protocol = quillo::protocol;
using quillo::test_support::outcome_is;

namespace {

// The value is written unchecked, so 256 gives a list of numbers too large for a byte. A count of
// 0 gives "[]".
std::string bytes_json(std::size_t n, int value = 7) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ',';
    out += std::to_string(value);
  }
  return out + "]";
}

// Repeats one id, so the case with 32 parents also shows that equal parents are accepted.
std::string uuids_json(std::size_t n) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) out += std::string(i ? "," : "") + "\"67e55044-10b1-426f-9247-bb680e5fe0c8\"";
  return out + "]";
}

// The id is in capitals without hyphens, so reading a chunk also exercises that form of UUID.
std::string chunk_json() {
  return "{\"id\":\"67E5504410B1426F9247BB680E5FE0C8\",\"hash\":" + bytes_json(32) + ",\"size\":12}";
}

std::string chunks_json(std::size_t n) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ',';
    out += chunk_json();
  }
  return out + "]";
}

// The fields hold raw JSON, quotes included, so a case can put a value of the wrong type in place.
// extra lands after wrapped_key inside the outer object and has to bring its own leading comma.
struct Parts {
  std::string kind = "\"file\"";
  std::string content_hash = bytes_json(32);
  std::string parents = uuids_json(1);
  std::string chunks = chunks_json(1);
  std::string ciphertext = bytes_json(3);
  std::string extra;
};

std::string manifest_json(const Parts& p) {
  return "{\"path\":\"a/b.md\",\"kind\":" + p.kind + ",\"modified_at_ns\":-5,\"size\":12," +
         "\"content_hash\":" + p.content_hash + ",\"parents\":" + p.parents +
         ",\"chunks\":" + p.chunks + ",\"wrapped_key\":{\"nonce\":" + bytes_json(24) +
         ",\"ciphertext\":" + p.ciphertext + "}" + p.extra + "}";
}

}  // namespace

TEST(Manifest, ReadsAWholeRecord) {
  // Whitespace after the record is accepted; DocumentShape checks that other trailing text is not.
  auto m = protocol::parse_manifest(manifest_json({}) + " \n\t");
  ASSERT_TRUE(m.ok()) << m.error().to_string();
  EXPECT_EQ(m->path, "a/b.md");
  EXPECT_EQ(m->kind, protocol::FileKind::File);
  EXPECT_EQ(m->modified_at_ns, -5);
  EXPECT_EQ(m->size, 12u);
  // The text has no text_snapshot key, so this is the value an absent one leaves.
  EXPECT_FALSE(m->text_snapshot);
  ASSERT_EQ(m->parents.items.size(), 1u);
  EXPECT_EQ(m->parents.items[0].to_string(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
  ASSERT_EQ(m->chunks.items.size(), 1u);
  EXPECT_EQ(m->chunks.items[0].size, 12u);
  EXPECT_EQ(m->wrapped_key.ciphertext.items.size(), 3u);
  // Each of the 32 bytes is 7, written as the two digits "07", which makes 64 characters.
  std::string sevens;
  for (int i = 0; i < 32; ++i) sevens += "07";
  EXPECT_EQ(quillo::filesystem::hex(m->content_hash.data(), 32), sevens);

  Parts dir;
  // A kind may also be written as an object with the variant's name as its key and null as its
  // value.
  dir.kind = "{\"directory\":null}";
  dir.extra = ",\"text_snapshot\":true";
  auto d = protocol::parse_manifest(manifest_json(dir));
  ASSERT_TRUE(d.ok()) << d.error().to_string();
  EXPECT_EQ(d->kind, protocol::FileKind::Directory);
  EXPECT_TRUE(d->text_snapshot);
}

TEST(Manifest, LimitsAndRefusals) {
  struct Case {
    std::string name;
    Parts parts;
    std::string error;  // empty: reads
  };
  // Changes one thing in otherwise valid parts, so a refusal can be traced to that change.
  auto with = [](auto set) {
    Parts p;
    set(p);
    return p;
  };
  // The limits come in pairs, the largest accepted count and one more. The duplicate key case
  // works because manifest_json has already written a size, which makes the one in extra the
  // second.
  std::vector<Case> cases = {
      {"32 parents", with([](Parts& p) { p.parents = uuids_json(32); }), ""},
      {"33 parents", with([](Parts& p) { p.parents = uuids_json(33); }), "limit"},
      {"256 chunks", with([](Parts& p) { p.chunks = chunks_json(256); }), ""},
      {"257 chunks", with([](Parts& p) { p.chunks = chunks_json(257); }), "limit"},
      {"131072 bytes", with([](Parts& p) { p.ciphertext = bytes_json(131072); }), ""},
      {"131073 bytes", with([](Parts& p) { p.ciphertext = bytes_json(131073); }), "limit"},
      {"parents not a list", with([](Parts& p) { p.parents = "{}"; }), "bounded sequence"},
      {"hash of 31", with([](Parts& p) { p.content_hash = bytes_json(31); }), "invalid length 31"},
      {"hash of 33", with([](Parts& p) { p.content_hash = bytes_json(33); }), "invalid length 33"},
      {"hash holding 256", with([](Parts& p) { p.content_hash = bytes_json(32, 256); }), "256"},
      {"kind Directory", with([](Parts& p) { p.kind = "\"Directory\""; }), "unknown variant `Directory`"},
      {"kind number", with([](Parts& p) { p.kind = "3"; }), "variant identifier"},
      {"unknown key", with([](Parts& p) { p.extra = ",\"colour\":1"; }), "unknown field `colour`"},
      {"duplicate key", with([](Parts& p) { p.extra = ",\"size\":1"; }), "duplicate field `size`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(outcome_is(protocol::parse_manifest(manifest_json(c.parts)), c.error));
  }
}

TEST(Manifest, DocumentShape) {
  EXPECT_FALSE(protocol::parse_manifest(manifest_json({}) + " x").ok());
  auto not_record = protocol::parse_manifest("\"text\"");
  ASSERT_FALSE(not_record.ok());
  EXPECT_NE(not_record.error().to_string().find("struct Manifest"), std::string::npos);
  // Several required fields are absent here; the error names kind, the first of them in the order
  // of the field list.
  auto missing = protocol::parse_manifest("{\"path\":\"a\",\"size\":1}");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().to_string().find("missing field `kind`"), std::string::npos);
  // Without keys the values follow the field list in read_json: path, kind, modified_at_ns, size,
  // content_hash, text_snapshot, parents, chunks, wrapped_key. The last is itself an array, a
  // nonce and an empty ciphertext.
  std::string array = "[\"a\",\"deleted\",1,2," + bytes_json(32) + ",false,[],[],[" + bytes_json(24) + ",[]]]";
  auto a = protocol::parse_manifest(array);
  ASSERT_TRUE(a.ok()) << a.error().to_string();
  EXPECT_EQ(a->kind, protocol::FileKind::Deleted);
  // Ends after content_hash, the fifth of nine elements, so required ones are missing.
  auto short_array = protocol::parse_manifest("[\"a\",\"deleted\",1,2," + bytes_json(32) + "]");
  EXPECT_FALSE(short_array.ok());
  Parts bad_id;
  bad_id.chunks = "[{\"id\":\"x\",\"hash\":" + bytes_json(32) + ",\"size\":1}]";
  auto chunk = protocol::parse_manifest(manifest_json(bad_id));
  EXPECT_FALSE(chunk.ok());
  Parts not_ref;
  // A number where a record belongs: the error has to name the nested type, not the manifest
  // around it.
  not_ref.chunks = "[3]";
  auto bad_ref = protocol::parse_manifest(manifest_json(not_ref));
  ASSERT_FALSE(bad_ref.ok());
  EXPECT_NE(bad_ref.error().to_string().find("struct ObjectRef"), std::string::npos);
}
