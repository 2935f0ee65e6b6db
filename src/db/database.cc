#include "src/db/database.h"

#include <strings.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include <soci/postgresql/soci-postgresql.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include "src/db/align_internal.h"
#include "src/db/dsn_internal.h"
#include "src/db/introspect.h"
#include "src/models/schema.h"
#include "src/models/tables.h"

namespace mavrel::db {

const Error kAdvisoryLockHeld{"database advisory lock is held by another process"};

namespace {

constexpr std::string_view kExtraIndex =
    "CREATE INDEX IF NOT EXISTS idx_chain_nodes_visible ON chain_nodes (chain_id, sequence) "
    "WHERE is_compressed = false";
constexpr std::string_view kVectorExtension = "CREATE EXTENSION IF NOT EXISTS vector";

// Writes every statement's text to the storage log; bound values never reach it.
class StatementLogger : public soci::logger_impl {
 public:
  explicit StatementLogger(LogFunc log) : log_(std::move(log)) {}
  void start_query(const std::string& query) override {
    last_ = query;
    if (log_) log_("DEBUG", "db.sql", {{"sql", query}});
  }
  std::string get_last_query() const override { return last_; }

 private:
  logger_impl* do_clone() const override { return new StatementLogger(log_); }
  LogFunc log_;
  std::string last_;
};

// The database holds the chain and the plug-ins' tokens: the directories made for it and the
// file itself are private to the runtime's user.
void MakeDirs(const std::string& dir) {
  if (dir.empty() || dir == ".") return;
  std::string partial;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    partial = dir.substr(0, pos);
    if (!partial.empty()) ::mkdir(partial.c_str(), 0700);
  }
}

// Creates a missing database file empty (a valid empty database) with mode 0600 before SQLite
// opens it: SQLite would make it 0644, and its -wal and -shm files take the mode of the
// database file. A connection string that must not create the file ("mode=ro", "mode=rw") is
// left to SQLite; failures are left for the open to report.
void CreatePrivateFile(const internal::SQLiteConnect& sqlite) {
  if (sqlite.memory || sqlite.file_path.empty() || !sqlite.may_create) return;
  const int fd = ::open(sqlite.file_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

// Interrupts the statement running on one session when a context is cancelled.
class Interrupter {
 public:
  explicit Interrupter(soci::session& s) {
    if (s.get_backend_name() == "postgresql") {
      auto* be = static_cast<soci::postgresql_session_backend*>(s.get_backend());
      pg_cancel_ = PQgetCancel(be->conn_);
    } else {
      sqlite_ = static_cast<soci::sqlite3_session_backend*>(s.get_backend())->conn_;
    }
  }
  ~Interrupter() {
    if (pg_cancel_ != nullptr) PQfreeCancel(pg_cancel_);
  }
  void Interrupt() {
    std::lock_guard<std::mutex> lock(mu_);
    if (!active_) return;
    if (pg_cancel_ != nullptr) {
      char buf[256];
      PQcancel(pg_cancel_, buf, sizeof(buf));
    } else if (sqlite_ != nullptr) {
      sqlite_api::sqlite3_interrupt(sqlite_);
    }
  }
  void Finish() {
    std::lock_guard<std::mutex> lock(mu_);
    active_ = false;
  }

 private:
  std::mutex mu_;
  bool active_ = true;  // guarded by mu_
  PGcancel* pg_cancel_ = nullptr;
  sqlite_api::sqlite3* sqlite_ = nullptr;
};

// Waits on `cv` (with `lock` held on its mutex) until `ready()` or until `ctx` ends, then
// failing with the context's error. A CancelWake must notify `cv` under the same mutex.
template <typename Ready>
Status WaitUntilReady(const Context& ctx, std::unique_lock<std::mutex>& lock,
                      std::condition_variable& cv, const Ready& ready) {
  const std::optional<Context::TimePoint> deadline = ctx.Deadline();
  while (!ready()) {
    if (auto err = ctx.Err()) return Fail(*err);
    if (deadline) {
      cv.wait_until(lock, *deadline);
    } else {
      cv.wait(lock);
    }
  }
  return OK();
}

// Registers `wake` to run when `ctx` is cancelled, for as long as it lives.
class CancelWake {
 public:
  CancelWake(const Context& ctx, std::function<void()> wake) : ctx_(ctx), id_(ctx.OnCancel(std::move(wake))) {}
  ~CancelWake() {
    if (id_ != 0) ctx_.RemoveCallback(id_);
  }
  CancelWake(const CancelWake&) = delete;
  CancelWake& operator=(const CancelWake&) = delete;

 private:
  const Context& ctx_;
  uint64_t id_;
};

// A mutex whose waiters give up when their context ends.
class TurnMutex {
 public:
  Status Lock(const Context& ctx) {
    CancelWake wake(ctx, [this] {
      std::lock_guard<std::mutex> l(mu_);
      cv_.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu_);
    MAVREL_RETURN_IF_ERROR(WaitUntilReady(ctx, lock, cv_, [&] { return !held_; }));
    held_ = true;
    return OK();
  }
  void Unlock() {
    {
      std::lock_guard<std::mutex> l(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;  // guarded by mu_
};

// What ConnectionObject keeps for one connection. Destroyed before the connection: its
// statements need the connection open to be finalised.
struct ConnectionObjects {
  std::unordered_map<std::string, std::shared_ptr<void>> items;
};

class SociDatabase final : public Database {
 public:
  SociDatabase(Options options, Engine engine, internal::SQLiteConnect sqlite)
      : options_(std::move(options)), engine_(engine), sqlite_(std::move(sqlite)) {
    if (sqlite_.memory) {
      // Every connection to ":memory:" is a database of its own: one connection keeps them one.
      options_.max_open = 1;
      options_.max_idle = 1;
      options_.max_lifetime = std::chrono::seconds::max();
    }
    if (options_.max_open < 1) options_.max_open = 1;
  }
  ~SociDatabase() override { Close(); }

  Engine engine() const override { return engine_; }

  // Opens a first connection to report connection errors at once.
  Status Ping() {
    MAVREL_ASSIGN_OR_RETURN(auto entry, Acquire());
    Release(std::move(entry), false);
    return OK();
  }

  Status Migrate() override { return Migrate(Context::Background()); }
  Status Migrate(const Context& ctx) override;

  Status With(const std::function<Status(soci::session&)>& fn) override {
    return With(Context::Background(), fn);
  }
  Status Transaction(const std::function<Status(soci::session&)>& fn) override {
    return Transaction(Context::Background(), fn);
  }
  Status With(const Context& ctx, const std::function<Status(soci::session&)>& fn) override;
  Status Transaction(const Context& ctx, const std::function<Status(soci::session&)>& fn) override;

  bool InTransaction() const override {
    return std::any_of(writers_held_.begin(), writers_held_.end(),
                       [this](const HeldWriter& h) { return h.db == this; });
  }

  bool InSession() const override {
    return InTransaction() ||
           std::any_of(sessions_held_.begin(), sessions_held_.end(),
                       [this](const HeldSession& h) { return h.db == this; });
  }

  void Close() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
      idle_.clear();
      cv_.notify_all();
    }
    StopCheckpoints();
    (void)writer_mu_.Lock(Context::Background());
    ResetWriter();
    writer_mu_.Unlock();
  }

  void Log(std::string_view level, std::string_view msg, const LogAttrs& attrs) const {
    if (options_.log) options_.log(level, msg, attrs);
  }

  // The objects of the connection behind `s` when this thread runs a callback on it, else null.
  static ConnectionObjects* ObjectsOf(const soci::session& s);

 private:
  struct Entry {
    std::unique_ptr<soci::session> session;
    std::chrono::steady_clock::time_point opened;
    std::unique_ptr<ConnectionObjects> objects = std::make_unique<ConnectionObjects>();  // last: goes first
  };

  // SQLite's own threshold for a checkpoint: pages in the write-ahead log.
  static constexpr int kCheckpointPages = 1000;

  static int WalHook(void* arg, sqlite_api::sqlite3* conn, const char* name, int pages) {
    if (pages >= kCheckpointPages) static_cast<SociDatabase*>(arg)->RequestCheckpoint(conn, name);
    return 0;  // SQLITE_OK
  }

  // Wakes the checkpointing thread (started the first time); `conn` runs the checkpoint itself
  // only when no thread can be started.
  void RequestCheckpoint(sqlite_api::sqlite3* conn, const char* name) {
    std::lock_guard<std::mutex> lock(checkpoint_mu_);
    if (checkpoint_stopping_) return;
    checkpoint_requested_ = true;
    if (!checkpointer_.joinable()) {
      try {
        checkpointer_ = std::thread([this] { RunCheckpoints(); });
      } catch (const std::system_error&) {
        checkpoint_requested_ = false;
        (void)sqlite_api::sqlite3_wal_checkpoint(conn, name);
        return;
      }
    }
    checkpoint_cv_.notify_one();
  }

  // Passive checkpoints on a connection of their own: they copy what no reader still needs into
  // the database file and never wait for the writer, nor make it wait.
  void RunCheckpoints() {
    std::unique_ptr<soci::session> conn;
    std::unique_lock<std::mutex> lock(checkpoint_mu_);
    for (;;) {
      checkpoint_cv_.wait(lock, [&] { return checkpoint_requested_ || checkpoint_stopping_; });
      if (checkpoint_stopping_) return;
      checkpoint_requested_ = false;
      lock.unlock();
      if (conn == nullptr) {
        if (auto c = Connect()) {
          conn = std::move(*c);
        } else {
          Log("WARN", "db.checkpoint", {{"err", c.error().message()}});
        }
      }
      if (conn != nullptr) {
        auto* be = static_cast<soci::sqlite3_session_backend*>(conn->get_backend());
        const int rc = sqlite_api::sqlite3_wal_checkpoint_v2(be->conn_, nullptr,
                                                             SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                                             nullptr);
        if (rc != SQLITE_OK && rc != SQLITE_BUSY) {
          Log("WARN", "db.checkpoint", {{"err", sqlite_api::sqlite3_errmsg(be->conn_)}});
          conn.reset();
        }
      }
      lock.lock();
    }
  }

  void StopCheckpoints() {
    {
      std::lock_guard<std::mutex> lock(checkpoint_mu_);
      checkpoint_stopping_ = true;
    }
    checkpoint_cv_.notify_all();
    if (checkpointer_.joinable() && checkpointer_.get_id() != std::this_thread::get_id()) {
      checkpointer_.join();
    }
  }

  // REQUIRES: writer_mu_ held.
  void ResetWriter() {
    writer_objects_.reset();
    writer_.reset();
  }

  Result<std::unique_ptr<soci::session>> Connect() {
    try {
      std::unique_ptr<soci::session> s;
      if (engine_ == Engine::kPostgres) {
        s = std::make_unique<soci::session>(*soci::factory_postgresql(),
                                                 internal::PostgresConnect(options_.url));
      } else {
        s = std::make_unique<soci::session>(*soci::factory_sqlite3(), sqlite_.soci_connect);
        bool synchronous_given = false;
        for (const std::string& p : sqlite_.pragmas) {
          *s << ("PRAGMA " + p);
          synchronous_given = synchronous_given || strncasecmp(p.c_str(), "synchronous", 11) == 0;
        }
        std::string mode;
        *s << "PRAGMA journal_mode", soci::into(mode);
        if (strcasecmp(mode.c_str(), "wal") == 0) {
          // In WAL mode, NORMAL keeps the database consistent through crashes and power loss
          // and flushes at checkpoints instead of on every commit; a power loss can roll back
          // only the last transactions. The URL may still ask for another level.
          if (!synchronous_given) *s << "PRAGMA synchronous=NORMAL";
          // The commit that filled the log would run the checkpoint itself, flushing the file
          // while it still held the writer: every transaction behind it waited for the disk.
          // The checkpoint runs beside the writers instead (this hook replaces SQLite's own).
          sqlite_api::sqlite3_wal_hook(
              static_cast<soci::sqlite3_session_backend*>(s->get_backend())->conn_, &WalHook, this);
        }
      }
      if (options_.log_statements) s->set_logger(new StatementLogger(options_.log));
      return s;
    } catch (const std::exception& e) {
      return Fail(models::ErrorFromException(e));
    }
  }

  bool Expired(const Entry& e) const {
    if (options_.max_lifetime == std::chrono::seconds::max()) return false;
    return std::chrono::steady_clock::now() - e.opened >= options_.max_lifetime;
  }

  // A pooled session, or a new one while the pool has room; otherwise waits for one to come
  // back until `ctx` ends, and then fails with the context's error.
  Result<Entry> Acquire(const Context& ctx = Context::Background()) {
    // The callback takes mu_ so that its notification cannot fall between the waiter's check
    // of the context and its wait.
    CancelWake wake(ctx, [this] {
      std::lock_guard<std::mutex> l(mu_);
      cv_.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (closed_) return Fail("database is closed");
      while (!idle_.empty()) {
        Entry e = std::move(idle_.back());
        idle_.pop_back();
        if (!Expired(e)) return e;
        --open_;
      }
      if (open_ < options_.max_open) break;
      MAVREL_RETURN_IF_ERROR(WaitUntilReady(ctx, lock, cv_, [&] {
        return closed_ || !idle_.empty() || open_ < options_.max_open;
      }));
    }
    ++open_;
    lock.unlock();
    auto s = Connect();
    if (!s) {
      lock.lock();
      --open_;
      cv_.notify_one();
      return Fail(s.error());
    }
    return Entry{.session = std::move(*s), .opened = std::chrono::steady_clock::now()};
  }

  void Release(Entry e, bool broken) {
    std::unique_lock<std::mutex> lock(mu_);
    if (closed_ || broken || Expired(e) || static_cast<int>(idle_.size()) >= options_.max_idle) {
      --open_;
      lock.unlock();
      e.objects.reset();
      e.session.reset();
      cv_.notify_one();
      return;
    }
    idle_.push_back(std::move(e));
    cv_.notify_one();
  }

  // Runs fn on one session: an ended context fails first, cancelling interrupts the running
  // statement, SOCI exceptions become Errors. Sets `broken` when the connection is lost.
  // An exception from fn also drops `objects` (when given).
  static Status RunOn(const Context& ctx, soci::session& s, ConnectionObjects* objects,
                      const std::function<Status(soci::session&)>& fn, bool& broken);
  // Transaction, optionally with SQLite's foreign-key enforcement off for its length (an
  // outermost transaction only: a savepoint keeps what its transaction has).
  Status RunTransaction(const Context& ctx, bool foreign_keys_off,
                        const std::function<Status(soci::session&)>& fn);
  bool closed() {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }

  Options options_;
  Engine engine_;
  internal::SQLiteConnect sqlite_;

  // SQLite admits one writer at a time; a second one would sit in SQLite's sleeping busy
  // handler. Transactions of this process take turns on writer_mu_ instead, all on one
  // connection: another connection's commit empties a connection's page cache, so a writer
  // that always finds its own pages warm commits several times faster.
  TurnMutex writer_mu_;
  std::unique_ptr<soci::session> writer_;  // guarded by writer_mu_; opened on first use
  std::unique_ptr<ConnectionObjects> writer_objects_;  // guarded by writer_mu_; with writer_
  // The transactions this thread runs, one per database, with the savepoint depth reached:
  // a nested Transaction call becomes a savepoint on the same session.
  struct HeldWriter {
    const SociDatabase* db;
    soci::session* session;
    int depth;
    ConnectionObjects* objects;
  };
  static thread_local std::vector<HeldWriter> writers_held_;
  // The pooled sessions this thread is running With callbacks on, innermost last.
  struct HeldSession {
    const SociDatabase* db;
    soci::session* session;
    ConnectionObjects* objects;
  };
  static thread_local std::vector<HeldSession> sessions_held_;
  std::mutex checkpoint_mu_;
  std::condition_variable checkpoint_cv_;
  bool checkpoint_requested_ = false;  // guarded by checkpoint_mu_
  bool checkpoint_stopping_ = false;   // guarded by checkpoint_mu_
  std::thread checkpointer_;           // guarded by checkpoint_mu_ until stopping
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Entry> idle_;  // guarded by mu_
  int open_ = 0;             // guarded by mu_
  bool closed_ = false;      // guarded by mu_
};

thread_local std::vector<SociDatabase::HeldWriter> SociDatabase::writers_held_;
thread_local std::vector<SociDatabase::HeldSession> SociDatabase::sessions_held_;

ConnectionObjects* SociDatabase::ObjectsOf(const soci::session& s) {
  for (auto it = sessions_held_.rbegin(); it != sessions_held_.rend(); ++it) {
    if (it->session == &s) return it->objects;
  }
  for (auto it = writers_held_.rbegin(); it != writers_held_.rend(); ++it) {
    if (it->session == &s) return it->objects;
  }
  return nullptr;
}

Status SociDatabase::RunOn(const Context& ctx, soci::session& s, ConnectionObjects* objects,
                           const std::function<Status(soci::session&)>& fn, bool& broken) {
  auto interrupter = std::make_shared<Interrupter>(s);
  uint64_t cb = ctx.OnCancel([interrupter] { interrupter->Interrupt(); });
  Status result;
  bool failed_by_exception = false;
  try {
    result = fn(s);
  } catch (const std::exception& e) {
    failed_by_exception = true;
    result = Fail(models::ErrorFromException(e));
  }
  interrupter->Finish();
  if (cb != 0) ctx.RemoveCallback(cb);
  broken = false;
  if (failed_by_exception) {
    if (objects != nullptr) objects->items.clear();
    try {
      broken = !s.is_connected();
    } catch (...) {
      broken = true;
    }
  }
  if (!result) {
    if (auto err = ctx.Err()) {
      return Fail(Error::Wrapped(result.error().message() + ": " + err->message(), *err));
    }
  }
  return result;
}

Status SociDatabase::With(const Context& ctx, const std::function<Status(soci::session&)>& fn) {
  if (auto err = ctx.Err()) return Fail(*err);
  if (options_.max_open == 1) {
    // A pool of one (an in-memory database) has no second session to give a nested call: it
    // would wait for its own caller for ever. The thread's session serves it instead.
    auto held = std::find_if(sessions_held_.begin(), sessions_held_.end(),
                             [this](const HeldSession& h) { return h.db == this; });
    if (held != sessions_held_.end()) {
      bool broken = false;
      return RunOn(ctx, *held->session, held->objects, fn, broken);
    }
  }
  MAVREL_ASSIGN_OR_RETURN(Entry entry, Acquire(ctx));
  bool broken = false;
  Status result;
  {
    sessions_held_.push_back({this, entry.session.get(), entry.objects.get()});
    struct HeldGuard {
      ~HeldGuard() { sessions_held_.pop_back(); }
    } held_guard;
    result = RunOn(ctx, *entry.session, entry.objects.get(), fn, broken);
  }
  Release(std::move(entry), broken);
  return result;
}

Status SociDatabase::Transaction(const Context& ctx,
                                 const std::function<Status(soci::session&)>& fn) {
  return RunTransaction(ctx, /*foreign_keys_off=*/false, fn);
}

Status SociDatabase::RunTransaction(const Context& ctx, bool foreign_keys_off,
                                    const std::function<Status(soci::session&)>& fn) {
  if (auto err = ctx.Err()) return Fail(*err);
  auto held = std::find_if(writers_held_.begin(), writers_held_.end(),
                           [this](const HeldWriter& h) { return h.db == this; });
  if (held != writers_held_.end()) {
    // Nested: a savepoint of the transaction this thread already runs, on its session.
    soci::session& s = *held->session;
    const std::string name = "mavrel_sp" + std::to_string(++held->depth);
    const size_t index = static_cast<size_t>(held - writers_held_.begin());
    struct DepthGuard {
      size_t index;
      ~DepthGuard() { --writers_held_[index].depth; }
    } depth_guard{index};
    bool broken = false;
    return RunOn(ctx, s, held->objects, [&](soci::session& session) -> Status {
      session << ("SAVEPOINT " + name);
      Status st;
      try {
        st = fn(session);
      } catch (...) {
        session << ("ROLLBACK TO SAVEPOINT " + name);
        session << ("RELEASE SAVEPOINT " + name);
        throw;
      }
      if (!st) session << ("ROLLBACK TO SAVEPOINT " + name);
      session << ("RELEASE SAVEPOINT " + name);
      return st;
    }, broken);
  }

  // The outermost transaction of this thread.
  ConnectionObjects* writer_objects = nullptr;  // set when it runs on the writer connection
  auto run = [&](soci::session& s) -> Status {
    writers_held_.push_back({this, &s, 0, writer_objects != nullptr ? writer_objects : ObjectsOf(s)});
    struct HeldGuard {
      ~HeldGuard() { writers_held_.pop_back(); }
    } held_guard;
    // SQLite changes foreign-key enforcement only outside a transaction; it is turned back on
    // once the transaction has ended either way.
    struct ForeignKeys {
      soci::session& s;
      bool restore = false;
      ~ForeignKeys() {
        if (!restore) return;
        try {
          s << "PRAGMA foreign_keys = ON";
        } catch (...) {
        }
      }
    } foreign_keys{s};
    if (foreign_keys_off && engine_ == Engine::kSQLite) {
      int on = 0;
      s << "PRAGMA foreign_keys", soci::into(on);
      if (on != 0) {
        s << "PRAGMA foreign_keys = OFF";
        foreign_keys.restore = true;
      }
    }
    soci::transaction tr(s);
    Status st = fn(s);
    if (!st) {
      tr.rollback();
      return st;
    }
    tr.commit();
    return OK();
  };
  // An in-memory database lives in its one pooled connection, and PostgreSQL has concurrent
  // writers of its own: both run transactions on pooled sessions.
  if (engine_ != Engine::kSQLite || sqlite_.memory) return With(ctx, run);

  // Waiting for the writer's turn is a wait for a connection: it ends with the caller's context.
  MAVREL_RETURN_IF_ERROR(writer_mu_.Lock(ctx));
  struct Turn {
    TurnMutex& mu;
    ~Turn() { mu.Unlock(); }
  } turn{writer_mu_};
  if (closed()) return Fail("database is closed");
  if (writer_ == nullptr) {
    MAVREL_ASSIGN_OR_RETURN(writer_, Connect());
    writer_objects_ = std::make_unique<ConnectionObjects>();
  }
  writer_objects = writer_objects_.get();
  bool broken = false;
  Status st = RunOn(ctx, *writer_, writer_objects, run, broken);
  if (broken) ResetWriter();
  return st;
}

// The type name PostgreSQL's information_schema reports for a declared column.
std::string PgReportedType(const models::Column& c) {
  std::string t = models::SQLType(c, models::Dialect::kPostgres);
  if (t == "bigserial") return "bigint";
  if (t == "timestamptz") return "timestamp with time zone";
  if (t.starts_with("varchar(")) return "character varying" + t.substr(7);
  return t;
}

// A default as PostgreSQL reports it, without casts and parentheses ("'on'::character
// varying" -> "'on'", "(-1)" -> "-1"), for comparing with the declared literal.
std::string BareDefault(const models::Column& c, std::string v) {
  for (;;) {
    const size_t cast = v.rfind("::");
    const size_t quote = v.rfind('\'');
    if (cast != std::string::npos && (quote == std::string::npos || cast > quote)) {
      v.resize(cast);
      continue;
    }
    if (v.size() >= 2 && v.front() == '(' && v.back() == ')') {
      v = v.substr(1, v.size() - 2);
      continue;
    }
    break;
  }
  const bool number = c.type == models::ColumnType::kInteger || c.type == models::ColumnType::kFloat;
  if (number && v.size() >= 2 && v.front() == '\'' && v.back() == '\'') v = v.substr(1, v.size() - 2);
  return v;
}

// The first row (by key) whose value in `c` the declared `type` cannot take, when the change
// of type failed on a value.
Result<std::optional<internal::RowKey>> FirstUnconvertiblePgRow(soci::session& s,
                                                               const models::Table& t,
                                                               const models::Column& c,
                                                               const std::string& type) {
  const std::string col = models::QuoteIdent(c.name);
  std::string refused;
  if (c.type == models::ColumnType::kText) {
    // Any value has a text form; only one that is too long is refused.
    if (c.size <= 0) return std::optional<internal::RowKey>();
    refused = "char_length(CAST(" + col + " AS text)) > " + std::to_string(c.size);
  } else {
    // The explicit conversion the change of type uses, tried one value at a time.
    MAVREL_RETURN_IF_ERROR(models::Exec(
        s,
        "CREATE OR REPLACE FUNCTION pg_temp.mavrel_converts(v anyelement, target text) RETURNS "
        "boolean LANGUAGE plpgsql AS $f$ BEGIN EXECUTE format('SELECT CAST($1 AS %s)', target) "
        "USING v; RETURN true; EXCEPTION WHEN others THEN RETURN false; END $f$"));
    refused = "NOT pg_temp.mavrel_converts(" + col + ", '" + type + "')";
  }
  std::vector<const models::Column*> key = t.PrimaryKey();
  std::string select, order;
  for (const models::Column* k : key) {
    select += (select.empty() ? "" : ", ") + std::string("CAST(") + models::QuoteIdent(k->name) + " AS text)";
    order += (order.empty() ? "" : ", ") + models::QuoteIdent(k->name);
  }
  if (key.empty()) {
    select = "CAST(ctid AS text)";
    order = "ctid";
  }
  const std::string sql = "SELECT " + select + " FROM " + models::QuoteIdent(t.name()) + " WHERE " +
                          col + " IS NOT NULL AND " + refused + " ORDER BY " + order + " LIMIT 1";
  std::vector<std::string> values(key.empty() ? 1 : key.size());
  std::vector<soci::indicator> inds(values.size(), soci::i_ok);
  soci::statement st(s);
  st.alloc();
  st.prepare(sql);
  for (size_t i = 0; i < values.size(); ++i) st.exchange(soci::into(values[i], inds[i]));
  st.define_and_bind();
  if (!st.execute(true)) return std::optional<internal::RowKey>();
  internal::RowKey row;
  for (size_t i = 0; i < values.size(); ++i) {
    row.emplace_back(key.empty() ? "ctid" : key[i]->name, inds[i] == soci::i_null ? "NULL" : values[i]);
  }
  return std::optional<internal::RowKey>(std::move(row));
}

// Brings an existing PostgreSQL column to its declared type, nullability and default. A type
// change that a stored value cannot take fails (no value is cut or dropped); a column declared
// NOT NULL that holds NULLs and has no default to fill them with keeps accepting NULLs, with a
// warning.
Status AlignPgColumn(soci::session& s, const models::Table& t, const models::Column& c,
                     const ColumnInfo& have, const LogFunc& log) {
  const std::string table = models::QuoteIdent(t.name());
  const std::string col = models::QuoteIdent(c.name);
  const std::string alter = "ALTER TABLE " + table + " ALTER COLUMN " + col;
  std::string have_default = have.default_value;
  if (c.auto_increment) return OK();  // its key sequence is the engine's own
  if (have.type != PgReportedType(c)) {
    // A default of the old type may not convert; the declared one is set below.
    if (!have_default.empty()) {
      MAVREL_RETURN_IF_ERROR(models::Exec(s, alter + " DROP DEFAULT"));
      have_default.clear();
    }
    const std::string type = models::SQLType(c, models::Dialect::kPostgres);
    // Text targets take the assignment cast, which refuses a value that is too long instead of
    // cutting it; other types need the explicit conversion.
    const bool text = c.type == models::ColumnType::kText;
    MAVREL_RETURN_IF_ERROR(models::Exec(s, "SAVEPOINT mavrel_align"));
    auto changed = models::Exec(s, alter + " TYPE " + type + (text ? "" : " USING " + col + "::" + type));
    if (!changed) {
      MAVREL_RETURN_IF_ERROR(models::Exec(s, "ROLLBACK TO SAVEPOINT mavrel_align"));
      MAVREL_ASSIGN_OR_RETURN(auto row, FirstUnconvertiblePgRow(s, t, c, type));
      if (row) return Fail(internal::UnconvertibleValue(t.name(), c.name, *row, type));
      return Fail(changed.error());
    }
    MAVREL_RETURN_IF_ERROR(models::Exec(s, "RELEASE SAVEPOINT mavrel_align"));
  }
  if (c.default_value) {
    const std::string want = models::DefaultSQL(c, models::Dialect::kPostgres);
    if (BareDefault(c, have_default) != want) {
      MAVREL_RETURN_IF_ERROR(models::Exec(s, alter + " SET DEFAULT " + want));
    }
  } else if (!have_default.empty()) {
    MAVREL_RETURN_IF_ERROR(models::Exec(s, alter + " DROP DEFAULT"));
  }
  const bool want_not_null = c.not_null || c.primary_key;
  if (want_not_null && !have.not_null) {
    if (c.default_value) {
      MAVREL_RETURN_IF_ERROR(models::Exec(s, "UPDATE " + table + " SET " + col + " = " +
                                                 models::DefaultSQL(c, models::Dialect::kPostgres) +
                                                 " WHERE " + col + " IS NULL"));
    }
    MAVREL_ASSIGN_OR_RETURN(int64_t nulls, models::CountRows(s, t, {.where = col + " IS NULL"}));
    if (nulls > 0) {
      if (log) {
        log("WARN", "db.migrate.not_null_kept",
            {{"table", t.name()}, {"column", c.name}, {"null_rows", std::to_string(nulls)}});
      }
    } else {
      MAVREL_RETURN_IF_ERROR(models::Exec(s, alter + " SET NOT NULL"));
    }
  } else if (!want_not_null && have.not_null) {
    MAVREL_RETURN_IF_ERROR(models::Exec(s, alter + " DROP NOT NULL"));
  }
  return OK();
}

Status SociDatabase::Migrate(const Context& ctx) {
  const models::Dialect d =
      engine_ == Engine::kPostgres ? models::Dialect::kPostgres : models::Dialect::kSQLite;
  // One transaction for the whole schema: a fresh database gets its hundred-odd tables and
  // indexes in one commit instead of one each, and a failed step leaves no half-made schema.
  // A table that SQLite copies to change its columns is dropped: foreign keys of other tables
  // that point at it must not act on that.
  Status st = RunTransaction(ctx, /*foreign_keys_off=*/true, [&](soci::session& s) -> Status {
    for (const models::Table* t : models::AllTables()) {
      MAVREL_ASSIGN_OR_RETURN(bool exists, TableExists(s, t->name()));
      if (!exists) {
        MAVREL_RETURN_IF_ERROR(models::Exec(s, models::CreateTableSQL(*t, d)));
      } else {
        MAVREL_ASSIGN_OR_RETURN(auto have, ListColumns(s, t->name()));
        for (const models::Column* c : t->StoredColumns()) {
          auto found = std::find_if(have.begin(), have.end(),
                                    [&](const ColumnInfo& ci) { return ci.name == c->name; });
          if (found != have.end()) {
            // PostgreSQL changes a column in place; SQLite copies the whole table once its
            // missing columns are there.
            if (d == models::Dialect::kPostgres) {
              MAVREL_RETURN_IF_ERROR(AlignPgColumn(s, *t, *c, *found, options_.log));
            }
            continue;
          }
          MAVREL_RETURN_IF_ERROR(models::Exec(s, "ALTER TABLE " + models::QuoteIdent(t->name()) +
                                                     " ADD COLUMN " +
                                                     models::ColumnDDL(*c, d, /*for_add=*/true)));
        }
        if (d == models::Dialect::kSQLite) {
          MAVREL_RETURN_IF_ERROR(internal::AlignSQLiteTable(s, *t, options_.log));
        }
      }
      for (const models::Index& i : t->indexes()) {
        MAVREL_RETURN_IF_ERROR(models::Exec(s, models::CreateIndexSQL(*t, i)));
      }
    }
    return OK();
  });
  if (!st) return st;
  // The two extra statements may fail without stopping start-up.
  With(ctx, [&](soci::session& s) -> Status {
    if (auto r = models::Exec(s, kExtraIndex); !r) {
      Log("WARN", "db.index", {{"stmt", std::string(kExtraIndex)}, {"err", r.error().message()}});
    }
    if (engine_ == Engine::kPostgres) {
      if (auto r = models::Exec(s, kVectorExtension); !r) {
        Log("WARN", "db.pgvector_extension", {{"err", r.error().message()}});
      }
    }
    return OK();
  });
  return OK();
}

class PgAdvisoryLock final : public AdvisoryLock {
 public:
  explicit PgAdvisoryLock(std::unique_ptr<soci::session> s) : session_(std::move(s)) {}
  ~PgAdvisoryLock() override {
    try {
      session_->close();
    } catch (...) {
    }
  }

 private:
  std::unique_ptr<soci::session> session_;
};

// SQLite counts every allocation of every connection under one process-wide mutex while its
// memory statistics are on; nothing here reads them, and with many threads writing and reading
// at once that mutex was a queue of its own. It can be turned off only before SQLite first
// initialises, so it is done once before the first connection opens (a library that started
// SQLite earlier keeps its setting).
void TurnOffSQLiteMemoryStatistics() {
  static std::once_flag once;
  std::call_once(once, [] { (void)sqlite_api::sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

}  // namespace

Result<std::unique_ptr<Database>> Database::Open(const Options& options) {
  Options opts = options;
  Engine engine = EngineForURL(opts.url);
  internal::SQLiteConnect sqlite;
  if (engine == Engine::kSQLite) {
    TurnOffSQLiteMemoryStatistics();
    std::string url = opts.url.empty() ? "mavrel.db" : opts.url;
    auto parsed = internal::ParseSQLiteDSN(SQLiteDSN(url, opts.data_dir));
    if (!parsed) return Fail(Wrap(parsed.error(), "open db"));
    sqlite = std::move(*parsed);
    if (!sqlite.memory && !sqlite.file_path.empty()) {
      size_t slash = sqlite.file_path.find_last_of('/');
      if (slash != std::string::npos) MakeDirs(internal::CleanPath(sqlite.file_path.substr(0, slash)));
      CreatePrivateFile(sqlite);
    }
  }
  auto db = std::make_unique<SociDatabase>(opts, engine, std::move(sqlite));
  if (auto st = db->Ping(); !st) return Fail(Wrap(st.error(), "open db"));
  return std::unique_ptr<Database>(std::move(db));
}

Result<std::unique_ptr<Database>> Init(const Context& ctx, std::string_view url,
                                       std::string_view log_level, std::string_view data_dir,
                                       LogFunc log) {
  Options opts;
  opts.url = url.empty() ? "mavrel.db" : std::string(url);
  opts.data_dir = std::string(data_dir);
  std::string level(log_level);
  for (char& c : level) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  opts.log_statements = level == "DEBUG";
  opts.log = log;
  MAVREL_ASSIGN_OR_RETURN(auto database, Database::Open(opts));
  if (auto st = database->Migrate(ctx); !st) return Fail(Wrap(st.error(), "auto-migrate"));
  if (log) {
    log("INFO", "db.ready",
        {{"driver", database->engine() == Engine::kPostgres ? "postgres" : "sqlite"}});
  }
  return database;
}

std::shared_ptr<void> ConnectionObject(soci::session& s, std::string_view key,
                                       const std::function<std::shared_ptr<void>()>& make) {
  ConnectionObjects* objects = SociDatabase::ObjectsOf(s);
  if (objects == nullptr) return make();
  auto it = objects->items.find(std::string(key));
  if (it != objects->items.end()) return it->second;
  std::shared_ptr<void> made = make();
  objects->items.emplace(std::string(key), made);
  return made;
}

Status Close(Database* database) {
  if (database != nullptr) database->Close();
  return OK();
}

Result<std::unique_ptr<AdvisoryLock>> AcquireAdvisoryLock(std::string_view url,
                                                        std::string_view key_text) {
  if (EngineForURL(url) != Engine::kPostgres) {
    return Fail("advisory locks need a PostgreSQL database");
  }
  try {
    auto s = std::make_unique<soci::session>(*soci::factory_postgresql(),
                                              internal::PostgresConnect(url));
    // The server derives the key, so every process computes the same one. Advisory locks are
    // scoped to the database; the key also names the schema the tables live in, so that two
    // runtimes in separate schemas of one database are separate installations.
    std::string got;
    std::string key(key_text);
    *s << "SELECT CASE WHEN pg_try_advisory_lock(CAST(CAST(('x' || substr(encode(sha256("
          "convert_to(:k || '/' || coalesce(current_schema(), ''), 'UTF8')), 'hex'), 1, 16)) "
          "AS bit(64)) AS bigint)) THEN 't' ELSE 'f' END",
        soci::use(key), soci::into(got);
    if (got != "t") return Fail(kAdvisoryLockHeld);
    return std::unique_ptr<AdvisoryLock>(new PgAdvisoryLock(std::move(s)));
  } catch (const std::exception& e) {
    return Fail(Wrap(models::ErrorFromException(e), "acquire advisory lock"));
  }
}

Status CheckReachable(std::string_view url) {
  if (EngineForURL(url) != Engine::kPostgres) return OK();
  try {
    soci::session s(*soci::factory_postgresql(), internal::PostgresConnect(url));
    int one = 0;
    s << "SELECT 1", soci::into(one);
    return OK();
  } catch (const std::exception& e) {
    return Fail(models::ErrorFromException(e));
  }
}

bool IsLoginRefused(const Error& err) {
  const std::string& m = err.message();
  return m.find("authentication failed") != std::string::npos ||
         m.find("does not exist") != std::string::npos ||
         m.find("no pg_hba.conf entry") != std::string::npos;
}

}  // namespace mavrel::db
