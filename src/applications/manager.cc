/*
 * Keeps the catalogue of installed applications: finds packages under the configured roots, pairs
 * each manifest with its stored settings, and makes the result listable and searchable. Scan is
 * the centre; it builds new maps aside, swaps them in and hands them to RebuildIndex, which
 * refreshes the stored rows, the vector store and the in-memory index. scan_mu_ serialises scans,
 * settings writes and search reloads; search_mu_ is shared by searches and exclusive for replacing
 * the vector store; mu_ guards the in-memory state. Where several are held, they are taken in that
 * order. Slow work such as database or embedding calls runs without mu_.
 */
#include "src/applications/manager.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "src/applications/instance_internal.h"
#include "src/applications/search.h"
#include "src/base/files.h"
#include "src/base/json.h"
#include "src/base/utf8.h"
#include "src/db/database.h"
#include "src/hook/dispatcher.h"
#include "src/memory/embedding.h"
#include "src/memory/vectorstore/milvus_store.h"
#include "src/memory/vectorstore/text.h"
#include "src/memory/vectorstore/vector_store.h"
#include "src/models/application.h"
#include "src/models/record.h"
#include "src/platform/platform.h"

namespace mavrel::applications {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::chrono::nanoseconds kDefaultOpenTimeout = std::chrono::seconds(30);
// How long destruction waits for a hook or a cut of ours still running on another thread.
constexpr std::chrono::milliseconds kCloseWait = std::chrono::seconds(10);
// The largest single file an installed package may hold (its programs included).
constexpr size_t kMaxPackageFileBytes = 256u << 20;
constexpr std::chrono::nanoseconds kDefaultToolTimeout = std::chrono::seconds(120);
constexpr int kDefaultSearchLimit = 5;
constexpr int kMaxSearchLimit = 50;

// Zero or negative timeouts mean "use the default". An out-of-range limit falls back to 5 rather
// than being clamped, so 80 becomes 5 here, whereas 80 passed to a search becomes 50. instance_ttl
// passes unchanged, because zero there means that idle instances are not swept.
RuntimeConfig WithDefaults(RuntimeConfig c) {
  if (c.open_timeout <= std::chrono::nanoseconds::zero()) c.open_timeout = kDefaultOpenTimeout;
  if (c.tool_timeout <= std::chrono::nanoseconds::zero()) c.tool_timeout = kDefaultToolTimeout;
  if (c.default_limit < 1 || c.default_limit > 50) c.default_limit = kDefaultSearchLimit;
  return c;
}

// The collection's limit on "search_text", in bytes.
constexpr int kSearchTextBytes = 8192;

// Connects the store and, on the vector-database store, ensures its applications collection.
Status ConnectVectorStore(const Context& ctx, vectorstore::VectorStore& store) {
  if (Status st = store.Connect(ctx); !st) {
    return Fail(Wrap(st.error(), "connect application vector backend"));
  }
  // Other kinds of store have no collection to prepare and are done once connected. A failure here
  // leaves the store connected; closing it is up to the caller.
  if (auto* milvus = dynamic_cast<vectorstore::MilvusVectorStore*>(&store)) {
    if (Status st = milvus->EnsureApplicationCollection(ctx); !st) {
      return Fail(Wrap(st.error(), "ensure application vector collection"));
    }
  }
  return OK();
}

std::string JoinErrors(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) {
    if (!out.empty()) out += "; ";
    out += t;
  }
  return out;
}

// Copies `from` (a directory) into the existing directory `to`: entries in lexical order,
// permission bits kept, no symbolic link anywhere.
Status CopyTree(const Context& ctx, const fs::path& from, const fs::path& to,
                const std::string& rel, const PrivateFiles* private_files) {
  std::error_code ec;
  std::vector<fs::path> entries;
  // On an error the iterator stops and `ec` stays set, so a partly read directory is reported
  // below instead of being copied in part.
  for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path());
  }
  if (ec) return Fail(Errorf("read {}: {}", from.string(), ec.message()));
  std::sort(entries.begin(), entries.end());
  for (const fs::path& src : entries) {
    // The path relative to the package root, for messages: "bin" at the top level, then "bin/app"
    // inside it.
    std::string child = rel == "." ? src.filename().string() : rel + "/" + src.filename().string();
    // Looks at the entry itself and not at a link's target; with a following lookup the symlink
    // test below would not fire.
    fs::file_status st = fs::symlink_status(src, ec);
    if (ec) return Fail(Errorf("stat {}: {}", src.string(), ec.message()));
    if (fs::is_symlink(st)) {
      return Fail(Errorf("application packages may not contain symlinks: {}", child));
    }
    fs::path dst = to / src.filename();
    if (fs::is_directory(st)) {
      fs::create_directories(dst, ec);
      if (!ec) fs::permissions(dst, st.permissions(), ec);
      if (ec) return Fail(Errorf("create {}: {}", dst.string(), ec.message()));
      MAVREL_RETURN_IF_ERROR(CopyTree(ctx, src, dst, child, private_files));
      continue;
    }
    // The package is named from outside: a FIFO or a device in it is refused rather than
    // blocking the install, and no file outgrows the cap.
    if (private_files != nullptr) {
      if (std::optional<std::string> refused = private_files->Refusal(src.string())) {
        return Fail(Error(*refused));
      }
    }
    Result<RegularFile> in = ReadRegularFile(ctx, src.string(), kMaxPackageFileBytes);
    if (in && private_files != nullptr) {
      // Asked a second time with the status that came back with the bytes, because the name may
      // have come to mean another file since the first check.
      if (std::optional<std::string> refused = private_files->Refusal(src.string(), &in->st)) {
        return Fail(Error(*refused));
      }
    }
    if (!in) {
      const FileReadFailure* why = in.error().As<FileReadFailure>();
      // A failure with an error code is reduced to "cannot read"; any other failure keeps its own
      // cause in the message.
      if (why != nullptr && why->err != 0) {
        return Fail(Errorf("open {}: cannot read", src.string()));
      }
      return Fail(Wrapf(in.error(), "open {}", src.string()));
    }
    {
      std::ofstream out(dst, std::ios::binary | std::ios::trunc);
      if (!out) return Fail(Errorf("create {}: cannot write", dst.string()));
      out.write(in->bytes.data(), static_cast<std::streamsize>(in->bytes.size()));
      // Closed before the check, since buffered bytes may reach the disk only now and a full disk
      // would otherwise go unnoticed.
      out.close();
      if (!out) return Fail(Errorf("write {}: failed", dst.string()));
    }
    // Set after the contents are written, so a read-only mode does not get in the way of the
    // write, and an executable keeps its execute bit.
    fs::permissions(dst, st.permissions(), ec);
    if (ec) return Fail(Errorf("chmod {}: {}", dst.string(), ec.message()));
  }
  return OK();
}

