#include "src/plugins/storage_bus.h"

#include <chrono>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <soci/soci.h>

#include "src/base/json.h"
#include "src/base/utf8.h"
#include "src/models/plugin.h"
#include "src/models/rows.h"
#include "src/plugins/bus_util.h"
#include "src/plugins/manifest.h"

namespace mavrel::plugins {

using nlohmann::json;

namespace {

// A temporary table on the SQLite writer connection that tells it apart from a reopened one.
constexpr std::string_view kUsageMarker = "plugin_storage_usage_mark";

struct KeyRequest {
  std::string ns;
  std::string key;
  int64_t limit = 0;
  std::string cursor;
};
void DecodeFields(pluginbus::FieldReader& r, KeyRequest* q) {
  r.Read("namespace", &q->ns);
  r.Read("key", &q->key);
  r.Read("limit", &q->limit);
  r.Read("cursor", &q->cursor);
}

Error Overloaded(std::string text) {
  return pluginbus::NewEnvelopeError(pluginbus::kCodeOverloaded, text, false);
}

Result<std::string> BoundPluginID(const pluginbus::Conn* conn) {
  std::string id = conn == nullptr ? "" : Trim(conn->PluginID());
  if (id.empty()) return Fail(UnauthorizedError("identified plugin connection is required"));
  return id;
}

// The size of a stored value as the database measures it.
std::string SizeExpr(db::Engine engine) {
  return engine == db::Engine::kPostgres ? "octet_length(value::text)"
                                         : "length(CAST(value AS BLOB))";
}
// Keys compare and sort by their bytes on both engines.
std::string KeyColumn(db::Engine engine) {
  return engine == db::Engine::kPostgres ? "\"key\" COLLATE \"C\"" : "\"key\"";
}

const models::Table& StorageTable() { return models::PluginStorageEntry::Schema().table(); }

Result<json> EntryFromModel(const models::PluginStorageEntry& e) {
  auto value = mavrel::json::Parse(e.value);
  if (!value) return Fail(Wrap(value.error(), "decode plugin storage value"));
  return json{{"namespace", e.namespace_},
              {"key", e.key},
              {"value", *value},
              {"created_at", models::FormatRFC3339Nano(e.created_at)},
              {"updated_at", models::FormatRFC3339Nano(e.updated_at)}};
}

Result<json> EntryFromRow(const models::Row& row) {
  models::PluginStorageEntry e;
  models::PluginStorageEntry::Schema().FromRow(row, &e);
  return EntryFromModel(e);
}

struct Checked {
  std::string plugin_id;
  std::string ns;
  KeyRequest req;
};

Result<Checked> CheckRequest(const pluginbus::Conn* conn, const pluginbus::Envelope& env,
                             bool need_key) {
  MAVREL_ASSIGN_OR_RETURN(auto id, BoundPluginID(conn));
  Checked c{.plugin_id = id};
  MAVREL_RETURN_IF_ERROR(DecodeParams(env.params, &c.req));
  MAVREL_ASSIGN_OR_RETURN(c.ns, ValidateStorageNamespace(c.req.ns));
  if (need_key) MAVREL_RETURN_IF_ERROR(ValidateStorageKeyText(c.req.key));
  return c;
}

Result<std::vector<models::Row>> SelectEntries(soci::session& s, const std::string& plugin_id,
                                               const std::string& ns,
                                               const std::vector<std::string>& keys,
                                               db::Engine engine) {
  models::Query q;
  q.args = {plugin_id, ns};
  if (keys.size() == 1) {
    // One key (get, put): a plain equality, which the engine plans more cheaply.
    q.where = "plugin_id = ? AND namespace = ? AND \"key\" = ?";
    q.args.push_back(keys[0]);
    return models::SelectRows(s, StorageTable(), q);
  }
  q.where = "plugin_id = ? AND namespace = ? AND \"key\" IN (";
  for (size_t i = 0; i < keys.size(); ++i) {
    q.where += i == 0 ? "?" : ", ?";
    q.args.push_back(keys[i]);
  }
  q.where += ")";
  q.order_by = KeyColumn(engine);
  return models::SelectRows(s, StorageTable(), q);
}

// The two statements of every put and get on SQLite, prepared once per connection: parsing
// them again each time took a third of a put. Each holds the values it binds and reads.
struct SQLiteBeforeStatement {
  std::string plugin_id, ns, key;
  long long size = 0, changes = 0, version = 0, marker = 0;
  std::string created;
  soci::indicator size_ind = soci::i_null, created_ind = soci::i_null;
  std::unique_ptr<soci::statement> st;
};

// Every transaction of this process runs on one SQLite writer connection. Its change count
// moves with every row written through it, and its data version with every commit of any other
// connection, of this process or another. The temporary marker table lives only on the
// connection that made it, so a reopened writer never matches. A stored value is never null,
// so a null size means no such key.
std::shared_ptr<SQLiteBeforeStatement> BeforeStatement(soci::session& s) {
  return db::ConnectionObject<SQLiteBeforeStatement>(s, "plugin_storage.before", [&] {
    auto b = std::make_unique<SQLiteBeforeStatement>();
    b->st = std::make_unique<soci::statement>((
        s.prepare << "SELECT e.size, e.created_at, total_changes(), data_version, (SELECT "
                     "COUNT(*) FROM temp.sqlite_master WHERE name = '" + std::string(kUsageMarker) +
                     "') FROM pragma_data_version LEFT JOIN (SELECT " + SizeExpr(db::Engine::kSQLite) +
                     " AS size, created_at FROM plugin_storage WHERE plugin_id = :p AND namespace = :n "
                     "AND \"key\" = :k) e ON 1",
        soci::use(b->plugin_id), soci::use(b->ns), soci::use(b->key), soci::into(b->size, b->size_ind),
        soci::into(b->created, b->created_ind), soci::into(b->changes), soci::into(b->version),
        soci::into(b->marker)));
    return b.release();
  });
}

struct SQLiteGetStatement {
  std::string plugin_id, ns, key;
  std::string value, created, updated;
  soci::indicator value_ind = soci::i_null, created_ind = soci::i_null, updated_ind = soci::i_null;
  std::unique_ptr<soci::statement> st;
};

std::shared_ptr<SQLiteGetStatement> GetStatement(soci::session& s) {
  return db::ConnectionObject<SQLiteGetStatement>(s, "plugin_storage.get", [&] {
    auto g = std::make_unique<SQLiteGetStatement>();
    g->st = std::make_unique<soci::statement>((
        s.prepare << "SELECT value, created_at, updated_at FROM plugin_storage WHERE plugin_id = :p "
                     "AND namespace = :n AND \"key\" = :k",
        soci::use(g->plugin_id), soci::use(g->ns), soci::use(g->key), soci::into(g->value, g->value_ind),
        soci::into(g->created, g->created_ind), soci::into(g->updated, g->updated_ind)));
    return g.release();
  });
}

// Runs a kept statement of at most one row and calls `take` with it; reads on to the end, so
// that the statement does not hold its connection's read snapshot until it runs again.
template <typename Take>
Status RunKept(soci::statement& st, const Take& take) {
  st.execute(false);
  if (!st.fetch()) return OK();
  Status taken = take();
  while (st.fetch()) {
  }
  return taken;
}

// The stored time of a column read as text; null is the zero time, as the row mapping reads it.
Result<models::Time> StoredTime(const std::string& text, soci::indicator ind) {
  if (ind != soci::i_ok) return models::Time{};
  return models::ParseStoredTime(text);
}

}  // namespace

Result<std::string> ValidateStorageNamespace(std::string_view raw) {
  std::string ns = Trim(raw);
  if (ns.empty()) return std::string("default");
  if (ns.size() > kStorageNamespaceMaxBytes) {
    return Fail(ValidationError(fmt::format("namespace exceeds {} bytes", kStorageNamespaceMaxBytes)));
  }
  for (char ch : ns) {
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
              ch == '.' || ch == '_' || ch == '-';
    if (!ok) {
      return Fail(ValidationError("namespace may contain only letters, digits, '.', '_', and '-'"));
    }
  }
  return ns;
}

namespace {
std::string KeyProblem(std::string_view key) {
  if (key.empty()) return "key is required";
  if (!utf8::ValidUTF8(key)) return "key must be valid UTF-8";
  if (key.size() > kStorageKeyMaxBytes) return fmt::format("key exceeds {} bytes", kStorageKeyMaxBytes);
  return "";
}
}  // namespace

Status ValidateStorageKeyText(std::string_view key) {
  if (std::string p = KeyProblem(key); !p.empty()) return Fail(ValidationError(p));
  return OK();
}

PluginStorage::PluginStorage(db::Database* database) : db_(database) {}

BusResult PluginStorage::Get(const Context& ctx, const pluginbus::Conn* conn,
                             const pluginbus::Envelope& env) {
  MAVREL_ASSIGN_OR_RETURN(auto c, CheckRequest(conn, env, true));
  json out = {{"found", false}, {"entry", nullptr}};
  const db::Engine engine = db_->engine();
  MAVREL_RETURN_IF_ERROR(db_->With(ctx, [&](soci::session& s) -> Status {
    if (engine == db::Engine::kSQLite) {
      std::shared_ptr<SQLiteGetStatement> g = GetStatement(s);
      g->plugin_id = c.plugin_id;
      g->ns = c.ns;
      g->key = c.req.key;
      return RunKept(*g->st, [&]() -> Status {
        models::PluginStorageEntry e{.plugin_id = c.plugin_id, .namespace_ = c.ns, .key = c.req.key,
                                     .value = g->value_ind == soci::i_ok ? g->value : std::string()};
        MAVREL_ASSIGN_OR_RETURN(e.created_at, StoredTime(g->created, g->created_ind));
        MAVREL_ASSIGN_OR_RETURN(e.updated_at, StoredTime(g->updated, g->updated_ind));
        MAVREL_ASSIGN_OR_RETURN(auto entry, EntryFromModel(e));
        out = {{"found", true}, {"entry", std::move(entry)}};
        return OK();
      });
    }
    MAVREL_ASSIGN_OR_RETURN(auto rows, SelectEntries(s, c.plugin_id, c.ns, {c.req.key}, engine));
    if (rows.empty()) return OK();
    MAVREL_ASSIGN_OR_RETURN(auto entry, EntryFromRow(rows[0]));
    out = {{"found", true}, {"entry", std::move(entry)}};
    return OK();
  }));
  return std::optional<json>(out);
}

BusResult PluginStorage::Put(const Context& ctx, const pluginbus::Conn* conn,
                             const pluginbus::Envelope& env) {
  MAVREL_ASSIGN_OR_RETURN(auto c, CheckRequest(conn, env, true));
  json value = RawMember(env.params, "value").value_or(json());
  // Values arrive decoded from a frame, so they always encode; the size is that of the
  // compact form that is stored.
  std::string text = mavrel::json::Marshal(value);
  if (text.size() > kStorageValueMaxBytes) {
    return Fail(ValidationError(fmt::format("value exceeds {} bytes", kStorageValueMaxBytes)));
  }
  const db::Engine engine = db_->engine();
  std::lock_guard<std::mutex> lock(mu_);
  json entry;
  StorageUsage after;
  std::optional<WriterStamp> stamp;
  Status st = db_->Transaction(ctx, [&](soci::session& s) -> Status {
    if (engine == db::Engine::kPostgres) {
      MAVREL_RETURN_IF_ERROR(
          models::Exec(s, "SELECT pg_advisory_xact_lock(hashtext(?))", {c.plugin_id}));
    }
    MAVREL_ASSIGN_OR_RETURN(Before before, ReadBefore(s, engine, c.plugin_id, c.ns, c.req.key));
    const bool exists = before.exists;
    const long long old_size = before.old_size;
    const StorageUsage& usage = before.usage;
    stamp = before.stamp;
    if (!exists && usage.entries >= kStorageMaxEntries) {
      return Fail(Overloaded(fmt::format("plugin storage entry limit reached ({})", kStorageMaxEntries)));
    }
    const long long total = usage.bytes - old_size + static_cast<long long>(text.size());
    if (total > kStorageMaxTotalBytes) {
      return Fail(Overloaded(fmt::format("plugin storage exceeds {} total bytes", kStorageMaxTotalBytes)));
    }
    models::PluginStorageEntry row{.plugin_id = c.plugin_id, .namespace_ = c.ns, .key = c.req.key,
                                   .value = text};
    // A conflict updates value and updated_at only, so an existing key keeps its created_at.
    models::Row r = models::PluginStorageEntry::Schema().ToRow(row);
    MAVREL_RETURN_IF_ERROR(models::UpsertRow(s, StorageTable(), r, {"value", "updated_at"}));
    after = {.entries = usage.entries + (exists ? 0 : 1), .bytes = total};
    if (engine == db::Engine::kSQLite) {
      // SQLite stores the text as given and the times as the write set them, so the written
      // row is known without reading it back; a replaced key keeps its stored created_at.
      models::PluginStorageEntry written;
      models::PluginStorageEntry::Schema().FromRow(r, &written);
      if (exists) written.created_at = before.created_at;
      MAVREL_ASSIGN_OR_RETURN(entry, EntryFromModel(written));
      return OK();
    }
    // PostgreSQL keeps the value as jsonb, whose text is not the one sent.
    MAVREL_ASSIGN_OR_RETURN(auto written, SelectEntries(s, c.plugin_id, c.ns, {c.req.key}, engine));
    if (written.empty()) return Fail(Wrap(db::kRecordNotFound, "reload plugin storage entry"));
    MAVREL_ASSIGN_OR_RETURN(entry, EntryFromRow(written[0]));
    return OK();
  });
  if (!st) {
    // Whatever the failed transaction read or wrote is not known to be committed.
    usage_.clear();
    stamp_.reset();
    return Fail(st.error());
  }
  if (stamp) {
    usage_[c.plugin_id] = after;
    // The upsert is one row change on the writer connection.
    stamp_ = WriterStamp{.changes = stamp->changes + 1, .data_version = stamp->data_version};
  }
  return std::optional<json>(json{{"stored", true}, {"entry", std::move(entry)}});
}

Result<PluginStorage::Before> PluginStorage::ReadBefore(soci::session& s, db::Engine engine,
                                                      const std::string& plugin_id,
                                                      const std::string& ns,
                                                      const std::string& key) {
  const std::string size = SizeExpr(engine);
  Before out;
  auto scan = [&]() -> Status {
    long long count = 0, total = 0;
    soci::indicator total_ind = soci::i_ok;
    s << "SELECT COUNT(*), COALESCE(SUM(" + size + "), 0) FROM plugin_storage WHERE plugin_id = :p",
        soci::use(plugin_id), soci::into(count), soci::into(total, total_ind);
    out.usage = {.entries = count, .bytes = total_ind == soci::i_ok ? total : 0};
    return OK();
  };
  soci::indicator old_ind = soci::i_null;
  if (engine != db::Engine::kSQLite) {
    // Other processes may write the same plug-in's rows (the advisory lock is there for them),
    // so the usage is always counted from the table.
    s << "SELECT " + size + " FROM plugin_storage WHERE plugin_id = :p AND namespace = :n AND "
         "\"key\" = :k", soci::use(plugin_id), soci::use(ns), soci::use(key),
        soci::into(out.old_size, old_ind);
    out.exists = s.got_data();
    if (!out.exists || old_ind != soci::i_ok) out.old_size = 0;
    MAVREL_RETURN_IF_ERROR(scan());
    return out;
  }
  // While the writer's change count, data version and marker are as the last put left them,
  // nothing else has written the database since, and the kept usage is the table's.
  std::shared_ptr<SQLiteBeforeStatement> b = BeforeStatement(s);
  b->plugin_id = plugin_id;
  b->ns = ns;
  b->key = key;
  long long changes = 0, version = 0, marker = 0;
  bool got = false;
  MAVREL_RETURN_IF_ERROR(RunKept(*b->st, [&]() -> Status {
    got = true;
    out.exists = b->size_ind == soci::i_ok;
    out.old_size = out.exists ? b->size : 0;
    if (out.exists && b->created_ind == soci::i_ok) {
      MAVREL_ASSIGN_OR_RETURN(out.created_at, models::ParseStoredTime(b->created));
    }
    changes = b->changes;
    version = b->version;
    marker = b->marker;
    return OK();
  }));
  if (!got) return Fail("read plugin storage usage: no row");
  const bool current = marker == 1 && stamp_ && stamp_->changes == changes &&
                       stamp_->data_version == version;
  if (!current) {
    usage_.clear();
    stamp_.reset();
    if (marker == 0) {
      MAVREL_RETURN_IF_ERROR(models::Exec(
          s, "CREATE TEMP TABLE IF NOT EXISTS " + std::string(kUsageMarker) + " (id INTEGER)"));
    }
  }
  out.stamp = WriterStamp{.changes = changes, .data_version = version};
  if (auto it = usage_.find(plugin_id); it != usage_.end()) {
    out.usage = it->second;
    return out;
  }
  MAVREL_RETURN_IF_ERROR(scan());
  return out;
}

BusResult PluginStorage::Delete(const Context& ctx, const pluginbus::Conn* conn,
                                const pluginbus::Envelope& env) {
  MAVREL_ASSIGN_OR_RETURN(auto c, CheckRequest(conn, env, true));
  std::lock_guard<std::mutex> lock(mu_);
  int64_t removed = 0;
  MAVREL_RETURN_IF_ERROR(db_->With(ctx, [&](soci::session& s) -> Status {
    MAVREL_ASSIGN_OR_RETURN(
        removed, models::DeleteRows(s, StorageTable(),
                                    {.where = "plugin_id = ? AND namespace = ? AND \"key\" = ?",
                                     .args = {c.plugin_id, c.ns, c.req.key}}));
    return OK();
  }));
  return std::optional<json>(json{{"deleted", removed > 0}});
}

BusResult PluginStorage::List(const Context& ctx, const pluginbus::Conn* conn,
                              const pluginbus::Envelope& env) {
  MAVREL_ASSIGN_OR_RETURN(auto c, CheckRequest(conn, env, false));
  if (!c.req.cursor.empty()) {
    if (std::string p = KeyProblem(c.req.cursor); !p.empty()) {
      return Fail(ValidationError("invalid cursor: " + p));
    }
  }
  const int64_t page = ClampLimit(c.req.limit, kStorageDefaultPage, kStorageMaxPage);
  const db::Engine engine = db_->engine();
  std::lock_guard<std::mutex> lock(mu_);
  json entries = json::array();
  bool more = false;
  MAVREL_RETURN_IF_ERROR(db_->With(ctx, [&](soci::session& s) -> Status {
    const std::string key_col = KeyColumn(engine);
    std::string sql = "SELECT \"key\", " + SizeExpr(engine) +
                      " FROM plugin_storage WHERE plugin_id = :p AND namespace = :n AND " +
                      key_col + " > :c ORDER BY " + key_col + " LIMIT :l";
    long long fetch = page + 1;
    // Bulk fetch into typed vectors: the engines report the type of the size expression
    // differently, and a vector of integers reads it the same way on both.
    std::vector<std::string> key_col_values(static_cast<size_t>(fetch));
    std::vector<long long> size_values(static_cast<size_t>(fetch));
    std::vector<soci::indicator> size_ind(static_cast<size_t>(fetch));
    s << sql, soci::use(c.plugin_id), soci::use(c.ns), soci::use(c.req.cursor), soci::use(fetch),
        soci::into(key_col_values), soci::into(size_values, size_ind);
    std::vector<std::pair<std::string, long long>> sized;
    for (size_t i = 0; i < key_col_values.size(); ++i) {
      sized.emplace_back(key_col_values[i], size_ind[i] == soci::i_ok ? size_values[i] : 0);
    }
    if (static_cast<int64_t>(sized.size()) > page) {
      sized.resize(static_cast<size_t>(page));
      more = true;
    }
    std::vector<std::string> keys;
    int64_t estimate = 512;
    for (const auto& [key, n] : sized) {
      estimate += static_cast<int64_t>(c.ns.size() + key.size()) * 6 + n + 256;
      if (estimate > kStoragePageBudget && !keys.empty()) {
        more = true;
        break;
      }
      keys.push_back(key);
    }
    if (keys.empty()) return OK();
    MAVREL_ASSIGN_OR_RETURN(auto rows, SelectEntries(s, c.plugin_id, c.ns, keys, engine));
    int64_t exact = 512;
    for (const auto& row : rows) {
      MAVREL_ASSIGN_OR_RETURN(auto entry, EntryFromRow(row));
      exact += static_cast<int64_t>(mavrel::json::Marshal(entry).size()) + 1;
      if (exact > kStoragePageBudget && !entries.empty()) {
        more = true;
        break;
      }
      entries.push_back(std::move(entry));
    }
    return OK();
  }));
  std::string next = more && !entries.empty() ? entries.back()["key"].get<std::string>() : "";
  return std::optional<json>(json{{"entries", std::move(entries)}, {"next_cursor", next}});
}

void RegisterStorageBusHandlers(pluginbus::Server* server, PluginStorage* storage,
                                std::shared_ptr<Lifeline> life) {
  if (server == nullptr || storage == nullptr) return;
  using Method = BusResult (PluginStorage::*)(const Context&, const pluginbus::Conn*,
                                              const pluginbus::Envelope&);
  const std::pair<const char*, Method> subjects[] = {
      {"plugin.storage.get", &PluginStorage::Get},
      {"plugin.storage.put", &PluginStorage::Put},
      {"plugin.storage.delete", &PluginStorage::Delete},
      {"plugin.storage.list", &PluginStorage::List},
  };
  for (const auto& [name, method] : subjects) {
    server->Handle(name,
                   [storage, method, life, name](const Context& ctx,
                                                 const std::shared_ptr<pluginbus::Conn>& conn,
                                                 const pluginbus::Envelope& env) -> BusResult {
                     Lifeline::Scope here(life, name);
                     if (life != nullptr && !here) {
                       return Fail(pluginbus::NewEnvelopeError(
                           pluginbus::kCodePluginUnavailable, "plugin storage is shut down", true));
                     }
                     return (storage->*method)(ctx, conn.get(), env);
                   });
  }
}

}  // namespace mavrel::plugins
