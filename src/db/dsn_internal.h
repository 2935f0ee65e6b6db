// Internal helpers of the db package: path cleaning and the translation of a SQLite connection
// string into what the SQLite driver takes. Not for use outside src/db.
#ifndef MAVREL_DB_DSN_INTERNAL_H_
#define MAVREL_DB_DSN_INTERNAL_H_

#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"

namespace mavrel::db::internal {

// Lexical cleaning of a slash-separated path ("a//b/../c" -> "a/c", "" -> ".").
std::string CleanPath(std::string_view path);
std::string JoinPath(std::string_view dir, std::string_view name);
// Percent-decoding; *ok false (and the input returned) on a bad escape.
std::string PathUnescape(std::string_view s, bool* ok);

struct SQLiteConnect {
  std::string db;            // file name or "file:" URI handed to SQLite
  std::string soci_connect;  // "db=\"...\""
  std::vector<std::string> pragmas;  // "busy_timeout(5000)" ... run on every new connection
  std::string file_path;     // the database file ("" for in-memory databases)
  bool memory = false;
  // False when a "mode" parameter (ro, rw) forbids SQLite to create the file.
  bool may_create = true;
};

Result<SQLiteConnect> ParseSQLiteDSN(std::string_view dsn);

// The PostgreSQL URL in the form the SOCI driver passes on intact: its connection-string reader
// mangles a URL without any "key=value", so such a URL gets
// "fallback_application_name=mavrel" (which changes nothing else) as its one parameter.
std::string PostgresConnect(std::string_view url);

}  // namespace mavrel::db::internal

#endif  // MAVREL_DB_DSN_INTERNAL_H_