// Whether `inner` is `outer` or lies below it, after resolving links as far as they exist.
bool Contains(const fs::path& outer, const fs::path& inner) {
  // Compares whole path components, not characters: "/a/b" contains "/a/b/c" but not "/a/bc". If
  // links cannot be resolved, the plain normalised path is used.
  std::error_code ec;
  fs::path o = fs::weakly_canonical(outer, ec);
  if (ec) o = outer.lexically_normal();
  fs::path i = fs::weakly_canonical(inner, ec);
  if (ec) i = inner.lexically_normal();
  auto [oe, ie] = std::mismatch(o.begin(), o.end(), i.begin(), i.end());
  // An outer path with a trailing slash ends in an empty component; when only that one is left
  // unmatched, it still contains the inner path.
  return oe == o.end() || (std::next(oe) == o.end() && oe->empty());
}

}  // namespace

// Copies a package into a temporary directory beside its final place, renames it and rescans. The
// manifest is loaded before anything is written, so a package with an unusable manifest leaves no
// trace.
Result<Info> Manager::InstallFromDirectory(const Context& ctx, std::string_view raw_source) {
  if (!IsEnabled()) return Fail(kErrApplicationsDisabled);
  // A root of "." counts as unset, so packages do not land in whatever directory the process runs
  // in.
  if (utf8::TrimSpace(user_root_).empty() || user_root_ == ".") {
    return Fail(Error("user application root is not configured"));
  }
  std::error_code ec;
  fs::path source = fs::absolute(std::string(raw_source), ec);
  if (ec) return Fail(Errorf("absolute {}: {}", raw_source, ec.message()));
  source = platform::CleanPath(source.string());
  MAVREL_ASSIGN_OR_RETURN(Manifest m,
                          LoadManifest((source / std::string(kManifestFile)).string()));
  // The copy would walk into its own temporary directory under the user root.
  if (Contains(source, fs::absolute(user_root_, ec))) {
    return Fail(Errorf("application source {} contains the user application root {}",
                       source.string(), user_root_));
  }
  // CopyTree checks only the entries below the source, so the source itself is checked here.
  if (fs::is_symlink(fs::symlink_status(source, ec))) {
    return Fail(Error("application packages may not contain symlinks: ."));
  }
  fs::create_directories(user_root_, ec);
  if (ec) return Fail(Errorf("create {}: {}", user_root_, ec.message()));
  fs::path target = fs::path(user_root_) / m.id;
  // Looks at the name itself, so even a dangling link occupies the place.
  if (fs::exists(fs::symlink_status(target, ec))) {
    return Fail(Errorf("application {} is already installed", m.id));
  }
  // The temporary directory sits in the user root so that the rename stays on one file system and
  // the package appears whole in one step. mkdtemp replaces the X characters in `pattern` itself
  // and creates the directory with mode 0700, which CopyTree does not change.
  std::string pattern = (fs::path(user_root_) / (".install-" + m.id + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return Fail(Errorf("create temporary directory in {}: {}", user_root_,
                       std::error_code(errno, std::generic_category()).message()));
  }
  const fs::path temp = pattern;
  // Removes the temporary directory on any early return. After a successful rename the path no
  // longer exists and the removal does nothing.
  struct Cleanup {
    fs::path path;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } cleanup{temp};
  MAVREL_RETURN_IF_ERROR(CopyTree(ctx, source, temp, ".", private_files_.get()));
  // If another install filled the target after the check above, the rename onto a non-empty
  // directory fails and that package stays untouched.
  fs::rename(temp, target, ec);
  if (ec) return Fail(Errorf("rename {}: {}", temp.string(), ec.message()));
  // An error here is passed on, but the package is already in place; repeating the install then
  // reports it as installed.
  MAVREL_RETURN_IF_ERROR(Scan(ctx));
  std::shared_lock lock(mu_);
  // The answer comes from the scanned entry and not from `m`, because the scan adds the root's
  // source and the settings.
  auto it = manifests_.find(m.id);
  if (it == manifests_.end()) {
    return Fail(Errorf("application {} was copied but not discovered", m.id));
  }
  return MakeInfo(it->second);
}

json Settings::ToJSON() const {
  return json{{"application_id", application_id}, {"enabled", enabled}, {"config", config}};
}

json Info::ToJSON() const { return mavrel::json::ToUnordered(ToOrderedJSON()); }

json SearchResult::ToJSON() const { return mavrel::json::ToUnordered(ToOrderedJSON()); }

// Only sets up members and callbacks; connecting the store, scanning and the background work wait
// for Start. Intervals that are zero or negative get their defaults: 60 seconds for the janitor
// and 250 milliseconds for the rescan delay.
Manager::Manager(ManagerOptions options)
    : db_(options.db),
      tools_(options.tools),
      hooks_(options.hooks),
      clock_(options.clock != nullptr ? options.clock : Clock::Real()),
      close_wait_(options.close_wait > std::chrono::milliseconds::zero() ? options.close_wait
                                                                         : kCloseWait),
      janitor_interval_(options.janitor_interval > std::chrono::nanoseconds::zero()
                            ? options.janitor_interval
                            : std::chrono::seconds(60)),
      rescan_delay_(options.rescan_delay > std::chrono::nanoseconds::zero()
                        ? options.rescan_delay
                        : std::chrono::milliseconds(250)),
      private_files_(std::move(options.private_files)),
      roots_(NormalizeRoots(options.roots)),
      user_root_(NormalizeApplicationPath(options.user_root)),
      embedding_(options.embedding),
      embedding_key_(std::move(options.embedding_key)),
      vector_(std::move(options.vector_store)),
      log_(options.logger ? *options.logger : logging::Component("applications.manager")),
      console_(options.events) {
  runtime_ = WithDefaults({.enabled = !options.disabled,
                           .open_timeout = options.open_timeout,
                           .tool_timeout = options.tool_timeout,
                           .instance_ttl = options.instance_ttl,
                           .default_limit = options.default_limit});
  bus_ = pluginbus::Server::New({.log = logging::Component("applications.bus")});
  // This and the handlers below capture `this`, so the bus must be gone before the manager's
  // members are; the destructor resets it explicitly.
  bus_->SetAuthorizer([this](const Context&, const pluginbus::HelloRequest& req,
                             const std::shared_ptr<pluginbus::Conn>& conn) {
    return AuthorizeCapabilities(req, conn);
  });
  bus_->Handle("tool.register", [this](const Context&, const std::shared_ptr<pluginbus::Conn>& c,
                                       const pluginbus::Envelope& env) {
    return HandleToolRegister(c, env);
  });
  bus_->Handle("tool.unregister",
               [this](const Context&, const std::shared_ptr<pluginbus::Conn>& c,
                      const pluginbus::Envelope& env) { return HandleToolUnregister(c, env); });
  bus_->Handle("hook.register", [this](const Context&, const std::shared_ptr<pluginbus::Conn>& c,
                                       const pluginbus::Envelope& env) {
    return HandleHookRegister(c, env);
  });
  bus_->Handle("hook.unregister",
               [this](const Context&, const std::shared_ptr<pluginbus::Conn>& c,
                      const pluginbus::Envelope& env) { return HandleHookUnregister(c, env); });
  bus_->OnDisconnect([this](const std::shared_ptr<pluginbus::Conn>& c) { HandleDisconnect(c); });
  if (hooks_ != nullptr) {
    // `life` is captured by value so that the guard can still be asked after the manager is gone;
    // `this` is used only once the scope has been entered.
    hooks_->SetApplicationRunner([this, life = life_](const Context& ctx,
                                                      const hook::HookSpec& spec,
                                                      const hook::Event& event)
                                     -> Result<hook::Decision> {
      // The dispatcher may still be running a hook of ours as we go.
      Lifeline::Scope here(life, "application hook");
      if (!here) return Fail("applications are shut down");
      return RunApplicationHook(ctx, spec, event);
    });
  }
}

Manager::~Manager() {
  // Closing the instances ends the connections and hooks whose callbacks may be inside.
  life_->Close(
      close_wait_,
      [this](const std::string& inside, int64_t waited_ms) {
        log_.Warn("applications.callbacks_inside", {{"inside", inside}, {"waited_ms", waited_ms}});
      },
      [this] { (void)Shutdown(Context::Background()); });
  (void)Shutdown(Context::Background());
  // The dispatcher outlives this call, so the callback that points here is taken out before the
  // rest is torn down.
  if (hooks_ != nullptr) hooks_->SetApplicationRunner(nullptr);
  bus_.reset();
  tasks_.Stop();
}

// The store is connected before the scan because the scan's index rebuild sends vectors only to a
// store that is ready. Any failure ends the start, and the janitor is launched last.
Status Manager::Start(const Context& ctx) {
  if (vector_ != nullptr) MAVREL_RETURN_IF_ERROR(ConnectVectorStore(ctx, *vector_));
  MAVREL_RETURN_IF_ERROR(Scan(ctx));
  MAVREL_RETURN_IF_ERROR(StartWatcher(ctx));
  // Based on the background context, so the janitor goes on after the caller's context ends;
  // Shutdown cancels it.
  auto [jctx, jcancel] = WithCancel(Context::Background());
  {
    std::unique_lock lock(mu_);
    janitor_cancel_ = jcancel;
  }
  tasks_.GoSafe("applications.janitor", [this, jctx](const Context&) { JanitorLoop(jctx); });
  return OK();
}

// Reads the roots without holding mu_, so listings keep seeing the old catalogue meanwhile. A bad
// manifest costs only its own application, and an unreadable root does not stop the other roots.
Status Manager::Scan(const Context& ctx) {
  std::lock_guard scan(scan_mu_);
  {
    std::shared_lock lock(mu_);
    // Checked under scan_mu_: Shutdown sets closed_ and then takes scan_mu_ itself, so once it has
    // that lock no later scan gets past this point to use the store.
    if (closed_) return OK();
  }
  std::map<std::string, Manifest> manifests;
  std::vector<std::string> root_failures;
  for (const Root& root : roots_) {
    std::error_code ec;
    fs::directory_iterator it(root.path, ec);
    if (ec) {
      // A root that does not exist is normal and simply contributes nothing.
      if (ec != std::errc::no_such_file_or_directory) {
        root_failures.push_back(root.path + ": " + ec.message());
      }
      continue;
    }
    std::vector<std::string> names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      // A link to a directory is not a package: only real directories are taken.
      std::error_code type_ec;
      if (it->symlink_status(type_ec).type() == fs::file_type::directory) {
        names.push_back(it->path().filename().string());
      }
    }
    // An error in the middle of a listing drops the whole root, including the names already
    // gathered.
    if (ec) {
      root_failures.push_back(root.path + ": " + ec.message());
      continue;
    }
    // Directory order is arbitrary; sorting makes it predictable which package wins when two share
    // an id.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      if (ShouldSkipApplicationDir(name)) {
        log_.Info("applications.scan_skip_backup_dir", {{"root", root.path}, {"dir", name}});
        continue;
      }
      std::string path = (fs::path(root.path) / name / std::string(kManifestFile)).string();
      auto m = LoadManifest(path);
      if (!m) {
        // A directory without a manifest is passed over silently; only one that exists but cannot
        // be used is worth a warning.
        if (!Is(m.error(), kManifestNotExist)) {
          log_.Warn("applications.manifest_invalid", {{"path", path}, {"err", m.error().message()}});
        }
        continue;
      }
      m->source = root.source;
      std::string id = m->id;
      // The later one wins: a later root over an earlier one, and within a root directory "b" over
      // "a" if both carry the same id.
      manifests.insert_or_assign(std::move(id), std::move(*m));
    }
  }
  // Loaded before the swap, so a database failure leaves the previous manifests and settings in
  // force together.
  MAVREL_ASSIGN_OR_RETURN(auto settings, LoadSettings(ctx, manifests));
  size_t count = manifests.size();
  {
    std::unique_lock lock(mu_);
    // Both maps change under one lock, so a reader does not see new manifests with old settings.
    manifests_ = std::move(manifests);
    settings_ = std::move(settings);
  }
  {
    std::shared_lock lock(mu_);
    // The local map was moved from above; this copy lets RebuildIndex run without mu_, which it
    // takes itself at its end.
    manifests = manifests_;
  }
  MAVREL_RETURN_IF_ERROR(RebuildIndex(ctx, manifests));
  // Reported only now, after the applications from the readable roots are already in use.
  if (!root_failures.empty()) return Fail(Error(JoinErrors(root_failures)));
  log_.Info("applications.scanned", {{"count", static_cast<int64_t>(count)}});
  return OK();
}

