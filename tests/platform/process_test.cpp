#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include "platform/files.h"
#include "platform/random.h"
#include "support/stand_ins.h"
#include "support/temp_root.h"
#include "support/wait.h"

namespace zyt {
namespace {

using namespace std::chrono_literals;

RunResult run(std::vector<std::string> argv) {
  RunOptions o;
  o.argv = std::move(argv);
  return runProcess(o);
}

// A process that is gone, or a zombie nobody has reaped yet.
bool isDead(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const size_t paren = line.rfind(')');
  return paren == std::string::npos || line.compare(paren, 3, ") Z") == 0;
}

TEST(RunProcess, ExitStatusAndSignals) {
  struct Case {
    std::string script;
    std::string out;
    int exitCode;
    std::string error;
  } cases[] = {
      {"echo ok", "ok\n", 0, ""},
      {"echo partial; exit 1", "partial\n", 1, "exit status 1"},
      {"exit 255", "", 255, "exit status 255"},
      {"kill -s KILL $$", "", -1, "signal: killed"},
      {"kill -s TERM $$", "", -1, "signal: terminated"},
      {"kill -s HUP $$", "", -1, "signal: hangup"},
      {"kill -s PIPE $$", "", -1, "signal: broken pipe"},
      {"kill -s USR1 $$", "", -1, "signal: user defined signal 1"},
      {"kill -40 $$", "", -1, "signal: signal 40"},
  };
  for (const auto& c : cases) {
    const RunResult r = run({"sh", "-c", c.script});
    EXPECT_EQ(r.out, c.out) << c.script;
    EXPECT_EQ(r.exitCode, c.exitCode) << c.script;
    EXPECT_EQ(r.error.message(), c.error) << c.script;
    EXPECT_EQ(static_cast<bool>(r.error), !c.error.empty()) << c.script;
  }
}

TEST(RunProcess, StartFailures) {
  test::TempRoot root;
  root.write("/plain.sh", "#!/bin/sh\necho hi\n", 0644);
  root.write("/garbage", std::string("\x01\x02\x03\x04not a program", 17), 0755);
  root.write("/bin/garbage-on-path", "\x7f" "ELF-ish but not", 0755);
  struct Case {
    std::string program;
    std::string error;
  } cases[] = {
      {"zyt-no-such-program", "exec: \"zyt-no-such-program\": executable file not found in $PATH"},
      {root.path("/plain.sh"), "fork/exec " + root.path("/plain.sh") + ": permission denied"},
      {root.path("/garbage"), "fork/exec " + root.path("/garbage") + ": exec format error"},
      {root.path("/missing"), "fork/exec " + root.path("/missing") + ": no such file or directory"},
      {root.path("/"), "fork/exec " + root.path("/") + ": permission denied"},
  };
  for (const auto& c : cases) {
    const RunResult r = run({c.program});
    EXPECT_EQ(r.error.message(), c.error);
    EXPECT_EQ(r.exitCode, -1);
  }

  // Found on PATH: the error names the file that was found.
  const auto savedPath = test::getEnv("PATH");
  test::setEnv("PATH", root.path("/bin"));
  EXPECT_EQ(run({"garbage-on-path"}).error.message(),
            "fork/exec " + root.path("/bin/garbage-on-path") + ": exec format error");
  test::setEnv("PATH", savedPath);

  RunOptions o;
  o.argv = {"pwd"};
  o.dir = root.path("/nope");
  EXPECT_EQ(runProcess(o).error.message(), "chdir " + o.dir + ": no such file or directory");
  EXPECT_EQ(run({}).error.message(), "exec: no command");
}

TEST(RunProcess, SeparateAndCombinedOutput) {
  RunOptions o;
  o.argv = {"sh", "-c", "echo out; echo err >&2; echo out2"};
  RunResult r = runProcess(o);
  EXPECT_EQ(r.out, "out\nout2\n");
  EXPECT_EQ(r.err, "err\n");

  // One pipe: the text interleaves exactly as written.
  o.argv = {"sh", "-c", "i=0; while [ $i -lt 300 ]; do echo o$i; echo e$i >&2; i=$((i+1)); done"};
  o.combinedOutput = true;
  r = runProcess(o);
  std::string want;
  for (int i = 0; i < 300; ++i) want += "o" + std::to_string(i) + "\ne" + std::to_string(i) + "\n";
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(r.error);

  // Both pipes full at once must not stall the child.
  o.argv = {"sh", "-c", "head -c 3000000 /dev/zero; head -c 2000000 /dev/zero >&2"};
  o.combinedOutput = false;
  r = runProcess(o);
  EXPECT_EQ(r.out.size(), 3000000u);
  EXPECT_EQ(r.err.size(), 2000000u);
}

// Through a file or a pipe, a run gives the same outcome.
TEST(RunProcess, OutputThroughAFileAsThroughAPipe) {
  struct Case {
    std::string script;
    std::optional<std::string> input;
  } cases[] = {
      {"i=0; while [ $i -lt 3000 ]; do echo line$i; i=$((i+1)); done", {}},
      {"i=0; while [ $i -lt 300 ]; do echo o$i; echo e$i >&2; i=$((i+1)); done", {}},
      {"head -c 3000000 /dev/zero; head -c 2000000 /dev/zero >&2; exit 3", {}},
      {"cat; echo done >&2", std::string(200000, 'x')},
      {"echo half; kill -s TERM $$", {}},
      {"true", {}},
  };
  for (const Case& c : cases) {
    for (const bool combined : {false, true}) {
      RunOptions o;
      o.argv = {"sh", "-c", c.script};
      o.stdinData = c.input;
      o.combinedOutput = combined;
      const RunResult piped = runProcess(o);
      o.outputToFile = true;
      const RunResult filed = runProcess(o);
      EXPECT_TRUE(filed.out == piped.out) << c.script << ": " << filed.out.size() << " bytes";
      EXPECT_EQ(filed.err, piped.err) << c.script;
      EXPECT_EQ(filed.exitCode, piped.exitCode) << c.script;
      EXPECT_EQ(filed.error.message(), piped.error.message()) << c.script;
      if (!combined) {
        EXPECT_EQ(filed.both, filed.err + filed.out) << c.script;
      }
    }
  }

  // The deadline holds without a pipe to watch, and what was written stays.
  RunOptions o;
  o.argv = {"sh", "-c", "echo before; sleep 100"};
  o.outputToFile = true;
  o.timeout = 300ms;
  const auto start = std::chrono::steady_clock::now();
  const RunResult r = runProcess(o);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_EQ(r.error.message(), "signal: killed");
  EXPECT_EQ(r.out, "before\n");
}

TEST(RunProcess, StandardInput) {
  std::string data(5 * 1024 * 1024, '\0');
  randomBytes(data.data(), data.size());
  RunOptions o;
  o.argv = {"cat"};
  o.stdinData = data;
  RunResult r = runProcess(o);
  EXPECT_FALSE(r.error) << r.error.message();
  EXPECT_TRUE(r.out == data) << "got " << r.out.size() << " bytes";

  // A child that never reads its input: no error, and no SIGPIPE for us.
  o.argv = {"true"};
  r = runProcess(o);
  EXPECT_FALSE(r.error) << r.error.message();

  o.argv = {"cat"};
  o.stdinData = "";
  EXPECT_EQ(runProcess(o).out, "");
  o.stdinData.reset();  // /dev/null
  EXPECT_EQ(runProcess(o).out, "");
}

TEST(RunProcess, DeadlineKillsTheWholeGroup) {
  RunOptions o;
  o.argv = {"sh", "-c", "sleep 100 & echo $!; sleep 100"};
  o.timeout = 300ms;
  const auto start = std::chrono::steady_clock::now();
  const RunResult r = runProcess(o);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.error.message(), "signal: killed");
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_LT(took, 30s);  // well before the sleeps would end
  EXPECT_GE(took, 300ms);
  ASSERT_FALSE(r.out.empty());  // written before the kill, still returned
  const pid_t background = std::stoi(r.out);
  EXPECT_TRUE(test::waitUntil([&] { return isDead(background); })) << "the background sleep survived";

