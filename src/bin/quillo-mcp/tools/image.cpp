// view_image: a vault image as an MCP image item (or SVG source as text).

#include <filesystem>

#include "quillo/images/payload.hpp"
#include "quillo/notes/image_paths.hpp"
#include "quillo/notes/markdown.hpp"
#include "context.hpp"
#include "table.hpp"

namespace quillo::mcp::tools {
namespace fs = std::filesystem;

namespace {

// The path of the first image span of `line`, or the line itself when it holds none.
std::string image_reference(std::string_view line) {
  markdown::MarkdownParser parser;
  markdown::ParsedLine parsed = parser.parse_line(line);
  for (const auto& span : parsed.spans)
    if (const auto* image = std::get_if<markdown::span::Image>(&span.kind)) return image->path;
  return std::string(line);
}

}  // namespace

ToolOutcome view_image(Context& ctx, ViewImageRequest req) {
  return with_vault(ctx, [&](VaultCell::Guard& v) -> ToolOutcome {
    std::optional<fs::path> note_folder;
    if (req.note) {
      auto note = v->resolve_note_path(*req.note);
      if (!note) return tool_error(note.error().message());
      const fs::path& p = *note;
      if (p.has_parent_path()) note_folder = p.parent_path();
    }

    std::string reference = image_reference(trim_white_space(req.image));
    if (!image_paths::normalize_markdown_image_path(reference))
      return tool_error("`" + req.image + "` is not a vault image reference.");
    auto root = v->open_root();
    if (!root) return tool_error("No image in the vault matches `" + req.image + "`.");
    auto found = image_paths::resolve_image_path(reference, *root, note_folder);
    if (!found) return tool_error("No image in the vault matches `" + req.image + "`.");
    std::string relative = v->relative_path(*found);

    // Read as found, from the vault: a link swapped in meanwhile is not followed out.
    auto loaded = images::load_image_payload(*found, *root);
    if (!loaded) return tool_error(loaded.error().to_string());
    images::ImagePayload& payload = *loaded;
    ToolResult result;
    if (auto* svg = std::get_if<images::SvgSource>(&payload)) {
      result.content.push_back(text_content(relative + " (SVG source)"));
      result.content.push_back(text_content(std::move(svg->text)));
      return result;
    }
    auto& image = std::get<images::ImageData>(payload);
    result.content.push_back(text_content(relative + " (" + std::to_string(image.width) + "x" +
                                          std::to_string(image.height) + ", " + image.mime + ")"));
    Json item = Json::object();
    item["type"] = "image";
    item["data"] = std::move(image.data);
    item["mimeType"] = image.mime;
    result.content.push_back(std::move(item));
    return result;
  });
}

}  // namespace quillo::mcp::tools
