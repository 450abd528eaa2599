#include "quillo/ui_ipc/ui_ipc.hpp"

#include "quillo/base/dirs.hpp"
#include "quillo/base/json_convert.hpp"
#include "quillo/base/json_reader.hpp"

namespace quillo::ui_ipc {

std::filesystem::path socket_path() { return dirs::app_folder() / "ui.sock"; }

Result<std::string> UiRequest::to_json() const {
  nlohmann::ordered_json line = nlohmann::ordered_json::object();
  line["id"] = id;
  line["method"] = method;
  line["params"] = params;
  try {
    return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

Result<UiResponse> parse_response(std::string_view line) {
  auto doc = json::parse(line);
  if (!doc.ok()) return std::move(doc).error();
  UiResponse r;
  json::Value result;
  bool has_result = false;
  Status st = json::read_record(
      *doc, "struct UiResponse",
      {json::required("id", r.id),
       json::field_with("result", [&](const json::Value& v) { has_result = true; result = v; return Status(); }),
       json::field("error", r.error)});
  if (!st.ok()) return std::move(st).error();
  if (has_result && !result.is_null()) r.result = json::to_ordered_json(result);
  return r;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_end_unicode_space(std::string_view t) {
  for (;;) {
    if (t.empty()) return t;
    // Step back over one UTF-8 sequence.
    size_t start = t.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(t[start]) & 0xC0) == 0x80) --start;
    std::string_view seq = t.substr(start);
    char32_t cp = 0;
    auto b0 = static_cast<unsigned char>(seq[0]);
    if (b0 < 0x80) cp = b0;
    else if (seq.size() == 2) cp = (char32_t(b0 & 0x1F) << 6) | (seq[1] & 0x3F);
    else if (seq.size() == 3) cp = (char32_t(b0 & 0x0F) << 12) | (char32_t(seq[1] & 0x3F) << 6) | (seq[2] & 0x3F);
    else return t;
    if (!is_unicode_space(cp)) return t;
    t = t.substr(0, start);
  }
}

}  // namespace quillo::ui_ipc
