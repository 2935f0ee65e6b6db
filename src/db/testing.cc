/*
 * Opens throwaway databases for tests and removes them when their handle dies. For SQLite that is
 * a file in a new temporary directory, for PostgreSQL a new schema on the server named by the
 * environment. OpenTempResult makes the place first, then opens the database in it and wraps it in
 * a class that forwards each call and cleans up in its destructor. The same class does the cleanup
 * when opening or migrating fails.
 */
#include "src/db/testing.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <soci/postgresql/soci-postgresql.h>
#include <soci/soci.h>

#include "src/db/dsn_internal.h"
#include "src/models/value.h"

namespace mavrel::db::testing {

namespace {

bool InCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

// A database that removes its temporary file or schema when destroyed.
class TempDatabase final : public Database {
 public:
  // SQLite fills dir, PostgreSQL fills admin_url and schema; the destructor skips whichever is
  // empty. inner may be null for an object that exists just to clean up, and no forwarding method
  // may be called on such an object.
  TempDatabase(std::unique_ptr<Database> inner, std::string url, std::string dir,
               std::string admin_url, std::string schema)
      : inner_(std::move(inner)),
        url_(std::move(url)),
        dir_(std::move(dir)),
        admin_url_(std::move(admin_url)),
        schema_(std::move(schema)) {}

  ~TempDatabase() override {
    // The database must be closed before its directory or schema goes, or open connections could
    // still be using them.
    if (inner_) inner_->Close();
    inner_.reset();
    if (!dir_.empty()) {
      // The error_code overload reports failure without throwing, as a destructor must not throw.
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
    if (!schema_.empty()) {
      // The inner database is gone, so the drop needs a session of its own on the admin URL.
      // Exceptions stop here: one leaving a destructor would end the whole test program, while a
      // failed drop just leaves a schema behind.
      try {
        soci::session s(*soci::factory_postgresql(), internal::PostgresConnect(admin_url_));
        s << ("DROP SCHEMA IF EXISTS \"" + schema_ + "\" CASCADE");
      } catch (...) {
      }
    }
  }

  Engine engine() const override { return inner_->engine(); }
  Status Migrate() override { return inner_->Migrate(); }
  Status Migrate(const Context& ctx) override { return inner_->Migrate(ctx); }
  Status With(const std::function<Status(soci::session&)>& fn) override { return inner_->With(fn); }
  Status Transaction(const std::function<Status(soci::session&)>& fn) override {
    return inner_->Transaction(fn);
  }
  Status With(const Context& ctx, const std::function<Status(soci::session&)>& fn) override {
    return inner_->With(ctx, fn);
  }
  Status Transaction(const Context& ctx, const std::function<Status(soci::session&)>& fn) override {
    return inner_->Transaction(ctx, fn);
  }
  bool InTransaction() const override { return inner_->InTransaction(); }
  bool InSession() const override { return inner_->InSession(); }
  void Close() override { inner_->Close(); }

  const std::string& url() const { return url_; }

 private:
  std::unique_ptr<Database> inner_;
  std::string url_;
  std::string dir_;
  std::string admin_url_;
  std::string schema_;
};

}  // namespace

std::string PostgresURL() {
  const char* url = std::getenv("MAVREL_TEST_PG_URL");
  return url == nullptr ? "" : std::string(url);
}

std::vector<Engine> Engines() {
  std::vector<Engine> out = {Engine::kSQLite};
  // Under CI PostgreSQL is listed even without a URL, so that OpenTempResult fails visibly.
  if (!PostgresURL().empty() || InCI()) out.push_back(Engine::kPostgres);
  return out;
}

std::string EngineName(Engine engine) { return engine == Engine::kPostgres ? "Postgres" : "SQLite"; }

std::string EngineName(const ::testing::TestParamInfo<Engine>& info) { return EngineName(info.param); }

Result<std::unique_ptr<Database>> OpenTempResult(Engine engine, const TempOptions& options) {
  Options opts;
  opts.log_statements = options.log_statements;
  opts.log = options.log;
  std::string dir, admin, schema;
  if (engine == Engine::kSQLite) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "mavrel-db-XXXXXX").string();
    // mkdtemp writes the chosen name over the XXXXXX in place, so tmpl must be writable and dir is
    // taken from it afterwards.
    if (::mkdtemp(tmpl.data()) == nullptr) return Fail("create temporary directory");
    dir = tmpl;
    opts.url = dir + "/test.db";
  } else {
    admin = PostgresURL();
    if (admin.empty()) {
      return Fail("MAVREL_TEST_PG_URL is not set (required for PostgreSQL tests under CI=true)");
    }
    // "mt_" and the first 8 characters of two UUIDs make 19 characters. The first hyphen of a UUID
    // comes after those 8, so the name can stand unquoted in the search path below.
    schema = "mt_" + models::NewUUID().substr(0, 8) + models::NewUUID().substr(0, 8);
    try {
      soci::session s(*soci::factory_postgresql(), internal::PostgresConnect(admin));
      s << ("CREATE SCHEMA \"" + schema + "\"");
    } catch (const std::exception& e) {
      return Fail(Errorf("create test schema: {}", e.what()));
    }
    // Unqualified table names now resolve in the new schema on each connection made with this URL.
    // A URL that already has a query gets "&", any other "?". %3D is an encoded "=", so the server
    // receives -csearch_path=mt_ and the rest of the name.
    opts.url = admin + (admin.find('?') == std::string::npos ? "?" : "&") +
               "options=-csearch_path%3D" + schema;
  }
  auto inner = Database::Open(opts);
  if (!inner) {
    // Its destructor removes the directory or schema already made, as no database handle exists to
    // do it.
    TempDatabase cleanup(nullptr, "", dir, admin, schema);
    (void)cleanup;
    return Fail(inner.error());
  }
  auto db = std::make_unique<TempDatabase>(std::move(*inner), opts.url, dir, admin, schema);
  if (options.migrate) {
    // On this return db is destroyed and takes the half-migrated database with it.
    if (auto st = db->Migrate(); !st) return Fail(Wrap(st.error(), "migrate test database"));
  }
  return std::unique_ptr<Database>(std::move(db));
}

std::unique_ptr<Database> OpenTemp(Engine engine, const TempOptions& options) {
  auto db = OpenTempResult(engine, options);
  if (!db) {
    ADD_FAILURE() << "open temporary " << EngineName(engine) << " database: " << db.error().message();
    return nullptr;
  }
  return std::move(*db);
}

std::string TempURL(const Database& database) {
  // The URL is that of the handle passed in; a Database not made by this code gives "".
  if (const auto* t = dynamic_cast<const TempDatabase*>(&database)) return t->url();
  return "";
}

}  // namespace mavrel::db::testing
