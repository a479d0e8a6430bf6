/*
 * Runs SQL on one SQLite connection and turns its failures into Error values with string codes.
 * Calls such as exec_v and query_v take the connection's mutex and go on to the _locked functions;
 * a Tx calls those directly, because run_transaction holds the mutex while the Tx is in use. A
 * statement comes from a cache of prepared statements, gets its values bound without copying, is
 * stepped, then reset and unbound before the table watches are settled. Once SQLite has rolled an
 * open transaction back by itself, later statements in it are refused.
 */
#include "db/sqlite.h"

#include "db/relations.h"
#include "db/writing_as.h"

#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <mutex>
#include <utility>

namespace qirova::db {
namespace {

// Must run before another call on the connection, which could replace the stored error code and
// message. A null db, possible when opening fails, leaves only rc to go by. Masking with 0xff
// strips the extended part: a NOT NULL failure is 1299, and 1299 & 0xff is 19, SQLITE_CONSTRAINT.
Error sql_error(sqlite3* db, int rc, std::string_view sql) {
  int ext = db ? sqlite3_extended_errcode(db) : rc;
  std::string code = "SQLITE_ERROR";
  if (ext == SQLITE_CONSTRAINT_UNIQUE || ext == SQLITE_CONSTRAINT_PRIMARYKEY) code = "SQLITE_CONSTRAINT_UNIQUE";
  else if ((rc & 0xff) == SQLITE_CONSTRAINT) code = "SQLITE_CONSTRAINT";
  else if ((rc & 0xff) == SQLITE_BUSY) code = "SQLITE_BUSY";
  else if ((rc & 0xff) == SQLITE_READONLY) code = "SQLITE_READONLY";
  else if ((rc & 0xff) == SQLITE_CANTOPEN) code = "SQLITE_CANTOPEN";
  else if ((rc & 0xff) == SQLITE_CORRUPT) code = "SQLITE_CORRUPT";
  else if ((rc & 0xff) == SQLITE_NOTADB) code = "SQLITE_NOTADB";
  // The kinds after which SQLite may have rolled the whole transaction back itself.
  else if ((rc & 0xff) == SQLITE_FULL) code = "SQLITE_FULL";
  else if ((rc & 0xff) == SQLITE_IOERR) code = "SQLITE_IOERR";
  else if ((rc & 0xff) == SQLITE_NOMEM) code = "SQLITE_NOMEM";
  else if ((rc & 0xff) == SQLITE_ABORT) code = "SQLITE_ABORT";
  else if ((rc & 0xff) == SQLITE_INTERRUPT) code = "SQLITE_INTERRUPT";
  else if ((rc & 0xff) == SQLITE_LOCKED) code = "SQLITE_LOCKED";
  std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  // A declared relation's trigger refused the write (db/relations.h).
  if (ext == SQLITE_CONSTRAINT_TRIGGER)
    if (auto rel = relation_refusal_code(msg); !rel.empty()) {
      // The relation's own code replaces the general constraint code, so callers can tell which
      // rule refused the write.
      code = std::string(rel);
      if (rel == kWriterBannedCode || rel == kWriterRemovedCode) note_writer_refusal(rel);
    }
  (void)sql;
  return Error{code, msg};
}

// The values outlive the statement's use of them: every caller resets the statement
// and clears its bindings before the values go, so SQLite need not copy them.
int bind_all(sqlite3_stmt* s, std::span<const Value> args) {
  // SQLite numbers parameters from 1. Binding stops at the first failure, such as more values than
  // placeholders; placeholders without a value stay NULL. An empty string still has a non-null
  // data pointer, so it is bound as empty text and not as NULL.
  int i = 1;
  for (const auto& v : args) {
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::nullptr_t>(v)) rc = sqlite3_bind_null(s, i);
    else if (auto p = std::get_if<int64_t>(&v)) rc = sqlite3_bind_int64(s, i, *p);
    else if (auto d = std::get_if<double>(&v)) rc = sqlite3_bind_double(s, i, *d);
    else if (auto t = std::get_if<std::string>(&v))
      rc = sqlite3_bind_text64(s, i, t->data(), t->size(), SQLITE_STATIC, SQLITE_UTF8);
    else if (auto b = std::get_if<Blob>(&v))
      rc = sqlite3_bind_blob64(s, i, b->bytes.data(), b->bytes.size(), SQLITE_STATIC);
    if (rc != SQLITE_OK) return rc;
    ++i;
  }
  return SQLITE_OK;
}

// Location of the outermost CallSite alive on this thread; statement traces carry it.
thread_local const std::source_location* t_call_site = nullptr;

}  // namespace

