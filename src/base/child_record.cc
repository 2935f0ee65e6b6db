#include "src/base/child_record.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>

#include "src/base/process.h"

namespace mavrel {

namespace {

struct Entry {
  uint64_t start = 0;
  bool own_group = false;
  std::string name;
};

// What /proc/<pid>/stat says of a process.
struct ProcStat {
  char state = 0;
  pid_t parent = 0;
  pid_t group = 0;
  pid_t session = 0;
  uint64_t start = 0;
};

// Reads a small /proc file with plain system calls (the keeper runs this too).
std::string ReadSmallFile(const char* path) {
  std::string out;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > (1u << 20)) break;
  }
  ::close(fd);
  return out;
}

bool ReadStat(pid_t pid, ProcStat* out) {
  char path[64];
  std::snprintf(path, sizeof(path), "/proc/%d/stat", static_cast<int>(pid));
  const std::string text = ReadSmallFile(path);
  // The program's name may hold blanks and parentheses: the fields start after the last ')'.
  const size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return false;
  const char* p = text.c_str() + close + 2;
  out->state = *p;
  // Fields 4 (ppid), 5 (pgrp), 6 (session), ..., 22 (starttime), counted from the state (3).
  uint64_t field[23] = {};
  int at = 3;
  while (*p != '\0' && at < 22) {
    while (*p != '\0' && *p != ' ') ++p;
    while (*p == ' ') ++p;
    ++at;
    char* end = nullptr;
    field[at] = std::strtoull(p, &end, 10);
  }
  if (at < 22) return false;
  out->parent = static_cast<pid_t>(field[4]);
  out->group = static_cast<pid_t>(field[5]);
  out->session = static_cast<pid_t>(field[6]);
  out->start = field[22];
  return true;
}

std::string BootID() {
  std::string id = ReadSmallFile("/proc/sys/kernel/random/boot_id");
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id;
}

// Ends what is left of one recorded child: the leader itself and every process of its group
// or session started no earlier than it. A leader's pid that now names a process started at
// another time belongs to someone else, and so does everything grouped under it.
std::vector<LeftoverProcess> EndGroup(pid_t leader, const Entry& e) {
  std::vector<LeftoverProcess> ended;
  const pid_t self = ::getpid();
  ProcStat lead;
  const bool lead_alive = ReadStat(leader, &lead);
  if (lead_alive && lead.start != e.start) return ended;
  // A child of this very process is one it still owns, whatever an old record says.
  if (lead_alive && lead.parent == self) return ended;
  if (!e.own_group) {
    if (lead_alive && lead.state != 'Z' && ::kill(leader, SIGKILL) == 0) {
      ended.push_back({leader, leader, e.name});
    }
    return ended;
  }
  // Members may fork while they are ended: a few rounds catch what was started meanwhile. A
  // member killed in an earlier round may still be on its way out (not yet a zombie): it is
  // counted once.
  std::vector<pid_t> killed;
  for (int round = 0; round < 5; ++round) {
    int hit = 0;
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) break;
    while (dirent* d = ::readdir(dir)) {
      char* end = nullptr;
      const long v = std::strtol(d->d_name, &end, 10);
      if (end == d->d_name || *end != '\0' || v <= 0) continue;
      const pid_t pid = static_cast<pid_t>(v);
      if (pid == self) continue;
      ProcStat st;
      if (!ReadStat(pid, &st) || st.state == 'Z' || st.parent == self) continue;
      if (st.group != leader && st.session != leader) continue;
      if (st.start < e.start) continue;
      if (std::find(killed.begin(), killed.end(), pid) != killed.end()) continue;
      if (::kill(pid, SIGKILL) == 0) {
        ++hit;
        killed.push_back(pid);
        ended.push_back({pid, leader, e.name});
      }
    }
    ::closedir(dir);
    if (hit == 0) break;
  }
  return ended;
}

// One line of the record or of the keeper's pipe: "<pid> <start> <own> <name>".
bool ParseEntry(std::string_view line, pid_t* pid, Entry* e) {
  std::string text(line);
  char* p = text.data();
  char* end = nullptr;
  const long v = std::strtol(p, &end, 10);
  if (end == p || v <= 0) return false;
  p = end;
  const unsigned long long start = std::strtoull(p, &end, 10);
  if (end == p) return false;
  p = end;
  const long own = std::strtol(p, &end, 10);
  if (end == p) return false;
  p = end;
  while (*p == ' ') ++p;
  *pid = static_cast<pid_t>(v);
  e->start = start;
  e->own_group = own != 0;
  e->name = p;
  return true;
}

std::string FormatEntry(pid_t pid, const Entry& e) {
  std::string name = e.name;
  for (char& c : name) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return std::to_string(pid) + " " + std::to_string(e.start) + " " + (e.own_group ? "1" : "0") +
         " " + name;
}

// The keeper: collects the groups the runtime announces, and ends those still recorded once
// the runtime's end of the pipe closes. It never returns.
[[noreturn]] void KeeperLoop(int fd) {
  std::map<pid_t, Entry> live;
  std::string pending;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
      std::string_view line(pending.data(), nl);
      if (line == "q") ::_exit(0);
      if (line.size() < 2) continue;
      if (line[0] == '-') {
        live.erase(
            static_cast<pid_t>(std::strtol(std::string(line.substr(1)).c_str(), nullptr, 10)));
      } else if (line[0] == '+') {
        pid_t pid = 0;
        Entry e;
        if (ParseEntry(line.substr(1), &pid, &e)) live[pid] = std::move(e);
      }
    }
  }
  for (const auto& [pid, e] : live) (void)EndGroup(pid, e);
  ::_exit(0);
}

