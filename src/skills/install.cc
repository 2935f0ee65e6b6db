/*
 * Installs a skill from a zip archive and deletes installed ones. InstallZip cleans the requested
 * name, opens the archive in memory, unpacks it into a temporary directory, finds and parses its
 * SKILL.md, and copies that file's directory to a staging directory beside the target, which is
 * then renamed into place. TreeRemover objects delete the temporary trees on early returns.
 * InstallZip and DeleteExternal change files under install_mu_ and must unlock it before
 * ScanAndRegister brings the registry in line with the disk.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "src/base/context.h"
#include "src/base/files.h"
#include "src/base/gofmt.h"
#include "src/base/utf8.h"
#include "src/platform/platform.h"
#include "src/skills/install_internal.h"
#include "src/skills/registry.h"
#include "src/skills/skill_internal.h"

namespace mavrel::skills {

namespace fs = std::filesystem;

namespace {

Error ArchiveError(std::string_view detail) {
  return Error::Wrapped(std::string(kInvalidSkillArchive.message()) + ": " + std::string(detail),
                        kInvalidSkillArchive);
}

// Takes the error number as an argument because a caller may have to close something between the
// failing call and the report, which can change errno.
Error Errno(std::string_view op, const std::string& path, int err) {
  return Errorf("{} {}: {}", op, path, std::strerror(err));
}

// Creates `dir` and its missing parents with mode 0755.
Status MakeDirs(const std::string& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return OK();
  std::string parent = internal::DirOf(dir);
  // Parents come first since mkdir makes one level only. For "/a/b/c" with "/a" present, the call
  // for "/a/b" runs to its end before "/a/b/c" is made.
  if (parent != dir && parent != "." && parent != "/") MAVREL_RETURN_IF_ERROR(MakeDirs(parent));
  // EEXIST is let through because another process may have made the directory since the check
  // above. A plain file of that name gives the same errno, so the next check decides.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return Fail(Errno("mkdir", dir, errno));
  if (!fs::is_directory(dir, ec)) return Fail(Errorf("mkdir {}: not a directory", dir));
  return OK();
}

std::string Absolute(const std::string& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) return platform::CleanPath(path);
  return platform::CleanPath(abs.string());
}

// A directory made fresh with mkdtemp from `prefix` (which ends in the name's fixed part).
Result<std::string> MakeTempDir(const std::string& prefix) {
  std::string pattern = prefix + "XXXXXX";
  // mkdtemp writes the chosen characters over the X's, so it needs a writable buffer with its own
  // terminator.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) return Fail(Errno("mkdtemp", pattern, errno));
  return std::string(buf.data());
}

// Removes a directory tree when it goes out of scope.
class TreeRemover {
 public:
  explicit TreeRemover(std::string path) : path_(std::move(path)) {}
  ~TreeRemover() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  void Release() { path_.clear(); }

 private:
  std::string path_;
};

// Writes to `fd` everything read by `read` (which returns a count, 0 at the end or -1).
template <typename ReadFn>
Result<uint64_t> CopyStream(ReadFn read, int fd, uint64_t limit, const std::string& target) {
  std::vector<char> buf(64 * 1024);
  uint64_t copied = 0;
  // Stops at `limit` bytes without an error, even when the reader has more. A caller that must
  // notice surplus data passes a limit one above what it accepts and compares the returned count.
  while (copied < limit) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), limit - copied));
    Result<int64_t> n = read(buf.data(), want);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    size_t off = 0;
    // write may take fewer bytes than asked, so the rest is offered again from `off`.
    while (off < static_cast<size_t>(*n)) {
      ssize_t w = ::write(fd, buf.data() + off, static_cast<size_t>(*n) - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        return Fail(Errno("write", target, errno));
      }
      off += static_cast<size_t>(w);
    }
    copied += static_cast<uint64_t>(*n);
  }
  return copied;
}

// Keeps a single fact of the source mode, whether anyone may execute the file. So 0775 and 04777
// become 0755, while 0600 and an unknown mode of 0 become 0644.
mode_t FileMode(mode_t source_mode) { return (source_mode & 0111) != 0 ? 0755 : 0644; }

}  // namespace

namespace internal {

// The checks run before the dots are stripped, so the result can still become empty afterwards:
// "..." passes them and ends as "", which InstallZip takes as a refusal.
std::string SanitizeSkillName(std::string_view name) {
  std::string_view n = utf8::TrimSpace(name);
  if (n.empty() || n == "." || n == ".." || n.find('/') != std::string_view::npos) return "";
  for (char c : n) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_';
    if (!ok) return "";
  }
  while (!n.empty() && n.front() == '.') n.remove_prefix(1);
  while (!n.empty() && n.back() == '.') n.remove_suffix(1);
  return std::string(n);
}

namespace {
constexpr std::string_view kStagingMark = ".install-";
constexpr size_t kStagingRandomChars = 6;  // what mkdtemp puts for "XXXXXX"
// InstallZip spells the same suffix out when it names the replaced copy; the two must match, or
// IsStagingName wouldn't know that copy.
constexpr std::string_view kReplacedSuffix = ".old";
}  // namespace

std::string StagingPrefix(std::string_view name) {
  std::string out = ".";
  out.append(name);
  out.append(kStagingMark);
  return out;
}

bool IsStagingName(std::string_view n) {
  if (!n.starts_with('.')) return false;
  if (n.ends_with(kReplacedSuffix)) n.remove_suffix(kReplacedSuffix.size());
  // The last mark counts, since a skill name may itself contain ".install-". For
  // ".pdf.install-AbC123" the mark is at 4, and 4 + 9 + 6 is the length of 19. A position below 2
  // would mean no name between the leading dot and the mark.
  const size_t at = n.rfind(kStagingMark);
  return at != std::string_view::npos && at >= 2 &&
         n.size() == at + kStagingMark.size() + kStagingRandomChars;
}

std::string ReplacedSkillName(std::string_view n) {
  if (!IsStagingName(n) || !n.ends_with(kReplacedSuffix)) return "";
  n.remove_suffix(kReplacedSuffix.size());
  return std::string(n.substr(1, n.rfind(kStagingMark) - 1));
}

Status EnsureWithin(const std::string& root, const std::string& path) {
  const std::string r = Absolute(root);
  const std::string p = Absolute(path);
  // A shared prefix isn't enough: "/a/bc" begins with "/a/b" but has "c" where a separator must
  // stand. The root "/" already ends in its separator and skips that test.
  if (p == r || (p.size() > r.size() && p.compare(0, r.size(), r) == 0 &&
                 (r == "/" || p[r.size()] == '/'))) {
    return OK();
  }
  return Fail("path escapes root");
}

Status ExtractSkillZip(zip_t* archive, const std::string& dest_in) {
  const std::string dest = Absolute(dest_in);
  MAVREL_RETURN_IF_ERROR(MakeDirs(dest));
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  uint64_t total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    const zip_uint64_t idx = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive, idx, 0, &st) != 0) {
      return Fail(ArchiveError(zip_strerror(archive)));
    }
    const std::string name = (st.valid & ZIP_STAT_NAME) && st.name != nullptr ? st.name : "";
    if (name.empty()) continue;
    zip_uint8_t opsys = 0;
    zip_uint32_t attrs = 0;
    mode_t mode = 0;
    if (zip_file_get_external_attributes(archive, idx, 0, &opsys, &attrs) == 0 &&
        opsys == ZIP_OPSYS_UNIX) {
      // Unix attributes hold the file mode in their upper 16 bits. For entries from other systems
      // `mode` stays 0, so they count as neither links nor executables.
      mode = static_cast<mode_t>(attrs >> 16);
    }
    if (S_ISLNK(mode)) return Fail(ArchiveError("symlink entry"));
    const uint64_t size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    // The first test bounds `size`, so the sum in the second can't wrap around for a huge declared
    // size.
    if (size > kMaxExtractedBytes || total + size > kMaxExtractedBytes) {
      return Fail(ArchiveError("extracted size exceeds limit"));
    }
    // Cleaning resolves inner dots first, so "pkg/pdf/sub/../notes.txt" is accepted as
    // "pkg/pdf/notes.txt", while "pdf/../../evil.txt" becomes "../evil.txt" and is refused.
    const std::string clean = platform::CleanPath(name);
    if (clean.starts_with("/") || clean == "." || clean == ".." || clean.starts_with("../")) {
      return Fail(ArchiveError("unsafe path"));
    }
    const std::string target = dest + "/" + clean;
    if (!EnsureWithin(dest, target)) return Fail(ArchiveError("unsafe path"));

    // Asks the raw name, as cleaning drops the trailing slash that marks a directory.
    const bool is_dir = name.back() == '/' || S_ISDIR(mode);
    if (is_dir) {
      MAVREL_RETURN_IF_ERROR(MakeDirs(target));
      continue;
    }
    MAVREL_RETURN_IF_ERROR(MakeDirs(DirOf(target)));
    zip_file_t* entry = zip_fopen_index(archive, idx, 0);
    if (entry == nullptr) return Fail(ArchiveError(zip_strerror(archive)));
    const mode_t perm = FileMode(mode);
    // O_NOFOLLOW refuses a link at the last path component. The mode given to open is cut by the
    // umask and ignored for a file that exists, hence the fchmod below.
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, perm);
    if (fd < 0) {
      int err = errno;
      zip_fclose(entry);
      return Fail(Errno("open", target, err));
    }
    (void)::fchmod(fd, perm);
    // One byte more than the budget left may be read, so data beyond it shows up as a count that
    // differs from `size`.
    Result<uint64_t> copied = CopyStream(
        [&](char* buf, size_t n) -> Result<int64_t> {
          zip_int64_t got = zip_fread(entry, buf, n);
          if (got < 0) return Fail(ArchiveError(zip_file_strerror(entry)));
          return static_cast<int64_t>(got);
        },
        fd, kMaxExtractedBytes - total + 1, target);
    // Both handles are closed before a result is looked at, so the error returns below leak
    // neither. errno is saved at once because zip_fclose may change it.
    const int close_target = ::close(fd);
    const int close_target_errno = errno;
    const int close_entry = zip_fclose(entry);
    if (!copied) return Fail(copied.error());
    if (close_target != 0) return Fail(Errno("close", target, close_target_errno));
    if (close_entry != 0) return Fail(ArchiveError(zip_error_strerror(zip_get_error(archive))));
    if (*copied != size) return Fail(ArchiveError("extracted size mismatch"));
    total += *copied;
  }
  return OK();
}

Result<std::string> FindSkillMD(const std::string& dir) {
  std::string found;
  MAVREL_RETURN_IF_ERROR(Walk(dir, /*strict=*/true, [&](const WalkEntry& e) -> Status {
    if (e.kind == EntryKind::kDir) return OK();
    std::string_view base = e.path;
    if (size_t slash = base.rfind('/'); slash != std::string_view::npos) base.remove_prefix(slash + 1);
    if (base != kSkillFileName) return OK();
    found = e.path;
    // Ends the walk at the first match. Walk has to turn kStopWalk into OK, or the macro above
    // would return it as an error.
    return Fail(kStopWalk);
  }));
  return found;
}