// Without a database each application gets the defaults of Settings. With one, an application seen
// for the first time gets a stored row, enabled and with an empty object as its config.
Result<std::map<std::string, Settings>> Manager::LoadSettings(
    const Context& ctx, const std::map<std::string, Manifest>& manifests) {
  std::map<std::string, Settings> out;
  for (const auto& [id, m] : manifests) {
    Settings s{.application_id = id};
    if (db_ != nullptr) {
      std::optional<models::ApplicationState> row;
      Status st = db_->With(ctx, [&](soci::session& session) -> Status {
        auto got = models::Get<models::ApplicationState>(session, {id});
        if (got) {
          row = std::move(*got);
          return OK();
        }
        // Only "not found" leads to an insert; any other database error ends the load and with it
        // the scan.
        if (!Is(got.error(), db::kRecordNotFound)) return Fail(got.error());
        models::ApplicationState fresh;
        fresh.application_id = id;
        fresh.enabled = true;
        fresh.config = "{}";
        MAVREL_RETURN_IF_ERROR(models::Insert(session, fresh));
        row = std::move(fresh);
        return OK();
      });
      if (!st) return Fail(st.error());
      // `row` is set on both paths that return OK, so it can be dereferenced here.
      s.enabled = row->enabled;
      if (!row->config.empty()) {
        auto config = mavrel::json::Parse(row->config);
        // Valid JSON that is not an object is turned into an error as well, because merging and
        // Info expect an object.
        if (config && !config->is_object()) {
          config = Fail(Error("expected a JSON object"));
        }
        if (!config) return Fail(Wrapf(config.error(), "decode application {} settings", id));
        s.config = std::move(*config);
      }
    }
    out.emplace(id, std::move(s));
  }
  return out;
}