// Only the outermost object sets the pointer, so a helper's own CallSite does not hide its
// caller's. The location is not copied and must outlive this object.
CallSite::CallSite(const std::source_location& w) {
  if (!t_call_site) {
    t_call_site = &w;
    owner_ = true;
  }
}
CallSite::~CallSite() {
  if (owner_) t_call_site = nullptr;
}
const std::source_location* CallSite::current() { return t_call_site; }

int Row::columns() const { return sqlite3_column_count(s_); }
std::string_view Row::name(int i) const {
  const char* n = sqlite3_column_name(s_, i);
  return n ? n : "";
}
bool Row::is_null(int i) const { return sqlite3_column_type(s_, i) == SQLITE_NULL; }
int64_t Row::i64(int i) const { return sqlite3_column_int64(s_, i); }
double Row::f64(int i) const { return sqlite3_column_double(s_, i); }
// The view points into SQLite's memory and ends with the next step or reset, so keep text()
// instead for longer use. The text is fetched before its byte count, because fetching may convert
// the value and change its length. NULL gives an empty view; opt_text tells the two apart.
std::string_view Row::text_view(int i) const {
  auto p = reinterpret_cast<const char*>(sqlite3_column_text(s_, i));
  if (!p) return {};
  return std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(s_, i)));
}
std::string Row::text(int i) const { return std::string(text_view(i)); }
std::optional<std::string> Row::opt_text(int i) const {
  if (is_null(i)) return std::nullopt;
  return text(i);
}
std::optional<int64_t> Row::opt_i64(int i) const {
  if (is_null(i)) return std::nullopt;
  return i64(i);
}
// Chooses by the type stored in this row, which in SQLite may differ from the column's declared
// type. NULL takes the default branch.
Value Row::value(int i) const {
  switch (sqlite3_column_type(s_, i)) {
    case SQLITE_INTEGER: return i64(i);
    case SQLITE_FLOAT: return f64(i);
    case SQLITE_TEXT: return text(i);
    case SQLITE_BLOB: {
      // SQLite returns a null pointer for a zero-length blob, and std::string must not be built
      // from one.
      auto p = static_cast<const char*>(sqlite3_column_blob(s_, i));
      return Blob{std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(s_, i)))};
    }
    default: return nullptr;
  }
}

// Must run before the first connection opens: sqlite3_config is refused once the library is
// initialised. Repeated or concurrent calls do the work once.
void prepare_sqlite() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Nothing reads SQLite's memory statistics; kept, they cost a global lock on every one
    // of its allocations (thousands when a connection reads the schema).
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    sqlite3_initialize();
  });
}

namespace {

// `path` as a "file:" URI with `query`: every byte but the unreserved ones and '/' escaped, and
// an absolute path written "file:///abs", never read as an authority.
std::string snapshot_uri(std::string_view path, std::string_view query) {
  std::string out = path.starts_with('/') ? "file://" : "file:";
  for (unsigned char ch : path) {
    const bool plain = std::isalnum(ch) || ch == '/' || ch == '-' || ch == '.' || ch == '_' || ch == '~';
    if (plain) out += char(ch);
    else out += fmt::format("%{:02X}", ch);
  }
  return out + "?" + std::string(query);
}

}  // namespace

