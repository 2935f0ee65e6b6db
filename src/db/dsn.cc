// Engine choice, SQLite connection strings and the instance lock path.
#include <openssl/evp.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <climits>
#include <cstdlib>
#include <string>

#include "src/db/database.h"
#include "src/db/dsn_internal.h"

namespace mavrel::db {

namespace {

// Starts with "?", so it can only follow a path without a query of its own; SQLiteDSN returns
// early when the URL already has one. %28 and %29 are parentheses, which ParseSQLiteDSN decodes,
// giving for instance "busy_timeout(5000)".
constexpr std::string_view kPragmaQuery =
    "?_pragma=busy_timeout%285000%29&_pragma=journal_mode%28WAL%29&_pragma=foreign_keys%28on%29";

// The result is a view into the caller's text, so that text must outlive it. The cast to unsigned
// char matters because isspace is undefined for negative char values.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string QuotePath(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Keeps the first 8 bytes of the digest, two hex digits each: a byte 0x19 gives '1' from the high
// half and '9' from the low half.
std::string Sha256Hex16(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

// Base name and directory in the way of path/filepath.
std::string Base(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The slash stays in the substring so that "/x.db" yields "/"; without it CleanPath would get ""
// and answer ".".
std::string Dir(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return internal::CleanPath(path.substr(0, slash + 1));
}

// realpath resolves symlinks but fails when the path does not exist, which is why
// CanonicalLocalPath has fallbacks.
bool RealPath(const std::string& path, std::string* out) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return false;
  *out = internal::CleanPath(buf);
  return true;
}

}  // namespace

namespace internal {

// Works on the text alone, using `parts` as a stack, so symlinks are not consulted when ".."
// removes a name.
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  // `<=` lets the last part be handled when i equals the size, as after a trailing slash; that
  // part is empty and is dropped. Then i moves past the size and the loop ends.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      // "a/../../b" pushes a, pops it, keeps the second ".." and ends as "../b". In a rooted path
      // a ".." with nothing left to pop vanishes, so "/../a" becomes "/a".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.emplace_back("..");
      }
    } else {
      parts.emplace_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += "/";
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

// The empty cases avoid a stray leading slash: "" and "x" give "x", not "/x". An absolute `name`
// is still placed under `dir`, so callers test for that first.
std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return CleanPath(name);
  if (name.empty()) return CleanPath(dir);
  return CleanPath(std::string(dir) + "/" + std::string(name));
}

std::string PathUnescape(std::string_view s, bool* ok) {
  std::string out;
  *ok = true;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    // Two digits must follow the percent sign: "%41" passes with i = 0 and size 3, while "%4"
    // fails. Whatever was decoded so far is discarded.
    if (i + 2 >= s.size()) {
      *ok = false;
      return std::string(s);
    }
    int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
    if (hi < 0 || lo < 0) {
      *ok = false;
      return std::string(s);
    }
    // "%28" gives 2 * 16 + 8 = 40, the character '('. The loop's own increment then steps past the
    // third character.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Splits the query into _pragma items, which are decoded and checked here, and the rest, which is
// passed on to SQLite in its original order and spelling.
Result<SQLiteConnect> ParseSQLiteDSN(std::string_view dsn) {
  SQLiteConnect out;
  out.memory = IsMemorySQLiteDSN(dsn);
  std::string_view base = dsn;
  std::string_view query;
  if (size_t q = dsn.find('?'); q != std::string_view::npos) {
    base = dsn.substr(0, q);
    query = dsn.substr(q + 1);
  }
  const bool uri = base.starts_with("file:");
  std::string rest;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    // Without the npos test, amp + 1 would wrap to 0 and the last item would be read forever.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (item.empty()) continue;
    size_t eq = item.find('=');
    std::string_view key = item.substr(0, eq);
    std::string_view raw = eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
    if (key == "_pragma") {
      bool ok = true;
      std::string value = PathUnescape(raw, &ok);
      // Only "name", "name(arg)" and "name=arg" with plain words can become a statement.
      bool valid = ok && !value.empty();
      // Counts 0 before the parenthesis, 1 inside and 2 after it, so a second pair or a stray ")"
      // is invalid. Ending at 1 means it was never closed.
      int parens = 0;
      for (char c : value) {
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-') continue;
        if (c == '(' && parens == 0) { parens = 1; continue; }
        if (c == ')' && parens == 1) { parens = 2; continue; }
        if (c == '=' && parens == 0) continue;
        valid = false;
      }
      if (!valid || parens == 1) return Fail(Errorf("invalid _pragma parameter {}", value));
      out.pragmas.push_back(value);
    } else {
      // A value other than "rwc", in either case, clears the flag. The item is still kept in
      // `rest`, so SQLite sees the mode too.
      if (key == "mode" && ToLower(raw) != "rwc") out.may_create = false;
      if (!rest.empty()) rest += "&";
      rest += item;
    }
  }
  std::string file = uri ? std::string(base.substr(5)) : std::string(base);
  // A bare ":memory:" must reach SQLite unchanged. Otherwise leftover parameters force the "file:"
  // form, since SQLite reads parameters only from a URI.
  if (file == ":memory:" && rest.empty() && !uri) {
    out.db = ":memory:";
  } else if (uri || !rest.empty()) {
    out.db = "file:" + file + (rest.empty() ? "" : "?" + rest);
  } else {
    out.db = file;
  }
  if (!out.memory) {
    bool ok = true;
    // SQLite decodes percent escapes in URI file names, so the path on disk is the decoded one; a
    // plain name is taken literally.
    std::string path = uri ? PathUnescape(file, &ok) : file;
    out.file_path = path;
  }
  // The name is about to be wrapped in double quotes for SOCI, so a quote inside it is refused.
  if (out.db.find('"') != std::string::npos) {
    return Fail("sqlite path must not contain a double quote");
  }
  out.soci_connect = "db=" + QuotePath(out.db);
  return out;
}

std::string PostgresConnect(std::string_view url) {
  std::string out(url);
  if ((url.starts_with("postgres://") || url.starts_with("postgresql://")) &&
      out.find('=') == std::string::npos) {
    out += out.find('?') == std::string::npos ? "?" : "&";
    out += "fallback_application_name=mavrel";
  }
  return out;
}

}  // namespace internal

