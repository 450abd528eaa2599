#pragma once
// The twelve parameter records of the ui_* tools and their three enums. Like the vault request
// records (requests.hpp), each record's field table drives its decoder and its input schema; it
// also gives the record's `params` object for the UI request:
//
//   tools::input_schema<ui_ipc::UiSetDockParams>()              the published inputSchema
//   tools::decode_tool_arguments<ui_ipc::UiSetDockParams>(args)  arguments -> record, or the message
//   ui_ipc::to_params(record)                                    every key in field order, absent
//                                                                optional fields as null, enum
//                                                                values as their names
//
// A plain member is a required key; a std::optional member is optional (missing or null).

#include <cstdint>
#include <optional>
#include <string>

#include "schema.hpp"

namespace quillo::ui_ipc {

using tools::json;

enum class UiSplitDirection : uint8_t { right, down };
enum class UiDockSide : uint8_t { left, right };
enum class UiDockPanel : uint8_t { files, tags, starred, backlinks, agent };

// Definition name, description and value names (in order) of each enum.
const tools::EnumInfo& enum_info(UiSplitDirection);
const tools::EnumInfo& enum_info(UiDockSide);
const tools::EnumInfo& enum_info(UiDockPanel);

// The value's wire name: "right", "left", "backlinks", ...
inline std::string_view name(UiSplitDirection v) { return tools::enum_name(v); }
inline std::string_view name(UiDockSide v) { return tools::enum_name(v); }
inline std::string_view name(UiDockPanel v) { return tools::enum_name(v); }

struct UiReadTabParams {
  std::optional<std::string> path{};
  std::optional<uint32_t> untitled_id{};

  static const tools::RecordTable<UiReadTabParams>& table();
  static Result<UiReadTabParams> decode(tools::json&& args);
};

struct UiOpenNoteParams {
  std::string path{};
  std::optional<bool> background{};
  std::optional<uint32_t> line{};
  std::optional<bool> reveal{};
  std::optional<bool> raise{};

  static const tools::RecordTable<UiOpenNoteParams>& table();
  static Result<UiOpenNoteParams> decode(tools::json&& args);
};

struct UiCloseTabParams {
  std::optional<std::string> path{};
  std::optional<uint32_t> untitled_id{};
  std::optional<uint32_t> pane_id{};

  static const tools::RecordTable<UiCloseTabParams>& table();
  static Result<UiCloseTabParams> decode(tools::json&& args);
};

struct UiActivateTabParams {
  std::optional<std::string> path{};
  std::optional<uint32_t> untitled_id{};
  std::optional<uint32_t> pane_id{};

  static const tools::RecordTable<UiActivateTabParams>& table();
  static Result<UiActivateTabParams> decode(tools::json&& args);
};

struct UiSplitPaneParams {
  UiSplitDirection direction{};

  static const tools::RecordTable<UiSplitPaneParams>& table();
  static Result<UiSplitPaneParams> decode(tools::json&& args);
};

struct UiPaneParams {
  uint32_t pane_id{};

  static const tools::RecordTable<UiPaneParams>& table();
  static Result<UiPaneParams> decode(tools::json&& args);
};

struct UiSetDockParams {
  UiDockSide side{};
  std::optional<bool> visible{};
  std::optional<UiDockPanel> panel{};

  static const tools::RecordTable<UiSetDockParams>& table();
  static Result<UiSetDockParams> decode(tools::json&& args);
};

struct UiRevealParams {
  std::string path{};

  static const tools::RecordTable<UiRevealParams>& table();
  static Result<UiRevealParams> decode(tools::json&& args);
};

struct UiFocusTagParams {
  std::string tag{};

  static const tools::RecordTable<UiFocusTagParams>& table();
  static Result<UiFocusTagParams> decode(tools::json&& args);
};

struct UiGoToLineParams {
  uint32_t line{};
  std::optional<std::string> path{};

  static const tools::RecordTable<UiGoToLineParams>& table();
  static Result<UiGoToLineParams> decode(tools::json&& args);
};

struct UiOpenHistoryParams {
  std::optional<std::string> path{};

  static const tools::RecordTable<UiOpenHistoryParams>& table();
  static Result<UiOpenHistoryParams> decode(tools::json&& args);
};

struct UiResolveEditsParams {
  std::optional<std::string> path{};

  static const tools::RecordTable<UiResolveEditsParams>& table();
  static Result<UiResolveEditsParams> decode(tools::json&& args);
};
// The record as the UI request's `params`: every field in field order, an absent optional field as
// null. Never fails (the JSON text is written later, by the UI request).
template <tools::Record R>
json to_params(const R& record) {
  return tools::record_to_json(record);
}

}  // namespace quillo::ui_ipc
