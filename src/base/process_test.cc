/*
 * Runs real programs such as /bin/sh, /bin/cat and /bin/sleep to check how children are spawned,
 * signalled, waited for, fed through pipes or a pseudo-terminal, and given their environment. A
 * typical test builds SpawnOptions, often with Sh, starts the child through MustSpawn, reads its
 * output to the end and then waits for its status. Where the fate of a descendant matters, the
 * shell prints that descendant's pid and the test polls /proc for it. Several tests change or
 * inspect state of the whole test process (environment, current directory, signal dispositions,
 * the set of unreaped children), so they must not run concurrently inside one process.
 */
#include "src/base/process.h"
#include "src/base/process_testing.h"
#include "src/base/temp_dir.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace mavrel {
namespace {

using namespace std::chrono_literals;

// Reports a failed start as a non-fatal failure and returns nullptr, because gtest's ASSERT macros
// cannot be used in a function that returns a value. Callers check the pointer before they use it.
std::unique_ptr<Process> MustSpawn(SpawnOptions o) {
  auto p = Process::Spawn(o);
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().message());
  return p ? std::move(*p) : nullptr;
}

// The script travels as one argument after -c, so it needs no quoting beyond the shell's own. The
// streams keep their /dev/null default: a test that wants output has to set stdout_mode itself.
SpawnOptions Sh(std::string script) {
  SpawnOptions o;
  o.argv = {"/bin/sh", "-c", std::move(script)};
  return o;
}

// Keeps at most 1 MiB and does not look at the truncated flag, so it suits tests with less output
// than that. It returns only when every holder of the write end has closed it, a background
// grandchild included.
std::string ReadAllOf(Pipe* p) {
  auto r = p->ReadAll(1 << 20);
  EXPECT_TRUE(r.has_value());
  return r ? r->data : "";
}

