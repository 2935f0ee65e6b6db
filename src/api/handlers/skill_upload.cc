/*
 * Covers the stages that turn an uploaded zip into an installed skill directory, and reads string
 * lists out of JSON config values. A form body is cut at its boundary until the wanted file part
 * turns up, archive bytes are checked and then extracted, a name is derived from the extracted
 * directory or the upload's file name, and a directory is copied next to its target and renamed
 * into place. These stages do not call one another, so the caller passes results along. The only
 * state kept between calls is the mutex that serializes installs.
 */
#include "src/api/handlers/skill_upload.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include <zip.h>

#include "src/base/utf8.h"
#include "src/platform/platform.h"
#include "src/skills/install_internal.h"
#include "src/skills/registry.h"

namespace mavrel::handlers {

namespace fs = std::filesystem;

namespace {

// A form of more parts, or a part whose headers run longer, is not read.
constexpr size_t kMaxFormParts = 100;
constexpr size_t kMaxPartHeaderBytes = 16 << 10;

// Gives "b" for "a/b/", "/" for "///" and "." for an empty path. The result is a view into the
// argument or a literal, so the argument must outlive it.
std::string_view LastElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  if (path == "/") return path;
  if (size_t slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return path;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return utf8::ToLower(a) == utf8::ToLower(b);
}

// The parameters of a header value such as `form-data; name="file"; filename="a.zip"`, names
// lower-cased; quoted values lose their quotes and escapes. The value before the first ";" is
// stored under "".
std::map<std::string, std::string> HeaderParams(std::string_view value) {
  std::map<std::string, std::string> out;
  size_t i = 0;
  auto skip_space = [&] {
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
  };
  size_t semi = value.find(';');
  // With no ";" the length is npos, so the whole value lands under "".
  out[""] = std::string(utf8::TrimSpace(value.substr(0, semi)));
  if (semi == std::string_view::npos) return out;
  i = semi + 1;
  while (i < value.size()) {
    skip_space();
    size_t eq = value.find_first_of("=;", i);
    // A parameter without "=" is dropped: in `a; flag; name=x` the search from "flag" meets ";"
    // first, and parsing resumes after it.
    if (eq == std::string_view::npos || value[eq] == ';') {
      i = eq == std::string_view::npos ? value.size() : eq + 1;
      continue;
    }
    std::string key = utf8::ToLower(utf8::TrimSpace(value.substr(i, eq - i)));
    i = eq + 1;
    skip_space();
    std::string v;
    if (i < value.size() && value[i] == '"') {
      ++i;
      while (i < value.size() && value[i] != '"') {
        // A backslash is dropped and the character after it taken literally, so an escaped quote
        // does not end the value.
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        v += value[i++];
      }
      ++i;  // the closing quote
      // Whatever stands between the closing quote and the next ";" is ignored.
      size_t next = value.find(';', i);
      i = next == std::string_view::npos ? value.size() : next + 1;
    } else {
      size_t next = value.find(';', i);
      v = std::string(utf8::TrimSpace(value.substr(i, next == std::string_view::npos ? std::string_view::npos : next - i)));
      i = next == std::string_view::npos ? value.size() : next + 1;
    }
    // The first of two equal names wins. Empty names are refused, which keeps a stray `=x` from
    // being mistaken for the leading value stored under "".
    if (!key.empty() && !out.contains(key)) out[key] = std::move(v);
  }
  return out;
}

Error Invalid() { return Error("Invalid zip file"); }

// The shared archive error goes in twice, as the start of the message and as the wrapped error,
// whereas Invalid() carries text alone.
Error ArchiveLimit(std::string_view detail) {
  return Error::Wrapped(std::string(skills::kInvalidSkillArchive.message()) + ": " + std::string(detail),
                        skills::kInvalidSkillArchive);
}

std::string AbsoluteClean(const std::string& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  // If the absolute path cannot be determined, the path is cleaned as given, so the result may
  // then be relative.
  return platform::CleanPath(ec ? path : abs.string());
}

// Removes a directory tree when it goes out of scope, unless released.
class TreeRemover {
 public:
  explicit TreeRemover(std::string path) : path_(std::move(path)) {}
  ~TreeRemover() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  // An empty path marks the released state, in which the destructor leaves the disk alone.
  void Release() { path_.clear(); }

