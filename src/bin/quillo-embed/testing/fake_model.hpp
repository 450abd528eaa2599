#pragma once
// A fast, deterministic stand-in for the model, for the helper's tests.
//
// Every text gives a unit vector derived from its bytes. Texts steer the fake:
//   "fail:..."        the whole call fails
//   "throw:..."       the call throws std::bad_alloc, as the real model does when memory runs out
//   "layers:N ..."    N yield points for that text (default 2)
//   "wait-for-query"  keeps yielding until a query job has run inside this call (at most 60 s)
// An image path gives a vector from its file's bytes; a file that begins with "not an image"
// fails, one that begins with "throw" throws std::bad_alloc. Loading fails when the folder does not
// exist, and waits QUILLO_FAKE_LOAD_MS milliseconds when that is set (the fake program reads it).

#include "helper_model.hpp"

namespace quillo::serve::fake {

Result<std::unique_ptr<EmbedModel>> load(const std::filesystem::path& folder, pplx::Device, pplx::DType);

// The vector the fake gives for `text` (also usable by tests to check answers).
Vector text_vector(const std::string& text, bool query);

}  // namespace quillo::serve::fake