// True once `pid` no longer runs (gone or a zombie waiting for some other parent).
bool Dead(pid_t pid) {
  // A stat file that cannot be opened means that the pid has no process, not even a zombie.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // The command name stands in parentheses and may itself contain spaces or ')', so the last ')'
  // marks its end, and the state letter comes two places later. In "42 (sleep) Z 1" the ')' is at
  // index 9 and the 'Z' at 11. An empty line, read as the process vanishes, counts as not dead
  // yet, and WaitDead simply polls again.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Polls because a grandchild is not a child of this process, so waitpid() cannot wait for it.
void WaitDead(pid_t pid) {
  while (!Dead(pid)) std::this_thread::sleep_for(5ms);  // bounded by the test's time-out
}

TEST(ProcessTest, ExitStatusAndItsText) {
  struct Case {
    std::string script;
    bool exited;
    int code;
    int signal;
    std::string text;
  };
  // The shell signals itself through $$, so the signal ends the spawned child directly. For those
  // rows `code` is the -1 that ExitCode() gives for a signalled process, which also makes the
  // Success() check below expect false.
  const std::vector<Case> cases = {
      {"exit 0", true, 0, 0, "exit status 0"},
      {"exit 1", true, 1, 0, "exit status 1"},
      {"exit 3", true, 3, 0, "exit status 3"},
      {"exit 255", true, 255, 0, "exit status 255"},
      {"kill -TERM $$", false, -1, SIGTERM, "signal: terminated"},
      {"kill -KILL $$", false, -1, SIGKILL, "signal: killed"},
      {"kill -INT $$", false, -1, SIGINT, "signal: interrupt"},
  };
  for (const auto& c : cases) {
    auto p = MustSpawn(Sh(c.script));
    ASSERT_NE(p, nullptr);
    ExitStatus st = p->Wait();
    EXPECT_EQ(st.exited, c.exited) << c.script;
    EXPECT_EQ(st.ExitCode(), c.code) << c.script;
    EXPECT_EQ(st.signal, c.signal) << c.script;
    EXPECT_EQ(st.String(), c.text) << c.script;
    EXPECT_EQ(st.Success(), c.code == 0) << c.script;
    // Waiting again returns the same status.
    EXPECT_EQ(p->Wait().String(), c.text);
  }
}

TEST(ProcessTest, SignalNames) {
  EXPECT_EQ(SignalName(SIGHUP), "hangup");
  EXPECT_EQ(SignalName(SIGSEGV), "segmentation fault");
  EXPECT_EQ(SignalName(SIGPIPE), "broken pipe");
  EXPECT_EQ(SignalName(SIGUSR1), "user defined signal 1");
  // Real-time signals have no name of their own and take the numbered form. SIGRTMIN can be a
  // run-time value, so the expected text is computed and not written out.
  EXPECT_EQ(SignalName(SIGRTMIN + 2), "signal " + std::to_string(SIGRTMIN + 2));
  // Built by hand, since whether a real crash leaves a core dump depends on the limits of the
  // system.
  ExitStatus core{.exited = false, .code = -1, .signal = SIGSEGV, .core_dumped = true};
  EXPECT_EQ(core.String(), "signal: segmentation fault (core dumped)");
}

TEST(ProcessTest, SignalReachesTheChildAndFailsOnceReaped) {
  auto p = MustSpawn({.argv = {"/bin/sleep", "1000"}});
  ASSERT_NE(p, nullptr);
  EXPECT_GT(p->pid(), 0);
  EXPECT_TRUE(p->has_own_group());
  EXPECT_EQ(::getpgid(p->pid()), p->pid());
  ASSERT_TRUE(p->Signal(SIGTERM).has_value());
  // Wait() comes before the second Signal(), so the end is already recorded and the result does
  // not depend on timing.
  ExitStatus st = p->Wait();
  EXPECT_EQ(st.signal, SIGTERM);
  auto again = p->Signal(SIGTERM);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(Is(again.error(), kProcessDone));
  EXPECT_TRUE(p->Kill().has_value());  // already gone: not an error
}

TEST(ProcessTest, WithoutOwnGroupStaysInOurs) {
  SpawnOptions o{.argv = {"/bin/sleep", "1000"}, .new_process_group = false};
  auto p = MustSpawn(o);
  ASSERT_NE(p, nullptr);
  EXPECT_FALSE(p->has_own_group());
  // The child shares the test runner's group here, so a signal sent to that group would end the
  // tests themselves.
  EXPECT_EQ(::getpgid(p->pid()), ::getpgrp());
  // Killing "the group" must not hit our own group: only the child dies.
  ASSERT_TRUE(p->Kill().has_value());
  EXPECT_EQ(p->Wait().signal, SIGKILL);
}

TEST(ProcessTest, GroupKillKillsGrandchildren) {
  // The final `wait` keeps the shell alive as group leader while the background sleep runs, so
  // that one Kill() has two live members to reach.
  SpawnOptions o = Sh("sleep 1000 & echo $!; wait");
  o.stdout_mode = StdioMode::kPipe;
  auto p = MustSpawn(o);
  ASSERT_NE(p, nullptr);
  std::string line;
  char c;
  // The background sleep inherits the pipe's write end, so end of stream would not come while it
  // lives. Reading single bytes up to the newline gets the pid without waiting for that.
  while (true) {
    auto n = p->stdout_pipe()->Read(&c, 1);
    ASSERT_TRUE(n.has_value());
    ASSERT_EQ(*n, 1u) << "no grandchild pid";
    if (c == '\n') break;
    line += c;
  }
  const pid_t grandchild = std::stoi(line);
  // Shows that the grandchild was running before the kill, so that its later death can be put down
  // to the signal.
  EXPECT_FALSE(Dead(grandchild));
  ASSERT_TRUE(p->Kill().has_value());
  EXPECT_EQ(p->Wait().signal, SIGKILL);
  WaitDead(grandchild);
}

TEST(ProcessTest, SignalGroupReachesDescendantsAfterTheLeaderEnded) {
  // The sleep's output is redirected so that only the shell holds the pipe: ReadAllOf then ends
  // when the shell exits, although the grandchild lives on.
  SpawnOptions o = Sh("sleep 1000 >/dev/null 2>&1 & echo $!");
  o.stdout_mode = StdioMode::kPipe;
  auto p = MustSpawn(o);
  ASSERT_NE(p, nullptr);
  const std::string out = ReadAllOf(p->stdout_pipe());
  EXPECT_TRUE(p->Wait().Success());
  const pid_t grandchild = std::stoi(out);
  EXPECT_FALSE(Dead(grandchild));
  // The leader has ended by now, but the grandchild is still a member of the group, which keeps
  // the group id in use and the signal deliverable.
  ASSERT_TRUE(p->SignalGroup(SIGKILL).has_value());
  WaitDead(grandchild);
}

// A held child stays a zombie that keeps its pid, and with it its group, ours until released;
// once reaped, a group whose id went to another process is never signalled.
TEST(ProcessTest, HeldPidStaysOursUntilReleased) {
  SpawnOptions o = Sh("sleep 1000 >/dev/null 2>&1 & echo $!; exit 3");
  o.stdout_mode = StdioMode::kPipe;
  o.hold_pid = true;
  auto p = MustSpawn(o);
  ASSERT_NE(p, nullptr);
  const pid_t grandchild = std::stoi(ReadAllOf(p->stdout_pipe()));
  EXPECT_EQ(p->Wait().ExitCode(), 3);
  // Dead() is true for a zombie as well as for a reaped process. The /proc entry checked next
  // tells the two apart: it exists only while the child is unreaped.
  EXPECT_TRUE(Dead(p->pid()));
  EXPECT_TRUE(std::filesystem::exists("/proc/" + std::to_string(p->pid()))) << "not a zombie";
  // A held pid can still be addressed, yet Signal() must report the child as done, because its end
  // counts and not its reaping. The group signal below still succeeds through the living
  // grandchild.
  Status sent = p->Signal(SIGTERM);
  ASSERT_FALSE(sent.has_value());
  EXPECT_TRUE(Is(sent.error(), kProcessDone));
  ASSERT_TRUE(p->SignalGroup(SIGKILL).has_value());
  WaitDead(grandchild);
  p->Release();
  int st;
  // Release() joins the waiting thread of an ended child, so the reaping is complete on return and
  // waitpid() finds no such child, without any polling.
  EXPECT_EQ(::waitpid(p->pid(), &st, WNOHANG), -1) << "reaped on release";

  auto q = MustSpawn({.argv = {"/bin/true"}});
  ASSERT_NE(q, nullptr);
  EXPECT_TRUE(q->Wait().Success());
  // This child was not held. Release() here joins the thread that waited for it, so its pid is
  // free before the decoy is forked.
  q->Release();
  const pid_t decoy = process_testing::ForkDecoyOn(q->pid());
  if (decoy < 0) GTEST_SKIP() << "cannot choose the next pid";
  // Only a decoy that really received the old pid puts the recycled-id rule to the test. The
  // number then belongs to a stranger, and SignalGroup() must answer kProcessDone instead of
  // signalling it.
  if (decoy == q->pid()) {
    Status sent = q->SignalGroup(SIGKILL);
    ASSERT_FALSE(sent.has_value());
    EXPECT_TRUE(Is(sent.error(), kProcessDone));
  }
  // An end by SIGTERM and not by SIGKILL shows that the group signal above did not reach the
  // decoy.
  EXPECT_EQ(process_testing::DecoyEnd(decoy), SIGTERM);
  // The skip comes last so that DecoyEnd also runs for a decoy that landed on another pid.
  if (decoy != q->pid()) GTEST_SKIP() << "the pid went elsewhere";
}

TEST(ProcessTest, StartFailuresAreErrors) {
  TempDir dir;
  // The file has a valid script in it but is created without execute permission, so the start
  // fails on its mode and not on its content.
  const std::string not_exec = dir.path() + "/plain.txt";
  std::ofstream(not_exec) << "#!/bin/sh\necho hi\n";
  struct Case {
    SpawnOptions opts;
    std::string want;
  };
  // A bad working directory is reported with the directory's name and not the program's, and the
  // pty rows expect the same texts as the plain ones.
  std::vector<Case> cases = {
      {{.argv = {}}, "spawn: empty command"},
      {{.argv = {"/nonexistent/prog"}}, "start \"/nonexistent/prog\": No such file or directory"},
      {{.argv = {"no-such-program-mavrel"}},
       "start \"no-such-program-mavrel\": executable file not found in $PATH"},
      {{.argv = {not_exec}}, "start \"" + not_exec + "\": Permission denied"},
      {{.argv = {"/bin/true"}, .working_dir = dir.path() + "/missing"},
       "chdir " + dir.path() + "/missing: No such file or directory"},
      {{.argv = {"/nonexistent/prog"}, .pty = PtyOptions{}},
       "start \"/nonexistent/prog\": No such file or directory"},
      {{.argv = {"/bin/true"}, .working_dir = dir.path() + "/missing", .pty = PtyOptions{}},
       "chdir " + dir.path() + "/missing: No such file or directory"},
  };
  for (const auto& c : cases) {
    auto p = Process::Spawn(c.opts);
    ASSERT_FALSE(p.has_value()) << c.want;
    EXPECT_EQ(p.error().message(), c.want);
  }
  // A failed start leaves no zombie behind.
  int st;
  // Asks about any child, so ECHILD holds only if the earlier tests in this process have reaped
  // theirs too. A test that leaves a child behind would show up here.
  EXPECT_EQ(::waitpid(-1, &st, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(ProcessTest, BareNamesComeFromPathNeverFromTheWorkingDirectory) {
  auto p = MustSpawn({.argv = {"sh", "-c", "exit 4"}});
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Wait().ExitCode(), 4);

  // An executable of that name in the current directory is not run.
  TempDir dir;
  const std::string prog = dir.path() + "/mavrel-local-prog";
  std::ofstream(prog) << "#!/bin/sh\nexit 0\n";
  // The script could run and would exit 0, so only the lookup rule can keep it from starting.
  std::filesystem::permissions(prog, std::filesystem::perms::owner_all);
  const auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto r = Process::Spawn({.argv = {"mavrel-local-prog"}});
  // Put back before the assertions, because a failing ASSERT returns at once and would leave later
  // tests in a directory that is about to be removed.
  std::filesystem::current_path(old_cwd);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "start \"mavrel-local-prog\": executable file not found in $PATH");
}

TEST(ProcessTest, DestructorKillsAndReaps) {
  pid_t pid;
  {
    auto p = MustSpawn({.argv = {"/bin/sleep", "1000"}});
    ASSERT_NE(p, nullptr);
    pid = p->pid();
  }
  int st;
  // The inner scope destroyed the Process while its child was still running. ECHILD right after it
  // means that the destructor waited for the reaping instead of leaving it to a thread.
  EXPECT_EQ(::waitpid(pid, &st, WNOHANG), -1);  // already reaped: no zombie
  EXPECT_EQ(errno, ECHILD);
}

TEST(ProcessTest, WaitForGivesUpWithoutSignalling) {
  auto p = MustSpawn({.argv = {"/bin/sleep", "1000"}});
  ASSERT_NE(p, nullptr);
  EXPECT_FALSE(p->WaitFor(5ms).has_value());
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The cancellation may land before or during the wait; both orders must end it with nullopt.
  std::thread canceller([c = cancel] { c(); });
  EXPECT_FALSE(p->WaitFor(ctx).has_value());
  canceller.join();
  EXPECT_FALSE(Dead(p->pid()));
  // One thread waits while another kills.
  std::thread killer([&] { EXPECT_TRUE(p->Kill().has_value()); });
  ExitStatus st = p->Wait();
  killer.join();
  EXPECT_EQ(st.signal, SIGKILL);
  // Even a zero time-out yields the status of a child that has already ended: the recorded end
  // wins over the expired deadline.
  auto done = p->WaitFor(0s);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->signal, SIGKILL);
}

TEST(ProcessTest, PipesCarryDataBothWays) {
  SpawnOptions o{.argv = {"/bin/cat"}, .stdin_mode = StdioMode::kPipe,
                 .stdout_mode = StdioMode::kPipe};
  auto p = MustSpawn(o);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->stderr_pipe(), nullptr);
  EXPECT_EQ(p->pty(), nullptr);
  std::string sent;
  // Writing needs a thread of its own. The 64 chunks of 4096 bytes make 256 KiB, and if nobody
  // read the output meanwhile, cat would block on its full output pipe, stop reading, and block
  // the writer in turn.
  std::thread writer([&] {
    // More than a pipe buffer holds, while the reader drains the other side.
    std::string chunk(4096, 'x');
    for (int i = 0; i < 64; ++i) {
      // The first byte runs through 'a' to 'z', so that neighbouring chunks differ and a lost or
      // swapped one shows up in the comparison.
      chunk[0] = static_cast<char>('a' + i % 26);
      sent += chunk;
      EXPECT_TRUE(p->stdin_pipe()->Write(chunk).has_value());
    }
    // Without this cat would never see end of input, and ReadAllOf below would never return.
    p->stdin_pipe()->Close();
  });
  const std::string got = ReadAllOf(p->stdout_pipe());
  // The join must precede the comparison, since the writer thread appends to `sent`.
  writer.join();
  EXPECT_EQ(got, sent);
  EXPECT_TRUE(p->Wait().Success());
  EXPECT_FALSE(p->Resize(10, 10).has_value());
}

