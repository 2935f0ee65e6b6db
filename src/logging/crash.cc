// The crash log file and the fatal signal handler. Everything reachable from the signal handler
// uses fixed buffers and async-signal-safe system calls only.
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "src/logging/crash_internal.h"

namespace mavrel::logging::internal {

namespace {

// Counts the closing NUL, so the longest directory is 4095 bytes.
constexpr size_t kMaxPath = 4096;
constexpr std::string_view kCrashFileName = "mavrel.crash.log";
constexpr std::string_view kSignalComponent = "process";
constexpr int kFatalSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};

// The crash directory as the signal handler sees it: g_dir_len is 0 while it is being replaced
// or when no directory is set.
char g_dir[kMaxPath];
// Published last by SetSignalCrashDir, so a non-zero length means that g_dir holds that many
// bytes.
std::atomic<size_t> g_dir_len{0};
std::atomic<int> g_format{static_cast<int>(Format::kText)};
// Seconds east of UTC, worked out ahead of time because localtime_r is not async-signal-safe.
std::atomic<int64_t> g_gmtoff{0};
// The thread that owns the report; 0 means none yet. It is never reset, so a process writes at
// most one signal report.
std::atomic<long> g_handler_tid{0};
// Room for the handler's frame and the path buffers of its helpers, which come to over 10 KB.
alignas(16) char g_altstack[64 * 1024];

// A fixed-size text buffer; appends that do not fit are cut.
struct FixedBuf {
  char data[1024];
  size_t len = 0;
  void Add(std::string_view s) {
    size_t n = s.size() < sizeof(data) - len ? s.size() : sizeof(data) - len;
    memcpy(data + len, s.data(), n);
    len += n;
  }
  std::string_view view() const { return std::string_view(data, len); }
};

// Repeats after short writes and interrupted calls. Other errors end it silently, since a crash
// report has nowhere to complain.
void WriteAllFd(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// mkdir -p on a NUL-terminated path that this function may modify temporarily.
void MkdirAll(char* path) {
  // Starts after the first byte so that a leading "/" is not cut to an empty path. For "/a/b" it
  // makes "/a", then "/a/b". Results of mkdir are ignored: an existing directory is the normal
  // case, and a real failure shows when the file is opened.
  for (char* p = path + 1; *p != '\0'; ++p) {
    if (*p == '/') {
      *p = '\0';
      ::mkdir(path, 0755);
      *p = '/';
    }
  }
  ::mkdir(path, 0755);
}

// Copies dir into buf (NUL-terminated); false when it does not fit.
bool CopyPath(std::string_view dir, char* buf, size_t cap) {
  if (dir.size() + 1 > cap) return false;
  memcpy(buf, dir.data(), dir.size());
  buf[dir.size()] = '\0';
  return true;
}

// Opens the crash file under `dir` (NUL-terminated, length n) for appending; -1 on failure.
int OpenCrashFile(char* dir, size_t n) {
  MkdirAll(dir);
  char file[kMaxPath + 32];
  if (n + 1 + kCrashFileName.size() + 1 > sizeof(file)) return -1;
  memcpy(file, dir, n);
  size_t len = n;
  // Adds a separator only when the directory does not already end in one.
  if (len == 0 || file[len - 1] != '/') file[len++] = '/';
  memcpy(file + len, kCrashFileName.data(), kCrashFileName.size());
  len += kCrashFileName.size();
  file[len] = '\0';
  // O_APPEND keeps earlier reports and puts each write at the current end of the file.
  return ::open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

int64_t LocalOffsetNow() {
  time_t now = ::time(nullptr);
  struct tm tm_local;
  if (::localtime_r(&now, &tm_local) == nullptr) return 0;
  return tm_local.tm_gmtoff;
}

// Collects the digits lowest first, then copies them out reversed and moves p past them. Width is
// a minimum, padded with zeros: 5 at width 2 gives "05". v must not be negative.
void AppendDigits(char*& p, int64_t v, int width) {
  char tmp[20];
  int n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0 || n < width);
  while (n > 0) *p++ = tmp[--n];
}

void FatalSignalHandler(int sig, siginfo_t*, void*) {
  long tid = static_cast<long>(::syscall(SYS_gettid));
  long expected = 0;
  // The first thread to swap 0 for its id writes the report. On failure the exchange loads the
  // owner's id into expected, which tells another thread from a fault in this same handler.
  if (!g_handler_tid.compare_exchange_strong(expected, tid)) {
    if (expected != tid) {
      // Another thread is writing its report and will end the process.
      for (;;) ::pause();
    }
    // A fault inside the handler itself: give up at once.
  } else {
    struct timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    char when[48];
    size_t when_len = FormatTimeSignalSafe(ts.tv_sec, ts.tv_nsec, g_gmtoff.load(), when);
    std::string_view time_text(when, when_len);
    std::string_view desc = SignalDescription(sig);

    FixedBuf head;
    head.Add("=== mavrel panic ===\ntime=");
    head.Add(time_text);
    head.Add("\ncomponent=");
    head.Add(kSignalComponent);
    head.Add("\npanic=");
    head.Add(desc);
    head.Add("\n\n");

    // The stack is captured once and printed twice, so standard error and the crash file show the
    // same frames.
    void* frames[64];
    int depth = ::backtrace(frames, 64);

    WriteAllFd(STDERR_FILENO, head.view());
    ::backtrace_symbols_fd(frames, depth, STDERR_FILENO);
    WriteAllFd(STDERR_FILENO, "\n");

    FixedBuf rec;
    // The inserted texts hold no quotes or backslashes, so both forms can embed them without
    // escaping.
    if (g_format.load() == static_cast<int>(Format::kJSON)) {
      rec.Add("{\"time\":\"");
      rec.Add(time_text);
      rec.Add("\",\"level\":\"ERROR\",\"msg\":\"panic.recovered\",\"component\":\"");
      rec.Add(kSignalComponent);
      rec.Add("\",\"panic\":\"");
      rec.Add(desc);
      rec.Add("\"}\n");
    } else {
      rec.Add("time=");
      rec.Add(time_text);
      rec.Add(" level=ERROR msg=panic.recovered component=");
      rec.Add(kSignalComponent);
      rec.Add(" panic=\"");
      rec.Add(desc);
      rec.Add("\"\n");
    }
    WriteAllFd(STDOUT_FILENO, rec.view());

    size_t n = g_dir_len.load();
    if (n > 0) {
      char dir[kMaxPath];
      // Works on a copy because MkdirAll writes into its path. n is at most 4095, which leaves
      // room for the NUL.
      memcpy(dir, g_dir, n);
      dir[n] = '\0';
      int fd = OpenCrashFile(dir, n);
      if (fd >= 0) {
        WriteAllFd(fd, head.view());
        ::backtrace_symbols_fd(frames, depth, fd);
        WriteAllFd(fd, "\n\n");
        ::close(fd);
      }
    }
  }

  // Restores the default action and raises the signal again, so that the parent sees the process
  // die of the original signal. The signal is blocked while its handler runs, so the raised one
  // stays pending until the handler returns.
  struct sigaction dfl;
  memset(&dfl, 0, sizeof(dfl));
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
}

}  // namespace

std::string_view SignalDescription(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "signal SIGSEGV: segmentation violation";
    case SIGABRT:
      return "signal SIGABRT: aborted";
    case SIGBUS:
      return "signal SIGBUS: bus error";
    case SIGFPE:
      return "signal SIGFPE: floating-point exception";
    case SIGILL:
      return "signal SIGILL: illegal instruction";
    default:
      return "signal: fatal signal";
  }
}