// Sets closed_ first, which turns away new scans and searches, then stops the watcher, takes the
// store away and closes the instances.
Status Manager::Shutdown(const Context&) {
  std::unique_ptr<FileWatcher> watcher;
  {
    std::unique_lock lock(mu_);
    // A repeated call returns OK at once, even if the first one reported instances that failed to
    // close.
    if (closed_) return OK();
    closed_ = true;
    watch_cancel_();
    janitor_cancel_();
    watcher = std::move(watcher_);
  }
  // Stopped after mu_ is released, so a watcher callback that needs the lock is not held up by
  // this thread.
  if (watcher != nullptr) watcher->Stop();
  // Wait for a scan that is running to end, then take the vector store away from searches.
  std::shared_ptr<vectorstore::VectorStore> store;
  {
    std::lock_guard scan(scan_mu_);
    std::unique_lock search(search_mu_);
    store = std::move(vector_);
  }
  // Closed with no lock held; vector_ is already null, so nobody can pick the store up again
  // through the manager.
  if (store != nullptr) (void)store->Close();
  std::vector<std::string> keys;
  {
    std::shared_lock lock(mu_);
    for (const auto& [key, inst] : instances_) keys.push_back(key);
  }
  std::vector<std::string> failures = CloseAll(keys, "runtime shutdown");
  if (!failures.empty()) return Fail(Error(JoinErrors(failures)));
  return OK();
}

