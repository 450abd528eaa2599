#pragma once
// The fourteen request records of the vault tools. Each record's field table (table()) drives its
// decoder and its published input schema; see schema.hpp for the calls:
//
//   rpc::input_schema<tools::NotePathRequest>()              the published inputSchema
//   rpc::decode_tool_arguments<tools::NotePathRequest>(args)  arguments -> record, or the message
//
// A plain member is a required key; a std::optional member is optional (missing or null).

#include <cstdint>
#include <optional>
#include <string>

#include "rpc/schema.hpp"

namespace quillo::mcp::tools {

using rpc::decode_record;
using rpc::field;
using rpc::RecordTable;

struct ListNotesRequest {
  std::optional<std::string> folder;
  std::optional<uint64_t> limit;

  static const RecordTable<ListNotesRequest>& table();
  static Result<ListNotesRequest> decode(Json&& args);
};

struct FindNotesRequest {
  std::string query;
  std::optional<uint64_t> limit;

  static const RecordTable<FindNotesRequest>& table();
  static Result<FindNotesRequest> decode(Json&& args);
};

struct SearchNotesRequest {
  std::string query;
  std::optional<uint64_t> limit;

  static const RecordTable<SearchNotesRequest>& table();
  static Result<SearchNotesRequest> decode(Json&& args);
};

struct NotePathRequest {
  std::string path;

  static const RecordTable<NotePathRequest>& table();
  static Result<NotePathRequest> decode(Json&& args);
};

struct CreateNoteRequest {
  std::string folder;
  std::string name;
  std::optional<std::string> content;

  static const RecordTable<CreateNoteRequest>& table();
  static Result<CreateNoteRequest> decode(Json&& args);
};

struct WriteNoteRequest {
  std::string path;
  std::string content;

  static const RecordTable<WriteNoteRequest>& table();
  static Result<WriteNoteRequest> decode(Json&& args);
};

struct EditNoteRequest {
  std::string path;
  std::string old_str;
  std::string new_str;
  std::optional<bool> replace_all;

  static const RecordTable<EditNoteRequest>& table();
  static Result<EditNoteRequest> decode(Json&& args);
};

struct MoveNoteRequest {
  std::string from;
  std::string to;

  static const RecordTable<MoveNoteRequest>& table();
  static Result<MoveNoteRequest> decode(Json&& args);
};

struct TagRequest {
  std::string tag;

  static const RecordTable<TagRequest>& table();
  static Result<TagRequest> decode(Json&& args);
};

struct ResolveLinkRequest {
  std::string target;
  std::optional<std::string> source;

  static const RecordTable<ResolveLinkRequest>& table();
  static Result<ResolveLinkRequest> decode(Json&& args);
};

struct ViewImageRequest {
  std::string image;
  std::optional<std::string> note;

  static const RecordTable<ViewImageRequest>& table();
  static Result<ViewImageRequest> decode(Json&& args);
};

struct SearchImagesRequest {
  std::string query;
  std::optional<uint64_t> limit;

  static const RecordTable<SearchImagesRequest>& table();
  static Result<SearchImagesRequest> decode(Json&& args);
};

struct SearchNotesSemanticRequest {
  std::string query;
  std::optional<uint64_t> limit;

  static const RecordTable<SearchNotesSemanticRequest>& table();
  static Result<SearchNotesSemanticRequest> decode(Json&& args);
};

struct ReadNoteVersionRequest {
  std::string path;
  std::string version;

  static const RecordTable<ReadNoteVersionRequest>& table();
  static Result<ReadNoteVersionRequest> decode(Json&& args);
};
}  // namespace quillo::mcp::tools
