// The vector back ends of memory and of the application search: which store the settings
// choose, how it is prepared at start-up, and the switch while the runtime runs.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "src/app/application_internal.h"
#include "src/app/plugin_host.h"
#include "src/applications/manager.h"
#include "src/base/utf8.h"
#include "src/brain/brain.h"
#include "src/config/manager.h"
#include "src/db/database.h"
#include "src/memory/embedding.h"
#include "src/memory/memory_system.h"
#include "src/memory/vectorstore/inproc_store.h"
#include "src/memory/vectorstore/milvus_store.h"
#include "src/memory/vectorstore/text.h"
#include "src/models/memory.h"
#include "src/models/record.h"
#include "src/models/schema.h"
#include "src/plugins/memory_bus.h"
#include "src/pluginbus/server.h"

namespace mavrel::app::internal {
namespace {

constexpr char kActiveBackend[] = "active";
// Whether the in-process index holds every row the database marks synced: "pending" from the
// time a vector database runs, or a rebuild starts, until a rebuild has gone over both tables.
constexpr char kInProcessIndex[] = "in-process-index";
constexpr char kIndexPending[] = "pending";
constexpr char kIndexCurrent[] = "current";

// The vector-database address: the setting, else the bootstrap's.
std::string MilvusURI(AppCore& a, const Context& ctx) {
  std::string uri = a.config->GetString(ctx, "memory.milvus.uri", "");
  return uri.empty() ? a.boot.milvus_uri : uri;
}

// A vector-database store from the "memory.milvus." settings at `uri`.
std::shared_ptr<vectorstore::MilvusVectorStore> MilvusStoreAt(AppCore& a, const Context& ctx,
                                                               const std::string& uri, int dim,
                                                               bool with_fingerprint) {
  config::Manager& cfg = *a.config;
  const std::string db_name = cfg.GetString(ctx, "memory.milvus.db_name", "");
  const bool tls = cfg.GetBool(ctx, "memory.milvus.tls", false);
  std::string fingerprint;
  if (with_fingerprint) {
    fingerprint = vectorstore::MilvusVectorFingerprint(
        uri, db_name, tls, cfg.GetString(ctx, memory::kEmbeddingAPIBaseKey, ""),
        cfg.GetString(ctx, memory::kEmbeddingModelKey, ""), dim);
  }
  return vectorstore::NewMilvusVectorStore(uri, cfg.GetString(ctx, "memory.milvus.username", ""),
                                           cfg.GetString(ctx, "memory.milvus.password", ""),
                                           cfg.GetString(ctx, "memory.milvus.api_key", ""), db_name, tls,
                                           dim, std::move(fingerprint));
}

int EmbeddingDimensions(AppCore& a, const Context& ctx) {
  return static_cast<int>(
      a.config->GetInt(ctx, memory::kEmbeddingDimensionsKey, memory::kDefaultEmbeddingDimensions));
}

std::string BackendNameOf(const vectorstore::VectorStore* store) {
  auto* named = dynamic_cast<const vectorstore::BackendDescriptor*>(store);
  return named != nullptr ? named->BackendName() : "unknown";
}

// The back-end record `name`, or nothing when there is none yet.
Result<std::optional<models::VectorSyncState>> ReadBackendRecord(AppCore& a, const Context& ctx,
                                                                 const char* name) {
  std::optional<models::VectorSyncState> out;
  MAVREL_RETURN_IF_ERROR(a.db->With(ctx, [&](soci::session& s) -> Status {
    auto got = models::Get<models::VectorSyncState>(s, {std::string(name)});
    if (got) {
      out = std::move(*got);
    } else if (!got.error().Is(models::kRecordNotFound)) {
      return Fail(got.error());
    }
    return OK();
  }));
  return out;
}

Result<std::optional<models::VectorSyncState>> ReadActiveRecord(AppCore& a, const Context& ctx) {
  return ReadBackendRecord(a, ctx, kActiveBackend);
}

Status WriteIndexRecord(db::Database* database, const Context& ctx, const char* state) {
  models::VectorSyncState row{.backend = kInProcessIndex, .fingerprint = state};
  return database->With(ctx, [&](soci::session& s) { return models::Upsert(s, row); });
}

// Puts the active record back as it was before a switch that did not complete.
Status RestoreActiveRecord(AppCore& a, const Context& ctx,
                           const std::optional<models::VectorSyncState>& before) {
  return a.db->With(ctx, [&](soci::session& s) -> Status {
    if (before) {
      models::VectorSyncState row = *before;
      return models::Upsert(s, row);
    }
    auto deleted = models::Delete<models::VectorSyncState>(
        s, models::Query{.where = models::QuoteIdent("backend") + " = ?", .args = {std::string(kActiveBackend)}});
    if (!deleted) return Fail(deleted.error());
    return OK();
  });
}

// Copies the memories kept on the vector database of the current settings into the database.
Status ImportFromPreviousMilvus(AppCore& a, const Context& ctx, int dim) {
  auto source = NewMilvusVectorStore(a, ctx, dim);
  if (source == nullptr) {
    return Fail("previous memory backend was Milvus but no Milvus connection is configured");
  }
  Status out = source->Connect(ctx);
  if (!out) {
    out = Fail(Wrap(out.error(), "connect source Milvus backend"));
  } else {
    Status st = source->ImportRecordsToDB(ctx, a.db.get());
    // The cognition searches keep the graph in memory: an import changes it, even one that
    // failed half-way.
    memory::CognitionTablesChanged(a.db.get());
    if (!st) out = Fail(Wrap(st.error(), "import source Milvus memory records"));
  }
  (void)source->Close();
  return out;
}

}  // namespace

std::shared_ptr<vectorstore::MilvusVectorStore> NewMilvusVectorStore(AppCore& a, const Context& ctx, int dim) {
  std::string uri = MilvusURI(a, ctx);
  if (uri.empty()) return nullptr;
  return MilvusStoreAt(a, ctx, uri, dim, true);
}

VectorBackend BuildVectorBackend(AppCore& a, const Context& ctx) {
  config::Manager& cfg = *a.config;
  const int dim = EmbeddingDimensions(a, ctx);
  std::string name;
  if (auto stored = cfg.GetExplicitOK(ctx, "vector_store.backend")) {
    name = std::string(utf8::TrimSpace(stored->is_string() ? stored->get<std::string>() : stored->dump()));
  }
  if (name.empty()) name = std::string(utf8::TrimSpace(a.boot.vector_store.backend));
  if (name.empty()) name = std::string(utf8::TrimSpace(cfg.GetString(ctx, "vector_store.backend", "in-process")));
  VectorBackend out;
  out.embed = std::make_shared<memory::OpenAIEmbeddingService>(&cfg);
  if (name == "milvus") {
    // Without an address there is no store, and memory works without vectors.
    out.store = NewMilvusVectorStore(a, ctx, dim);
    return out;
  }
  vectorstore::InProcessOptions opts;
  if (!utf8::TrimSpace(a.boot.data_dir).empty()) opts.path = a.boot.data_dir + "/vectorstore";
  opts.embedding_key = vectorstore::EmbeddingKey(
      cfg.GetString(ctx, memory::kEmbeddingAPIBaseKey, ""), cfg.GetString(ctx, memory::kEmbeddingModelKey, ""), dim);
  out.store = std::make_shared<vectorstore::InProcessVectorStore>(dim, opts);
  return out;
}

Status PrepareVectorBackend(AppCore& a, const Context& ctx, vectorstore::VectorStore* store,
                            memory::EmbeddingService* embed, bool imported) {
  if (store == nullptr) return OK();
  auto* inproc = dynamic_cast<vectorstore::InProcessVectorStore*>(store);
  // Rows written while memory ran on the vector database are marked synced there, so an
  // incremental pass over an older in-process snapshot would never index them: after such a
  // run the in-process index is rebuilt from the database.
  bool stale_index = imported;
  bool import_pending = false;
  if (inproc != nullptr) {
    MAVREL_ASSIGN_OR_RETURN(auto active, ReadActiveRecord(a, ctx));
    MAVREL_ASSIGN_OR_RETURN(auto index, ReadBackendRecord(a, ctx, kInProcessIndex));
    const bool was_milvus = active && active->fingerprint == "milvus";
    // Without the index record (a database from before it was kept) a run on the vector
    // database is what makes the index stale.
    stale_index = stale_index || (index ? index->fingerprint == kIndexPending : was_milvus);
    if (was_milvus && !imported) {
      const int dim = embed != nullptr ? embed->Dimensions() : inproc->dimension();
      // Memory still runs on the in-process store; what only the vector database holds is
      // imported at a later start that reaches it (the record keeps naming it until then).
      // Until then the index that a rebuild made after that run is kept, not made again.
      if (Status st = ImportFromPreviousMilvus(a, ctx, dim); !st) {
        import_pending = true;
        a.log.Warn("app.vector.import_failed",
                   {{"err", st.error()},
                    {"not_imported", "memory records kept only in the Milvus vector database"}});
      } else {
        stale_index = true;  // the imported rows come marked synced
      }
    }
  }
  if (Status st = store->Connect(ctx); !st) return Fail(Wrap(st.error(), "connect vector backend"));
  if (Status st = store->EnsureCollections(ctx); !st) return Fail(Wrap(st.error(), "ensure vector collections"));
  if (auto* milvus = dynamic_cast<vectorstore::MilvusVectorStore*>(store); embed != nullptr && milvus != nullptr) {
    if (Status st = milvus->StartSyncFromDB(ctx, a.db.get(), embed); !st) {
      return Fail(Wrapf(st.error(), "start {} memory sync", milvus->BackendName()));
    }
    a.log.Info("app.vector.background_sync_scheduled", {{"backend", milvus->BackendName()}});
    // What the vector database marks synced is not in the in-process index.
    MAVREL_RETURN_IF_ERROR(WriteIndexRecord(a.db.get(), ctx, kIndexPending));
  }
  if (embed != nullptr && inproc != nullptr) {
    // A rebuild cut short (a stop, a crash) leaves the record pending, so the next start
    // rebuilds again instead of trusting a half-made index.
    auto rebuild = [&]() -> Status {
      MAVREL_RETURN_IF_ERROR(WriteIndexRecord(a.db.get(), ctx, kIndexPending));
      inproc->RebuildFromDB(ctx, a.db.get(), embed, [db = a.db.get(), log = a.log] {
        if (Status st = WriteIndexRecord(db, Context::Background(), kIndexCurrent); !st) {
          log.Warn("app.vector.index_record_failed", {{"err", st.error()}});
        }
      });
      return OK();
    };
    if (inproc->Path().empty()) {
      inproc->RebuildFromDB(ctx, a.db.get(), embed);
    } else {
      const bool incremental = !stale_index && (inproc->HasSnapshot() || inproc->LoadedRowCount() > 0);
      if (!incremental) MAVREL_RETURN_IF_ERROR(rebuild());
      if (Status st = inproc->StartSyncFromDB(ctx, a.db.get(), embed); !st) {
        return Fail(Wrap(st.error(), "start in-process memory sync"));
      }
      a.log.Info("app.vector.background_sync_scheduled",
                 {{"backend", vectorstore::kInProcessBackend}, {"mode", incremental ? "incremental" : "rebuild+compensate"}});
    }
  }
  if (import_pending) return OK();
  models::VectorSyncState active{.backend = kActiveBackend, .fingerprint = BackendNameOf(store)};
  return a.db->With(ctx, [&](soci::session& s) { return models::Upsert(s, active); });
}

std::string ApplicationEmbeddingKey(const Context& ctx, config::Manager& cfg) {
  return fmt::format("{}|{}|{}", cfg.GetString(ctx, memory::kEmbeddingAPIBaseKey, ""),
                     cfg.GetString(ctx, memory::kEmbeddingModelKey, ""),
                     cfg.GetInt(ctx, memory::kEmbeddingDimensionsKey, memory::kDefaultEmbeddingDimensions));
}

std::shared_ptr<vectorstore::VectorStore> BuildApplicationVectorBackend(AppCore& a, const Context& ctx) {
  if (!utf8::EqualFold(a.config->GetString(ctx, "applications.search.backend", "builtin"), "milvus")) {
    return nullptr;
  }
  std::string uri = MilvusURI(a, ctx);
  if (uri.empty()) return nullptr;
  // The applications collection is not part of memory's synchronisation: no fingerprint.
  return MilvusStoreAt(a, ctx, uri, EmbeddingDimensions(a, ctx), false);
}

Status ReloadApplicationSearchWithEmbedding(AppCore& a, const Context& ctx,
                                            std::shared_ptr<memory::EmbeddingService> embed) {
  if (a.applications == nullptr) return OK();
  std::string key = ApplicationEmbeddingKey(ctx, *a.config);
  MAVREL_RETURN_IF_ERROR(
      a.applications->ReloadSearch(ctx, embed.get(), std::move(key), BuildApplicationVectorBackend(a, ctx)));
  // The manager holds the embedder by pointer; this keeps it alive while the manager uses it.
  a.application_embed = std::move(embed);
  return OK();
}

Status ReloadApplicationSearchWithEmbedding(AppCore& a, const Context& ctx) {
  std::shared_ptr<memory::EmbeddingService> embed =
      a.memory != nullptr ? a.memory->Backends()->Embed : a.application_embed;
  return ReloadApplicationSearchWithEmbedding(a, ctx, std::move(embed));
}

Status ReloadMemoryBackends(AppCore& a, const Context& ctx) {
  brain::Brain* brain = a.brain.get();
  const bool brain_ran = brain != nullptr && brain->IsRunning();
  if (brain_ran) brain->Stop();

  VectorBackend next = BuildVectorBackend(a, ctx);
  std::optional<models::VectorSyncState> active_before;
  bool prepared = false;
  // The memory system keeps its old store and embedder; the brain runs again if it ran.
  auto fail = [&](Error err) -> Status {
    if (prepared) {
      if (Status st = RestoreActiveRecord(a, ctx, active_before); !st) {
        a.log.Warn("app.vector.restore_active_failed", {{"err", st.error()}});
      }
    }
    if (next.store != nullptr) (void)next.store->Close();
    if (next.embed != nullptr) (void)next.embed->Close();
    if (brain_ran) (void)brain->Start(Context::Background());
    return Fail(std::move(err));
  };

  bool imported = false;
  if (a.memory != nullptr) {
    std::shared_ptr<const memory::MemoryBackends> current = a.memory->Backends();
    auto* from_milvus = dynamic_cast<vectorstore::MilvusVectorStore*>(current->Vec.get());
    if (from_milvus != nullptr && dynamic_cast<vectorstore::InProcessVectorStore*>(next.store.get()) != nullptr) {
      Status st = from_milvus->ImportRecordsToDB(ctx, a.db.get());
      memory::CognitionTablesChanged(a.db.get());
      if (!st) return fail(Wrap(st.error(), "import source Milvus memory before backend switch"));
      imported = true;
    }
  }
  {
    auto before = ReadActiveRecord(a, ctx);
    if (!before) return fail(before.error());
    active_before = std::move(*before);
  }
  if (Status st = PrepareVectorBackend(a, ctx, next.store.get(), next.embed.get(), imported); !st) {
    // A prepare that failed after recording the new back end is undone with the rest.
    prepared = true;
    return fail(st.error());
  }
  prepared = true;
  if (Status st = ReloadApplicationSearchWithEmbedding(a, ctx, next.embed); !st) {
    return fail(Wrap(st.error(), "reload application search backend"));
  }

  if (a.memory != nullptr) {
    // Readers that still hold the old record finish with it; the facade closes the old store
    // and embedder, and the last holder frees them.
    a.memory->ReloadBackends(next.store, next.embed);
  } else {
    auto made = memory::MemorySystem::New(ctx, a.db.get(), a.llm.get(), a.config.get(), next.store, next.embed);
    if (!made) return fail(made.error());
    a.memory = std::move(*made);
    if (brain != nullptr) brain->SetMemory(a.memory.get());
  }
  // The bus's memory services read the facade's current back ends at each call, so registering
  // them again only refreshes the same handlers.
  if (a.plugin_bus != nullptr && a.host_services != nullptr) {
    plugins::RegisterMemoryBusHandlers(a.plugin_bus.get(), &a.host_services->memory);
  }
  if (brain_ran && a.config->GetBool(ctx, "brain.enabled", true)) {
    Result<bool> started = brain->Start(Context::Background());
    if (!started) return Fail(started.error());
  }
  return OK();
}

}  // namespace mavrel::app::internal