  // A child that ends in time is not touched.
  o.argv = {"sh", "-c", "echo quick"};
  o.timeout = 5s;
  const RunResult quick = runProcess(o);
  EXPECT_FALSE(quick.error);
  EXPECT_EQ(quick.out, "quick\n");
}

TEST(RunProcess, EveryRunHasADeadlineUnlessItSaysSo) {
  EXPECT_EQ(RunOptions{}.timeout, 30s);
  // Without a deadline nothing overflows into an early kill.
  RunOptions o = RunOptions::noDeadline();
  EXPECT_EQ(o.timeout, RunOptions::kNoDeadline);
  o.argv = {"sh", "-c", "sleep 0.2; echo done"};
  RunResult r = runProcess(o);
  EXPECT_FALSE(r.error) << r.error.message();
  EXPECT_EQ(r.out, "done\n");
  // Zero is the default deadline, not an instant one (nor none).
  o.timeout = 0ms;
  r = runProcess(o);
  EXPECT_FALSE(r.error) << r.error.message();
  EXPECT_EQ(r.out, "done\n");
}

TEST(RunProcess, EnvironmentAndDirectory) {
  RunOptions o;
  o.argv = {"env"};
  o.env = std::vector<std::string>{"A=1", "C=x=y"};
  o.extraEnv = {"B=2", "A=3"};
  EXPECT_EQ(runProcess(o).out, "A=3\nC=x=y\nB=2\n");

  const auto saved = test::getEnv("ZYT_PROC_TEST");
  test::setEnv("ZYT_PROC_TEST", "inherited");
  o.env.reset();
  o.extraEnv = {"ZYT_PROC_EXTRA=added"};
  o.argv = {"sh", "-c", "echo \"$ZYT_PROC_TEST $ZYT_PROC_EXTRA\""};
  EXPECT_EQ(runProcess(o).out, "inherited added\n");
  test::setEnv("ZYT_PROC_TEST", saved);

  test::TempRoot root;
  o.extraEnv.clear();
  o.dir = root.dir();
  o.argv = {"pwd"};
  EXPECT_EQ(runProcess(o).out, root.dir() + "\n");
  o.argv = {"printenv", "PWD"};  // not the parent's directory
  EXPECT_EQ(runProcess(o).out, root.dir() + "\n");
}

TEST(RunProcess, ChildGetsOnlyItsOwnDescriptorsAndCleanSignals) {
  // A descriptor some library opened without O_CLOEXEC.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  RunResult r = run({"sh", "-c", "[ -e /proc/$$/fd/" + std::to_string(leaked) + " ]"});
  EXPECT_EQ(r.error.message(), "exit status 1");
  ::close(leaked);

  // Blocked and ignored signals of the parent do not carry over.
  sigset_t term, oldMask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &oldMask), 0);
  struct sigaction ignore {}, oldPipe {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &oldPipe), 0);
  const RunResult killed = run({"sh", "-c", "kill -s TERM $$; sleep 5"});
  const RunResult piped = run({"sh", "-c", "yes | head -n 1"});
  ::sigaction(SIGPIPE, &oldPipe, nullptr);
  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  EXPECT_EQ(killed.error.message(), "signal: terminated");
  EXPECT_EQ(piped.out, "y\n");
  EXPECT_EQ(piped.err, "");  // "yes" died of SIGPIPE instead of reporting EPIPE

  // Its own process group.
  r = run({"sh", "-c", "ps -o pgid= -p $$; echo $$"});
  std::vector<std::string> lines;
  for (size_t p = 0, nl; (nl = r.out.find('\n', p)) != std::string::npos; p = nl + 1) {
    lines.push_back(r.out.substr(p, nl - p));
  }
  ASSERT_EQ(lines.size(), 2u) << r.out << r.err;
  EXPECT_EQ(std::stoi(lines[0]), std::stoi(lines[1]));
}

