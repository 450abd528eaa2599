/*
 * Tests the recognition of images in notes, from the text inside the brackets up to finished
 * spans. Tables first cover how a destination is cut out of embed and Markdown syntax, and which
 * destinations count as images. The later tests cover the helpers for titles and escapes, then the
 * recognisers that build on such rules and return spans with an end position.
 */
#include <gtest/gtest.h>

#include "../src/markdown_images.hpp"
#include "span_text.hpp"

namespace {

using namespace quillo::markdown;
using quillo::markdown::testing::describe;
using Opt = std::optional<std::string>;

// The second value is the caption, which falls back to the destination when the alias is missing
// or empty. A fragment is dropped from both. The extension must belong to a named file, so
// "pics/.png" fails, and so does "a.b/photo", whose dot is in the folder.
TEST(ImageReferences, EmbedDestinations) {
  struct Case {
    const char* inner;
    std::optional<EmbedDestination> out;
  } cases[] = {
      {"photo.PNG", EmbedDestination{"photo.PNG", "photo.PNG"}},
      {"photo.png|Holiday", EmbedDestination{"photo.png", "Holiday"}},
      {"photo.png|", EmbedDestination{"photo.png", "photo.png"}},
      {"photo.png#part", EmbedDestination{"photo.png", "photo.png"}},
      {" pics/a b.jpeg | Cap ", EmbedDestination{"pics/a b.jpeg", "Cap"}},
      {"x.tiff", EmbedDestination{"x.tiff", "x.tiff"}},
      {"notes.pdf", std::nullopt},
      {"Meeting notes", std::nullopt},
      {"pics/.png", std::nullopt},
      {"a.b/photo", std::nullopt},
      {"https://x.com/a.png", std::nullopt},
      {"/abs/a.png", std::nullopt},
      {"#frag.png", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(obsidian_image_destination(c.inner), c.out) << c.inner;
}

// A title is removed only when it is complete, so a lone quote stays part of the path. An opening
// angle bracket must be closed, and only a title may follow it.
TEST(ImageReferences, MarkdownDestinations) {
  struct Case {
    const char* inner;
    Opt out;
  } cases[] = {
      {"pics/a.png 'Title'", "pics/a.png"},
      {"pics/a.png \"Title\"", "pics/a.png"},
      {"<my pic.png> 'T'", "my pic.png"},
      {" <a.png> ", "a.png"},
      {"<>", std::nullopt},
      {"< >", std::nullopt},
      {"<a.png> junk", std::nullopt},
      {"<a.png", std::nullopt},
      {"my pic.png", "my pic.png"},
      {"a\\(1\\).png", "a(1).png"},
      {"a.png \"", "a.png \""},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(markdown_image_destination(c.inner), c.out) << c.inner;
}

// Inline images may be web addresses, while images on a line of their own must be relative paths.
// Query and fragment stay in a web address but do not hide its extension. A name without an
// extension, such as "diagram", passes both.
TEST(ImageReferences, Resolvers) {
  struct Case {
    const char* destination;
    Opt inline_path, line_path;
  } cases[] = {
      {"https://x.com/p.png?s=1#f", "https://x.com/p.png?s=1#f", std::nullopt},
      {"http://x.com/p.JPG", "http://x.com/p.JPG", std::nullopt},
      {"https://x.com/page", std::nullopt, std::nullopt},
      {"diagram", "diagram", "diagram"},
      {" a.png#frag ", "a.png", "a.png"},
      {"doc.pdf", std::nullopt, std::nullopt},
      {"/abs/a.png", std::nullopt, std::nullopt},
      {"ftp://x/a.png", std::nullopt, std::nullopt},
      {"#only", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(markdown_inline_image_path(c.destination), c.inline_path) << c.destination;
    EXPECT_EQ(supported_relative_markdown_image_path(c.destination), c.line_path) << c.destination;
  }
}

TEST(ImageReferences, TitlesAndEscapes) {
  // The result is the length of what precedes the title and the space before it: "a.png" has 5
  // characters. Without that space the quotes belong to the path.
  EXPECT_EQ(trailing_wrapped_segment_prefix("a.png \"T\"", '"', '"'), 5u);
  EXPECT_EQ(trailing_wrapped_segment_prefix("a b.png 'T x'", '\'', '\''), 7u);
  EXPECT_FALSE(trailing_wrapped_segment_prefix("a.png \"", '"', '"'));
  EXPECT_FALSE(trailing_wrapped_segment_prefix("a.png", '"', '"'));
  EXPECT_FALSE(trailing_wrapped_segment_prefix("a.png\"T\"", '"', '"'));
  EXPECT_EQ(unescape_markdown_destination("a\\b\\\\c"), "ab\\c");
  EXPECT_EQ(unescape_markdown_destination("end\\"), "end\\");
  EXPECT_TRUE(is_supported_image_extension("WebP"));
  EXPECT_FALSE(is_supported_image_extension("pngx"));
  EXPECT_FALSE(is_supported_image_extension(""));
}

TEST(ImageReferences, Recognisers) {
  std::string text = "x ![[a.png|A]] y";
  // The search position 2 indexes the text, while the base 10 only shifts the spans. So end is 14,
  // an index into the text, and the opening "![[" at 2 to 5 is reported as 12 to 15.
  auto embed = parse_obsidian_image_embed(text, 2, 10);
  ASSERT_TRUE(embed);
  EXPECT_EQ(embed->end, 14u);
  EXPECT_EQ(embed->spans, (std::vector<Span>{{span::Syntax{}, 12, 15},
                                             {span::Image{"A", "a.png"}, 15, 22},
                                             {span::Syntax{}, 22, 24}}));
  EXPECT_FALSE(parse_obsidian_image_embed("![[a.png", 0, 0));
  EXPECT_FALSE(parse_obsidian_image_embed("![[]]", 0, 0));
  EXPECT_FALSE(parse_obsidian_image_embed("![[a\n.png]]", 0, 0));
  EXPECT_FALSE(parse_obsidian_image_embed("![[a", 0, 0));

  std::string md = "![alt [x]](a.png \"T\") rest";
  auto image = parse_standalone_markdown_image(md, 3);
  ASSERT_TRUE(image);
  // The image covers bytes 0 to 21, so with base 3 its single span runs from 3 to 24. The nested
  // brackets stay in the alt text, and the title is left out of the path.
  EXPECT_EQ(image->end, 21u);
  EXPECT_EQ(image->spans, (std::vector<Span>{{span::Image{"alt [x]", "a.png"}, 3, 24}}));
  EXPECT_FALSE(parse_standalone_markdown_image("![x](doc.pdf)", 0));
  EXPECT_FALSE(parse_standalone_markdown_image("![x](https://x.com/a.png)", 0));
  EXPECT_FALSE(parse_standalone_markdown_image("![x] (a.png)", 0));
  EXPECT_FALSE(parse_standalone_markdown_image("![x](a.png", 0));

  // The closers belong to one text, so they are built from the same string that is parsed below.
  BracketClosers closers(md);
  // The resolver receives the destination with its title already removed, and what it returns
  // becomes the path of the span unchanged.
  auto custom = parse_markdown_image_with_path_resolver(
      md, 0, 0, [](std::string_view d) -> std::optional<std::string> { return "<" + std::string(d) + ">"; },
      closers);
  ASSERT_TRUE(custom);
  EXPECT_EQ(describe(md, custom->spans), (std::vector<std::string>{"Image[alt [x]|<a.png>]:![alt [x]](a.png \"T\")"}));
}

}  // namespace
