/*
 * Offers the files of registered skills over the plug-in bus: resource.list pages through them and
 * resource.read returns the content of one. Both calls rebuild the catalog from the registry and
 * the disk, so only the two MIME tables are kept between calls. A reader names a file by its URI,
 * which must match a catalog entry, and not by a path. The catalog is sorted by URI, so a cursor,
 * which is a plain position, keeps its meaning between pages as long as the files stay the same.
 */
#include "src/plugins/resource_bus.h"

#include <algorithm>
#include <filesystem>
#include <cstring>
#include <sstream>
#include <map>
#include <set>
#include <system_error>
#include <vector>

#include "src/base/crypto.h"
#include "src/base/files.h"
#include "src/base/utf8.h"
#include "src/plugins/bus_util.h"
#include "src/plugins/manifest.h"

namespace mavrel::plugins {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Larger files cannot travel in one frame, so they are refused before they are read.
constexpr size_t kMaxResourceBytes = 16u << 20;
// The host's type list is read only up to this size.
constexpr size_t kMaxMimeTypesBytes = 4u << 20;

const std::map<std::string, std::string>& BuiltinMimeTypes() {
  // Built on first use, which the language makes safe across threads, and never freed, so it stays
  // usable while the process shuts down. Keys are lower case with the leading dot, the form
  // MimeTypeForPath looks up.
  static const auto* table = [] {
    auto* m = new std::map<std::string, std::string>();
    const std::pair<const char*, std::vector<const char*>> rows[] = {
        {"application/gzip", {".gz"}},
        {"application/json", {".json"}},
        {"application/msword", {".doc"}},
        {"application/octet-stream", {".bin", ".com", ".exe"}},
        {"application/pdf", {".pdf"}},
        {"application/postscript", {".ai", ".eps", ".ps"}},
        {"application/rdf+xml", {".rdf"}},
        {"application/rtf", {".rtf"}},
        {"application/vnd.android.package-archive", {".apk"}},
        {"application/vnd.ms-excel", {".xls"}},
        {"application/vnd.ms-powerpoint", {".ppt"}},
        {"application/vnd.openxmlformats-officedocument.presentationml.presentation", {".pptx"}},
        {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", {".xlsx"}},
        {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", {".docx"}},
        {"application/wasm", {".wasm"}},
        {"application/xhtml+xml", {".xht", ".xhtml"}},
        {"application/zip", {".zip"}},
        {"audio/flac", {".flac"}},
        {"audio/mp4", {".m4a"}},
        {"audio/mpeg", {".mp3"}},
        {"audio/ogg", {".oga", ".ogg", ".opus"}},
        {"audio/wav", {".wav"}},
        {"audio/webm", {".webm"}},
        {"image/apng", {".apng"}},
        {"image/avif", {".avif"}},
        {"image/bmp", {".bmp"}},
        {"image/gif", {".gif"}},
        {"image/jpeg", {".jfif", ".jpeg", ".jpg", ".pjp", ".pjpeg"}},
        {"image/png", {".png"}},
        {"image/svg+xml", {".svg"}},
        {"image/tiff", {".tif", ".tiff"}},
        {"image/vnd.microsoft.icon", {".ico"}},
        {"image/webp", {".webp"}},
        {"image/x-xbitmap", {".xbm"}},
        {"message/rfc822", {".eml"}},
        {"text/calendar; charset=utf-8", {".ics"}},
        {"text/css; charset=utf-8", {".css"}},
        {"text/csv; charset=utf-8", {".csv"}},
        {"text/html; charset=utf-8", {".ehtml", ".htm", ".html", ".shtml"}},
        {"text/javascript; charset=utf-8", {".js", ".mjs"}},
        {"text/plain; charset=utf-8", {".text", ".txt"}},
        {"text/vtt; charset=utf-8", {".vtt"}},
        {"text/xml; charset=utf-8", {".xbl", ".xml", ".xsl"}},
        {"video/mp4", {".mp4"}},
        {"video/ogg", {".ogv"}},
    };
    // Turns the rows round, from a type with its extensions to one entry for each extension.
    for (const auto& [type, exts] : rows) {
      for (const char* e : exts) (*m)[e] = type;
    }
    return m;
  }();
  return *table;
}

// The host's mime.types, read once.
const std::map<std::string, std::string>& HostMimeTypes() {
  static const auto* table = [] {
    auto* m = new std::map<std::string, std::string>();
    for (const char* path : {"/etc/mime.types", "/usr/share/mime/mime.types"}) {
      Result<RegularFile> file = ReadRegularFile(Context::Background(), path, kMaxMimeTypesBytes);
      // A file that is missing, unreadable or over the size limit just leads to the next path. If
      // neither can be read the table stays empty and lookups fall through to the general type.
      if (!file) continue;
      std::istringstream in(std::move(file->bytes));
      std::string line;
      while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> words;
        size_t i = 0;
        while (i < line.size()) {
          while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
          size_t j = i;
          while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
          if (j > i) words.push_back(line.substr(i, j - i));
          i = j;
        }
        // The first word is the type and the others are its extensions: "text/x-c c h" adds ".c"
        // and ".h". A line with a type alone adds nothing, and emplace keeps the earlier entry
        // when an extension comes up again.
        for (size_t w = 1; w < words.size(); ++w) m->emplace("." + ToLowerASCII(words[w]), words[0]);
      }
      // The first file that can be read is the only one used; the tables are not merged.
      break;
    }
    return m;
  }();
  return *table;
}

// Works on the text alone and does not touch the disk: "./docs/../a.md" becomes "a.md", and
// "docs/" becomes "docs". A path that climbs out keeps its leading "..", which BuildCatalog then
// refuses. The empty result stands for both a blank path and the folder itself.
std::string CleanRelative(std::string_view raw) {
  std::string t = Trim(raw);
  if (t.empty()) return "";
  std::string clean = fs::path(t).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  if (clean == ".") return "";
  return clean;
}

// Replaces spaces and nothing else. Since resource.read compares URIs as text, a change here
// changes the names that clients have to send.
std::string Escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == ' ') {
      out += "%20";
    } else {
      out += c;
    }
  }
  return out;
}