Result<std::unique_ptr<Db>> Db::open(const std::string& path, Access access) {
  std::string name = path;
  // Switches off SQLite's own mutex for the connection, so use from several threads depends on
  // mu_.
  int flags = SQLITE_OPEN_NOMUTEX;
  switch (access) {
    case Access::Create: flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE; break;
    case Access::Existing: flags |= SQLITE_OPEN_READWRITE; break;
    case Access::Live: flags |= SQLITE_OPEN_READONLY; break;
    case Access::Snapshot: {
      flags |= SQLITE_OPEN_READONLY;
      struct stat wal {};
      // With no WAL beside it, the file is opened as immutable, which needs no locks or helper
      // files. An immutable open would ignore a WAL and miss the commits in it, so when one exists
      // the plain read-only open is used.
      if (::stat((path + "-wal").c_str(), &wal) != 0) {
        name = snapshot_uri(path, "immutable=1");
        flags |= SQLITE_OPEN_URI;
      }
      break;
    }
  }
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &raw, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error e = sql_error(raw, rc, "");
    // SQLite usually returns a handle even when opening fails, and it must be closed; its error is
    // read first.
    sqlite3_close_v2(raw);
    return std::unexpected(e);
  }
  // Passes on the caller's path, not the URI, so path() can be used to open the same file again.
  return adopt(raw, path);
}

bool Db::read_only() {
  std::lock_guard lk(mu_);
  return sqlite3_db_readonly(db_, "main") == 1;
}

// writing_as(): the account this thread writes for (db/writing_as.h), NULL for none. The
// triggers that read it are the connection's own (TEMP), so other programs opening the
// file never meet the name.
static void writing_as_fn(sqlite3_context* c, int, sqlite3_value**) {
  // SQLITE_TRANSIENT makes SQLite copy the id, since the result is used after this function
  // returns.
  if (const std::string_view id = writing_as_account(); !id.empty())
    sqlite3_result_text64(c, id.data(), id.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  else
    sqlite3_result_null(c);
}

// Takes ownership of raw, which the destructor closes. Extended codes are switched on before any
// statement runs, because sql_error needs them to tell unique and trigger failures from other
// constraints.
std::unique_ptr<Db> Db::adopt(sqlite3* raw, std::string path) {
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_create_function_v2(raw, "writing_as", 0, SQLITE_UTF8, nullptr, writing_as_fn, nullptr, nullptr, nullptr);
  return std::unique_ptr<Db>(new Db(raw, std::move(path)));
}

bool TableWatch::covers(std::string_view table) const {
  for (const auto& t : tables_)
    if (t.size() == table.size() && std::equal(t.begin(), t.end(), table.begin(), [](char a, char b) {
          // Folds ASCII capitals in SQLite's table name only, so the watch's own names must be
          // given in lower case.
          return a == (b >= 'A' && b <= 'Z' ? char(b - 'A' + 'a') : b);
        }))
      return true;
  return false;
}

std::shared_ptr<const TableWatch> Db::watch_tables(std::vector<std::string> tables) {
  auto w = std::make_shared<TableWatch>();
  w->tables_ = std::move(tables);
  std::lock_guard lk(mu_);
  // A connection has a single update hook, so the first watch installs it and later ones share it.
  // The hook keeps the Db's address, so the object must stay where it is.
  if (watches_.empty())
    sqlite3_update_hook(
        db_,
        [](void* self, int op, const char* database, const char* table, sqlite3_int64 rowid) {
          on_row_change(self, op, database, table, rowid);
        },
        this);
  watches_.push_back(w);
  return w;
}

// Runs inside sqlite3_step, on the thread holding the connection lock.
void Db::on_row_change(void* self, int, const char*, const char* table, int64_t) {
  auto* d = static_cast<Db*>(self);
  for (auto& w : d->watches_) {
    if (!w->covers(table)) continue;
    // Rises at once, so reads inside the open transaction see the change; the pending flags ask
    // for one more rise when it ends.
    w->gen_.fetch_add(1, std::memory_order_acq_rel);
    w->pending_ = true;
    d->watch_pending_ = true;
  }
}

// Runs after statements and acts only once no transaction is open. A copy read before the end may
// hold rows that a rollback removed. For example, an insert raises the generation from 5 to 6, a
// reader caches the uncommitted row under 6, and the rollback raises it to 7, making that copy
// stale.
void Db::settle_watches_locked() {
  if (!watch_pending_ || !sqlite3_get_autocommit(db_)) return;
  watch_pending_ = false;
  for (auto& w : watches_) {
    if (!w->pending_) continue;
    w->pending_ = false;
    w->gen_.fetch_add(1, std::memory_order_acq_rel);
  }
}

Db::~Db() {
  // Statements go first, because sqlite3_close_v2 keeps the connection alive while any remain.
  for (auto& [k, s] : cache_) sqlite3_finalize(s);
  sqlite3_close_v2(db_);
}

// The cache owns the returned statement: callers reset it and clear its bindings but never
// finalize it. Only the first statement in the text is compiled; exec_script is the way to run
// several.
sqlite3_stmt* Db::prepare_locked(std::string_view sql, Error* err) {
  thread_local std::string key;  // the lookup reuses one buffer instead of allocating
  key.assign(sql);
  auto it = cache_.find(key);
  if (it != cache_.end()) return it->second;
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &s, nullptr);
  if (rc != SQLITE_OK || !s) {
    *err = sql_error(db_, rc, sql);
    if (s) sqlite3_finalize(s);
    // Empty text or a lone comment compiles with SQLITE_OK but gives no statement, so the error
    // needs its own message.
    if (rc == SQLITE_OK) *err = Error{"SQLITE_ERROR", "empty statement"};
    return nullptr;
  }
  // Bounded cache: statements built from variable IN-lists must not grow it for ever.
  // A statement still stepping (a query whose row callback runs this one) stays.
  if (cache_.size() > 512) {
    // The new statement is not in the cache yet, so this sweep cannot finalize it.
    for (auto it2 = cache_.begin(); it2 != cache_.end();) {
      if (sqlite3_stmt_busy(it2->second)) {
        ++it2;
        continue;
      }
      sqlite3_finalize(it2->second);
      it2 = cache_.erase(it2);
    }
  }
  cache_.emplace(std::string(sql), s);
  return s;
}

