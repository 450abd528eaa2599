#pragma once
// The journal's database itself, for the journal's tests, which read and set its rows directly.

#include "quillo/journal/journal.hpp"
#include "quillo/sqlite/sqlite.hpp"

namespace quillo::journal {

struct JournalInternal {
  static sqlite::Connection& connection(Journal& journal) { return journal.db_; }
};

}  // namespace quillo::journal