struct Registry {
  std::mutex mu;
  std::map<pid_t, Entry> live;  // GUARDED_BY(mu)
  std::string path;             // GUARDED_BY(mu)
  std::string boot;             // GUARDED_BY(mu)
  int keeper_fd = -1;           // GUARDED_BY(mu)
  pid_t keeper_pid = -1;        // GUARDED_BY(mu)
};

Registry& Reg() {
  static auto* r = new Registry();  // never freed: children may end during exit
  return *r;
}

void TellKeeper(Registry& r, const std::string& line) {
  if (r.keeper_fd < 0) return;
  std::string_view data(line);
  while (!data.empty()) {
    const ssize_t w = WriteNoSigpipe(r.keeper_fd, data.data(), data.size());
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // The keeper is gone: the parent-death signal and the record still hold.
      ::close(r.keeper_fd);
      r.keeper_fd = -1;
      return;
    }
    data.remove_prefix(static_cast<size_t>(w));
  }
}

void Rewrite(Registry& r) {
  if (r.path.empty()) return;
  if (r.boot.empty()) r.boot = BootID();
  std::string text = "boot " + r.boot + "\n";
  for (const auto& [pid, e] : r.live) text += FormatEntry(pid, e) + "\n";
  const std::string tmp = r.path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string_view data(text);
  bool ok = true;
  while (!data.empty()) {
    const ssize_t w = ::write(fd, data.data(), data.size());
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      ok = false;
      break;
    }
    data.remove_prefix(static_cast<size_t>(w));
  }
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), r.path.c_str()) != 0) ::unlink(tmp.c_str());
}

}  // namespace

void StartChildKeeper() {
  Registry& r = Reg();
  std::lock_guard lock(r.mu);
  if (r.keeper_pid > 0) return;
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(p[0]);
    ::close(p[1]);
    return;
  }
  if (pid == 0) {
    // A group of its own: the terminal's interrupt and a signal to the runtime's group leave
    // it, and it ignores the stop signals, so it outlives the runtime to clean up after it.
    ::setpgid(0, 0);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2})
      ::signal(s, SIG_IGN);
    ::prctl(PR_SET_NAME, "mavrel-keeper", 0, 0, 0);
    if (::chdir("/") != 0) {
      // Staying in the runtime's folder only keeps it from being unmounted.
    }
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      for (int fd = 0; fd < 3; ++fd) ::dup2(null_fd, fd);
      if (null_fd > 2) ::close(null_fd);
    }
    int in = p[0];
    if (in != 3) {
      if (::dup2(in, 3) < 0) ::_exit(1);
      in = 3;
    }
    ::syscall(SYS_close_range, 4u, ~0u, 0u);
    KeeperLoop(in);
  }
  ::close(p[0]);
  r.keeper_fd = p[1];
  r.keeper_pid = pid;
  for (const auto& [cpid, e] : r.live) TellKeeper(r, "+" + FormatEntry(cpid, e) + "\n");
}

void StopChildKeeper() {
  Registry& r = Reg();
  pid_t pid;
  {
    std::lock_guard lock(r.mu);
    pid = r.keeper_pid;
    if (pid <= 0) return;
    TellKeeper(r, "q\n");
    if (r.keeper_fd >= 0) ::close(r.keeper_fd);
    r.keeper_fd = -1;
    r.keeper_pid = -1;
  }
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
}

void RecordChildrenIn(const std::string& path) {
  Registry& r = Reg();
  std::lock_guard lock(r.mu);
  r.path = path;
  Rewrite(r);
}

std::vector<LeftoverProcess> EndLeftoverChildren(const std::string& path) {
  std::vector<LeftoverProcess> ended;
  const std::string text = ReadSmallFile(path.c_str());
  if (text.empty()) return ended;
  size_t from = 0;
  bool boot_ok = false;
  const std::string boot = BootID();
  while (from < text.size()) {
    size_t nl = text.find('\n', from);
    if (nl == std::string::npos) nl = text.size();
    std::string_view line(text.data() + from, nl - from);
    from = nl + 1;
    if (line.starts_with("boot ")) {
      // Pids and start times count from a boot: a record of another boot names nobody.
      boot_ok = !boot.empty() && line.substr(5) == boot;
      continue;
    }
    if (!boot_ok) continue;
    pid_t pid = 0;
    Entry e;
    if (!ParseEntry(line, &pid, &e)) continue;
    for (LeftoverProcess& p : EndGroup(pid, e)) ended.push_back(std::move(p));
  }
  return ended;
}

namespace internal {

uint64_t ProcessStartTicks(pid_t pid) {
  ProcStat st;
  return ReadStat(pid, &st) ? st.start : 0;
}

void NoteChildStarted(pid_t pid, bool own_group, const std::string& program) {
  Entry e;
  e.start = ProcessStartTicks(pid);
  if (e.start == 0) return;
  e.own_group = own_group;
  const size_t slash = program.rfind('/');
  e.name = slash == std::string::npos ? program : program.substr(slash + 1);
  Registry& r = Reg();
  std::lock_guard lock(r.mu);
  TellKeeper(r, "+" + FormatEntry(pid, e) + "\n");
  r.live[pid] = std::move(e);
  Rewrite(r);
}

void NoteChildEnded(pid_t pid) {
  Registry& r = Reg();
  std::lock_guard lock(r.mu);
  if (r.live.erase(pid) == 0) return;
  TellKeeper(r, "-" + std::to_string(pid) + "\n");
  Rewrite(r);
}

}  // namespace internal

}  // namespace mavrel