TEST(LookPath, FirstExecutableOnPath) {
  test::TempRoot root;
  root.write("/a/prog", "#!/bin/sh\n", 0644);  // not executable: skipped
  root.write("/b/prog", "#!/bin/sh\n", 0755);
  root.write("/b/plain", "", 0644);
  ASSERT_FALSE(mkdirAll(root.path("/b/sub"), 0755));
  const auto savedPath = test::getEnv("PATH");
  test::setEnv("PATH", root.path("/a") + ":" + root.path("/b") + "/");
  struct Case {
    std::string name, want;
  } cases[] = {
      {"prog", root.path("/b/prog")},
      {"plain", ""},
      {"sub", ""},
      {"missing", ""},
      {"", ""},
      {root.path("/b/prog"), root.path("/b/prog")},
      {root.path("/a/prog"), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(lookPath(c.name), c.want) << c.name;

  // Found only through the working directory ("" in PATH means "."): refused.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(root.path("/b").c_str()), 0);
  test::setEnv("PATH", ":/nonexistent");
  EXPECT_EQ(lookPath("prog"), "");
  EXPECT_EQ(run({"prog"}).error.message(),
            "exec: \"prog\": cannot run executable found relative to current directory");
  ASSERT_EQ(::chdir(cwd), 0);

  test::setEnv("PATH", "");
  EXPECT_EQ(lookPath("sh"), "");
  test::setEnv("PATH", savedPath);
}

TEST(StandIns, RecordCallsAndAnswerFromFixtures) {
  const auto savedPath = test::getEnv("PATH");
  {
    test::StandIns stand;
    stand.add("systemctl", "active\n", 3, "warning\n");
    stand.addScript("journalctl", "printf '%s|' \"$#\" \"$@\"\ncat\n");
    stand.prependToPath();
    EXPECT_EQ(lookPath("systemctl"), stand.dir() + "/systemctl");

    const std::vector<std::string> odd = {"is-active", "a b", "", "two\nlines", "it's \"q\" \\n",
                                          "-", "*", "$HOME"};
    std::vector<std::string> argv = {"systemctl"};
    argv.insert(argv.end(), odd.begin(), odd.end());
    RunResult r = run(argv);
    EXPECT_EQ(r.out, "active\n");
    EXPECT_EQ(r.err, "warning\n");
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.error.message(), "exit status 3");
    EXPECT_FALSE(run({"systemctl"}).out.empty());

    RunOptions o;
    o.argv = {"journalctl", "-u", "x y"};
    o.stdinData = "input";
    r = runProcess(o);
    EXPECT_EQ(r.out, "2|-u|x y|input");

    stand.add("systemctl", "", 0);  // a new answer; the calls stay
    EXPECT_FALSE(run({"systemctl", "daemon-reload"}).error);

    EXPECT_EQ(stand.calls("systemctl"),
              (std::vector<std::vector<std::string>>{odd, {}, {"daemon-reload"}}));
    EXPECT_EQ(stand.calls("journalctl"), (std::vector<std::vector<std::string>>{{"-u", "x y"}}));
    EXPECT_TRUE(stand.calls("hostnamectl").empty());

    // Output with NUL bytes, and a large one, come back byte for byte.
    const std::string nul("a\0b\n", 4), large(100000, 'z');
    stand.add("wg", nul, 0, large);
    r = run({"wg", "show"});
    EXPECT_EQ(r.out, nul);
    EXPECT_EQ(r.err, large);
  }
  EXPECT_EQ(test::getEnv("PATH"), savedPath);
}

TEST(StandIns, ConcurrentCallsStayWhole) {
  test::StandIns stand;
  stand.add("logger", "");
  stand.prependToPath();
  constexpr int kThreads = 8, kCalls = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kCalls; ++i) {
        const std::string tag = std::to_string(t) + "-" + std::to_string(i);
        // Small records take one append, large ones a file of their own.
        const size_t size = i % 2 ? 3000 : 20000;
        EXPECT_FALSE(run({"logger", "-t", tag, std::string(size, 'x')}).error);
      }
    });
  }
  for (auto& th : threads) th.join();
  const auto calls = stand.calls("logger");
  ASSERT_EQ(calls.size(), static_cast<size_t>(kThreads * kCalls));
  std::set<std::string> tags;
  for (const auto& c : calls) {
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[2], std::string(c[2].size() == 3000 ? 3000 : 20000, 'x'));
    tags.insert(c[1]);
  }
  EXPECT_EQ(tags.size(), calls.size());
}

}  // namespace
}  // namespace zyt