struct Item {
  std::string uri;
  std::string name;
  std::string skill;
  std::string path;
  std::string mime;
  bool required = false;
  uintmax_t size = 0;
};

// Empty and zero fields are left out, so a missing "size" means either an empty file or one whose
// size could not be read.
json ItemJSON(const Item& i) {
  json o = {{"uri", i.uri}, {"name", i.name}};
  if (!i.skill.empty()) o["skill"] = i.skill;
  if (!i.path.empty()) o["path"] = i.path;
  if (!i.mime.empty()) o["mime_type"] = i.mime;
  if (i.required) o["required"] = true;
  if (i.size != 0) o["size"] = i.size;
  return o;
}

// Compares whole path components, so /skills/ab is not inside /skills/a, as a plain text prefix
// would have it. Both paths must already be free of links and dots; the root counts as inside
// itself.
bool Inside(const fs::path& root, const fs::path& p) {
  auto r = root.begin(), e = root.end();
  auto q = p.begin();
  for (; r != e; ++r, ++q) {
    if (q == p.end() || *q != *r) return false;
  }
  return true;
}

// Lists the files that the skills name and that exist on disk. An entry that fails a check is left
// out without an error, so one bad skill does not spoil the listing of the others.
std::vector<Item> BuildCatalog(skills::Registry* registry) {
  std::vector<Item> items;
  std::set<std::string> seen;
  for (const auto& rec : registry->ListAll()) {
    fs::path dir = fs::path(rec->path).parent_path();
    std::error_code ec;
    // Resolves links in the folder's own path, as the files' paths are resolved below. Without
    // this, a skill folder reached through a link would appear to contain none of its files.
    fs::path real_dir = fs::canonical(dir, ec);
    if (ec) continue;
    std::set<std::string> required;
    for (const auto& r : rec->required_files) {
      // Stored in the cleaned form so that a required "./a.md" still marks the resource "a.md".
      std::string c = CleanRelative(r);
      if (!c.empty()) required.insert(c);
    }
    std::vector<std::string> candidates = rec->resource_files;
    // Required files are added because they need not be among the resource files. A file in both
    // lists is dropped the second time by the seen set, and its required flag comes from the set
    // above, whichever list it was found in.
    candidates.insert(candidates.end(), rec->required_files.begin(), rec->required_files.end());
    for (const auto& cand : candidates) {
      std::string rel = CleanRelative(cand);
      // Refuses what leaves the folder by its text alone. Testing for ".." and "../" separately
      // still lets through a file whose name merely starts with two dots, such as "..notes".
      if (rel.empty() || rel == ".." || rel.starts_with("../") || rel.starts_with("/")) continue;
      fs::path full = dir / rel;
      auto st = fs::status(full, ec);
      if (ec || !fs::exists(st) || fs::is_directory(st)) continue;
      fs::path real = fs::canonical(full, ec);
      // The text check above cannot see links: a link inside the folder may point elsewhere, so
      // the resolved path is compared as well.
      if (ec || !Inside(real_dir, real)) continue;
      std::string uri = SkillResourceURI(rec->name, rel);
      if (!seen.insert(uri).second) continue;
      uintmax_t size = fs::file_size(full, ec);
      // The path kept is the one inside the skill's folder, not the resolved one. A size that
      // cannot be read becomes 0 and does not drop the file.
      items.push_back(Item{.uri = uri,
                           .name = rec->name + "/" + rel,
                           .skill = rec->name,
                           .path = full.string(),
                           .mime = MimeTypeForPath(full.string()),
                           .required = required.count(rel) > 0,
                           .size = ec ? 0 : size});
    }
  }
  // A fixed order is what makes paging work, since the cursor is an index into this list.
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.uri < b.uri; });
  return items;
}