TEST(ProcessTest, WriteToAGoneReaderIsBrokenPipeNotSigpipe) {
  // On a thread of someone else's the signal is masked around the write; a thread of the
  // runtime's own keeps it blocked for good. Each on a thread of its own, whose mask it changes.
  for (const bool blocked_for_good : {false, true}) {
    std::thread t([&] {
      if (blocked_for_good) BlockSigpipeOnThisThread();
      SpawnOptions o = Sh("exit 0");
      o.stdin_mode = StdioMode::kPipe;
      auto p = MustSpawn(o);
      ASSERT_NE(p, nullptr);
      // Once the child has ended, the last reader of the pipe is gone, so the write below fails
      // for certain and does not race with the exit.
      p->Wait();
      auto w = p->stdin_pipe()->Write(std::string(1 << 17, 'y'));
      ASSERT_FALSE(w.has_value());
      EXPECT_TRUE(Is(w.error(), kBrokenPipe));
      // No SIGPIPE is left pending for this thread either, and its mask is as it was.
      sigset_t pending, mask;
      sigpending(&pending);
      EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << blocked_for_good;
      // With a null set nothing is blocked; the call only fetches the thread's current mask.
      pthread_sigmask(SIG_BLOCK, nullptr, &mask);
      EXPECT_EQ(sigismember(&mask, SIGPIPE), blocked_for_good ? 1 : 0);
    });
    t.join();
  }
}

