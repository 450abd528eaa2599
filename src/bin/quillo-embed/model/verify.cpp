/*
 * Checks an embedder against a JSON file of reference records. Each selected record is tokenized
 * or prepared again and run through the model; ids, layout and the cosines to the reference
 * vectors go into a Row, and the rows are then weighed against thresholds chosen by dtype. A
 * difference is printed and kept in the Row, so the remaining records still run, while a failed
 * call or a missing reference vector ends the run with an error. The texts are embedded a second
 * time in batches, and the timings are optional; both need the model that run has loaded.
 */
#include "verify.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>

#include "quillo/base/fs.hpp"
#include "quillo/base/utf8.hpp"

namespace quillo::verify {
namespace {

using embed_cli::fixed;
using embed_cli::pad;

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Flushed at once, so that a line is visible before a slow model call that may follow it.
void put(std::FILE* out, const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), out);
  std::fflush(out);
}

// An index past the end gives "None", which is how the shorter of two lists shows up in a mismatch
// line.
std::string some_or_none(const std::vector<uint32_t>& ids, size_t i) {
  return i < ids.size() ? "Some(" + std::to_string(ids[i]) + ")" : "None";
}

std::string list(const std::vector<std::string>& items) {
  std::string s = "[";
  for (size_t i = 0; i < items.size(); ++i) s += (i ? ", " : "") + items[i];
  return s + "]";
}

std::string grid_text(const std::array<uint32_t, 3>& g) {
  return list({std::to_string(g[0]), std::to_string(g[1]), std::to_string(g[2])});
}

// A template because the reference holds each span as an indexable pair of numbers and the prompt
// holds first/second pairs; the structured binding below takes both.
template <class Pairs>
std::string spans_text(const Pairs& spans) {
  std::vector<std::string> items;
  for (const auto& s : spans) {
    const auto [a, b] = s;
    items.push_back(list({std::to_string(a), std::to_string(b)}));
  }
  return list(items);
}

// Plain decimal notation, the fewest digits that read back as the same float.
std::string shortest(float v) {
  // 128 is ample, so r.ec goes unchecked: in this notation the largest float has 39 digits and the
  // smallest ones stay under 50 characters.
  char buf[128];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

Error missing(const Record& r, const char* key) { return Error("record " + r.id + " has no " + key); }

std::string record_line(const Row& row) {
  return row.id + ": seq=" + std::to_string(row.seq) + " ids=" + (row.ids ? "match" : "MISMATCH") +
         " layout=" + (row.layout ? "match" : "MISMATCH") + " projected=" + fixed(row.cos_projected, 6) +
         " embedding=" + fixed(row.cos_embedding, 6) + " in " + fixed(row.secs, 2) + "s\n";
}

std::string text_of(const Record& r) { return r.text.value_or(std::string()); }

}  // namespace

// Only id, task and input_ids must be present in every record. Which of the others are needed
// depends on the task, so check_text and check_image look for them when they use them.
Status read_json(const json::Value& v, Record& out) {
  return json::read_record(v, "struct Record",
                           {json::required("id", out.id), json::required("task", out.task),
                            json::field("text", out.text), json::field("image_path", out.image_path),
                            json::field("size", out.size), json::required("input_ids", out.input_ids),
                            json::field("pool_span", out.pool_span), json::field("projected", out.projected),
                            json::field("embedding", out.embedding), json::field("grid_thw", out.grid_thw),
                            json::field("band_spans", out.band_spans),
                            json::field("position_ids", out.position_ids),
                            json::field("projected_bands", out.projected_bands),
                            json::field("embedding_bands", out.embedding_bands)},
                           json::RecordRules{.allow_array = false});
}

Result<std::vector<Record>> parse_records(std::string_view text) {
  return json::from_text<std::vector<Record>>(text);
}