// Shared by both calls: listing uses the cursor and limit, reading uses the uri.
struct ListRequest {
  std::string cursor;
  int64_t limit = 0;
  std::string uri;
};
void DecodeFields(pluginbus::FieldReader& r, ListRequest* q) {
  r.Read("cursor", &q->cursor);
  r.Read("limit", &q->limit);
  r.Read("uri", &q->uri);
}

}  // namespace

std::string SkillResourceURI(std::string_view skill, std::string_view rel_path) {
  std::string out = "skill://" + Escape(skill) + "/";
  out += Escape(rel_path);  // "/" separates segments and stays as it is
  return out;
}

std::string MimeTypeForPath(std::string_view path) {
  // The folder part is cut off first so that a dot in it is not taken for an extension:
  // "v1.2/readme" has none and gets the general type.
  std::string_view base = path.substr(path.find_last_of('/') == std::string_view::npos
                                          ? 0
                                          : path.find_last_of('/') + 1);
  size_t dot = base.find_last_of('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  // Starts at the last dot, so "x.tar.gz" is looked up as ".gz", and lower-casing makes "A.JPG"
  // match ".jpg".
  std::string ext = ToLowerASCII(base.substr(dot));
  // The built-in table comes first, so the types it knows are the same on every host.
  if (auto it = BuiltinMimeTypes().find(ext); it != BuiltinMimeTypes().end()) return it->second;
  if (auto it = HostMimeTypes().find(ext); it != HostMimeTypes().end()) return it->second;
  return "application/octet-stream";
}

// The handlers keep the bare registry pointer, so the registry must outlive any call the server
// may still make to them. With a null argument nothing is registered.
void RegisterResourceBusHandlers(pluginbus::Server* server, skills::Registry* registry) {
  if (server == nullptr || registry == nullptr) return;
  server->Handle("resource.list", [registry](const Context&, const std::shared_ptr<pluginbus::Conn>&,
                                             const pluginbus::Envelope& env) -> BusResult {
    ListRequest req;
    MAVREL_RETURN_IF_ERROR(DecodeParams(env.params, &req));
    auto items = BuildCatalog(registry);
    auto offset = OffsetCursor(req.cursor);
    if (!offset) return Fail(ValidationError("invalid cursor"));
    // A cursor past the end, for example after files were removed, gives an empty last page and
    // not an error. It also keeps the sum on the next line from overflowing.
    size_t start = std::min(*offset, items.size());
    size_t end = std::min(start + static_cast<size_t>(ClampLimit(req.limit, 100, 1000)), items.size());
    json list = json::array();
    for (size_t i = start; i < end; ++i) list.push_back(ItemJSON(items[i]));
    // An empty next_cursor marks the last page. With 250 items and a limit of 100, the pages start
    // at 0, 100 and 200 and return "100", "200" and "".
    return std::optional<json>(
        json{{"resources", list}, {"next_cursor", end < items.size() ? std::to_string(end) : ""}});
  });
  server->Handle("resource.read", [registry](const Context& ctx, const std::shared_ptr<pluginbus::Conn>&,
                                             const pluginbus::Envelope& env) -> BusResult {
    ListRequest req;
    MAVREL_RETURN_IF_ERROR(DecodeParams(env.params, &req));
    std::string uri = Trim(req.uri);
    if (uri.empty()) return Fail(ValidationError("uri is required"));
    // Built anew, so a file removed since it was listed is reported as unknown, and the folder
    // checks apply to each read.
    auto items = BuildCatalog(registry);
    auto it = std::find_if(items.begin(), items.end(), [&](const Item& i) { return i.uri == uri; });
    if (it == items.end()) {
      return Fail(pluginbus::NewEnvelopeError(pluginbus::kCodeSubjectNotFound,
                                              "unknown resource: " + uri, false));
    }
    // The skill's folder names the file: only a regular file that fits in one frame is read.
    Result<RegularFile> file = ReadRegularFile(ctx, it->path, kMaxResourceBytes);
    if (!file) {
      const FileReadFailure* why = file.error().As<FileReadFailure>();
      // A file over kMaxResourceBytes is reported as a reply that cannot be sent, apart from the
      // read errors below, which name the path.
      if (why != nullptr && why->kind == FileReadFailure::Kind::kTooLarge) {
        return Fail("response could not be encoded or sent");
      }
      // With a system error number the message uses the system's text for it; other failures keep
      // their own error, wrapped with the path.
      if (why != nullptr && why->err != 0) {
        return Fail(Errorf("read {}: {}", it->path, std::strerror(why->err)));
      }
      return Fail(Wrapf(file.error(), "read {}", it->path));
    }
    std::string bytes = std::move(file->bytes);
    // A JSON text must be valid UTF-8, so other bytes go out as Base64. The content decides this
    // and not the MIME type, so the receiver has to look at "encoding" before using "contents".
    const bool text = utf8::ValidUTF8(bytes);
    return std::optional<json>(json{{"uri", it->uri},
                                    {"mime_type", it->mime},
                                    {"contents", text ? bytes : crypto::Base64Encode(bytes)},
                                    {"encoding", text ? "utf-8" : "base64"}});
  });
}

}  // namespace mavrel::plugins
