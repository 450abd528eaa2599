#pragma once
// The semantic search tools' results: each hit as the agent sees it, with vault-relative paths.

#include "paths.hpp"
#include "rpc/rpc.hpp"

#include <quillo/embeddings/search.hpp>

namespace quillo::mcp::tools {

// The score widened to a double (0.1f is written 0.10000000149011612); null when not finite.
Json score_json(float score);

// {path, heading, line_start, line_end, preview, score}
Json note_hit_json(const PathRules& rules, const embeddings::NoteChunkEmbeddingMatch& hit);
// {image_path, note_path, note_paths, score}
Json image_hit_json(const PathRules& rules, const embeddings::ImageEmbeddingMatch& hit);

}  // namespace quillo::mcp::tools