// Reads the whole reference, or fails with the path in the message. With `own_only`, a file of
// another user is refused; run asks for that only when the path was not named by the user.
Result<std::string> read_reference(const std::string& path, bool own_only) {
  const auto failed = [&](int err) { return os_error(err).context("reading " + path); };
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer. The type and owner are then
  // tested on this descriptor, not on the path, so the file that was tested is the one that is
  // read, even if the name is given to another file meanwhile.
  const fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return failed(errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return failed(errno);
  if (S_ISDIR(st.st_mode)) return failed(EISDIR);
  if (!S_ISREG(st.st_mode)) return failed(EINVAL);
  if (own_only && st.st_uid != ::geteuid())
    return Error("refusing the reference " + path +
                 ": it belongs to another user, and the shared temporary folder lets anyone put it there; "
                 "name a reference of your own with --reference");
  auto bytes = fs::read_all(fd.get(), fs::kReadLimit);
  if (!bytes) return std::move(bytes).error().context("reading " + path);
  if (!utf8::is_valid(*bytes)) return Error("stream did not contain valid UTF-8").context("reading " + path);
  return bytes;
}

// F32 has to agree more closely (0.999 to 0.9999) than the other dtypes (0.99 to 0.995), which
// carry fewer digits. The values are given by position, so they depend on the order in which
// Thresholds takes them.
Thresholds Thresholds::for_dtype(pplx::DType dtype) {
  if (dtype == pplx::DType::F32) return {0.9999f, 0.999f, 0.9999f, 0.999f};
  return {0.995f, 0.99f, 0.99f, 0.99f};
}

// Documents and queries share the text limits; images have their own. Ids and layout are all or
// nothing. A NaN cosine fails, since NaN >= p is false.
bool row_passes(const Row& row, const Thresholds& t) {
  const bool image = row.kind == "image";
  const float p = image ? t.image_projected : t.text_projected;
  const float e = image ? t.image_embedding : t.text_embedding;
  return row.ids && row.layout && row.cos_projected >= p && row.cos_embedding >= e;
}

// Passes an empty list of rows, which run rules out by refusing an empty selection.
bool verdict(const std::vector<Row>& rows, std::optional<float> batched, const Thresholds& t) {
  // Written as !(a >= b) so that a NaN fails; a < b would let it through. The text limit applies
  // because check_batched embeds texts only. No value at all means there was no text to batch, and
  // that is no failure.
  if (batched && !(*batched >= t.text_projected)) return false;
  for (const Row& row : rows)
    if (!row_passes(row, t)) return false;
  return true;
}

// The cosine of two zero vectors is undefined (0/0), yet they agree exactly, so this case is
// answered with 1 here. If only one is zero, or the sizes differ, the pair goes on to cosine.
Result<float> agreement(const std::vector<float>& ours, const std::vector<float>& reference) {
  auto zero = [](const std::vector<float>& v) {
    for (float x : v)
      if (x != 0.0f) return false;
    return true;
  };
  if (ours.size() == reference.size() && !ours.empty() && zero(ours) && zero(reference)) return 1.0f;
  return embed_cli::cosine(ours, reference);
}

bool compare_ids(std::FILE* out, const std::string& id, const std::vector<uint32_t>& ours,
                 const std::vector<uint32_t>& reference) {
  if (ours == reference) return true;
  // Finds the first difference or the end of the shorter list: ours {5, 7, 9} against {5, 7} stops
  // at 2 and prints "ours Some(9), reference None" with lengths 3 vs 2.
  size_t i = 0;
  while (i < ours.size() && i < reference.size() && ours[i] == reference[i]) ++i;
  put(out, id + ": input_ids differ at " + std::to_string(i) + " (ours " + some_or_none(ours, i) + ", reference " +
               some_or_none(reference, i) + "); lengths " + std::to_string(ours.size()) + " vs " +
               std::to_string(reference.size()) + "\n");
  return false;
}

bool positions_match(std::FILE* out, const Record& r, const pplx::Sequence& prompt) {
  // Without reference positions nothing can be confirmed, so the row's layout fails, with no line
  // printed here.
  if (!r.position_ids) return false;
  const auto& ref = *r.position_ids;
  const std::vector<float>* axes[3] = {&prompt.t, &prompt.h, &prompt.w};
  // The number of axes is tested first and the loop stops at the first unequal length, so ref[a]
  // is never read out of range. The comparison further down relies on the equal lengths too, as it
  // indexes both sides by the reference's size.
  bool shape = ref.size() == 3;
  for (size_t a = 0; shape && a < 3; ++a) shape = ref[a].size() == axes[a]->size();
  if (!shape) {
    put(out, r.id + ": position ids have a different shape than the reference\n");
    return false;
  }
  float worst = 0;
  for (size_t a = 0; a < 3; ++a)
    for (size_t i = 0; i < ref[a].size(); ++i) {
      const float d = std::abs(ref[a][i] - (*axes[a])[i]);
      if (!std::isnan(d) && d > worst) worst = d;
    }
  // One line gives the largest gap over all three axes: gaps of 0.5 and 2 print "by up to 2".
  if (worst > 1e-6f) {
    put(out, r.id + ": position ids differ from the reference by up to " + shortest(worst) + "\n");
    return false;
  }
  return true;
}

// Checks one document or query; run has already sorted out other tasks, so anything but "query" is
// taken as a document here. Ids and pool span are compared before the model runs, which puts the
// cause of a poor cosine in the output ahead of the cosine itself.
Result<Row> check_text(std::FILE* out, const pplx::Embedder& e, const Record& r) {
  const std::string text = text_of(r);
  const bool query = r.task == "query";
  std::vector<uint32_t> ids;
  size_t start = 0, end = 0;
  if (query) {
    auto q = e.query_ids(text);
    if (!q) return std::move(q).error();
    ids = std::move(*q);
    // A query's span covers all of its ids, so 12 ids give (0, 12). A document brings its own
    // span.
    end = ids.size();
  } else {
    auto d = e.document_ids(text);
    if (!d) return std::move(d).error();
    ids = std::move(d->ids);
    start = d->span_start;
    end = d->span_end;
  }
  Row row;
  row.id = r.id;
  row.kind = r.task;
  row.seq = ids.size();
  row.ids = compare_ids(out, r.id, ids, r.input_ids);
  // Missing altogether, the span is an error and not a mismatch: the reference itself is
  // incomplete.
  if (!r.pool_span) return Error("record " + r.id + " has no pool_span");
  row.layout = start == (*r.pool_span)[0] && end == (*r.pool_span)[1];
  if (!row.layout)
    put(out, r.id + ": pool span (" + std::to_string(start) + ", " + std::to_string(end) +
                 ") differs from the reference [" + std::to_string((*r.pool_span)[0]) + ", " +
                 std::to_string((*r.pool_span)[1]) + "]\n");

  pplx::NoYield no_yield;
  const auto t0 = Clock::now();
  // One text per call. check_batched embeds the same texts together, so a difference that only
  // batching causes shows up there and not here.
  auto v = query ? e.project_queries({text}, 1, no_yield) : e.project_documents({text}, 1, no_yield);
  row.secs = seconds_since(t0);
  if (!v) return std::move(v).error();
  if (v->empty()) return Error("the model returned no vector for record " + r.id);
  const std::vector<float>& vec = v->front();
  if (!r.projected) return missing(r, "projected");
  if (!r.embedding) return missing(r, "embedding");
  auto cp = agreement(vec, *r.projected);
  if (!cp) return std::move(cp).error();
  // Both cosines come from a single model run: the raw vector is held against `projected`, and its
  // quantized form against `embedding`.
  auto ce = agreement(pplx::quantize(vec), *r.embedding);
  if (!ce) return std::move(ce).error();
  row.cos_projected = *cp;
  row.cos_embedding = *ce;
  put(out, record_line(row));
  return row;
}

// Checks one image, which gives a vector per band. Preparing it yields the ids, grid, band spans
// and positions to compare; only then does the model run, so row.secs leaves the preparation out.
Result<Row> check_image(std::FILE* out, const pplx::Embedder& e, const Record& r) {
  if (!r.image_path) return Error("record " + r.id + " has no image_path");
  auto prepared = e.prepare_image(*r.image_path);
  if (!prepared) return std::move(prepared).error();
  const pplx::ImagePrompt& prompt = prepared->prompt;
  Row row;
  row.id = r.id;
  row.kind = "image";
  row.seq = prompt.sequence.ids.size();
  row.ids = compare_ids(out, r.id, prompt.sequence.ids, r.input_ids);
  const auto grid = prepared->grid_thw();
  const bool grid_ok = r.grid_thw && *r.grid_thw == grid;
  // The sizes are compared first, and the loop runs only while bands_ok holds, so the reference
  // spans are never indexed past their end. A record without spans counts as a mismatch.
  bool bands_ok = r.band_spans && r.band_spans->size() == prompt.band_spans.size();
  for (size_t i = 0; bands_ok && i < prompt.band_spans.size(); ++i)
    bands_ok = (*r.band_spans)[i][0] == prompt.band_spans[i].first && (*r.band_spans)[i][1] == prompt.band_spans[i].second;
  // Kept as a statement of its own: inside the && chain for row.layout it would be skipped after a
  // grid or band mismatch, and its line would not be printed.
  const bool positions_ok = positions_match(out, r, prompt.sequence);
  if (!grid_ok || !bands_ok)
    put(out, r.id + ": grid " + grid_text(grid) + " (reference " +
                 (r.grid_thw ? "Some(" + grid_text(*r.grid_thw) + ")" : std::string("None")) + "), band spans " +
                 spans_text(prompt.band_spans) + " (reference " +
                 (r.band_spans ? "Some(" + spans_text(*r.band_spans) + ")" : std::string("None")) + ")\n");

  pplx::NoYield no_yield;
  const auto t0 = Clock::now();
  auto bands = e.project_prepared_image(*prepared, no_yield);
  row.secs = seconds_since(t0);
  if (!bands) return std::move(bands).error();
  if (!r.projected_bands) return missing(r, "projected_bands");
  if (!r.embedding_bands) return missing(r, "embedding_bands");
  const auto& ref_p = *r.projected_bands;
  const auto& ref_e = *r.embedding_bands;
  row.bands = bands->size();
  if (bands->size() != ref_p.size())
    put(out, r.id + ": " + std::to_string(bands->size()) + " bands, the reference has " + std::to_string(ref_p.size()) +
                 "\n");
  // A different number of bands does not stop the check. With 3 bands of ours and 4 in the
  // reference, the first 3 are still compared and printed, and row.layout below is false.
  const size_t n = std::min({bands->size(), ref_p.size(), ref_e.size()});
  for (size_t i = 0; i < n; ++i) {
    auto cp = agreement((*bands)[i], ref_p[i]);
    if (!cp) return std::move(cp).error();
    auto ce = agreement(pplx::quantize((*bands)[i]), ref_e[i]);
    if (!ce) return std::move(ce).error();
    row.band_cosines.emplace_back(*cp, *ce);
  }
  // The row takes the lowest number among its band cosines, so that one poor band is not averaged
  // away: 0.9999, 0.97 and 0.998 give 0.97. Infinity is only the start of the minimum.
  const float inf = std::numeric_limits<float>::infinity();
  row.cos_projected = inf;
  row.cos_embedding = inf;
  for (const auto& [p, q] : row.band_cosines) {
    if (!std::isnan(p)) row.cos_projected = std::min(row.cos_projected, p);
    if (!std::isnan(q)) row.cos_embedding = std::min(row.cos_embedding, q);
  }
  row.layout = grid_ok && bands_ok && positions_ok && bands->size() == ref_p.size();
  put(out, record_line(row));
  return row;
}

// Embeds the selected texts again, in batches of up to 8, and returns the smallest cosine to
// `projected`, or nothing when no document or query is selected. Documents and queries go
// separately because each has its own model call.
Result<std::optional<float>> check_batched(const pplx::Embedder& e, const std::vector<const Record*>& selected) {
  std::optional<float> smallest;
  pplx::NoYield no_yield;
  for (const char* task : {"document", "query"}) {
    std::vector<const Record*> records;
    std::vector<std::string> texts;
    for (const Record* r : selected)
      if (r->task == task) {
        // The two lists grow together, so that index i means the same record when the vectors are
        // matched to their references below.
        records.push_back(r);
        texts.push_back(text_of(*r));
      }
    if (records.empty()) continue;
    // `task` is a plain char pointer; without the string_view, == would compare addresses and not
    // the words.
    auto v = std::string_view(task) == "query" ? e.project_queries(texts, 8, no_yield)
                                               : e.project_documents(texts, 8, no_yield);
    if (!v) return std::move(v).error();
    const size_t n = std::min(v->size(), records.size());
    for (size_t i = 0; i < n; ++i) {
      if (!records[i]->projected) return missing(*records[i], "projected");
      auto c = agreement((*v)[i], *records[i]->projected);
      if (!c) return std::move(c).error();
      if (!smallest || std::isnan(*smallest) || (!std::isnan(*c) && *c < *smallest)) smallest = *c;
    }
  }
  return smallest;
}

void print_table(std::FILE* out, const std::vector<Row>& rows) {
  // The heading and the rows share this one function, so a changed width moves both.
  auto line = [&](const std::string& id, const std::string& kind, const std::string& seq, const std::string& bands,
                  const std::string& ids, const std::string& layout, const std::string& cp, const std::string& ce,
                  const std::string& secs) {
    put(out, pad(id, 9, true) + " " + pad(kind, 8, false) + " " + pad(seq, 5, false) + " " + pad(bands, 5, false) +
                 " " + pad(ids, 4, false) + " " + pad(layout, 6, false) + " " + pad(cp, 15, false) + " " +
                 pad(ce, 15, false) + " " + pad(secs, 7, false) + "\n");
  };
  line("id", "kind", "seq", "bands", "ids", "layout", "cos(projected)", "cos(embedding)", "secs");
  for (const Row& r : rows)
    line(r.id, r.kind, std::to_string(r.seq), std::to_string(r.bands), r.ids ? "ok" : "BAD", r.layout ? "ok" : "BAD",
         fixed(r.cos_projected, 6), fixed(r.cos_embedding, 6), fixed(r.secs, 2));
}

// Takes its samples from all records and not from the selected ones, so an image is timed even
// with --text-only. It needs a query, enough long document text and an image with a size; lacking
// one, it returns an error, and run ends before its verdict.
Status print_timings(std::FILE* out, const pplx::Embedder& e, const std::vector<Record>& all, double load_secs) {
  pplx::NoYield no_yield;
  put(out, "\ntimings (second run of each, after a first run that warms the device):\n");
  put(out, "  load: " + fixed(load_secs, 2) + "s\n");

  // The first query in the file is the one used. If it has no text, no later one is tried.
  const Record* query = nullptr;
  for (const Record& r : all)
    if (r.task == "query") {
      query = &r;
      break;
    }
  if (!query || !query->text) return Error("the reference has no query");
  double times[2];
  // The first pass also pays for warming the device, which is why both times are printed and not
  // their mean.
  for (double& t : times) {
    const auto t0 = Clock::now();
    auto v = e.project_queries({*query->text}, 1, no_yield);
    t = seconds_since(t0);
    if (!v) return std::move(v).error();
  }
  put(out, "  single short query (" + json::quoted(*query->text) + "): first " + fixed(times[0], 3) + "s, second " +
               fixed(times[1], 3) + "s\n");

  // The characters of every long document, in file order.
  constexpr size_t kChars = 1500, kDocs = 8;
  // Views into the records' own texts, one per UTF-8 character, so `all` must stay unchanged while
  // they are used. Cutting between views never splits a character.
  std::vector<std::string_view> chars;
  for (const Record& r : all) {
    if (r.task != "document" || !r.text) continue;
    std::vector<std::string_view> own;
    std::string_view rest = *r.text;
    while (!rest.empty()) {
      size_t n = utf8::valid_prefix_sequence_length(rest);
      // Bytes that start no valid sequence are taken one at a time; a step of 0 would never end
      // the loop.
      if (n == 0) n = 1;
      own.push_back(rest.substr(0, n));
      rest.remove_prefix(n);
    }
    if (own.size() >= kChars) chars.insert(chars.end(), own.begin(), own.end());
  }
  // Requires at least 1508 characters, which makes the step below at least 1, so that no two
  // documents start at the same place.
  if (chars.size() < kChars + kDocs) return Error("the reference has too little long document text to time a batch");
  // Spreads the 8 starts evenly. With 9500 characters the step is (9500 - 1500) / 8 = 1000: the
  // documents start at 0, 1000, up to 7000, overlap by 500, and the last ends at 8500, within the
  // text.
  const size_t step = (chars.size() - kChars) / kDocs;
  std::vector<std::string> docs;
  size_t fewest = std::numeric_limits<size_t>::max(), most = 0;
  for (size_t i = 0; i < kDocs; ++i) {
    std::string d;
    for (size_t c = 0; c < kChars; ++c) d += chars[i * step + c];
    // Tokenized here only to print the range of token counts, outside the timed calls.
    auto ids = e.document_ids(d);
    if (!ids) return std::move(ids).error();
    fewest = std::min(fewest, ids->ids.size());
    most = std::max(most, ids->ids.size());
    docs.push_back(std::move(d));
  }
  for (double& t : times) {
    const auto t0 = Clock::now();
    auto v = e.project_documents(docs, kDocs, no_yield);
    t = seconds_since(t0);
    if (!v) return std::move(v).error();
  }
  put(out, "  batch of " + std::to_string(kDocs) + " documents of " + std::to_string(kChars) + " characters (" +
               std::to_string(fewest) + "-" + std::to_string(most) + " tokens): first " + fixed(times[0], 3) +
               "s, second " + fixed(times[1], 3) + "s\n");

  const Record* image = nullptr;
  uint64_t best = 0;
  for (const Record& r : all) {
    if (r.task != "image" || !r.size) continue;
    // The smaller is taken from the larger because the values are unsigned and a negative
    // difference would wrap around.
    auto dist = [](uint32_t v, uint32_t target) { return uint64_t(v > target ? v - target : target - v); };
    // Picks the image nearest to 1300x1000 by the sum of both gaps: 1280x960 scores 20 + 40 = 60
    // and beats 1920x1080 with 620 + 80 = 700. On a tie the earlier record stays.
    const uint64_t d = dist((*r.size)[0], 1300) + dist((*r.size)[1], 1000);
    if (!image || d < best) {
      image = &r;
      best = d;
    }
  }
  if (!image) return Error("the reference has no image");
  for (double& t : times) {
    const auto t0 = Clock::now();
    // Starts from the path, so reading and preparing the image fall within the time, unlike in
    // check_image.
    auto v = e.project_image(image->image_path.value_or(std::string()), no_yield);
    t = seconds_since(t0);
    if (!v) return std::move(v).error();
  }
  put(out, "  one image (" + std::to_string((*image->size)[0]) + "x" + std::to_string((*image->size)[1]) + ", " +
               image->id + "), preprocessing included: first " + fixed(times[0], 3) + "s, second " +
               fixed(times[1], 3) + "s\n");
  return {};
}

// Returns true for a pass and false for a completed check that failed; an error means that no
// verdict was reached.
Result<bool> run(const embed_cli::Args& args, std::FILE* out) {
  std::string reference = kDefaultReference;
  bool named = false, text_only = false, timings = false;
  auto common = embed_cli::parse_common(args, [&](const embed_cli::Args& a, size_t& i) -> Result<bool> {
    if (a[i] == "--reference") {
      auto v = embed_cli::option_value(a, i);
      if (!v) return std::move(v).error();
      reference = *v;
      named = true;
      return true;
    }
    // The assignment sets the flag and returns true in one go, which marks the option as taken.
    // The false at the end leaves an option to parse_common.
    if (a[i] == "--text-only") return text_only = true;
    if (a[i] == "--timings") return timings = true;
    return false;
  });
  if (!common) return std::move(common).error();

  // Only the default path must belong to this user; a path given with --reference is the user's
  // own choice.
  auto content = read_reference(reference, !named);
  if (!content) return std::move(content).error();
  auto records = parse_records(*content);
  if (!records) return std::move(records).error().context("parsing " + reference);
  // Pointers into *records, which therefore must not grow or move from here on. A record with an
  // unknown task is selected too and refused in the loop below.
  std::vector<const Record*> selected;
  for (const Record& r : *records)
    if (!text_only || r.task != "image") selected.push_back(&r);
  if (selected.empty()) return Error("no reference records selected from " + reference);

  put(out, "model " + common->model_dir.string() + " on " + std::string(pplx::device_name(common->device)) + " in " +
               std::string(pplx::dtype_name(common->dtype)) + "\n");
  const auto t0 = Clock::now();
  auto embedder = pplx::Embedder::load(common->model_dir, common->device, common->dtype);
  if (!embedder) return std::move(embedder).error();
  // Kept for print_timings, so that the model is not loaded a second time to be timed.
  const double load_secs = seconds_since(t0);
  put(out, "loaded in " + fixed(load_secs, 1) + "s\n\n");

  const Thresholds thresholds = Thresholds::for_dtype(common->dtype);
  std::vector<Row> rows;
  for (const Record* r : selected) {
    // The starting error is never reported, since each branch replaces it or returns.
    Result<Row> row = Error("");
    if (r->task == "document" || r->task == "query") row = check_text(out, *embedder, *r);
    else if (r->task == "image") row = check_image(out, *embedder, *r);
    else return Error("record " + r->id + " has unknown task `" + r->task + "`");
    if (!row) return std::move(row).error();
    rows.push_back(std::move(*row));
  }
  auto batched = check_batched(*embedder, selected);
  if (!batched) return std::move(batched).error();

  put(out, "\n");
  print_table(out, rows);
  put(out, "\n");
  for (const Row& row : rows) {
    if (row.kind != "image") continue;
    put(out, row.id + " band cosines (projected, embedding):\n");
    for (size_t i = 0; i < row.band_cosines.size(); ++i)
      put(out, "  band " + std::to_string(i) + ": " + fixed(row.band_cosines[i].first, 5) + " " +
                   fixed(row.band_cosines[i].second, 5) + "\n");
  }
  if (*batched)
    put(out, "\nbatched (batch size 8) vs reference, min cosine(projected): " + fixed(**batched, 5) + " " +
                 (**batched >= thresholds.text_projected ? "ok" : "BELOW THRESHOLD") + "\n");
  // Runs before the verdict is printed, so that the PASS or FAIL line stays last.
  if (timings) QUILLO_TRY(print_timings(out, *embedder, *records, load_secs));
  const bool pass = verdict(rows, *batched, thresholds);
  put(out, std::string("\n") + (pass ? "verify: PASS" : "verify: FAIL") + "\n");
  return pass;
}

// Sends the report to standard output; the other overload lets a caller direct it elsewhere.
Result<bool> run(const embed_cli::Args& args) { return run(args, stdout); }

}  // namespace quillo::verify
