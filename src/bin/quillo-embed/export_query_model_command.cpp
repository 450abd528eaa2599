/*
 * Parses the output folder from the arguments, passes it with the app's model folder and revision
 * to the exporter, and prints a summary of what was written. Errors from parsing or from the
 * export go back to the caller unprinted.
 */
#include "export_query_model_command.hpp"

#include <cstdio>
#include <optional>

#include "quillo/assets/model_assets.hpp"
#include "quillo/pplx/query_export.hpp"

namespace quillo::embed_cli::export_query_model {

Result<bool> run(const Args& args) {
  std::optional<std::string> out;
  // A repeated --out is accepted and the last one wins.
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--out") return Error("unknown option `" + args[i] + "`");
    auto v = option_value(args, i);
    if (!v) return std::move(v).error();
    out = std::move(*v);
  }
  // Checked before the export starts, so a missing folder name writes nothing.
  if (!out) return Error("`export-query-model` needs --out <dir>");
  // Always the app's own model folder: the export is of what the app downloaded.
  auto summary = pplx::export_query_model(assets::model_dir(), *out, assets::kModelRevision);
  if (!summary) return std::move(summary).error();
  std::printf("wrote %s: %llu bytes of weights, %llu int8 matrices with row scales, %llu f16 tensors, %llu f32 tensor\n",
              out->c_str(), (unsigned long long)summary->weight_bytes, (unsigned long long)summary->int8_matrices,
              (unsigned long long)summary->f16_tensors, (unsigned long long)summary->f32_tensors);
  return true;
}

}  // namespace quillo::embed_cli::export_query_model