// Matching is exact, with no trimming or case folding; whatever does not match, the empty string
// included, is SQLite. LockPath trims before it asks.
Engine EngineForURL(std::string_view url) {
  if (url.starts_with("postgres://") || url.starts_with("postgresql://") ||
      url.starts_with("postgres-")) {
    return Engine::kPostgres;
  }
  return Engine::kSQLite;
}

std::string SQLiteDSN(std::string_view url, std::string_view data_dir) {
  if (url.find('?') != std::string_view::npos) return std::string(url);
  if (url.starts_with("file:")) return std::string(url);
  if (url.starts_with("sqlite://")) return std::string(url.substr(9));
  std::string path(TrimSpace(url));
  if (path.empty()) path = "mavrel.db";
  if (!path.starts_with("/") && !data_dir.empty()) path = internal::JoinPath(data_dir, path);
  return path + std::string(kPragmaQuery);
}

bool IsMemorySQLiteDSN(std::string_view dsn) {
  std::string lower = ToLower(dsn);
  return lower == ":memory:" || lower.starts_with("file::memory:") ||
         lower.find("mode=memory") != std::string::npos;
}

Result<std::string> CanonicalLocalPath(std::string_view path) {
  std::string abs = internal::CleanPath(path);
  if (!abs.starts_with("/")) {
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof(buf)) == nullptr) {
      return Fail(Errorf("resolve absolute path {}: {}", QuotePath(path), std::strerror(errno)));
    }
    abs = internal::JoinPath(buf, abs);
  }
  std::string resolved;
  if (RealPath(abs, &resolved)) return resolved;
  // The file may not exist yet, so its directory is resolved and the name put back: a new x.db
  // under a symlink to /d/data gives "/d/data/x.db". If the directory is missing too, the cleaned
  // absolute path is used.
  if (RealPath(Dir(abs), &resolved)) return internal::JoinPath(resolved, Base(abs));
  return abs;
}

Result<std::string> LockPath(std::string_view url_in, std::string_view data_dir) {
  // Trimming comes before the hash, so surrounding blanks do not change the lock name.
  std::string url(TrimSpace(url_in));
  if (url.empty()) url = "mavrel.db";
  auto lock_dir = [&]() -> Result<std::string> {
    std::string_view dir = TrimSpace(data_dir);
    if (dir.empty()) dir = ".";
    return CanonicalLocalPath(dir);
  };
  if (EngineForURL(url) == Engine::kPostgres) {
    MAVREL_ASSIGN_OR_RETURN(std::string dir, lock_dir());
    // The URL contains slashes and cannot serve as a file name, hence the digest.
    return internal::JoinPath(dir, ".mavrel-" + Sha256Hex16(url) + ".lock");
  }
  std::string dsn = SQLiteDSN(url, data_dir);
  if (IsMemorySQLiteDSN(dsn)) {
    MAVREL_ASSIGN_OR_RETURN(std::string dir, lock_dir());
    return internal::JoinPath(dir, ".mavrel-memory-" + Sha256Hex16(dsn) + ".lock");
  }
  std::string_view path = dsn;
  // The query is cut off before decoding, so an escaped "?" (%3F) remains part of the file name.
  if (size_t q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
  if (path.starts_with("file:")) path.remove_prefix(5);
  bool ok = true;
  std::string file = internal::PathUnescape(path, &ok);
  if (!ok) file = std::string(path);
  // CanonicalLocalPath would turn an empty path into the working directory, and the lock would be
  // named after that.
  if (TrimSpace(file).empty()) return Fail("resolve database lock path: empty SQLite path");
  MAVREL_ASSIGN_OR_RETURN(std::string canonical, CanonicalLocalPath(file));
  return canonical + ".lock";
}

}  // namespace mavrel::db