// Instances are closed only on the change from enabled to disabled; applying "disabled" again
// collects no keys. The keys are copied so that closing runs without mu_.
void Manager::ApplyRuntimeConfig(const Context&, const RuntimeConfig& config) {
  std::vector<std::string> keys;
  bool sweep = false;
  {
    std::unique_lock lock(mu_);
    const bool was_enabled = runtime_.enabled;
    runtime_ = WithDefaults(config);
    if (was_enabled && !runtime_.enabled) {
      for (const auto& [key, inst] : instances_) keys.push_back(key);
    }
    // A time to live of zero or less turns the sweep off.
    sweep = runtime_.enabled && runtime_.instance_ttl > std::chrono::nanoseconds::zero();
  }
  for (const auto& key : keys) {
    // Uses the background context, so a cancelled caller does not stop the closing; a failure is
    // logged and the next instance is tried.
    if (Status st = CloseInstance(Context::Background(), key, "applications disabled", "", true);
        !st) {
      log_.Warn("applications.disable_close_failed",
                {{"instance_id", key}, {"err", st.error().message()}});
    }
  }
  if (sweep) CloseIdleInstances();
}

RuntimeConfig Manager::CurrentRuntimeConfig() const {
  std::shared_lock lock(mu_);
  return runtime_;
}

bool Manager::IsEnabled() const {
  std::shared_lock lock(mu_);
  return runtime_.enabled && !closed_;
}