Status CopySkillDir(const std::string& from, const std::string& to) {
  return Walk(from, /*strict=*/true, [&](const WalkEntry& e) -> Status {
    const std::string dst = e.rel == "." ? to : to + "/" + e.rel;
    switch (e.kind) {
      case EntryKind::kDir:
        // The file case below doesn't create parents, so the walk must report a directory before
        // what it holds.
        MAVREL_RETURN_IF_ERROR(MakeDirs(dst));
        (void)::chmod(dst.c_str(), 0755);
        return OK();
      case EntryKind::kSymlink:
        return Fail(ArchiveError("symlink file"));
      case EntryKind::kOther:
        return OK();
      case EntryKind::kFile:
        break;
    }
    // Read through the bounded reader: an entry swapped for a FIFO or a device since the walk
    // looked is refused rather than blocking the copy, and no file outgrows the extraction cap.
    Result<RegularFile> in = ReadRegularFile(Context::Background(), e.path, kMaxExtractedBytes);
    if (!in) return Fail(in.error());
    const mode_t perm = FileMode(in->st.st_mode);
    int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, perm);
    if (out < 0) return Fail(Errno("open", dst, errno));
    (void)::fchmod(out, perm);
    size_t offset = 0;
    Result<uint64_t> copied = CopyStream(
        [&](char* buf, size_t n) -> Result<int64_t> {
          // Once `offset` reaches the end `take` is 0, which CopyStream reads as the end of input;
          // this, not the limit, stops the copy.
          const size_t take = std::min(n, in->bytes.size() - offset);
          std::memcpy(buf, in->bytes.data() + offset, take);
          offset += take;
          return static_cast<int64_t>(take);
        },
        out, UINT64_MAX, dst);
    const int close_out = ::close(out);
    const int close_out_errno = errno;
    if (!copied) return Fail(copied.error());
    if (close_out != 0) return Fail(Errno("close", dst, close_out_errno));
    return OK();
  });
}

}  // namespace internal