TEST(ProcessTest, ReadAllCapsAndDrains) {
  SpawnOptions o = Sh("i=0; while [ $i -lt 2000 ]; do printf '0123456789'; i=$((i+1)); done");
  o.stdout_mode = StdioMode::kPipe;
  auto p = MustSpawn(o);
  ASSERT_NE(p, nullptr);
  // The child prints 2000 times 10 bytes, 20,000 in all. A cap of 25 keeps two full runs of digits
  // and "01234", and the other 19,975 bytes are read and dropped, which sets `truncated`.
  auto r = p->stdout_pipe()->ReadAll(25);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->data, "0123456789012345678901234");
  EXPECT_TRUE(r->truncated);
  EXPECT_TRUE(p->Wait().Success());  // the writer was never stuck on a full pipe
}

TEST(ProcessTest, StdioModesNullAndWorkingDir) {
  TempDir dir;
  // stdin from /dev/null: cat sees end of input at once.
  SpawnOptions o = Sh("cat; pwd");
  o.working_dir = dir.path();
  o.stdout_mode = StdioMode::kPipe;
  auto p = MustSpawn(o);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->stdin_pipe(), nullptr);
  // The temporary directory may be reached through a symbolic link while pwd in the child prints
  // the resolved path, hence the canonical form. That nothing precedes it shows that cat got no
  // input.
  EXPECT_EQ(ReadAllOf(p->stdout_pipe()),
            std::filesystem::canonical(dir.path()).string() + "\n");
  EXPECT_TRUE(p->Wait().Success());
}