// Brings the stored index rows, the vector store and index_ in line with `manifests`. Both callers
// hold scan_mu_, which keeps embedding_, embedding_key_ and vector_ from changing during the run.
// An early error return leaves the old index_ in use.
Status Manager::RebuildIndex(const Context& ctx, const std::map<std::string, Manifest>& manifests) {
  // Without a database index_ is left as it is, and a search scores an application missing from it
  // against empty text.
  if (db_ == nullptr) return OK();
  std::map<std::string, models::ApplicationIndexRecord> rows;
  MAVREL_RETURN_IF_ERROR(db_->With(ctx, [&](soci::session& session) -> Status {
    auto all = models::List<models::ApplicationIndexRecord>(session);
    if (!all) return Fail(all.error());
    for (auto& r : *all) {
      std::string id = r.application_id;
      rows.emplace(std::move(id), std::move(r));
    }
    return OK();
  }));
  const int dims = embedding_ != nullptr ? embedding_->Dimensions() : 0;
  std::vector<std::string> stale_ids, stale_texts;
  for (const auto& [id, m] : manifests) {
    std::string text = m.DiscoveryText();
    std::string fp = IndexFingerprint(embedding_key_, text);
    auto it = rows.find(id);
    // A row is redone when its text or embedding key changed, or when its vector does not fit the
    // current service: with 3 dimensions it must hold 12 bytes, 4 for each float. A row saved
    // without a vector fails that size test too, so its embedding is tried again at the next
    // rebuild.
    bool stale = it == rows.end() || it->second.fingerprint != fp ||
                 it->second.embedding_key != embedding_key_ ||
                 (embedding_ != nullptr &&
                  (it->second.dimensions != dims ||
                   it->second.embedding.size() != 4 * static_cast<size_t>(std::max(dims, 0))));
    if (!stale) continue;
    stale_ids.push_back(id);
    stale_texts.push_back(std::move(text));
  }
  std::vector<std::vector<float>> vectors;
  if (!stale_ids.empty() && embedding_ != nullptr) {
    auto embedded = embedding_->EmbedBatch(ctx, stale_texts);
    if (embedded) {
      vectors = std::move(*embedded);
    } else {
      // Not fatal: the rows are still written with their text, and these applications are then
      // ranked by text alone.
      log_.Warn("applications.index.embedding_failed", {{"err", embedded.error().message()}});
    }
  }
  for (size_t i = 0; i < stale_ids.size(); ++i) {
    models::ApplicationIndexRecord row;
    row.application_id = stale_ids[i];
    row.fingerprint = IndexFingerprint(embedding_key_, stale_texts[i]);
    row.embedding_key = embedding_key_;
    row.search_text = stale_texts[i];
    // False for rows without a vector, be it that there is no service, that it failed or that it
    // returned fewer vectors than texts.
    if (i < vectors.size()) {
      row.embedding = EncodeVector(vectors[i]);
      row.dimensions = static_cast<int64_t>(vectors[i].size());
    }
    MAVREL_RETURN_IF_ERROR(db_->With(ctx, [&](soci::session& session) -> Status {
      return models::Upsert(session, row);
    }));
    // Keeps the local map equal to the table, since the in-memory index below is built from it.
    rows[row.application_id] = row;
  }
  const bool store_ready = vector_ != nullptr && vector_->Ready();
  std::vector<std::string> gone;
  // Removes the rows of applications that are no longer in the catalogue. The iterator moves on by
  // erase's return value, because erasing invalidates the old one.
  for (auto it = rows.begin(); it != rows.end();) {
    if (manifests.contains(it->first)) {
      ++it;
      continue;
    }
    const std::string id = it->first;
    gone.push_back(id);
    MAVREL_RETURN_IF_ERROR(db_->With(ctx, [&](soci::session& session) -> Status {
      auto deleted = models::Delete<models::ApplicationIndexRecord>(
          session, models::Query{.where = "\"application_id\" = ?", .args = {id}});
      if (!deleted) return Fail(deleted.error());
      return OK();
    }));
    it = rows.erase(it);
  }
  // The store's copy is derived: a failed delete only leaves an entry that search passes over.
  if (store_ready && !gone.empty()) {
    (void)vector_->Delete(ctx, vectorstore::kApplicationsCollection, "application_id", gone);
  }
  std::map<std::string, IndexEntry> index;
  std::vector<vectorstore::VectorRow> store_rows;
  for (const auto& [id, m] : manifests) {
    // The row must exist: a manifest without one counted as stale and was added to `rows` above.
    const auto& row = rows.at(id);
    IndexEntry entry{row.search_text, DecodeVector(row.embedding),
                     PrepareSearchText(row.search_text)};
    if (store_ready && !entry.vector.empty()) {
      store_rows.push_back({{"application_id", id},
                            {"search_text", vectorstore::TruncateString(row.search_text, kSearchTextBytes)},
                            {"application_vector", entry.vector}});
    }
    index.emplace(id, std::move(entry));
  }
  // Every vector goes to the store at each rebuild, so a store that lost its data is refilled.
  if (!store_rows.empty()) {
    if (Status st = vector_->Upsert(ctx, vectorstore::kApplicationsCollection, store_rows); !st) {
      log_.Warn("applications.index.milvus_upsert_failed", {{"err", st.error().message()}});
    }
  }
  // The lock is held only for the swap; until then searches keep using the previous index.
  std::unique_lock lock(mu_);
  index_ = std::move(index);
  return OK();
}

