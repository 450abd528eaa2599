/*
 * Builds the one-line JSON text of a UI request, reads a response line back into a UiResponse, and
 * names the socket path in the app folder.
 */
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
    // Indent -1 keeps the request on one line; strict handling throws on invalid UTF-8, which the
    // catch turns into an Error.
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
  // A "result" of null is treated like a missing one: r.result stays unset.
  if (has_result && !result.is_null()) r.result = json::to_ordered_json(result);
  return r;
}

}  // namespace quillo::ui_ipc
