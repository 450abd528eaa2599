// Tokens per second of the tokenizer on a few MB of mixed text, beside the reference tokenizer
// library (its Node binding, when installed in libs/quillo-pplx-embed/tests/golden) in the same
// run, with a check that both give the same ids and offsets.
//
// Usage: bench-tokenizer [tokenizer.json] [megabytes]

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "quillo/base/utf8.hpp"
#include "quillo/test_support/temp.hpp"
#include "quillo/tokenizer/tokenizer.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Deterministic documents of 1-8 KB: prose, code, numbers, CJK, Cyrillic, accents in both
// normal forms, emoji, special tokens and now and then a very long word.
std::vector<std::string> make_corpus(size_t bytes) {
  static const char* words[] = {
      "the", "of", "and", "to", "in", "is", "that", "for", "it", "as", "was", "with", "be", "by",
      "on", "not", "he", "I'm", "this", "are", "or", "his", "from", "at", "which", "but", "have",
      "an", "had", "they", "you're", "were", "their", "one", "all", "we've", "can", "her", "has",
      "there", "been", "if", "more", "when", "will", "would", "who", "so", "no", "notes", "vault",
      "search", "embedding", "tokenizer", "Markdown", "quickly", "information", "retrieval",
      "naïve", "café", "Zürich", "résumé", "crème", "brûlée", "Ångström", "fiancée", "coöperate"};
  static const char* nfd[] = {"cafe\u0301", "Zu\u0308rich", "re\u0301sume\u0301", "A\u030Angstro\u0308m"};
  static const char* specials[] = {"<|endoftext|>", "<|im_start|>", "<|im_end|>", "<think>"};
  static const char* code[] = {
      "def f(x):\n    return x * 2  # twice\n", "for (int i = 0; i < n; ++i) { sum += a[i]; }\n",
      "    if err != nil {\n        return nil, err\n    }\n", "SELECT id, name FROM notes WHERE id = 42;\n",
      "const y = await fetch(`/api/v1/items?limit=${n}`);\n"};
  // The standard fixes the number sequence of mt19937, and the plain modulo below avoids the
  // distribution classes, whose algorithm each library chooses for itself.
  std::mt19937 rng(12345);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  std::vector<std::string> docs;
  size_t total = 0;
  while (total < bytes) {
    std::string d;
    // From 1024 to 8191 bytes. Size is only tested between fragments, so a document can run past
    // its target by the length of its last fragment, about 2000 bytes for a long word.
    size_t target = 1024 + pick(7 * 1024);
    while (d.size() < target) {
      // A draw from 0 to 99 compared with rising limits, so each share is the gap between
      // neighbours: words have 60 in 100, code 68 - 60 = 8, numbers 74 - 68 = 6. These are shares
      // of fragments, not of bytes.
      size_t kind = pick(100);
      if (kind < 60) {
        for (int w = 0, n = 5 + static_cast<int>(pick(15)); w < n; ++w) {
          d += words[pick(std::size(words))];
          d += pick(10) == 0 ? ", " : " ";
        }
        d += pick(3) == 0 ? ".\n\n" : ". ";
      } else if (kind < 68) {
        d += code[pick(std::size(code))];
      } else if (kind < 74) {
        d += std::to_string(rng()) + " " + std::to_string(pick(1000)) + "." + std::to_string(pick(100)) + "% ";
      } else if (kind < 82) {
        // Code points U+4E00 to U+9DFF, three bytes each in UTF-8, with no space between them, so
        // a run of 5 to 44 characters has no word breaks.
        for (int i = 0, n = 5 + static_cast<int>(pick(40)); i < n; ++i)
          quillo::utf8::append(d, static_cast<char32_t>(0x4E00 + pick(0x5000)));
        d += "。";
      } else if (kind < 85) {
        // Each character is either kana, U+3041 to U+3095, or a Hangul syllable, U+AC00 to U+D7A3,
        // so both scripts mix within one run.
        for (int i = 0, n = 5 + static_cast<int>(pick(20)); i < n; ++i)
          quillo::utf8::append(d, static_cast<char32_t>(pick(2) ? 0x3041 + pick(0x55) : 0xAC00 + pick(11172)));
        d += " ";
      } else if (kind < 89) {
        for (int i = 0, n = 3 + static_cast<int>(pick(8)); i < n; ++i) {
          for (int k = 0, m = 2 + static_cast<int>(pick(8)); k < m; ++k)
            quillo::utf8::append(d, static_cast<char32_t>(0x430 + pick(32)));
          d += " ";
        }
      } else if (kind < 93) {
        d += nfd[pick(std::size(nfd))];
        d += " ";
      } else if (kind < 96) {
        quillo::utf8::append(d, static_cast<char32_t>(0x1F600 + pick(80)));
        // Both choices are several code points shown as one sign: a thumb with a skin tone, and
        // three people held together by zero-width joiners.
        d += pick(2) ? "👍🏽 " : "👨‍👩‍👧 ";
      } else if (kind < 98) {
        d += specials[pick(std::size(specials))];
      } else if (kind < 99) {
        d += "\n\n\t  \n";
      } else {
        // One unbroken word of 200 to 1999 random letters, which is unlikely to repeat and so
        // gains little from a cache of words.
        for (size_t i = 0, n = 200 + pick(1800); i < n; ++i) d += static_cast<char>('a' + pick(26));
        d += " ";
      }
    }
    total += d.size();
    docs.push_back(std::move(d));
  }
  return docs;
}