// Asks the vector store if there is a query vector and the store is ready, and otherwise ranks the
// catalogue in memory. An empty chain id leaves open_instances unset; with an id it lists that
// chain's instances only.
Result<std::vector<SearchResult>> Manager::SearchForChain(const Context& ctx,
                                                          std::string_view chain_id,
                                                          std::string_view raw_query, int limit) {
  if (!IsEnabled()) return Fail(kErrApplicationsDisabled);
  std::string query = utf8::TrimSpaceCopy(raw_query);
  if (query.empty()) return Fail(Error("query is required"));
  // Held for the whole search, so ReloadSearch and Shutdown must wait before they replace or close
  // what is used here.
  std::shared_lock search(search_mu_);
  // Asked again because Shutdown may have finished while this call waited for the lock.
  if (!IsEnabled()) return Fail(kErrApplicationsDisabled);
  // For example, 0 becomes the configured default and 80 becomes 50.
  if (limit < 1) limit = CurrentRuntimeConfig().default_limit;
  limit = std::min(limit, kMaxSearchLimit);
  std::vector<float> query_vector;
  if (embedding_ != nullptr) {
    auto v = embedding_->Embed(ctx, query);
    if (v) {
      query_vector = std::move(*v);
    } else {
      // With no query vector both the store and the cosine part are skipped, which leaves pure
      // text ranking.
      log_.Warn("applications.search.embedding_failed", {{"err", v.error().message()}});
    }
  }
  if (!query_vector.empty() && vector_ != nullptr && vector_->Ready()) {
    auto hits = vector_->Search(ctx, vectorstore::kApplicationsCollection, query_vector, limit,
                                "application_vector", "", {"application_id"});
    if (hits && !hits->empty()) {
      std::vector<SearchResult> out;
      const std::string chain(chain_id);
      std::shared_lock lock(mu_);
      for (const vectorstore::VectorHit& hit : *hits) {
        auto m = manifests_.find(hit.id);
        // The store may still hold an application that is gone, because a failed delete is
        // tolerated. Such hits and disabled ones are dropped, so fewer results than `limit` can
        // come back.
        if (m == manifests_.end()) continue;
        auto s = settings_.find(hit.id);
        if (s != settings_.end() && !s->second.enabled) continue;
        Info info = MakeInfo(m->second);
        if (!chain.empty()) info.open_instances = InstancesOfLocked(info.id, &chain);
        out.push_back({std::move(info), hit.distance});
      }
      return out;
    }
    // A failing store or no hits: the local ranking below.
  }
  const PreparedSearchText prepared_query = PrepareSearchText(query);
  const PreparedSearchText no_text;
  struct Candidate {
    const Manifest* manifest;
    double score;
  };
  std::vector<SearchResult> out;
  // Held until the return, because the candidates point into manifests_.
  std::shared_lock lock(mu_);
  std::vector<Candidate> candidates;
  candidates.reserve(manifests_.size());
  for (const auto& [id, m] : manifests_) {
    auto s = settings_.find(id);
    if (s != settings_.end() && !s->second.enabled) continue;
    auto e = index_.find(id);
    double score = FuzzyTextScore(prepared_query, e == index_.end() ? no_text : e->second.prepared);
    // Vectors of different length cannot be compared, so such an entry keeps its text score.
    if (!query_vector.empty() && e != index_.end() &&
        e->second.vector.size() == query_vector.size()) {
      // Meaning outweighs wording: a cosine of 0.8 and a text score of 0.5 give 0.72 + 0.05 =
      // 0.77.
      score = 0.9 * Cosine(query_vector, e->second.vector) + 0.1 * score;
    }
    candidates.push_back({&m, score});
  }
  // Best first; ties by id, as the catalogue is ordered.
  const size_t n = std::min(candidates.size(), static_cast<size_t>(limit));
  // Only the first n places are put in order; with 200 applications and a limit of 5 the other 195
  // stay unsorted.
  std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(n),
                    candidates.end(), [](const Candidate& a, const Candidate& b) {
                      if (a.score != b.score) return a.score > b.score;
                      return a.manifest->id < b.manifest->id;
                    });
  const std::string chain(chain_id);
  for (size_t i = 0; i < n; ++i) {
    Info info = MakeInfo(*candidates[i].manifest);
    if (!chain.empty()) info.open_instances = InstancesOfLocked(info.id, &chain);
    out.push_back({std::move(info), candidates[i].score});
  }
  return out;
}

// Switches the embedding service, its key and the vector store together, and puts the old ones
// back if the index cannot be rebuilt with them.
Status Manager::ReloadSearch(const Context& ctx, memory::EmbeddingService* embedding,
                             std::string embedding_key,
                             std::shared_ptr<vectorstore::VectorStore> vector_store) {
  // The new store is connected before any lock is taken, so searches go on with the old one during
  // a slow connect.
  if (vector_store != nullptr) {
    if (Status st = ConnectVectorStore(ctx, *vector_store); !st) {
      (void)vector_store->Close();
      return st;
    }
  }
  std::lock_guard scan(scan_mu_);
  std::unique_lock search(search_mu_);
  memory::EmbeddingService* old_embedding;
  std::string old_key;
  std::shared_ptr<vectorstore::VectorStore> old_store;
  std::map<std::string, Manifest> manifests;
  {
    std::unique_lock lock(mu_);
    if (closed_) {
      lock.unlock();
      // vector_ can be read without mu_ here because scan_mu_ and search_mu_ are still held. The
      // comparison keeps a store that is already in use from being closed.
      if (vector_store != nullptr && vector_store != vector_) (void)vector_store->Close();
      return Fail(Error("application manager is shutting down"));
    }
    old_embedding = embedding_;
    old_key = embedding_key_;
    old_store = vector_;
    embedding_ = embedding;
    embedding_key_ = std::move(embedding_key);
    vector_ = vector_store;
    manifests = manifests_;
  }
  // mu_ has been released by now; RebuildIndex takes it to install the index.
  if (Status st = RebuildIndex(ctx, manifests); !st) {
    {
      // index_ needs no restoring, since RebuildIndex replaces it only when it succeeds. Rows
      // already written under a different key are recognised as stale by the next rebuild.
      std::unique_lock lock(mu_);
      embedding_ = old_embedding;
      embedding_key_ = std::move(old_key);
      vector_ = old_store;
    }
    if (vector_store != nullptr && vector_store != old_store) (void)vector_store->Close();
    return st;
  }
  // No search runs now (search_mu_ is held), so the replaced store has no caller left here.
  if (old_store != nullptr && old_store != vector_store) (void)old_store->Close();
  return OK();
}

// Reads settings_, so the caller must hold mu_. An application without settings counts as enabled
// with an empty config. open_instances is left for the caller to fill.
Info Manager::MakeInfo(const Manifest& m) const {
  auto s = settings_.find(m.id);
  return Info{.id = m.id,
              .name = m.name,
              .version = m.version,
              .description = m.description,
              .keywords = m.keywords,
              .use_cases = m.use_cases,
              .runtime = m.runtime,
              .source = m.source,
              .is_enabled = s == settings_.end() || s->second.enabled,
              .config = s == settings_.end() ? json::object() : s->second.config};
}