size_t FormatTimeSignalSafe(int64_t sec, int64_t nsec, int64_t gmtoff, char* buf) {
  int64_t local = sec + gmtoff;
  // Rounds down also before 1970, so that the time of day is never negative: local = -1 gives day
  // -1 and second 86399.
  int64_t days = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
  int64_t secs_of_day = local - days * 86400;
  // Civil date from days since 1970-01-01.
  int64_t z = days + 719468;
  // Counts in 400-year eras of 146097 days, with years that begin on 1 March so that the leap day
  // comes last. For 2000-02-29, days is 11016 and z is 730484, giving era 4, doe 146096, yoe 399,
  // doy 365, mp 11, d 29 and m 2. January and February belong to the next civil year, so y goes
  // from 1999 to 2000.
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;

  char* p = buf;
  AppendDigits(p, y, 4);
  *p++ = '-';
  AppendDigits(p, m, 2);
  *p++ = '-';
  AppendDigits(p, d, 2);
  *p++ = 'T';
  AppendDigits(p, secs_of_day / 3600, 2);
  *p++ = ':';
  AppendDigits(p, secs_of_day / 60 % 60, 2);
  *p++ = ':';
  AppendDigits(p, secs_of_day % 60, 2);
  // Fills nine digits from the right, which keeps leading zeros, then drops trailing ones:
  // 120000000 becomes ".12". At least one digit remains because nsec is above 0; it must be below
  // 1000000000.
  if (nsec > 0) {
    char frac[9];
    int64_t v = nsec;
    for (int i = 8; i >= 0; --i) {
      frac[i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    int len = 9;
    while (len > 0 && frac[len - 1] == '0') --len;
    *p++ = '.';
    memcpy(p, frac, static_cast<size_t>(len));
    p += len;
  }
  if (gmtoff == 0) {
    *p++ = 'Z';
  } else {
    int64_t off = gmtoff < 0 ? -gmtoff : gmtoff;
    *p++ = gmtoff < 0 ? '-' : '+';
    AppendDigits(p, off / 3600, 2);
    *p++ = ':';
    AppendDigits(p, off / 60 % 60, 2);
  }
  return static_cast<size_t>(p - buf);
}

void AppendCrashReport(std::string_view dir, std::string_view report) {
  char path[kMaxPath];
  if (!CopyPath(dir, path, sizeof(path))) return;
  int fd = OpenCrashFile(path, dir.size());
  if (fd < 0) return;
  WriteAllFd(fd, report);
  WriteAllFd(fd, "\n");
  ::close(fd);
}

void SetSignalCrashDir(std::string_view dir) {
  // Hides the old directory before its bytes change. An empty or overlong dir leaves the length at
  // 0, which turns the signal handler's crash file off.
  g_dir_len.store(0);
  if (dir.size() + 1 > kMaxPath) return;
  memcpy(g_dir, dir.data(), dir.size());
  g_gmtoff.store(LocalOffsetNow());
  g_dir_len.store(dir.size());
}

void SetSignalRecordFormat(Format format) {
  g_format.store(static_cast<int>(format));
  g_gmtoff.store(LocalOffsetNow());
}

void InstallFatalSignalHandlers() {
  g_gmtoff.store(LocalOffsetNow());
  // backtrace() loads its unwinder on first use, which allocates: do that now, not in a handler.
  void* warm[4];
  ::backtrace(warm, 4);

  stack_t ss;
  memset(&ss, 0, sizeof(ss));
  // An alternate stack lets the handler run when the normal one is exhausted. sigaltstack sets it
  // for the calling thread only.
  ss.ss_sp = g_altstack;
  ss.ss_size = sizeof(g_altstack);
  ::sigaltstack(&ss, nullptr);

  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_sigaction = FatalSignalHandler;
  // SA_SIGINFO selects the three-argument handler form, and SA_ONSTACK makes it use the alternate
  // stack where the thread has one.
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int sig : kFatalSignals) ::sigaction(sig, &sa, nullptr);
}

}  // namespace mavrel::logging::internal