TEST(ProcessTest, NoDescriptorLeaksIntoChildren) {
  // A descriptor opened without close-on-exec, as a careless library might.
  const int leaky = ::open("/dev/null", O_RDONLY);
  // A number below 3 would be a standard stream, which the child has open in any case, and the
  // check would prove nothing.
  ASSERT_GE(leaky, 3);
  const std::string script = "[ -e /proc/self/fd/" + std::to_string(leaky) +
                             " ] && echo leaked || echo clean";
  for (bool pty : {false, true}) {
    SpawnOptions o = Sh(script);
    o.stdout_mode = StdioMode::kPipe;
    // The pipe mode set above is ignored for a pty, so the output has to be read from the master
    // instead.
    if (pty) o.pty = PtyOptions{};
    auto p = MustSpawn(o);
    ASSERT_NE(p, nullptr);
    Pipe* out = pty ? p->pty() : p->stdout_pipe();
    std::string got = ReadAllOf(out);
    // Searches for the word instead of comparing the whole text, because the terminal turns "\n"
    // into "\r\n".
    EXPECT_NE(got.find("clean"), std::string::npos) << "pty=" << pty << " got " << got;
    EXPECT_TRUE(p->Wait().Success());
  }
  ::close(leaky);
}

TEST(ProcessTest, IgnoredSignalsAreResetForTheChild) {
  struct sigaction ign {}, old{};
  // Unlike a handler, an ignored signal stays ignored across exec. Without a reset in the child,
  // sleep would ignore SIGTERM and the Wait() below would last until sleep ends by itself.
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGTERM, &ign, &old);
  auto p = MustSpawn({.argv = {"/bin/sleep", "1000"}});
  ::sigaction(SIGTERM, &old, nullptr);
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(p->Signal(SIGTERM).has_value());
  EXPECT_EQ(p->Wait().signal, SIGTERM);
}

// Sets variables in the test process for the length of a scope. Earlier values are overwritten,
// and the destructor unsets the names without bringing those values back, so choose names that
// later tests do not rely on. The environment is shared by all threads: none may read it while a
// guard is being set up or torn down.
class EnvGuard {
 public:
  explicit EnvGuard(std::vector<std::pair<std::string, std::string>> vars) : vars_(vars) {
    for (auto& [k, v] : vars_) ::setenv(k.c_str(), v.c_str(), 1);
  }
  ~EnvGuard() {
    for (auto& [k, v] : vars_) ::unsetenv(k.c_str());
  }