namespace {
thread_local std::string_view t_expected_unique;
}  // namespace

// Saves the outer expectation and restores it on leaving, so guards can nest. Only a view is kept,
// so the text must outlive the guard.
ExpectedUnique::ExpectedUnique(std::string_view columns) : prev_(std::exchange(t_expected_unique, columns)) {}
ExpectedUnique::~ExpectedUnique() { t_expected_unique = prev_; }
// SQLite names the columns in its message, so "users.email" matches "UNIQUE constraint failed:
// users.email".
bool ExpectedUnique::covers(const Error& e) {
  return !t_expected_unique.empty() && is_unique_violation(e) &&
         e.message.find(t_expected_unique) != std::string::npos;
}

Result<int64_t> Db::exec_locked(std::string_view sql, std::span<const Value> args) {
  if (!observer_) return exec_plain(sql, args);
  auto start = std::chrono::steady_clock::now();
  auto r = exec_plain(sql, args);
  StatementTrace tr{sql, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count(),
                    r ? *r : 0, r ? nullptr : &r.error(), t_call_site};
  // The mark is for the observer only; the caller still gets the error.
  tr.expected = tr.error && ExpectedUnique::covers(*tr.error);
  // The observer runs with the connection lock held.
  observer_(tr);
  return r;
}

Status Db::lost_transaction_locked() const {
  // Autocommit being on while tx_open_ is set means the transaction has ended underneath its
  // function. Without this check, the next write would commit on its own.
  if (!tx_open_ || !sqlite3_get_autocommit(db_)) return {};
  return fail("SQLITE_ABORT",
              "the transaction was rolled back by SQLite after an earlier failure in it; nothing more runs in it");
}

Result<int64_t> Db::exec_plain(std::string_view sql, std::span<const Value> args) {
  if (auto lost = lost_transaction_locked(); !lost) return std::unexpected(lost.error());
  Error err;
  sqlite3_stmt* s = prepare_locked(sql, &err);
  if (!s) return std::unexpected(err);
  int rc = bind_all(s, args);
  if (rc == SQLITE_OK) {
    // Rows are dropped, but stepping goes on to the end so that a statement returning rows
    // finishes its work.
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    }
  }
  if (rc != SQLITE_DONE) {
    // The error is read before the reset and the cleanup that follow.
    Error e = sql_error(db_, rc, sql);
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    settle_watches_locked();
    return std::unexpected(e);
  }
  last_id_ = sqlite3_last_insert_rowid(db_);
  // Only INSERT, UPDATE and DELETE set this count; after other statements it still holds the
  // earlier one.
  int64_t changes = sqlite3_changes64(db_);
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  settle_watches_locked();
  return changes;
}

