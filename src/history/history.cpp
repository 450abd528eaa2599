#include "quillo/history/history.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sqlite3.h>

#include <optional>
#include <string>

#include "quillo/base/fs.hpp"
#include "quillo/base/json_reader.hpp"
#include "quillo/base/utf8.hpp"
#include "quillo/filesystem/hash.hpp"
#include "quillo/journal/journal.hpp"
#include "quillo/protocol/protocol.hpp"
#include "quillo/sqlite/sqlite.hpp"
#include "quillo/filesystem/state.hpp"

namespace quillo::history {

namespace {

// Short, so that a database the app keeps busy delays a save only briefly.
constexpr int kBusyTimeoutMs = 20;

std::optional<sqlite::Connection> open_read_only(const std::filesystem::path& file) {
  auto db = sqlite::Connection::open(file, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  if (!db.ok()) return std::nullopt;
  if (!db->set_busy_timeout(kBusyTimeoutMs).ok()) return std::nullopt;
  return std::move(*db);
}

// The first row's first column as text, for a query with at most one text parameter.
std::optional<std::string> first_text(sqlite::Connection& db, std::string_view sql,
                                      const std::optional<std::string>& param) {
  auto st = db.prepare(sql);
  if (!st.ok()) return std::nullopt;
  if (param && !st->bind_text(1, *param).ok()) return std::nullopt;
  auto row = st->step();
  if (!row.ok() || !*row) return std::nullopt;
  return st->column_text(0);
}

// The two databases a pruning consults: the journal, for the vault's configuration, and the
// history database it names.
struct Opened {
  sqlite::Connection journal;
  sqlite::Connection history;
};

std::optional<Opened> open_databases(const std::filesystem::path& vault) {
  auto folder = filesystem::state_directory(vault);
  if (!folder.ok()) return std::nullopt;

  auto journal = open_read_only(*folder / "journal.sqlite3");
  if (!journal) return std::nullopt;
  auto config_text =
      first_text(*journal, "SELECT value FROM meta WHERE key='configuration'", std::nullopt);
  if (!config_text) return std::nullopt;
  auto config = json::from_text<journal::Configuration>(*config_text);
  if (!config.ok()) return std::nullopt;

  auto history = open_read_only(*folder / journal::history_database_name(config->vault_id));
  if (!history) return std::nullopt;
  return Opened{std::move(*journal), std::move(*history)};
}

// The snapshot's hash against the manifest of its uploaded archive; `open_snapshot` is called
// only once the databases have answered.
template <typename Open>
bool archived_in(sqlite::Connection& history, const std::filesystem::path& vault,
                 const std::filesystem::path& snapshot, const Open& open_snapshot) {
  auto relative = quillo::fs::relative_under(snapshot, vault);
  if (!relative) return false;
  const std::string rel = relative->generic_string();
  if (!utf8::is_valid(rel)) return false;  // "Invalid history path"

  auto manifest_text = first_text(
      history,
      "SELECT archives.manifest FROM sources JOIN archives ON archives.id=sources.revision_id "
      "WHERE sources.path=? AND archives.uploaded=1",
      rel);
  if (!manifest_text) return false;
  auto manifest = protocol::parse_manifest(*manifest_text);
  if (!manifest.ok()) return false;

  const Result<quillo::fs::UniqueFd> file = open_snapshot();
  if (!file.ok()) return false;
  auto file_hash = filesystem::hash_descriptor(file->get(), "over the sync limit");
  if (!file_hash.ok()) return false;
  return *file_hash == filesystem::hex(manifest->content_hash.data(), manifest->content_hash.size());
}

}  // namespace

struct PruneCheck::Databases {
  Opened opened;
};

PruneCheck::PruneCheck(std::filesystem::path vault) : vault_(std::move(vault)) {}

PruneCheck::~PruneCheck() = default;

bool PruneCheck::can_prune(const std::filesystem::path& snapshot, const quillo::fs::Folder& snapshot_folder) {
  if (!tried_) {
    tried_ = true;
    if (auto opened = open_databases(vault_)) open_ = std::make_unique<Databases>(Databases{std::move(*opened)});
  }
  if (!open_) return false;
  return archived_in(open_->opened.history, vault_, snapshot, [&]() -> Result<quillo::fs::UniqueFd> {
    // The listing saw a regular file, but something else may stand there now: the open never
    // waits, and only a regular file is hashed (the hash reads no more than its bound).
    auto file = snapshot_folder.open_regular(snapshot.filename().native(), quillo::fs::kAnySize);
    if (!file) return std::move(file).error();
    return std::move(file->fd);
  });
}

}  // namespace quillo::history