// Returns the absolute directory of the installed skill. The archive is unpacked and checked
// before the external directory is touched, and the rescan's result is dropped, so a failed rescan
// doesn't fail the install.
Result<std::string> Registry::InstallZip(std::string_view requested, std::string_view archive) {
  const std::string name = internal::SanitizeSkillName(requested);
  if (name.empty()) return Fail(kInvalidSkillName);
  if (archive.empty() || archive.size() > kMaxArchiveBytes) {
    return Fail(ArchiveError("archive size exceeds limit"));
  }

  zip_error_t zerr;
  zip_error_init(&zerr);
  // The 0 leaves the buffer with the caller: libzip reads `archive` in place, so its bytes must
  // outlive `za`.
  zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &zerr);
  zip_t* za = source == nullptr ? nullptr : zip_open_from_source(source, ZIP_RDONLY, &zerr);
  if (za == nullptr) {
    Error err = ArchiveError(zip_error_strerror(&zerr));
    // zip_open_from_source takes the source over only on success, so after a failure it is still
    // ours to free.
    if (source != nullptr) zip_source_free(source);
    zip_error_fini(&zerr);
    return Fail(err);
  }
  zip_error_fini(&zerr);
  std::unique_ptr<zip_t, void (*)(zip_t*)> zip_closer(za, [](zip_t* z) { zip_discard(z); });

  // Held over the files only: the rescan runs the skill hooks, whose handlers may install or
  // delete a skill themselves.
  std::unique_lock install(install_mu_);
  std::error_code ec;
  fs::path tmp_root = fs::temp_directory_path(ec);
  if (ec) tmp_root = "/tmp";
  MAVREL_ASSIGN_OR_RETURN(std::string tmp,
                          MakeTempDir((tmp_root / "mavrel-skill-install-").string()));
  TreeRemover remove_tmp(tmp);

  const std::string extract = tmp + "/extract";
  MAVREL_RETURN_IF_ERROR(internal::ExtractSkillZip(za, extract));
  MAVREL_ASSIGN_OR_RETURN(std::string skill_md, internal::FindSkillMD(extract));
  if (skill_md.empty()) return Fail(ArchiveError("SKILL.md not found"));
  MAVREL_ASSIGN_OR_RETURN(SkillRecord rec, ParseSkillMD(skill_md, kSourceExternal, options_.clock));
  if (rec.status == kStatusError) return Fail(ArchiveError(rec.load_error));
  // The requested name becomes the directory, so the archive must declare the same one.
  if (rec.name != name) {
    return Fail(Error::Wrapped(std::string(kInvalidSkillName.message()) +
                                   ": archive declares skill " + gofmt::Quote(rec.name),
                               kInvalidSkillName));
  }

  const std::string external = ExternalDir();
  MAVREL_RETURN_IF_ERROR(MakeDirs(external));
  const std::string abs_external = Absolute(external);
  const std::string target = Absolute(platform::JoinPath({external, name}));
  MAVREL_RETURN_IF_ERROR(internal::EnsureWithin(abs_external, target));

  // The new copy is made beside the target and swapped in by rename, so a failed copy leaves
  // the skill installed before whole. A scan meanwhile passes over the copy (IsStagingName).
  ClearStaleStaging();
  // Staging in the target's own directory keeps both on one file system, which rename needs.
  // mkdtemp gives mode 0700, hence the chmod below.
  MAVREL_ASSIGN_OR_RETURN(std::string staging,
                          MakeTempDir(abs_external + "/" + internal::StagingPrefix(name)));
  TreeRemover remove_staging(staging);
  (void)::chmod(staging.c_str(), 0755);
  const auto& copy = options_.copy_skill_dir ? options_.copy_skill_dir : internal::CopySkillDir;
  MAVREL_RETURN_IF_ERROR(copy(internal::DirOf(skill_md), staging));

  std::string old;
  // symlink_status doesn't follow links, so a dangling link at the target counts as existing and
  // is moved aside too.
  if (fs::exists(fs::symlink_status(target, ec))) {
    old = staging + ".old";
    // rename can't replace a directory that has contents, so the old skill has to step aside
    // first.
    if (::rename(target.c_str(), old.c_str()) != 0) return Fail(Errno("rename", target, errno));
  }
  if (::rename(staging.c_str(), target.c_str()) != 0) {
    int err = errno;
    // Puts the old skill back; `remove_staging` still deletes the new copy on return.
    if (!old.empty()) (void)::rename(old.c_str(), target.c_str());
    return Fail(Errno("rename", staging, err));
  }
  remove_staging.Release();
  if (!old.empty()) fs::remove_all(old, ec);

  install.unlock();
  (void)ScanAndRegister();
  return target;
}

