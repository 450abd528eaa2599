// UI parameter records as the `params` of a UI request, and the enums' names.

#include <gtest/gtest.h>

#include "tools/ui_params.hpp"

namespace quillo::mcp::tools {
namespace {

TEST(UiParams, WritesEveryFieldInOrderWithNullsForAbsentOnes) {
  UiOpenNoteParams open;
  open.path = "projects/roadmap.md";
  open.line = 12;
  open.raise = true;
  EXPECT_EQ(to_params(open).dump(),
            R"({"path":"projects/roadmap.md","background":null,"line":12,"reveal":null,"raise":true})");

  EXPECT_EQ(to_params(UiSetDockParams{UiDockSide::left, {}, {}}).dump(),
            R"({"side":"left","visible":null,"panel":null})");
  EXPECT_EQ(to_params(UiSetDockParams{UiDockSide::right, false, UiDockPanel::backlinks}).dump(),
            R"({"side":"right","visible":false,"panel":"backlinks"})");
  EXPECT_EQ(to_params(UiReadTabParams{}).dump(), R"({"path":null,"untitled_id":null})");
  EXPECT_EQ(to_params(UiReadTabParams{"a.md", 4294967295u}).dump(),
            R"({"path":"a.md","untitled_id":4294967295})");
  EXPECT_EQ(to_params(UiCloseTabParams{{}, 3, 1}).dump(), R"({"path":null,"untitled_id":3,"pane_id":1})");
  EXPECT_EQ(to_params(UiActivateTabParams{"a.md", {}, {}}).dump(),
            R"({"path":"a.md","untitled_id":null,"pane_id":null})");
  EXPECT_EQ(to_params(UiSplitPaneParams{UiSplitDirection::down}).dump(), R"({"direction":"down"})");
  EXPECT_EQ(to_params(UiPaneParams{0}).dump(), R"({"pane_id":0})");
  EXPECT_EQ(to_params(UiRevealParams{"../out.md"}).dump(), R"({"path":"../out.md"})");
  EXPECT_EQ(to_params(UiFocusTagParams{"#été"}).dump(), "{\"tag\":\"#été\"}");
  EXPECT_EQ(to_params(UiGoToLineParams{7, {}}).dump(), R"({"line":7,"path":null})");
  EXPECT_EQ(to_params(UiOpenHistoryParams{}).dump(), R"({"path":null})");
  EXPECT_EQ(to_params(UiResolveEditsParams{"a.md"}).dump(), R"({"path":"a.md"})");
}

// What an agent sends comes out in the record's field order, whatever order it used, and
// keys the record does not have are not passed on.
TEST(UiParams, DecodedArgumentsBecomeParams) {
  auto decoded = rpc::decode_tool_arguments<UiOpenNoteParams>(
      Json::parse(R"({"raise":true,"unknown":1,"path":"x.md","reveal":null})"));
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(to_params(*decoded).dump(),
            R"({"path":"x.md","background":null,"line":null,"reveal":null,"raise":true})");
}

}  // namespace
}  // namespace quillo::mcp::tools