 private:
  std::vector<std::pair<std::string, std::string>> vars_;
};

TEST(EnvironmentTest, ScrubEnvironmentDropsOnlyTheSecrets) {
  // Near misses that must stay: a longer name with a secret's name as its start, the same name in
  // lower case, an entry without '=', and a secret's name inside a value. Only the exact text
  // before the first '=' decides.
  const std::vector<std::string> in = {
      "PATH=/bin",        "API_AUTH_TOKEN=s3cret", "DATABASE_URL=postgres://x",
      "MILVUS_URI=http://m", "API_AUTH_TOKEN_HINT=ok", "database_url=lower-is-another-name",
      "NOEQUALS",         "MILVUS_URI_X=keep",     "X=API_AUTH_TOKEN=1",
      "REDIS_URL=redis://:pw@h",
  };
  const std::vector<std::string> want = {
      "PATH=/bin", "API_AUTH_TOKEN_HINT=ok", "database_url=lower-is-another-name",
      "NOEQUALS",  "MILVUS_URI_X=keep",      "X=API_AUTH_TOKEN=1",
  };
  EXPECT_EQ(ScrubEnvironment(in), want);
  // An allow list lets exactly the secrets it names through.
  std::vector<std::string> allowed = want;
  // Position 1, right after PATH, is where the entry stands in the input, as scrubbing keeps the
  // order.
  allowed.insert(allowed.begin() + 1, "DATABASE_URL=postgres://x");
  // PATH is no secret and NOT_SET does not occur in the input, so naming them changes nothing: the
  // list lets entries through but adds none.
  EXPECT_EQ(ScrubEnvironment(in, {"DATABASE_URL", "PATH", "NOT_SET"}), allowed);
}

// What a real child prints with `env`, reached through each way of starting one.
std::string ChildEnvironment(const std::string& how, SpawnOptions o) {
  // RunCommand is given no stdout_mode here: it collects the output itself.
  if (how == "run command") {
    auto r = RunCommand(Context::Background(), std::move(o), 1 << 20);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    return r ? r->stdout_data : "";
  }
  if (how == "pty") {
    o.pty = PtyOptions{};
  } else {
    o.stdout_mode = StdioMode::kPipe;
  }
  auto p = MustSpawn(o);
  if (p == nullptr) return "";
  std::string out = ReadAllOf(how == "pty" ? p->pty() : p->stdout_pipe());
  p->Wait();
  return out;
}