// Returns "" rather than an error when the skill lies outside the external directory, so callers
// must test for both.
Result<std::string> Registry::InstalledDir(const SkillRecord& record) const {
  std::error_code ec;
  fs::path ext = fs::absolute(ExternalDir(), ec);
  if (ec) return Fail(Errorf("abs {}: {}", ExternalDir(), ec.message()));
  fs::path dir = fs::absolute(internal::DirOf(record.path), ec);
  if (ec) return Fail(Errorf("abs {}: {}", record.path, ec.message()));
  const std::string e = platform::CleanPath(ext.string());
  std::string d = platform::CleanPath(dir.string());
  // Strictly below is required. A SKILL.md placed straight in the external directory gives `d`
  // equal to `e` and yields "", as deleting that directory would take the other installed skills
  // along.
  if (!(d.size() > e.size() && d.compare(0, e.size(), e) == 0 && d[e.size()] == '/')) return std::string();
  return d;
}

bool Registry::Installed(const SkillRecord& record) const {
  Result<std::string> dir = InstalledDir(record);
  return dir && !dir->empty();
}

// Mirrors the two refusals of DeleteExternal; change them together.
bool Registry::Deletable(const SkillRecord& record) const {
  return record.source == kSourceExternal && Installed(record);
}

Result<std::string> Registry::DeleteExternal(std::string_view requested) {
  // Trimmed but not run through SanitizeSkillName: the name only looks up a record, and the path
  // to delete comes from that record.
  const std::string name(utf8::TrimSpace(requested));
  std::shared_ptr<const SkillRecord> rec = Get(name);
  if (rec == nullptr) return Fail(Errorf("skill not found: {}", name));
  auto refuse = [&] {
    return Fail(Error::Wrapped(std::string(kOnlyExternalModifiable.message()) + ": " + name,
                               kOnlyExternalModifiable));
  };
  if (rec->source != kSourceExternal) return refuse();

  std::unique_lock install(install_mu_);  // the files only, as in InstallZip
  MAVREL_ASSIGN_OR_RETURN(std::string d, InstalledDir(*rec));
  if (d.empty()) return refuse();
  std::error_code ec;
  fs::remove_all(d, ec);
  if (ec) return Fail(Errorf("remove {}: {}", d, ec.message()));
  install.unlock();
  (void)ScanAndRegister();
  return d;
}

}  // namespace mavrel::skills
