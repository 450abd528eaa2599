#pragma once
// The tags of one note: those written in its body and those listed under `tags` in its YAML front
// matter, in canonical form.

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quillo/notes/markdown.hpp"

namespace quillo::note_tags {

// Body and front-matter tags, without duplicates, sorted by bytes. Never fails: front matter that
// cannot be read only loses its own tags.
std::vector<std::string> get_note_tags(std::string_view text);

// `get_note_tags` and the wikilinks of the whole text (front matter included) in one reading.
struct TagsAndWikiLinks {
  std::vector<std::string> tags;
  std::vector<markdown::WikiLinkLine> link_lines;
};
TagsAndWikiLinks get_note_tags_and_wikilinks(std::string_view text);
// The same into `tags`, handing each line's wikilinks to `on_line` as it is read (as
// `markdown::extract_tags_and_wikilinks` does): a thread reading many notes reuses its memory.
void get_note_tags_and_wikilinks(std::string_view text, std::vector<std::string>& tags,
                                 const std::function<void(const markdown::WikiLinkLine&)>& on_line);

// Adds the valid tags listed under `tags` in the front matter's YAML `data` to `tags`.
void extract_frontmatter_tags_from_data(std::string_view data, std::set<std::string>& tags);

namespace detail {
// The same through the YAML parser alone (the function above reads simple front matter itself);
// tests compare the two.
void extract_frontmatter_tags_with_yaml(std::string_view data, std::set<std::string>& tags);
}  // namespace detail

}  // namespace quillo::note_tags