TEST(EnvironmentTest, NoChildSeesAdminSecretsUnlessAllowed) {
  EnvGuard env({{"API_AUTH_TOKEN", "tok-123"},
                {"DATABASE_URL", "postgres://secret"},
                {"MILVUS_URI", "http://milvus"},
                {"REDIS_URL", "redis://:pw@cache"},
                {"MAVREL_TEST_KEEP", "kept"}});
  auto cur = CurrentEnvironment();
  // The unscrubbed list must contain the secret; otherwise its absence further down would prove
  // nothing.
  EXPECT_NE(std::find(cur.begin(), cur.end(), "API_AUTH_TOKEN=tok-123"), cur.end());
  auto scrubbed = ScrubbedEnvironment();
  EXPECT_EQ(std::find(scrubbed.begin(), scrubbed.end(), "API_AUTH_TOKEN=tok-123"),
            scrubbed.end());

  // An explicit environment that carries the secrets, as a caller copying the runtime's own
  // environment would pass it.
  const std::vector<std::string> explicit_env = {
      "API_AUTH_TOKEN=tok-123", "DATABASE_URL=postgres://secret", "MILVUS_URI=http://milvus",
      "REDIS_URL=redis://:pw@cache", "MAVREL_TEST_KEEP=kept"};
  struct Case {
    std::string how;  // "spawn", "pty" or "run command"
    bool explicit_env;
    std::vector<std::string> allowed;
  };
  // The first six rows cross the three ways of starting a child with both sources of the
  // environment. The last three check the allow list for each way, with one or two names.
  const std::vector<Case> cases = {
      {"spawn", false, {}},        {"spawn", true, {}},
      {"pty", false, {}},          {"pty", true, {}},
      {"run command", false, {}},  {"run command", true, {}},
      {"spawn", true, {"REDIS_URL"}}, {"pty", false, {"DATABASE_URL"}},
      {"run command", true, {"API_AUTH_TOKEN", "MILVUS_URI"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how + (c.explicit_env ? " with an explicit environment" : "") +
                 (c.allowed.empty() ? "" : " allowing " + c.allowed.front()));
    SpawnOptions o{.argv = {"/usr/bin/env"}};
    if (c.explicit_env) o.env = explicit_env;
    o.allowed_secrets = c.allowed;
    const std::string out = ChildEnvironment(c.how, o);
    // A variable that is no secret has to arrive, so that an empty or failed output cannot pass
    // for a scrubbed one.
    EXPECT_NE(out.find("MAVREL_TEST_KEEP=kept"), std::string::npos) << out;
    for (std::string_view name : kScrubbedVariables) {
      const bool allowed =
          std::find(c.allowed.begin(), c.allowed.end(), name) != c.allowed.end();
      // Presence must equal permission in both directions. With REDIS_URL allowed, "REDIS_URL="
      // has to be found while the other three names must not be.
      EXPECT_EQ(out.find(std::string(name) + "=") != std::string::npos, allowed)
          << name << " in " << out;
    }
  }

  // Apart from the secrets, an explicit environment is passed as given, and nothing else.
  SpawnOptions o{.argv = {"/usr/bin/env"}, .stdout_mode = StdioMode::kPipe};
  o.env = std::vector<std::string>{"ONLY=this", "API_AUTH_TOKEN=tok-123"};
  auto p = MustSpawn(o);
  ASSERT_NE(p, nullptr);
  // Compares the whole output, so a variable added from the runtime's environment would fail the
  // test as well.
  EXPECT_EQ(ReadAllOf(p->stdout_pipe()), "ONLY=this\n");
  p->Wait();
}

TEST(PtyTest, EchoAndTerminalSize) {
  SpawnOptions o{.argv = {"/bin/cat"}, .pty = PtyOptions{.rows = 30, .cols = 100}};
  auto p = MustSpawn(o);
  ASSERT_NE(p, nullptr);
  ASSERT_NE(p->pty(), nullptr);
  EXPECT_EQ(p->stdout_pipe(), nullptr);
  EXPECT_EQ(::getpgid(p->pid()), p->pid());
  ASSERT_TRUE(p->pty()->Write("hello\n").has_value());
  // The terminal echoes the line and cat writes it back: "hello" twice, with CR LF.
  std::string got;
  char buf[256];
  // A read may return any part of the output, so the loop counts line ends instead of relying on
  // one read per line.
  while (std::count(got.begin(), got.end(), '\n') < 2) {
    auto n = p->pty()->Read(buf, sizeof(buf));
    ASSERT_TRUE(n.has_value());
    ASSERT_GT(*n, 0u) << got;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "hello\r\nhello\r\n");
  // Byte 4 is Ctrl-D. The terminal takes it as end of input because the line before it is
  // complete; after a partial line it would only hand over that text.
  ASSERT_TRUE(p->pty()->Write("\x04").has_value());  // end of input
  EXPECT_TRUE(p->Wait().Success());
}

TEST(PtyTest, StreamsAreTheTerminalAndResizeIsSeen) {
  // The `read x` holds the shell between the two size reports until the test sends a newline,
  // which fixes the order of report, resize and second report.
  SpawnOptions o = Sh("test -t 0 && test -t 1 && test -t 2 && echo tty; stty size; read x; stty size");
  o.pty = PtyOptions{.rows = 30, .cols = 100};
  auto p = MustSpawn(o);
  ASSERT_NE(p, nullptr);
  std::string got;
  char buf[256];
  // An ASSERT in here leaves only the lambda, not the test, so the checks after a call still run.
  auto read_until = [&](const std::string& want) {
    while (got.find(want) == std::string::npos) {
      auto n = p->pty()->Read(buf, sizeof(buf));
      ASSERT_TRUE(n.has_value());
      ASSERT_GT(*n, 0u) << got;
      got.append(buf, *n);
    }
  };
  read_until("30 100\r\n");
  // rfind() with position 0 matches only at the very start, so "tty" must be the first line: all
  // three streams passed the terminal test.
  EXPECT_EQ(got.rfind("tty\r\n", 0), 0u) << got;
  // The resize has to come before the newline, or the second stty could still report 30 100.
  ASSERT_TRUE(p->Resize(40, 120).has_value());
  ASSERT_TRUE(p->pty()->Write("\n").has_value());
  read_until("40 120\r\n");
  // After the child ends, reading the master reports end of stream, not an error.
  EXPECT_TRUE(p->Wait().Success());
  // With the slave side closed, Linux fails a read of the master with EIO, which the Pipe must
  // turn into end of stream for ReadAll() to succeed.
  auto rest = p->pty()->ReadAll(4096);
  ASSERT_TRUE(rest.has_value()) << rest.error().message();
}

TEST(RunCommandTest, CollectsOutputAndExitCode) {
  auto r = RunCommand(Context::Background(), Sh("printf out; printf err >&2; exit 2"), 1024);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->stdout_data, "out");
  EXPECT_EQ(r->stderr_data, "err");
  EXPECT_EQ(r->exit_code, 2);
  EXPECT_EQ(r->status.String(), "exit status 2");
  EXPECT_FALSE(r->stdout_truncated);
  EXPECT_FALSE(r->stderr_truncated);
  EXPECT_FALSE(r->timed_out);
}

