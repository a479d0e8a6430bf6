#pragma once
// A small RAII layer over SQLite's C API. One connection per process; every
// statement and transaction holds the connection's lock while it runs. Only
// bound parameters reach SQL.
#include <cstdint>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace qirova::db {

struct Blob {
  std::string bytes;
};
using Value = std::variant<std::nullptr_t, int64_t, double, std::string, Blob>;

// Converts C++ values to bind values. std::optional<T> binds NULL when empty.
inline Value to_value(std::nullptr_t) { return nullptr; }
inline Value to_value(bool b) { return int64_t(b ? 1 : 0); }
inline Value to_value(int v) { return int64_t(v); }
inline Value to_value(long v) { return int64_t(v); }
inline Value to_value(long long v) { return int64_t(v); }
inline Value to_value(unsigned v) { return int64_t(v); }
inline Value to_value(unsigned long v) { return int64_t(v); }
inline Value to_value(double v) { return v; }
inline Value to_value(const char* s) { return std::string(s); }
inline Value to_value(std::string_view s) { return std::string(s); }
inline Value to_value(const std::string& s) { return s; }
inline Value to_value(std::string&& s) { return std::move(s); }
inline Value to_value(Blob b) { return b; }
inline Value to_value(Value v) { return v; }
template <class T>
Value to_value(const std::optional<T>& o) {
  return o ? to_value(*o) : Value(nullptr);
}

// One result row; valid only inside the callback that receives it.
class Row {
 public:
  explicit Row(sqlite3_stmt* s) : s_(s) {}
  int columns() const;
  std::string_view name(int i) const;
  bool is_null(int i) const;
  int64_t i64(int i) const;
  double f64(int i) const;
  std::string text(int i) const;        // NULL reads as ""
  std::string_view text_view(int i) const;
  std::optional<std::string> opt_text(int i) const;
  std::optional<int64_t> opt_i64(int i) const;
  bool boolean(int i) const { return i64(i) != 0; }
  Value value(int i) const;

 private:
  sqlite3_stmt* s_;
};

using RowFn = std::function<void(const Row&)>;

// Statement text plus the place in the code that issued it (for the query log).
// Converts implicitly from the usual string types, so callers just pass text.
struct Sql {
  std::string_view text;
  std::source_location where;
  Sql(const char* s, std::source_location w = std::source_location::current()) : text(s), where(w) {}
  Sql(std::string_view s, std::source_location w = std::source_location::current()) : text(s), where(w) {}
  Sql(const std::string& s, std::source_location w = std::source_location::current()) : text(s), where(w) {}
};

// Marks the statement issuer of the current thread for the duration of one call;
// the outermost mark wins, so helpers built on exec/query report their caller.
class CallSite {
 public:
  explicit CallSite(const std::source_location& w);
  ~CallSite();
  CallSite(const CallSite&) = delete;
  CallSite& operator=(const CallSite&) = delete;
  // The issuer of the statement now running on this thread, if marked.
  static const std::source_location* current();

 private:
  bool owner_ = false;
};

// Anything that runs statements: the connection itself (one statement at a time,
// locking per call) or an open transaction (already holding the lock).
class Querier {
 public:
  virtual ~Querier() = default;
  // Runs one statement; returns the number of changed rows.
  virtual Result<int64_t> exec_v(std::string_view sql, std::span<const Value> args) = 0;
  // Runs one statement and calls fn for each row.
  virtual Status query_v(std::string_view sql, std::span<const Value> args, const RowFn& fn) = 0;
  // Row id of the last insert made through this querier.
  virtual int64_t last_insert_id() = 0;
  // Runs one statement; returns the changed row count and stores the row id of
  // the last insert in *last_id, both read under the same lock.
  virtual Result<int64_t> exec_id_v(std::string_view sql, std::span<const Value> args, int64_t* last_id) = 0;
  // Runs several statements without parameters (schema work only).
  virtual Status exec_script(std::string_view sql) = 0;
  virtual bool in_transaction() const = 0;