// Wraps a string in single quotes for the shell. A quote inside closes the string, adds an escaped
// quote and opens it again, so it's becomes 'it'\''s'.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

}  // namespace

// Exits with 0 when the ids and offsets agree or the reference is not installed, and with 1 when
// loading, encoding or the reference run fails or a document differs.
int main(int argc, char** argv) {
  const fs::path source = QUILLO_SOURCE_DIR;
  const std::string tokenizer_path =
      argc > 1 ? argv[1] : std::string(QUILLO_TOKENIZER_FIXTURE);
  const double megabytes = argc > 2 ? std::atof(argv[2]) : 4.0;

  auto tok = quillo::tokenizer::Tokenizer::from_file(tokenizer_path);
  if (!tok.ok()) {
    std::fprintf(stderr, "loading %s: %s\n", tokenizer_path.c_str(), tok.error().to_string().c_str());
    return 1;
  }
  const auto docs = make_corpus(static_cast<size_t>(megabytes * 1024 * 1024));
  size_t bytes = 0;
  // Summed from the documents because the corpus ends with the first one that reaches the
  // requested size, and so is usually a little larger.
  for (const auto& d : docs) bytes += d.size();

  // Untimed warm-up on up to 20 documents, which keeps first-use costs out of the measurement.
  for (size_t i = 0; i < std::min<size_t>(20, docs.size()); ++i) (void)tok->encode(docs[i]);
  std::vector<quillo::tokenizer::Encoding> ours;
  // Reserved before the clock starts, so that growing the vector is not counted as encoding time.
  ours.reserve(docs.size());
  auto t0 = std::chrono::steady_clock::now();
  for (const auto& d : docs) {
    // A failure ends the run instead of skipping the document, since ours[i] must stay the
    // encoding of docs[i] for the comparison below.
    auto e = tok->encode(d);
    if (!e.ok()) {
      std::fprintf(stderr, "encoding: %s\n", e.error().to_string().c_str());
      return 1;
    }
    ours.push_back(std::move(e).value());
  }
  double our_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  size_t tokens = 0;
  for (const auto& e : ours) tokens += e.ids.size();

  // The 2048-token stop of the embedder: the same documents cut at 2048 ids.
  t0 = std::chrono::steady_clock::now();
  size_t capped_tokens = 0;
  for (const auto& d : docs) capped_tokens += tok->encode(d, 2048)->ids.size();
  double capped_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  std::printf("tokenizer: %.2f MB of mixed text in %zu documents, %zu tokens\n", bytes / 1048576.0,
              docs.size(), tokens);
  std::printf("  quillo:    %8.3f M tokens/s  (%.3f s)\n", tokens / our_seconds / 1e6, our_seconds);

  const fs::path modules = source / "libs/quillo-pplx-embed/tests/golden/node_modules";
  // The reference is optional: without it the run still reports its own speed and counts as a
  // success.
  if (!fs::exists(modules / "@anush008/tokenizers")) {
    std::printf("  reference: not installed (run npm install in %s)\n", modules.parent_path().c_str());
    return 0;
  }
  const quillo::test_support::TempDir tmp("quillo-bench-tok");
  const fs::path& dir = tmp.path();
  {
    // The inner scope closes the stream, and so flushes it, before node reads the file. dump()
    // escapes line breaks inside a document, which keeps each one on a single line.
    std::ofstream out(dir / "texts.jsonl", std::ios::binary);
    for (const auto& d : docs) out << json(d).dump() << "\n";
  }
  // The assignments in front apply to the node process alone. NODE_PATH lets it find the installed
  // package, and the two thread settings hold the reference to one thread, to match the serial
  // loop above.
  std::string cmd = "NODE_PATH=" + shell_quote(modules.string()) +
                    " RAYON_NUM_THREADS=1 TOKENIZERS_PARALLELISM=false node " +
                    shell_quote((source / "bench/tokenizer-reference.js").string()) + " " +
                    shell_quote(tokenizer_path) + " " + shell_quote((dir / "texts.jsonl").string()) + " " +
                    shell_quote((dir / "out.json").string());
  // This is the raw wait status and not the exit code: on Linux a script that exits with 1 gives
  // 256 here.
  int rc = std::system(cmd.c_str());
  if (rc != 0) {
    std::printf("  reference: failed to run (status %d)\n", rc);
    return 1;
  }
  std::ifstream in(dir / "out.json", std::ios::binary);
  json ref = json::parse(in);
  // Taken from the script's own output, as a clock around system() would also count the start of
  // Node.
  double ref_seconds = ref["seconds"].get<double>();
  size_t mismatches = 0;
  const json& results = ref["results"];
  // Results are paired by position, so the script must write one result per line of texts.jsonl,
  // in the same order.
  for (size_t i = 0; i < docs.size(); ++i) {
    const json& r = results[i];
    bool same = r["ids"].size() == ours[i].ids.size();
    // Equal lengths are checked first, so k is valid on both sides. The loop stops at the first
    // difference, and a document counts once however many tokens differ.
    for (size_t k = 0; same && k < ours[i].ids.size(); ++k)
      same = r["ids"][k].get<uint32_t>() == ours[i].ids[k] &&
             r["offsets"][k][0].get<size_t>() == ours[i].offsets[k].start &&
             r["offsets"][k][1].get<size_t>() == ours[i].offsets[k].end;
    if (!same) ++mismatches;
  }
  std::printf("  reference: %8.3f M tokens/s  (%.3f s; @anush008/tokenizers, one document per call)\n",
              tokens / ref_seconds / 1e6, ref_seconds);
  // Both times cover the same documents, so the ratio of times is the ratio of speeds: 0.5 s here
  // against 1.0 s there gives 2.00.
  std::printf("  ratio quillo/reference: %.2f (goal: at least 1)\n", ref_seconds / our_seconds);
  std::printf("  capped at 2048 ids: %zu tokens in %.3f s\n", capped_tokens, capped_seconds);
  std::printf("  same ids and offsets as the reference: %s\n",
              mismatches == 0 ? "yes" : (std::to_string(mismatches) + " documents differ").c_str());
  // Only a mismatch fails the run; missing the speed goal does not.
  return mismatches == 0 ? 0 : 1;
}