TEST(RunCommandTest, OutputCapPerStream) {
  auto r = RunCommand(Context::Background(),
                      Sh("i=0; while [ $i -lt 3000 ]; do printf 'abcdefghij'; printf 'E' >&2; "
                         "i=$((i+1)); done"),
                      16);
  ASSERT_TRUE(r.has_value());
  // Of 30,000 bytes on standard output the first 16 stay: one run of ten letters and "abcdef".
  // Standard error has its own cap of 16 and loses none of it to the other stream.
  EXPECT_EQ(r->stdout_data, "abcdefghijabcdef");
  EXPECT_TRUE(r->stdout_truncated);
  EXPECT_EQ(r->stderr_data, std::string(16, 'E'));
  EXPECT_TRUE(r->stderr_truncated);
  EXPECT_EQ(r->exit_code, 0);
}

TEST(RunCommandTest, StdinDataLargerThanAPipeBuffer) {
  std::string input;
  // The lines add up to 288,890 bytes, more than a default 64 KiB pipe holds but below the 1 MiB
  // cap. RunCommand therefore has to feed the input and collect the output at the same time.
  for (int i = 0; i < 50000; ++i) input += std::to_string(i) + "\n";
  auto r = RunCommand(Context::Background(), {.argv = {"/bin/cat"}}, 1 << 20, input);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->stdout_data, input);
  EXPECT_EQ(r->exit_code, 0);
  // A child that never reads its input is no problem either.
  r = RunCommand(Context::Background(), Sh("exit 0"), 16, std::string(1 << 20, 'z'));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exit_code, 0);
}

TEST(RunCommandTest, DeadlineKillsTheWholeGroup) {
  // The grandchild keeps the output pipes open: only the group kill ends the wait.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
  auto r = RunCommand(ctx, Sh("sleep 1000 & echo $!; echo started >&2; wait"), 1024);
  cancel();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->timed_out);
  // This is the end of the shell itself; the sleep is checked separately at the end through the
  // pid it printed.
  EXPECT_EQ(r->status.signal, SIGKILL);
  EXPECT_EQ(r->exit_code, -1);
  EXPECT_EQ(r->stderr_data, "started\n");
  ASSERT_FALSE(r->stdout_data.empty());
  WaitDead(std::stoi(r->stdout_data));
}

TEST(RunCommandTest, CancellationAfterOutputClosedStillKills) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(50ms);
    c();
  });
  // The exec closes the child's ends of both pipes, so the output is finished while the child runs
  // on. Cancellation must work in the wait for the exit too, not only while output is being read.
  auto r = RunCommand(ctx, Sh("exec >/dev/null 2>&1; sleep 1000"), 1024);
  canceller.join();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->status.signal, SIGKILL);
}

TEST(RunCommandTest, RefusedUpFront) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto r = RunCommand(ctx, Sh("exit 0"), 16);
  ASSERT_FALSE(r.has_value());
  // The context had ended before the call, so this is an error of its own kind, not a result with
  // `timed_out` set as when a context ends midway.
  EXPECT_TRUE(Is(r.error(), kCanceled));

  SpawnOptions pty = Sh("exit 0");
  pty.pty = PtyOptions{};
  EXPECT_FALSE(RunCommand(Context::Background(), pty, 16).has_value());

  auto missing = RunCommand(Context::Background(), {.argv = {"/nonexistent/x"}}, 16);
  ASSERT_FALSE(missing.has_value());
  // The start error carries the same text that Process::Spawn gives for such a path.
  EXPECT_EQ(missing.error().message(), "start \"/nonexistent/x\": No such file or directory");
}

}  // namespace
}  // namespace mavrel
