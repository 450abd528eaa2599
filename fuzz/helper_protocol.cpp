// The helper protocol: lines cut from the input by the line reader in reads of odd sizes, each
// read as a request and as a reply, and each string as a vector. The reader keeps its bound, and
// a line that is read is no more than the bound.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "quillo/base/line_reader.hpp"
#include "quillo/embed_ipc/embed_ipc.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t step = 1 + data[0] % 97;
  const size_t bound = 64 + (size_t(data[0]) << 6);
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t at = 0;
  quillo::LineReader lines(
      [&](char* into, size_t n) -> ssize_t {
        size_t k = std::min({n, step, input.size() - at});
        std::memcpy(into, input.data() + at, k);
        at += k;
        return ssize_t(k);
      },
      bound);
  std::string line;
  for (;;) {
    auto got = lines.next(line);
    if (!got || *got == quillo::LineReader::Got::End) break;
    if (*got == quillo::LineReader::Got::TooLong) continue;
    if (line.size() > bound || line.find('\n') != std::string::npos) std::abort();
    if (auto req = quillo::embed_ipc::read_request(line)) {
      quillo::embed_ipc::EmbedTextsParams texts;
      (void)read_json(req->params, texts);
      quillo::embed_ipc::EmbedImagesParams images;
      (void)read_json(req->params, images);
    }
    if (auto reply = quillo::embed_ipc::read_response(line); reply && reply->result) {
      quillo::embed_ipc::EmbedTextsResult vectors;
      (void)read_json(*reply->result, vectors);
      quillo::embed_ipc::HelperStatus status_record;
      (void)read_json(*reply->result, status_record);
    }
    (void)quillo::embed_ipc::decode_vector(line, 4);
  }
  return 0;
}