Status Db::query_locked(std::string_view sql, std::span<const Value> args, const RowFn& fn) {
  if (!observer_) return query_plain(sql, args, fn, nullptr);
  auto start = std::chrono::steady_clock::now();
  int64_t rows = 0;
  auto r = query_plain(sql, args, fn, &rows);
  StatementTrace tr{sql, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count(),
                    rows, r ? nullptr : &r.error(), t_call_site};
  tr.expected = tr.error && ExpectedUnique::covers(*tr.error);
  observer_(tr);
  return r;
}

Status Db::query_plain(std::string_view sql, std::span<const Value> args, const RowFn& fn, int64_t* rows) {
  if (auto lost = lost_transaction_locked(); !lost) return lost;
  Error err;
  sqlite3_stmt* s = prepare_locked(sql, &err);
  if (!s) return std::unexpected(err);
  int rc = bind_all(s, args);
  if (rc == SQLITE_OK) {
    Row row(s);
    try {
      while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        // The callback runs with the lock held and the statement in mid-step, so the Row must not
        // be kept after it returns.
        fn(row);
        if (rows) ++*rows;
      }
    } catch (...) {
      // The bound values are the caller's and about to go: let go of them now.
      sqlite3_reset(s);
      sqlite3_clear_bindings(s);
      throw;
    }
  }
  if (rc != SQLITE_DONE) {
    Error e = sql_error(db_, rc, sql);
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    settle_watches_locked();
    return std::unexpected(e);
  }
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  settle_watches_locked();
  return {};
}

Status Db::script_locked(std::string_view sql) {
  if (auto lost = lost_transaction_locked(); !lost) return lost;
  char* msg = nullptr;
  // sqlite3_exec needs a terminating zero, which a string_view does not promise.
  std::string text(sql);
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
  // Settled on failure too, since statements before the failing one may already have committed.
  settle_watches_locked();
  if (rc != SQLITE_OK) {
    Error e = sql_error(db_, rc, sql);
    if (msg) {
      e.message = msg;
      sqlite3_free(msg);
    }
    return std::unexpected(e);
  }
  return {};
}

Result<int64_t> Db::exec_v(std::string_view sql, std::span<const Value> args) {
  std::lock_guard lk(mu_);
  return exec_locked(sql, args);
}
Status Db::query_v(std::string_view sql, std::span<const Value> args, const RowFn& fn) {
  std::lock_guard lk(mu_);
  return query_locked(sql, args, fn);
}
// Another thread may insert between a caller's statement and this call; exec_id_v reads the id
// under the same lock as its statement.
int64_t Db::last_insert_id() {
  std::lock_guard lk(mu_);
  return last_id_;
}
Result<int64_t> Db::exec_id_v(std::string_view sql, std::span<const Value> args, int64_t* last_id) {
  std::lock_guard lk(mu_);
  auto r = exec_locked(sql, args);
  if (r && last_id) *last_id = last_id_;
  return r;
}
Status Db::exec_script(std::string_view sql) {
  std::lock_guard lk(mu_);
  return script_locked(sql);
}

// BEGIN IMMEDIATE takes the write lock at the start, so a function that reads first cannot be
// refused the lock at its first write.
Status Db::transaction(const std::function<Status(Tx&)>& fn) { return run_transaction("BEGIN IMMEDIATE", fn); }

// BEGIN DEFERRED takes no lock until the first statement needs one; from the first read on, the
// reads share one state of the database.
Status Db::read_transaction(const std::function<Status(Tx&)>& fn) { return run_transaction("BEGIN DEFERRED", fn); }

