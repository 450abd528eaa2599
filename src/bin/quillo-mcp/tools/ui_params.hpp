#pragma once
// The twelve parameter records of the ui_* tools and their three enums. Like the vault request
// records (requests.hpp), each record's field table drives its decoder and its input schema; it
// also gives the record's `params` object for the UI request:
//
//   rpc::input_schema<tools::UiSetDockParams>()              the published inputSchema
//   rpc::decode_tool_arguments<tools::UiSetDockParams>(args)  arguments -> record, or the message
//   tools::to_params(record)                                    every key in field order, absent
//                                                                optional fields as null, enum
//                                                                values as their names
//
// A plain member is a required key; a std::optional member is optional (missing or null).

#include <cstdint>
#include <optional>
#include <string>

#include "rpc/schema.hpp"

namespace quillo::mcp::tools {

enum class UiSplitDirection : uint8_t { right, down };
enum class UiDockSide : uint8_t { left, right };
enum class UiDockPanel : uint8_t { files, tags, starred, backlinks, agent };

// Definition name, description and value names (in order) of each enum.
const rpc::EnumInfo& enum_info(UiSplitDirection);
const rpc::EnumInfo& enum_info(UiDockSide);
const rpc::EnumInfo& enum_info(UiDockPanel);

// The value's wire name: "right", "left", "backlinks", ...
inline std::string_view name(UiSplitDirection v) { return rpc::enum_name(v); }
inline std::string_view name(UiDockSide v) { return rpc::enum_name(v); }
inline std::string_view name(UiDockPanel v) { return rpc::enum_name(v); }

struct UiReadTabParams {
  std::optional<std::string> path{};
  std::optional<uint32_t> untitled_id{};

  static const rpc::RecordTable<UiReadTabParams>& table();
  static Result<UiReadTabParams> decode(Json&& args);
};

struct UiOpenNoteParams {
  std::string path{};
  std::optional<bool> background{};
  std::optional<uint32_t> line{};
  std::optional<bool> reveal{};
  std::optional<bool> raise{};

  static const rpc::RecordTable<UiOpenNoteParams>& table();
  static Result<UiOpenNoteParams> decode(Json&& args);
};

struct UiCloseTabParams {
  std::optional<std::string> path{};
  std::optional<uint32_t> untitled_id{};
  std::optional<uint32_t> pane_id{};

  static const rpc::RecordTable<UiCloseTabParams>& table();
  static Result<UiCloseTabParams> decode(Json&& args);
};

struct UiActivateTabParams {
  std::optional<std::string> path{};
  std::optional<uint32_t> untitled_id{};
  std::optional<uint32_t> pane_id{};

  static const rpc::RecordTable<UiActivateTabParams>& table();
  static Result<UiActivateTabParams> decode(Json&& args);
};

struct UiSplitPaneParams {
  UiSplitDirection direction{};

  static const rpc::RecordTable<UiSplitPaneParams>& table();
  static Result<UiSplitPaneParams> decode(Json&& args);
};

struct UiPaneParams {
  uint32_t pane_id{};

  static const rpc::RecordTable<UiPaneParams>& table();
  static Result<UiPaneParams> decode(Json&& args);
};

struct UiSetDockParams {
  UiDockSide side{};
  std::optional<bool> visible{};
  std::optional<UiDockPanel> panel{};

  static const rpc::RecordTable<UiSetDockParams>& table();
  static Result<UiSetDockParams> decode(Json&& args);
};

struct UiRevealParams {
  std::string path{};

  static const rpc::RecordTable<UiRevealParams>& table();
  static Result<UiRevealParams> decode(Json&& args);
};

struct UiFocusTagParams {
  std::string tag{};

  static const rpc::RecordTable<UiFocusTagParams>& table();
  static Result<UiFocusTagParams> decode(Json&& args);
};

struct UiGoToLineParams {
  uint32_t line{};
  std::optional<std::string> path{};

  static const rpc::RecordTable<UiGoToLineParams>& table();
  static Result<UiGoToLineParams> decode(Json&& args);
};

struct UiOpenHistoryParams {
  std::optional<std::string> path{};

  static const rpc::RecordTable<UiOpenHistoryParams>& table();
  static Result<UiOpenHistoryParams> decode(Json&& args);
};

struct UiResolveEditsParams {
  std::optional<std::string> path{};

  static const rpc::RecordTable<UiResolveEditsParams>& table();
  static Result<UiResolveEditsParams> decode(Json&& args);
};
// The record as the UI request's `params`: every field in field order, an absent optional field as
// null. Never fails (the JSON text is written later, by the UI request).
template <rpc::Record R>
Json to_params(const R& record) {
  return rpc::record_to_json(record);
}

}  // namespace quillo::mcp::tools
