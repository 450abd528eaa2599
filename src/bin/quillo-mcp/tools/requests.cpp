#include "requests.hpp"

namespace quillo::mcp::tools {

const RecordTable<ListNotesRequest>& ListNotesRequest::table() {
  using R = ListNotesRequest;
  static const RecordTable<R> t{"ListNotesRequest", {}, {
      field("folder", &R::folder,
            "Vault-relative folder to list, e.g. `projects/2026`. Omit or leave\nempty to list the whole vault."),
      field("limit", &R::limit,
            "Maximum number of paths to return (default 500)."),
  }};
  return t;
}
Result<ListNotesRequest> ListNotesRequest::decode(Json&& args) { return decode_record<ListNotesRequest>(std::move(args)); }

const RecordTable<FindNotesRequest>& FindNotesRequest::table() {
  using R = FindNotesRequest;
  static const RecordTable<R> t{"FindNotesRequest", {}, {
      field("query", &R::query,
            "Fuzzy filename query, e.g. `roadmap` or `proj/road`."),
      field("limit", &R::limit,
            "Maximum number of matches to return (default 20)."),
  }};
  return t;
}
Result<FindNotesRequest> FindNotesRequest::decode(Json&& args) { return decode_record<FindNotesRequest>(std::move(args)); }

const RecordTable<SearchNotesRequest>& SearchNotesRequest::table() {
  using R = SearchNotesRequest;
  static const RecordTable<R> t{"SearchNotesRequest", {}, {
      field("query", &R::query,
            "Text to search for in note contents."),
      field("limit", &R::limit,
            "Maximum number of matching lines to return (default 30)."),
  }};
  return t;
}
Result<SearchNotesRequest> SearchNotesRequest::decode(Json&& args) { return decode_record<SearchNotesRequest>(std::move(args)); }

const RecordTable<NotePathRequest>& NotePathRequest::table() {
  using R = NotePathRequest;
  static const RecordTable<R> t{"NotePathRequest", {}, {
      field("path", &R::path,
            "Vault-relative path of the note, e.g. `projects/roadmap.md`."),
  }};
  return t;
}
Result<NotePathRequest> NotePathRequest::decode(Json&& args) { return decode_record<NotePathRequest>(std::move(args)); }

const RecordTable<CreateNoteRequest>& CreateNoteRequest::table() {
  using R = CreateNoteRequest;
  static const RecordTable<R> t{"CreateNoteRequest", {}, {
      field("folder", &R::folder,
            "Vault-relative folder the note goes in. Use an empty string for the\nvault root."),
      field("name", &R::name,
            "File name for the new note; `.md` is appended when missing."),
      field("content", &R::content,
            "Initial markdown content. Omit to create an empty note."),
  }};
  return t;
}
Result<CreateNoteRequest> CreateNoteRequest::decode(Json&& args) { return decode_record<CreateNoteRequest>(std::move(args)); }

const RecordTable<WriteNoteRequest>& WriteNoteRequest::table() {
  using R = WriteNoteRequest;
  static const RecordTable<R> t{"WriteNoteRequest", {}, {
      field("path", &R::path,
            "Vault-relative path of an existing note."),
      field("content", &R::content,
            "Full replacement content for the note, including any frontmatter."),
  }};
  return t;
}
Result<WriteNoteRequest> WriteNoteRequest::decode(Json&& args) { return decode_record<WriteNoteRequest>(std::move(args)); }

const RecordTable<EditNoteRequest>& EditNoteRequest::table() {
  using R = EditNoteRequest;
  static const RecordTable<R> t{"EditNoteRequest", {}, {
      field("path", &R::path,
            "Vault-relative path of an existing note."),
      field("old_str", &R::old_str,
            "Exact text to find. Include enough surrounding context to make it\nunique unless `replace_all` is set."),
      field("new_str", &R::new_str,
            "Text to put in its place. Use an empty string to delete the match."),
      field("replace_all", &R::replace_all,
            "Replace every occurrence instead of requiring exactly one\n(default false)."),
  }};
  return t;
}
Result<EditNoteRequest> EditNoteRequest::decode(Json&& args) { return decode_record<EditNoteRequest>(std::move(args)); }

const RecordTable<MoveNoteRequest>& MoveNoteRequest::table() {
  using R = MoveNoteRequest;
  static const RecordTable<R> t{"MoveNoteRequest", {}, {
      field("from", &R::from,
            "Vault-relative path of the note to move."),
      field("to", &R::to,
            "New vault-relative path, ending in `.md`. Missing folders are created."),
  }};
  return t;
}
Result<MoveNoteRequest> MoveNoteRequest::decode(Json&& args) { return decode_record<MoveNoteRequest>(std::move(args)); }

const RecordTable<TagRequest>& TagRequest::table() {
  using R = TagRequest;
  static const RecordTable<R> t{"TagRequest", {}, {
      field("tag", &R::tag,
            "Tag name, with or without the leading `#`. Nested tags use\n`parent/child` and match their descendants too."),
  }};
  return t;
}
Result<TagRequest> TagRequest::decode(Json&& args) { return decode_record<TagRequest>(std::move(args)); }

const RecordTable<ResolveLinkRequest>& ResolveLinkRequest::table() {
  using R = ResolveLinkRequest;
  static const RecordTable<R> t{"ResolveLinkRequest", {}, {
      field("target", &R::target,
            "Wikilink text, with or without the surrounding `[[ ]]`."),
      field("source", &R::source,
            "Vault-relative path of the note containing the link, used to resolve\nlinks relative to that note's folder."),
  }};
  return t;
}
Result<ResolveLinkRequest> ResolveLinkRequest::decode(Json&& args) { return decode_record<ResolveLinkRequest>(std::move(args)); }

const RecordTable<ViewImageRequest>& ViewImageRequest::table() {
  using R = ViewImageRequest;
  static const RecordTable<R> t{"ViewImageRequest", {}, {
      field("image", &R::image,
            "A markdown image reference (`![[photo.webp]]` or\n`![alt](images/photo.png)`) or a plain vault-relative image path."),
      field("note", &R::note,
            "Vault-relative path of the note the reference came from, so\nnote-relative references resolve correctly."),
  }};
  return t;
}
Result<ViewImageRequest> ViewImageRequest::decode(Json&& args) { return decode_record<ViewImageRequest>(std::move(args)); }

const RecordTable<SearchImagesRequest>& SearchImagesRequest::table() {
  using R = SearchImagesRequest;
  static const RecordTable<R> t{"SearchImagesRequest", {}, {
      field("query", &R::query,
            "Describe the image you are looking for, e.g. `whiteboard sketch of the\nlogin flow`."),
      field("limit", &R::limit,
            "Maximum number of images to return (default 10)."),
  }};
  return t;
}
Result<SearchImagesRequest> SearchImagesRequest::decode(Json&& args) { return decode_record<SearchImagesRequest>(std::move(args)); }

const RecordTable<SearchNotesSemanticRequest>& SearchNotesSemanticRequest::table() {
  using R = SearchNotesSemanticRequest;
  static const RecordTable<R> t{"SearchNotesSemanticRequest", {}, {
      field("query", &R::query,
            "Describe what the note is about, e.g. `why we dropped the queue\nrewrite`."),
      field("limit", &R::limit,
            "Maximum number of notes to return (default 10)."),
  }};
  return t;
}
Result<SearchNotesSemanticRequest> SearchNotesSemanticRequest::decode(Json&& args) { return decode_record<SearchNotesSemanticRequest>(std::move(args)); }

const RecordTable<ReadNoteVersionRequest>& ReadNoteVersionRequest::table() {
  using R = ReadNoteVersionRequest;
  static const RecordTable<R> t{"ReadNoteVersionRequest", {}, {
      field("path", &R::path,
            "Vault-relative path of the note."),
      field("version", &R::version,
            "Snapshot id exactly as returned by `list_note_history`."),
  }};
  return t;
}
Result<ReadNoteVersionRequest> ReadNoteVersionRequest::decode(Json&& args) { return decode_record<ReadNoteVersionRequest>(std::move(args)); }
}  // namespace quillo::mcp::tools