// An empty chain id gives the full view, with disabled applications and the instances of all
// chains; otherwise only enabled applications and that chain's own instances appear.
std::vector<Info> Manager::List(std::string_view chain_id) const {
  std::shared_lock lock(mu_);
  std::vector<Info> out;
  // Reads the fields directly instead of calling IsEnabled, which would lock mu_ a second time on
  // this thread.
  if (!runtime_.enabled || closed_) return out;
  const std::string chain(chain_id);
  for (const auto& [id, m] : manifests_) {
    Info info = MakeInfo(m);
    if (!chain.empty() && !info.is_enabled) continue;
    info.open_instances = InstancesOfLocked(id, chain.empty() ? nullptr : &chain);
    out.push_back(std::move(info));
  }
  return out;
}

std::vector<Info> Manager::ListAll() const { return List(""); }

std::vector<Info> Manager::ListForChain(std::string_view chain_id) const { return List(chain_id); }

// Returns a copy, which stays valid when a rescan replaces the map. Disabled applications are
// found too.
std::optional<Manifest> Manager::Lookup(std::string_view id) const {
  std::shared_lock lock(mu_);
  auto it = manifests_.find(utf8::TrimSpaceCopy(id));
  if (it == manifests_.end()) return std::nullopt;
  return it->second;
}

// The id is checked under the lock, which is released before the console is read.
Result<std::vector<RuntimeLog>> Manager::RuntimeLogs(std::string_view application_id,
                                                     std::string_view instance_id,
                                                     int limit) const {
  std::string id = utf8::TrimSpaceCopy(application_id);
  {
    std::shared_lock lock(mu_);
    if (!manifests_.contains(id)) return Fail(kErrApplicationNotFound);
  }
  return console_.List(id, utf8::TrimSpaceCopy(instance_id), limit);
}

// An application that is known but has no settings entry yields the defaults; only an unknown id
// is an error.
Result<Settings> Manager::GetSettings(std::string_view raw_id) const {
  std::string id = utf8::TrimSpaceCopy(raw_id);
  std::shared_lock lock(mu_);
  if (!manifests_.contains(id)) return Fail(kErrApplicationNotFound);
  auto it = settings_.find(id);
  if (it == settings_.end()) return Settings{.application_id = id};
  return it->second;
}

// Replaces the whole config. The database is written first, so a failed write leaves the settings
// in memory as they were.
Result<Settings> Manager::WriteSettings(const Context& ctx, std::string_view raw_id, bool enabled,
                                        const json& config) {
  Settings s{.application_id = utf8::TrimSpaceCopy(raw_id), .enabled = enabled, .config = config};
  // Serialised with scans, so that a scan that read the rows before this write cannot put the
  // old settings back in memory after it (a Disable must stay in force once it returns).
  std::lock_guard scan(scan_mu_);
  {
    std::shared_lock lock(mu_);
    if (!manifests_.contains(s.application_id)) return Fail(kErrApplicationNotFound);
  }
  if (db_ != nullptr) {
    models::ApplicationState row;
    row.application_id = s.application_id;
    row.enabled = enabled;
    row.config = mavrel::json::Marshal(config);
    MAVREL_RETURN_IF_ERROR(db_->With(ctx, [&](soci::session& session) -> Status {
      return models::Upsert(session, row);
    }));
  }
  std::unique_lock lock(mu_);
  settings_[s.application_id] = s;
  return s;
}

Result<Settings> Manager::UpdateSettingsConfig(const Context& ctx, std::string_view id,
                                               const json& config) {
  if (!config.is_object()) return Fail(Error("application config must be a JSON object"));
  MAVREL_ASSIGN_OR_RETURN(Settings current, GetSettings(id));
  json merged = current.config.is_object() ? current.config : json::object();
  // Merges the top level only: {"a":1,"b":{"x":1}} with {"b":{"y":2}} gives {"a":1,"b":{"y":2}}. A
  // null value is stored as null and does not remove the key.
  for (const auto& [key, value] : config.items()) merged[key] = value;
  return WriteSettings(ctx, id, current.enabled, merged);
}

Result<Settings> Manager::Enable(const Context& ctx, std::string_view id) {
  MAVREL_ASSIGN_OR_RETURN(Settings current, GetSettings(id));
  return WriteSettings(ctx, id, true, current.config);
}

// The setting is written before the instances are gathered. If closing some of them fails, the
// error is returned but the application stays disabled.
Result<Settings> Manager::Disable(const Context& ctx, std::string_view id) {
  MAVREL_ASSIGN_OR_RETURN(Settings current, GetSettings(id));
  MAVREL_ASSIGN_OR_RETURN(Settings disabled, WriteSettings(ctx, id, false, current.config));
  std::vector<std::string> keys;
  {
    std::shared_lock lock(mu_);
    for (const auto& [key, inst] : instances_) {
      // Compared with the id that WriteSettings returned, because that one is trimmed and the
      // argument may not be.
      if (inst->manifest.id == disabled.application_id) keys.push_back(key);
    }
  }
  std::vector<std::string> failures = CloseAll(keys, "application disabled");
  if (!failures.empty()) return Fail(Error(JoinErrors(failures)));
  return disabled;
}

}  // namespace mavrel::applications