  template <class... A>
  Result<int64_t> exec(Sql sql, A&&... a) {
    CallSite site(sql.where);
    Value vs[] = {Value(nullptr), to_value(std::forward<A>(a))...};
    return exec_v(sql.text, std::span<const Value>(vs + 1, sizeof...(A)));
  }
  template <class... A>
  Status query(Sql sql, const RowFn& fn, A&&... a) {
    CallSite site(sql.where);
    Value vs[] = {Value(nullptr), to_value(std::forward<A>(a))...};
    return query_v(sql.text, std::span<const Value>(vs + 1, sizeof...(A)), fn);
  }
  // First column of the first row, if any.
  template <class... A>
  Result<std::optional<int64_t>> scalar_int(Sql sql, A&&... a) {
    std::optional<int64_t> out;
    auto st = query(sql, [&](const Row& r) { if (!out && !r.is_null(0)) out = r.i64(0); }, std::forward<A>(a)...);
    if (!st) return std::unexpected(st.error());
    return out;
  }
  template <class... A>
  Result<std::optional<std::string>> scalar_text(Sql sql, A&&... a) {
    std::optional<std::string> out;
    auto st = query(sql, [&](const Row& r) { if (!out && !r.is_null(0)) out = r.text(0); }, std::forward<A>(a)...);
    if (!st) return std::unexpected(st.error());
    return out;
  }
};

class Tx;

// A counter that rises whenever a row of one of its tables changes through the
// connection: once when the change is made and once more when the transaction that
// made it ends (commit or rollback). A cache built from reads started at
// generation g stays valid while generation() == g, so a copy read from a snapshot
// taken just before a commit is never mistaken for a fresh one.
// Not seen: changes made by other connections or processes, and a DELETE without
// WHERE on a table with no trigger or foreign key (SQLite's truncate shortcut).
class TableWatch {
 public:
  uint64_t generation() const { return gen_.load(std::memory_order_acquire); }
  // For writes the connection cannot see (another process): forces a rebuild.
  void bump() { gen_.fetch_add(1, std::memory_order_acq_rel); }
  bool covers(std::string_view table) const;

 private:
  friend class Db;
  std::vector<std::string> tables_;
  std::atomic<uint64_t> gen_{1};
  bool pending_ = false;  // changed inside a transaction still open (connection lock held)
};

// What the statement observer sees of one finished statement (never its parameters).
struct StatementTrace {
  std::string_view sql;
  double elapsed_ms = 0;
  int64_t rows = 0;             // changed rows, or rows returned by a query
  const Error* error = nullptr;  // set when the statement failed
  const std::source_location* where = nullptr;  // the issuing code, when known
  bool expected = false;  // the failure is one its caller expects and answers (ExpectedUnique)
};
using StatementObserver = std::function<void(const StatementTrace&)>;

// While one lives on this thread, a statement that fails on the unique key `columns` (as SQLite
// names it: "messages.author_id, messages.client_msg_id") is an answer its caller expects and
// handles (a resend found by its key), not a fault: the statement observer is told so.
class ExpectedUnique {
 public:
  explicit ExpectedUnique(std::string_view columns);
  ~ExpectedUnique();
  ExpectedUnique(const ExpectedUnique&) = delete;
  ExpectedUnique& operator=(const ExpectedUnique&) = delete;
  // Whether `e` is the failure one alive on this thread expects.
  static bool covers(const Error& e);

 private:
  std::string_view prev_;
};

// SQLite's process-wide set-up, which the first connection would otherwise do, ahead of it. Any
// thread may call it, any number of times; later callers wait for the first.
void prepare_sqlite();

// The connection. Thread-safe: every call takes the connection lock.
class Db final : public Querier {
 public:
  // How a file is opened. Every connection of the server and of its start-up is made here.
  enum class Access {
    Create,    // read and write; the file is made when missing
    Existing,  // read and write; a missing file is an error, never made
    // Read only, the file as it is: with a write-ahead log beside it the log is read (never
    // checkpointed); without one the file is read as immutable, so no -wal or -shm is made.
    Snapshot,
    // Read only, the live file: other connections' commits are seen (a side connection that
    // asks PRAGMA data_version). A missing file is an error, never made.
    Live,
  };
  // Opens the file; applies no pragmas. A failure's code names SQLite's kind of it
  // ("SQLITE_CANTOPEN", "SQLITE_NOTADB", ...).
  static Result<std::unique_ptr<Db>> open(const std::string& path, Access access = Access::Create);
  // Whether the connection can only read the file (write-protected for this process).
  bool read_only();
  // Takes over a connection opened elsewhere (no mutex of SQLite's own, nothing else using it).
  static std::unique_ptr<Db> adopt(sqlite3* raw, std::string path);
  ~Db() override;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  Result<int64_t> exec_v(std::string_view sql, std::span<const Value> args) override;
  Status query_v(std::string_view sql, std::span<const Value> args, const RowFn& fn) override;
  int64_t last_insert_id() override;
  Result<int64_t> exec_id_v(std::string_view sql, std::span<const Value> args, int64_t* last_id) override;
  Status exec_script(std::string_view sql) override;
  bool in_transaction() const override { return false; }

