/*
 * Writes a vault of markdown notes to disk for the benchmarks, with all choices drawn from seeded
 * generators. generate_vault first builds a Vocabulary, then lays out the folders, then composes
 * each note from random blocks and writes it. Its one Rng is passed by reference to the sentence
 * and word helpers, so every draw moves the same state on: adding, removing or reordering a draw
 * changes the content that follows it.
 */
#pragma once
// Deterministic generator of realistic markdown vaults for the benchmarks: nested folders,
// headings, paragraphs of Zipf-distributed words, lists, tasks, wikilinks, tags and code.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace bench {

// A small generator with 64 bits of state. The state advances by an odd constant and wraps around,
// so it passes through all 2^64 values before repeating; the shifts and multiplications then
// scramble a copy of it.
class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed) {}
  uint64_t next() {
    uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Gives 0 to n - 1; n must not be zero.
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }
  // Keeps the top 53 bits, as many as a double holds exactly, and divides by 2^53, so the result
  // is at least 0 and always below 1.
  double unit() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }

 private:
  uint64_t s_;
};

// A list of 6000 words ordered by frequency, with the running sum of their weights beside it. The
// real words come first and so are drawn most; invented ones fill the rest.
class Vocabulary {
 public:
  Vocabulary() {
    const char* common[] = {
        "the", "of", "and", "to", "a", "in", "is", "that", "for", "it", "as", "with", "was", "on", "be", "by",
        "this", "are", "we", "or", "from", "at", "have", "an", "not", "but", "can", "which", "will", "all", "our",
        "project", "meeting", "notes", "team", "plan", "review", "idea", "design", "week", "today", "research",
        "draft", "client", "budget", "launch", "feature", "release", "question", "answer", "book", "chapter",
        "reading", "summary", "goal", "task", "deadline", "update", "feedback", "process", "system", "data",
        "model", "paper", "study", "result", "method", "analysis", "customer", "product", "market", "strategy",
        "quarter", "roadmap", "sprint", "issue", "bug", "fix", "test", "deploy", "server", "database", "search",
        "index", "garden", "recipe", "travel", "journal", "health", "workout", "music", "film", "friend",
        "family", "home", "morning", "evening", "weekend", "monday", "friday", "january", "summer", "winter"};
    for (const char* w : common) words_.emplace_back(w);
    const char* syl[] = {"ka", "lo", "mi", "ter", "van", "dor", "pel", "qui", "ros", "sta", "ne", "bri",
                         "gal", "hu", "jen", "cor", "fla", "mun", "zed", "tri", "ost", "vel", "ar", "ix"};
    // A fixed seed of its own, so the words stay the same whatever seed the vault uses.
    Rng r(7);
    while (words_.size() < 6000) {
      std::string w;
      size_t n = 2 + r.below(3);
      for (size_t i = 0; i < n; ++i) w += syl[r.below(sizeof syl / sizeof *syl)];
      // An invented word of two to four syllables may occur twice; each copy keeps its own rank
      // and weight.
      words_.push_back(w);
    }
    double total = 0;
    for (size_t i = 0; i < words_.size(); ++i) {
      // The weight falls with rank: the first word adds 1, the second 1 / 2^1.07, about 0.48, and
      // the third about 0.31.
      total += 1.0 / std::pow(static_cast<double>(i + 1), 1.07);
      cdf_.push_back(total);
    }
    // After this the last entry is exactly 1, above any value unit() returns.
    for (auto& c : cdf_) c /= total;
  }
  const std::string& pick(Rng& r) const {
    double u = r.unit();
    // Binary search for the first running sum not below u, so a word is hit in proportion to the
    // width of its step.
    size_t i = static_cast<size_t>(std::lower_bound(cdf_.begin(), cdf_.end(), u) - cdf_.begin());
    return words_[std::min(i, words_.size() - 1)];
  }
  // Wraps around past the end. Callers pass 31 and up to skip the function words: index 31 is
  // "project" and 100 is "january".
  const std::string& at(size_t i) const { return words_[i % words_.size()]; }

 private:
  std::vector<std::string> words_;
  std::vector<double> cdf_;
};

inline std::string sentence(Rng& r, const Vocabulary& v, size_t words) {
  std::string s;
  for (size_t i = 0; i < words; ++i) {
    // A copy, so that the capital letter does not change the vocabulary.
    std::string w = v.pick(r);
    if (i == 0) w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
    if (i) s += ' ';
    s += w;
  }
  return s + ".";
}

// Writes `count` notes below `root` (created); returns the note titles in order.
inline void generate_vault(const std::filesystem::path& root, size_t count, uint64_t seed = 42) {
  namespace fs = std::filesystem;
  Vocabulary v;
  Rng r(seed);
  // The empty name is the vault's root, so some notes lie outside any folder.
  std::vector<std::string> folders = {""};
  // One folder per 200 notes but at least 8: 1000 notes give 8 folders, 10000 give 50.
  size_t folder_count = std::max<size_t>(8, count / 200);
  for (size_t i = 0; i < folder_count; ++i) {
    // The first eight folders are top-level and later ones go inside one of those, entries 1 to 8,
    // so nesting stops at two levels.
    std::string parent = i < 8 ? "" : folders[1 + r.below(std::min<size_t>(folders.size() - 1, 8))];
    std::string name = v.at(31 + r.below(70)) + "-" + std::to_string(i);
    folders.push_back(parent.empty() ? name : parent + "/" + name);
  }
  for (auto& f : folders) fs::create_directories(root / f);
  for (size_t n = 0; n < count; ++n) {
    const std::string& folder = folders[r.below(folders.size())];
    // The running number keeps file names distinct when the words repeat.
    std::string title = v.at(31 + r.below(70)) + " " + v.pick(r) + " " + std::to_string(n);
    std::string text = "# " + title + "\n\n";
    if (r.below(3) == 0) text = "---\ntags: [" + v.at(31 + r.below(40)) + ", notes]\n---\n" + text;
    size_t blocks = 3 + r.below(9);
    for (size_t b = 0; b < blocks; ++b) {
      // Headings, lists, links and code each get one draw in six; paragraphs get the remaining
      // two.
      switch (r.below(6)) {
        case 0:
          text += "## " + sentence(r, v, 2 + r.below(4)) + "\n\n";
          break;
        case 1:
          for (size_t i = 0, k = 2 + r.below(4); i < k; ++i)
            text += std::string(r.below(2) ? "- [ ] " : "- ") + sentence(r, v, 4 + r.below(8)) + "\n";
          text += "\n";
          break;
        case 2:
          text += "See [[" + v.at(31 + r.below(70)) + " " + std::to_string(r.below(count)) + "]] and #" +
                  v.at(31 + r.below(40)) + " for " + sentence(r, v, 5 + r.below(10)) + "\n\n";
          break;
        case 3:
          text += "```\nlet " + v.pick(r) + " = " + std::to_string(r.below(1000)) + ";\n```\n\n";
          break;
        default:
          for (size_t i = 0, k = 2 + r.below(5); i < k; ++i) text += sentence(r, v, 6 + r.below(16)) + " ";
          text += "\n\n";
      }
    }
    // Puts the rare search word into about one note in 400, some 25 of 10000.
    if (r.below(400) == 0) text += "The zephyrine clause applies here.\n";
    // The temporary stream is closed at the end of this statement, so each note is complete before
    // the next begins.
    std::ofstream(root / folder / (title + ".md"), std::ios::binary) << text;
  }
}

}  // namespace bench