Status Db::run_transaction(const char* begin, const std::function<Status(Tx&)>& fn) {
  std::lock_guard lk(mu_);
  if (tx_open_ || !sqlite3_get_autocommit(db_)) {
    // Already inside a transaction on this thread: nest as a savepoint (never a transaction
    // of its own in the place of one SQLite rolled back).
    if (auto lost = lost_transaction_locked(); !lost) return lost;
    Tx tx(*this);
    // The new Tx starts at depth 1, so its first savepoint is "sp2". An outer savepoint may have
    // the same name; SQLite then picks the innermost.
    tx.depth_ = 1;
    return tx.savepoint(fn);
  }
  if (auto st = script_locked(begin); !st) return st;
  Tx tx(*this);
  Status st;
  // Set only after BEGIN has worked, since an open flag with autocommit on would read as a lost
  // transaction.
  tx_open_ = true;
  try {
    st = fn(tx);
  } catch (const std::exception& ex) {
    st = fail(std::string("exception in transaction: ") + ex.what());
  } catch (...) {
    st = fail("exception in transaction");
  }
  // After SQLITE_FULL, IOERR, NOMEM or a trigger's RAISE(ROLLBACK) SQLite may have rolled the
  // whole transaction back; fn may have gone on past that failure (it held it for a statement's
  // own), but what it meant to commit is gone: a failure, never a success.
  Status lost = lost_transaction_locked();
  tx_open_ = false;
  // There is nothing left to roll back here. The function's own error is kept if it gave one; a
  // success is turned into the loss.
  if (!lost) return st ? lost : st;
  if (!st) {
    (void)script_locked("ROLLBACK");
    return st;
  }
  // A COMMIT that fails, for instance as busy, can leave the transaction open; rolling back frees
  // the connection for the next one.
  if (auto c = script_locked("COMMIT"); !c) {
    (void)script_locked("ROLLBACK");
    return c;
  }
  return {};
}

// Takes no lock because run_transaction already holds it; a Tx must therefore not be used after
// its function returns or from another thread.
Result<int64_t> Tx::exec_v(std::string_view sql, std::span<const Value> args) { return db_.exec_locked(sql, args); }
Status Tx::query_v(std::string_view sql, std::span<const Value> args, const RowFn& fn) {
  return db_.query_locked(sql, args, fn);
}
int64_t Tx::last_insert_id() { return db_.last_id_; }
Result<int64_t> Tx::exec_id_v(std::string_view sql, std::span<const Value> args, int64_t* last_id) {
  auto r = db_.exec_locked(sql, args);
  if (r && last_id) *last_id = db_.last_id_;
  return r;
}
Status Tx::exec_script(std::string_view sql) { return db_.script_locked(sql); }

Status Tx::savepoint(const std::function<Status(Tx&)>& fn) {
  // Nested levels become sp1, sp2 and so on; the depth drops again at the end, so savepoints run
  // one after another reuse a name.
  std::string name = "sp" + std::to_string(++depth_);
  if (auto st = db_.script_locked("SAVEPOINT " + name); !st) {
    --depth_;
    return st;
  }
  Status st;
  try {
    st = fn(*this);
  } catch (const std::exception& ex) {
    st = fail(std::string("exception in savepoint: ") + ex.what());
  }
  // ROLLBACK TO undoes the work but leaves the savepoint on SQLite's stack, so RELEASE has to
  // follow.
  if (!st) {
    (void)db_.script_locked("ROLLBACK TO " + name);
    (void)db_.script_locked("RELEASE " + name);
  } else if (auto r = db_.script_locked("RELEASE " + name); !r) {
    st = r;
  }
  --depth_;
  return st;
}

// Inside a transaction the work becomes a savepoint, so its failure can be undone without ending
// the outer one. The cast relies on a Querier that is not a Tx being a Db.
Status atomically(Querier& q, const std::function<Status(Tx&)>& fn) {
  if (auto* tx = dynamic_cast<Tx*>(&q)) return tx->savepoint(fn);
  return static_cast<Db&>(q).transaction(fn);
}

// For example, 3 gives "?,?,?" and 0 gives an empty string.
std::string placeholders(size_t n) {
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    if (i) s += ',';
    s += '?';
  }
  return s;
}

// Also true for a duplicate primary key, as sql_error gives both the same code.
bool is_unique_violation(const Error& e) { return e.code == "SQLITE_CONSTRAINT_UNIQUE"; }

}  // namespace qirova::db