  // Runs fn inside BEGIN IMMEDIATE ... COMMIT, holding the connection for the
  // whole time. fn's failure (or a failed COMMIT) rolls back and is returned; a
  // transaction SQLite rolled back itself fails too, whatever fn returns.
  Status transaction(const std::function<Status(Tx&)>& fn);
  // Runs fn inside BEGIN DEFERRED ... COMMIT, holding the connection for the whole
  // time: for several reads that must see one moment, with one lock acquisition
  // (and one file lock) instead of one per statement. Inside a transaction already
  // open on this thread it nests as a savepoint. fn's failure rolls back and is returned.
  Status read_transaction(const std::function<Status(Tx&)>& fn);

  const std::string& path() const { return path_; }
  sqlite3* raw() { return db_; }
  // Called after every statement run through exec/query (under the connection
  // lock, so it must not use the connection). Set before the handle is shared.
  void set_statement_observer(StatementObserver fn) { observer_ = std::move(fn); }
  // A watch over the named tables (lower-case names), alive as long as the connection.
  std::shared_ptr<const TableWatch> watch_tables(std::vector<std::string> tables);

 private:
  friend class Tx;
  explicit Db(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}
  Result<int64_t> exec_locked(std::string_view sql, std::span<const Value> args);
  Status query_locked(std::string_view sql, std::span<const Value> args, const RowFn& fn);
  Result<int64_t> exec_plain(std::string_view sql, std::span<const Value> args);
  Status query_plain(std::string_view sql, std::span<const Value> args, const RowFn& fn, int64_t* rows);
  Status script_locked(std::string_view sql);
  sqlite3_stmt* prepare_locked(std::string_view sql, Error* err);
  Status run_transaction(const char* begin, const std::function<Status(Tx&)>& fn);
  // A failure once SQLite has rolled back the transaction run_transaction opened: every
  // statement after that is refused, so none of them commits on its own.
  Status lost_transaction_locked() const;
  static void on_row_change(void* self, int op, const char* database, const char* table, int64_t rowid);
  // After a statement: once no transaction is open, the pending watches rise again.
  void settle_watches_locked();

  sqlite3* db_;
  std::string path_;
  std::recursive_mutex mu_;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
  int64_t last_id_ = 0;
  StatementObserver observer_;
  std::vector<std::shared_ptr<TableWatch>> watches_;
  bool watch_pending_ = false;
  bool tx_open_ = false;  // run_transaction's BEGIN is open (connection lock held)
};

// An open transaction; statements through it run under the held lock.
class Tx final : public Querier {
 public:
  Result<int64_t> exec_v(std::string_view sql, std::span<const Value> args) override;
  Status query_v(std::string_view sql, std::span<const Value> args, const RowFn& fn) override;
  int64_t last_insert_id() override;
  Result<int64_t> exec_id_v(std::string_view sql, std::span<const Value> args, int64_t* last_id) override;
  Status exec_script(std::string_view sql) override;
  bool in_transaction() const override { return true; }
  // A nested savepoint: fn's failure rolls back to it and is returned.
  Status savepoint(const std::function<Status(Tx&)>& fn);
  Db& db() { return db_; }

 private:
  friend class Db;
  explicit Tx(Db& d) : db_(d) {}
  Db& db_;
  int depth_ = 0;
};

// Runs fn atomically: a new transaction on a Db, a savepoint inside a Tx.
Status atomically(Querier& q, const std::function<Status(Tx&)>& fn);

// Expands to "?,?,?" with n placeholders (for IN lists; callers cut lists into runs of 500).
std::string placeholders(size_t n);
// True when the error came from a UNIQUE or PRIMARY KEY constraint.
bool is_unique_violation(const Error& e);

}  // namespace qirova::db
