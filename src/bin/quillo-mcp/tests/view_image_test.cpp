// view_image through a real quillo-mcp process.

#include "mcp_process.hpp"
#include "quillo/test_support/temp.hpp"
#include "vault_tools.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace quillo::mcp::testing {
namespace {
namespace fs = std::filesystem;

// libpng hands over the file in pieces; each is appended to the string that tiny_png registered as
// the io pointer.
void png_write(png_structp png, png_bytep data, png_size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), n);
}
// Nothing to flush, since each piece goes straight into the string.
void png_flush(png_structp) {}

// Builds a valid PNG in memory. Tests use different sizes to tell from the "(4x3, ...)" text which
// file was found.
std::string tiny_png(uint32_t w, uint32_t h) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, png_write, png_flush);
  png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // Three bytes a pixel at 8 bits a channel: a width of 4 needs a row of 12 bytes. The same grey
  // row serves for each line.
  std::vector<png_byte> row(w * 3, 90);
  for (uint32_t y = 0; y < h; ++y) png_write_row(png, row.data());
  // Writes the closing chunk; without it the file would be cut short.
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// Creates the parent folders first, so fixtures can name nested paths in any order.
void put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  test_support::write_file(p, bytes);
}

class ViewImage : public VaultTools {
 protected:
  void SetUp() override {
    // The base class prepares the home before files go in, and start() comes last so the server
    // meets a finished vault.
    VaultTools::SetUp();
    home.write_note("Projects/Plan.md", "![[diagram.png]]\n");
    put(home.vault() / "images" / "photo.png", tiny_png(4, 3));
    put(home.vault() / "Projects" / "diagram.png", tiny_png(2, 2));
    // Same name as the image beside Plan.md but 5x5 instead of 2x2, so the size shows which one a
    // lookup chose.
    put(home.vault() / "attachments" / "diagram.png", tiny_png(5, 5));
    put(home.vault() / "logo.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
    // A real image outside the vault, so the link below is not dangling and must be refused for
    // where it leads.
    put(home.dir() / "outside.png", tiny_png(1, 1));
    fs::create_symlink(home.dir() / "outside.png", home.vault() / "images" / "leak.png");
    start();
  }
};

TEST_F(ViewImage, FindsImagesAsTheAppDoes) {
  struct Case {
    Json args;
    std::string first_text;
  } cases[] = {
      {{{"image", "![[photo.png]]"}}, "images/photo.png (4x3, image/png)"},
      {{{"image", "  ![alt](images/photo.png)  "}}, "images/photo.png (4x3, image/png)"},
      {{{"image", "images/photo.png"}}, "images/photo.png (4x3, image/png)"},
      // The attachments folder of the note's own folder comes before the note's folder itself.
      {{{"image", "![[diagram.png]]"}, {"note", "Projects/Plan.md"}}, "attachments/diagram.png (5x5, image/png)"},
      {{{"image", "Projects/diagram.png"}}, "Projects/diagram.png (2x2, image/png)"},
  };
  for (const auto& c : cases) {
    Json r = server->call_tool("view_image", c.args);
    ASSERT_TRUE(r.contains("content")) << r.dump();
    ASSERT_FALSE(r["isError"].get<bool>()) << c.args.dump() << ": " << r.dump();
    // First a text line with path, size and type, then the image itself.
    ASSERT_EQ(r["content"].size(), 2u);
    EXPECT_EQ(r["content"][0]["text"], c.first_text) << c.args.dump();
    EXPECT_EQ(r["content"][1]["type"], "image");
    EXPECT_EQ(r["content"][1]["mimeType"], "image/png");
  }
  // An SVG comes back as its source in a second text item, and its caption has no pixel size.
  Json svg = server->call_tool("view_image", {{"image", "logo.svg"}});
  ASSERT_EQ(svg["content"].size(), 2u) << svg.dump();
  EXPECT_EQ(svg["content"][0]["text"], "logo.svg (SVG source)");
  EXPECT_EQ(svg["content"][1]["text"], "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
}

// Two refusals are told apart: input that is no vault reference at all, and a proper reference
// that matches no file.
TEST_F(ViewImage, RefusesWhatIsNotAVaultImage) {
  struct Case {
    std::string image;
    std::string text;
  } cases[] = {
      {"![x](https://example.com/a.png)", "`![x](https://example.com/a.png)` is not a vault image reference."},
      {"   ", "`   ` is not a vault image reference."},
      {"../outside.png", "No image in the vault matches `../outside.png`."},
      {"images/missing.png", "No image in the vault matches `images/missing.png`."},
      // A link inside the vault that leads out does not count.
      {"images/leak.png", "No image in the vault matches `images/leak.png`."},
      // A NUL would cut the path short: neither the image under another name nor the note as
      // an image.
      {"photo.png%00.md", "`photo.png%00.md` is not a vault image reference."},
      {"Projects/Plan.md%00.png", "`Projects/Plan.md%00.png` is not a vault image reference."},
      {"![x](images/photo.png%00.txt)", "`![x](images/photo.png%00.txt)` is not a vault image reference."},
  };
  for (const auto& c : cases) {
    Json r = server->call_tool("view_image", {{"image", c.image}});
    ASSERT_TRUE(r.contains("content")) << r.dump();
    EXPECT_TRUE(r["isError"].get<bool>()) << c.image;
    // The message quotes the input as it was given, with its spaces and with %00 still encoded.
    EXPECT_EQ(r["content"][0]["text"], c.text);
  }
  // The note is checked too: one that leads out of the vault fails the call. Only the flag is
  // tested, not the wording.
  Json bad_note = server->call_tool("view_image", {{"image", "photo.png"}, {"note", "../x.md"}});
  EXPECT_TRUE(bad_note["isError"].get<bool>()) << bad_note.dump();
}

}  // namespace
}  // namespace quillo::mcp::testing
