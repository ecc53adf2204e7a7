// The real binary in a sandbox that refuses the random system call (a seccomp filter, as
// container runtimes and bubblewrap profiles install one): the upload's boundary comes from
// /dev/urandom instead, and where that is missing too the failure names both causes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_gateway.h"

namespace lvg::testing {
namespace {

using namespace std::chrono_literals;

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs lvg with `args` under a seccomp filter that fails getrandom with EPERM; with `noDev`,
// in a mount namespace whose /dev is an empty file system. Only async-signal-safe calls run
// between fork and exec.
Outcome runSandboxed(const std::vector<std::string>& args, bool noDev) {
  TempDir dir;
  const std::string outFile = dir.file("out");
  const std::string errFile = dir.file("err");
  std::vector<std::string> store = {LVG_BINARY};
  store.insert(store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : store) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (noDev && (::unshare(CLONE_NEWNS) != 0 ||
                  ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                  ::mount("none", "/dev", "tmpfs", 0, nullptr) != 0)) {
      _exit(125);
    }
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
      _exit(126);
    }
    ::execv(argv[0], argv.data());
    _exit(127);
  }
  for (int fd : {in, out, err}) {
    ::close(fd);
  }
  Outcome o;
  if (pid < 0) {
    return o;
  }
  int wstatus = 0;
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (::waitpid(pid, &wstatus, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &wstatus, 0);
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  o.out = readFile(outFile);
  o.err = readFile(errFile);
  return o;
}

TEST(Sandbox, UploadBoundaryWithoutTheRandomCall) {
  TempDir dir;
  const std::string image = dir.write("ref.png", "png bytes");
  struct Case {
    const char* name;
    bool noDev;
    int status;
    std::string err;
  } cases[] = {
      {"getrandom refused", false, 0, ""},
      {"getrandom refused, no /dev/urandom", true, 1,
       std::string("lvg: 无法生成随机分隔符: ") + platform::randomCallName() +
           ": operation not permitted；/dev/urandom: no such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestGateway gw;
    gw.on("POST", "/v1/uploads", Reply::data(R"({"id":"asset-1"})"));
    Outcome o = runSandboxed({"--config", gw.writeConfig(dir.path()), "upload", image}, c.noDev);
    if (o.status == 125) {
      GTEST_SKIP() << "no private mount namespace here (needs root)";
    }
    if (o.status == 126 && underEmulation()) {
      GTEST_SKIP() << "qemu-user refuses a seccomp filter for the program it runs: no sandbox "
                      "to test under emulation";
    }
    ASSERT_NE(o.status, 126) << "seccomp filter refused";
    EXPECT_EQ(o.status, c.status);
    if (c.status == 0) {
      EXPECT_EQ(o.err, "");
    } else {
      // Without any random source a TLS library that libcurl loads may say so on its own line
      // first, from its constructor (GnuTLS does); the line of lvg's failure ends the output.
      EXPECT_TRUE(o.err.ends_with(c.err)) << o.err;
      EXPECT_EQ(o.err.find("lvg: "), o.err.size() - c.err.size()) << o.err;
    }
    if (c.status == 0) {
      EXPECT_EQ(o.out, "{\n  \"id\": \"asset-1\"\n}\n");
      ASSERT_EQ(gw.requestCount(), 1u);
      const std::string type = gw.lastRequest().header("Content-Type");
      const std::string prefix = "multipart/form-data; boundary=";
      ASSERT_TRUE(type.starts_with(prefix)) << type;
      const std::string boundary = type.substr(prefix.size());
      EXPECT_EQ(boundary.size(), 60u);
      EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef"), std::string::npos) << boundary;
      EXPECT_NE(boundary.find_first_not_of('0'), std::string::npos) << boundary;
    } else {
      EXPECT_EQ(o.out, "");
      EXPECT_EQ(gw.requestCount(), 0u);
    }
  }
}

}  // namespace
}  // namespace lvg::testing
