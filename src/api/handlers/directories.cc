// The server-side directory browser the console uses to pick directories on the host. It lists
// any directory the process can read; the routes sit behind the API token.
#include "src/api/handlers/directories.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <pwd.h>
#include <unistd.h>

#include "src/api/handlers/internal.h"
#include "src/base/utf8.h"

namespace mavrel::handlers {

namespace fs = std::filesystem;

namespace {

// Caps the reply after sorting, so a directory with 250 matching sub-directories yields the first
// 200 by name and drops the rest without telling the caller.
constexpr size_t kMaxEntries = 200;

// An unset or empty HOME falls through to the password entry of the process's real user id.
Result<std::string> HomeDirectory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::string(home);
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return std::string(pw->pw_dir);
  }
  return Fail("home directory not found");
}

// Lexically cleaned, without a trailing separator (except for "/").
std::string Clean(const fs::path& p) {
  // Works on the text alone: "/a/b/../c/" becomes "/a/c/" and then "/a/c", without asking the disk
  // whether "b" is a link. Dropping the trailing separator matters to ListDirectories, whose
  // filename() would otherwise be empty and filter nothing.
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "/" : s;
}

}  // namespace

Result<std::string> ResolveServerPath(std::string_view path) {
  std::string p(path);
  // Only the caller's own home is expanded; "~bob" goes on as a relative name under the working
  // directory.
  if (p == "~" || p.starts_with("~/")) {
    MAVREL_ASSIGN_OR_RETURN(std::string home, HomeDirectory());
    p = p == "~" ? home : (fs::path(home) / p.substr(2)).string();
  }
  if (!p.starts_with('/')) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) return Fail(Errorf("working directory: {}", ec.message()));
    p = (cwd / p).string();
  }
  return Clean(p);
}

bool IsDirectory(const std::string& path) {
  // With the error code overload a failed lookup gives false instead of throwing. Links are
  // followed here, unlike in the listing loop.
  std::error_code ec;
  return fs::is_directory(path, ec);
}

Result<DirectoryListing> ListDirectories(std::string_view query_path) {
  std::string asked(utf8::TrimSpace(query_path));
  // Appended rather than assigned: g++ 12 takes assigning a literal to a string just trimmed
  // for an overlapping copy (-Wrestrict).
  if (asked.empty()) asked.push_back('.');
  Result<std::string> resolved = ResolveServerPath(asked);
  if (!resolved) return Fail(Errorf("Invalid path: {}", asked));
  DirectoryListing out;
  out.path = *resolved;
  std::string dir = *resolved;
  std::string prefix;
  // Completes a half-typed path: if "/srv/Da" is no directory, "/srv" is listed with the prefix
  // "da", which matches "data" and "DAILY".
  if (!IsDirectory(dir)) {
    fs::path p(dir);
    prefix = utf8::ToLower(p.filename().string());
    dir = Clean(p.parent_path());
  }
  out.parent = dir;

  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    // The reply still carries path and parent, just with no entries, so typing towards a missing
    // directory is no error.
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::permission_denied ||
        ec == std::errc::not_a_directory) {
      return out;
    }
    return Fail(Error(ec.message()));
  }
  std::vector<DirectoryEntry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // Kept apart from ec so that one unreadable entry is skipped without ending the listing.
    std::error_code sec;
    fs::file_status st = it->symlink_status(sec);
    if (sec || !fs::is_directory(st)) continue;  // a link, even to a directory, is left out
    std::string name = it->path().filename().string();
    if (!prefix.empty() && !utf8::ToLower(name).starts_with(prefix)) continue;
    std::error_code cec;
    fs::path real = fs::canonical(it->path(), cec);
    if (cec) continue;
    entries.push_back({name, real.string()});
  }
  // A failed increment turns the iterator into the end one, so the loop can stop before its own
  // check; the error is caught here.
  if (ec) return Fail(Error(ec.message()));
  // The exact order comes first so that the stable sort below settles names differing only in
  // case: "Docs" stays before "docs".
  std::ranges::sort(entries, {}, &DirectoryEntry::name);
  std::ranges::stable_sort(entries, [](const DirectoryEntry& a, const DirectoryEntry& b) {
    return utf8::ToLower(a.name) < utf8::ToLower(b.name);
  });
  if (entries.size() > kMaxEntries) entries.resize(kMaxEntries);
  out.entries = std::move(entries);
  return out;
}

namespace internal {

void AddDirectoryHandlers(std::map<std::string, HandlerFactory, std::less<>>& out) {
  out["listDirectories"] = [](const AppDeps&) -> HttpHandler {
    return [](ServerRequest& req, ServerResponse& resp) {
      Result<DirectoryListing> l = ListDirectories(req.Query("path"));
      if (!l) {
        // Depends on the message text ListDirectories builds; rewording it there would turn the
        // 400 into a 500.
        int status = l.error().message().starts_with("Invalid path: ") ? 400 : 500;
        return WriteJSONError(resp, status, l.error().message());
      }
      nlohmann::ordered_json j;
      j["path"] = l->path;
      j["parent"] = l->parent;
      nlohmann::ordered_json entries = nlohmann::ordered_json::array();
      for (const auto& e : l->entries) {
        nlohmann::ordered_json one;
        one["name"] = e.name;
        one["path"] = e.path;
        entries.push_back(std::move(one));
      }
      j["entries"] = std::move(entries);
      handlers::WriteJSON(resp, 200, j);
    };
  };
}

}  // namespace internal

}  // namespace mavrel::handlers