 private:
  std::string path_;
};

}  // namespace

// A lone string counts as a list of one. Entries are trimmed, and blank or non-string ones are
// dropped; any other JSON type gives an empty list.
std::vector<std::string> ConfigStringList(const nlohmann::json& value) {
  std::vector<std::string> out;
  if (value.is_array()) {
    for (const auto& e : value) {
      if (!e.is_string()) continue;
      std::string_view t = utf8::TrimSpace(e.get_ref<const std::string&>());
      if (!t.empty()) out.emplace_back(t);
    }
  } else if (value.is_string()) {
    std::string_view t = utf8::TrimSpace(value.get_ref<const std::string&>());
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

std::map<std::string, std::vector<std::string>> ActiveSkillConfigMap(const nlohmann::json& value) {
  std::map<std::string, std::vector<std::string>> out;
  if (!value.is_object()) return out;
  // A key whose value is unusable still appears, with an empty list, so presence of a key does not
  // imply entries.
  for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = ConfigStringList(*it);
  return out;
}

Result<FormFile> MultipartFile(std::string_view content_type, std::string_view body,
                               std::string_view field) {
  std::map<std::string, std::string> ct = HeaderParams(content_type);
  // operator[] adds an empty string for a missing parameter, so an absent boundary reads as empty.
  // The reference survives the later ct[""] lookup because map insertions do not move elements.
  const std::string& boundary = ct["boundary"];
  if (!EqualFold(ct[""], "multipart/form-data") || boundary.empty() || boundary.size() > 70) {
    return Fail("request Content-Type isn't multipart/form-data");
  }
  const std::string delim = "--" + boundary;
  size_t pos;
  if (body.starts_with(delim)) {
    pos = 0;
  } else {
    // Text before the first delimiter is skipped; past the start of the body, a delimiter counts
    // only after a line break.
    pos = body.find("\r\n" + delim);
    if (pos == std::string_view::npos) return Fail("multipart: NextPart: EOF");
    pos += 2;
  }
  // At the top of each round pos is at the "--" of a delimiter. The closing one is tested before
  // the part count, so a form of exactly 100 parts can still end normally.
  for (size_t parts = 0;; ++parts) {
    pos += delim.size();
    if (body.substr(pos, 2) == "--") break;  // the closing delimiter
    if (parts >= kMaxFormParts) return Fail("multipart: too many parts");
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (body.substr(pos, 2) != "\r\n") return Fail("multipart: bad delimiter line");
    pos += 2;
    size_t header_end = body.find("\r\n\r\n", pos);
    if (body.substr(pos, 2) == "\r\n") {
      header_end = pos - 2;  // a part without headers
    }
    if (header_end == std::string_view::npos || header_end - pos > kMaxPartHeaderBytes) {
      return Fail("multipart: bad part headers");
    }
    std::string disposition;
    std::string_view headers = header_end < pos ? std::string_view() : body.substr(pos, header_end - pos);
    while (!headers.empty()) {
      size_t eol = headers.find("\r\n");
      std::string_view line = headers.substr(0, eol);
      headers = eol == std::string_view::npos ? std::string_view() : headers.substr(eol + 2);
      size_t colon = line.find(':');
      if (colon != std::string_view::npos && EqualFold(utf8::TrimSpace(line.substr(0, colon)), "content-disposition")) {
        disposition = std::string(utf8::TrimSpace(line.substr(colon + 1)));
      }
    }
    const size_t data_start = header_end + 4;
    // The line break before a delimiter belongs to the delimiter, not to the data. Searching from
    // data_start itself lets an empty part match at once.
    const size_t next = body.find("\r\n" + delim, data_start);
    if (next == std::string_view::npos) return Fail("multipart: NextPart: EOF");
    std::map<std::string, std::string> params = HeaderParams(disposition);
    // The field name is compared with case, and parts without a file name, such as plain text
    // fields, are passed over. The first match is returned without reading the rest of the body.
    if (EqualFold(params[""], "form-data") && params["name"] == field && !params["filename"].empty()) {
      return FormFile{.filename = std::string(LastElement(params["filename"])),
                      .data = std::string(body.substr(data_start, next - data_start))};
    }
    pos = next + 2;
  }
  return Fail("http: no such file");
}

// Returns "" when nothing usable is left, which callers must treat as no name. For example
// "a/.my.skill." becomes "my.skill", while "..", "/" and blank input all become "".
std::string SanitizeSkillUploadName(std::string_view name) {
  std::string_view n = LastElement(utf8::TrimSpace(name));
  while (!n.empty() && n.front() == '.') n.remove_prefix(1);
  while (!n.empty() && n.back() == '.') n.remove_suffix(1);
  if (n.empty() || n == "/" || n.find('\0') != std::string_view::npos) return "";
  return std::string(n);
}

std::string SkillUploadName(std::string_view skill_dir, std::string_view upload_filename) {
  std::string_view base = LastElement(skill_dir);
  std::string name(base);
  // A directory whose name starts with "extract" does not name the skill; the upload does. With
  // "/tmp/extract12" and "notes.v2.zip" the result is "notes.v2", as only the last extension is
  // cut.
  if (base == "." || base == "/" || base.starts_with("extract")) {
    std::string_view file = LastElement(upload_filename);
    // The extension is what follows the last dot of the last element.
    if (size_t dot = file.rfind('.'); dot != std::string_view::npos) file = file.substr(0, dot);
    name = std::string(file);
  }
  return SanitizeSkillUploadName(name);
}

Status UnzipSkillArchive(std::string_view archive, const std::string& dest_in) {
  if (archive.size() > skills::kMaxArchiveBytes) return Fail(ArchiveLimit("archive size exceeds limit"));
  if (archive.empty()) return Fail(Invalid());
  zip_error_t zerr;
  zip_error_init(&zerr);
  // The zero tells libzip not to free the buffer. It reads straight from the archive's memory,
  // which must stay valid until za is closed.
  zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &zerr);
  zip_t* za = source == nullptr ? nullptr : zip_open_from_source(source, ZIP_RDONLY, &zerr);
  zip_error_fini(&zerr);
  if (za == nullptr) {
    // libzip takes over the source only when the open succeeds; after a failure it is still ours
    // to free.
    if (source != nullptr) zip_source_free(source);
    return Fail(Invalid());
  }
  // Discarding closes the archive without writing anything back, and runs on every return below.
  std::unique_ptr<zip_t, void (*)(zip_t*)> closer(za, [](zip_t* z) { zip_discard(z); });
  const zip_int64_t count = zip_get_num_entries(za, 0);
  if (count < 0) return Fail(Invalid());
  if (static_cast<uint64_t>(count) > kMaxSkillArchiveEntries) {
    return Fail(ArchiveLimit("too many entries"));
  }
  // Every entry must stay below the destination before anything is written.
  const std::string dest = AbsoluteClean(dest_in);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(za, static_cast<zip_uint64_t>(i), 0);
    if (name == nullptr) return Fail(Invalid());
    if (!skills::internal::EnsureWithin(dest, dest + "/" + name)) return Fail(Invalid());
  }
  // Extraction gets the same cleaned destination the entry names were checked against.
  return skills::internal::ExtractSkillZip(za, dest);
}

Result<std::string> InstallSkillDirectory(const std::string& source, const std::string& external_dir,
                                          const std::string& name) {
  // Two uploads of one name must not swap their copies into each other.
  static std::mutex* install_mu = new std::mutex();  // used until exit
  std::lock_guard lock(*install_mu);
  std::error_code ec;
  fs::create_directories(external_dir, ec);
  if (ec) return Fail(Errorf("mkdir {}: {}", external_dir, ec.message()));
  const std::string external = AbsoluteClean(external_dir);
  const std::string target = platform::CleanPath(external + "/" + name);
  // A name such as "" or "." cleans down to the directory itself, and going on would move the
  // whole skills directory aside.
  if (target == external) return Fail("invalid skill name");
  MAVREL_RETURN_IF_ERROR(skills::internal::EnsureWithin(external, target));

  // The copy is made beside the target and swapped in by rename, so that a failed copy leaves
  // the skill installed before whole; the registry's scans pass over such staging names.
  std::string pattern = external + "/" + skills::internal::StagingPrefix(name) + "XXXXXX";
  // mkdtemp overwrites the X's in place, so pattern holds the real directory name only after this
  // call. It creates the directory with mode 0700, hence the chmod below.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return Fail(Errorf("mkdtemp {}: {}", pattern, std::strerror(errno)));
  }
  const std::string staging = pattern;
  TreeRemover remove_staging(staging);
  (void)::chmod(staging.c_str(), 0755);
  MAVREL_RETURN_IF_ERROR(skills::internal::CopySkillDir(source, staging));

  std::string old;
  // symlink_status does not follow links, so a dangling link at the target is also found and moved
  // aside.
  if (fs::exists(fs::symlink_status(target, ec))) {
    // A directory cannot be renamed over a non-empty one, so the installed copy steps aside first.
    // Its new name extends the staging name and so keeps the staging prefix.
    old = staging + ".old";
    if (::rename(target.c_str(), old.c_str()) != 0) {
      return Fail(Errorf("rename {}: {}", target, std::strerror(errno)));
    }
  }
  if (::rename(staging.c_str(), target.c_str()) != 0) {
    // errno is saved because the rename that puts the former copy back may overwrite it.
    const int err = errno;
    if (!old.empty()) (void)::rename(old.c_str(), target.c_str());
    return Fail(Errorf("rename {}: {}", staging, std::strerror(err)));
  }
  // The staging directory now lives under the target name, so there is nothing left to clean up.
  remove_staging.Release();
  // The former copy goes last, once the new one is in place; a failure here is ignored and the
  // install still succeeds.
  if (!old.empty()) fs::remove_all(old, ec);
  return target;
}

}  // namespace mavrel::handlers
