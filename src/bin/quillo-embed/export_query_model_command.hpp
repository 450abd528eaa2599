#pragma once
// `export-query-model` writes the int8 query model folder from the app's downloaded model.

#include "options.hpp"

namespace quillo::embed_cli::export_query_model {

Result<bool> run(const Args& args);

}  // namespace quillo::embed_cli::export_query_model
