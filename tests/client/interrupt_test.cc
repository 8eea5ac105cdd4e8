// Ctrl+C at the prompts of the tarvoctl program itself, typed on a pseudo-terminal: the command ends
// with the prompt's error (its result line and exit status) and the terminal is as it was.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tvtest/client_run.h"
#include "tvtest/fake_service.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// tarvoctl on a terminal of its own: the pseudo-terminal is its controlling terminal, so Ctrl+C
// typed there is a SIGINT to it.
class OnTerminal {
 public:
  explicit OnTerminal(const std::vector<std::string>& args) {
    tvtest::EnsureClientTestMachine();
    program_ = tvtest::TarvoctlProgram();
    words_.push_back(program_);
    words_.insert(words_.end(), args.begin(), args.end());
    for (auto& w : words_) argv_.push_back(w.data());
    argv_.push_back(nullptr);
    if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      setsid();
      ioctl(slave_, TIOCSCTTY, 0);
      dup2(slave_, 0);
      dup2(slave_, 1);
      dup2(slave_, 2);
      close(master_);
      close(slave_);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      signal(SIGINT, SIG_DFL);
      execve(program_.c_str(), argv_.data(), environ);
      _exit(127);
    }
  }
  ~OnTerminal() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
  }
  bool started() const { return pid_ > 0; }

  // Reads what the program shows until `text` is there.
  bool wait_for(const std::string& text) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (screen_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end || !read_some(100)) return false;
    }
    return true;
  }
  // Waits until the terminal echoes or not.
  bool wait_echo(bool on) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (echo() != on) {
      if (std::chrono::steady_clock::now() > end) return false;
      read_some(10);
    }
    return true;
  }
  bool echo() const {
    termios t{};
    return tcgetattr(slave_, &t) == 0 && (t.c_lflag & ECHO);
  }
  void type(const std::string& keys) { ASSERT_EQ(write(master_, keys.data(), keys.size()), ssize_t(keys.size())); }
  // The exit status once the program has ended (-1 when a signal ended it); what it showed is
  // read to the end.
  int wait_exit() {
    const auto end = std::chrono::steady_clock::now() + 20s;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) return -2;
      read_some(50);
    }
    exited_ = true;
    while (read_some(0)) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  const std::string& screen() const { return screen_; }

 private:
  bool read_some(int timeout_ms) {
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0 || !(p.revents & POLLIN)) return timeout_ms > 0;
    char buf[4096];
    const ssize_t n = read(master_, buf, sizeof buf);
    if (n <= 0) return false;
    screen_.append(buf, size_t(n));
    return true;
  }

  std::string program_;
  std::vector<std::string> words_;
  std::vector<char*> argv_;
  int master_ = -1;
  int slave_ = -1;
  pid_t pid_ = -1;
  bool exited_ = false;
  std::string screen_;
};

TEST(PromptInterrupt, CtrlCEndsTheCommandWithThePromptsError) {
  tvtest::FakeTarvoService fake;
  tvapi::DriveGroupListReply dgs;
  dgs.add_drive_groups()->set_dg_id(1);
  fake.reply<tvapi::DriveGroupListRequest, tvapi::DriveGroupListReply>("DriveGroupList", dgs);
  struct Case {
    std::vector<std::string> args;
    std::string prompt;
    bool hidden;  // the answer is typed without echo
    std::string result_line;
    int status;
  } cases[] = {
      // An error without status.
      {{"icreate", "dg"}, "Answer (0-4): ", false, "Icreate drive group failed: prompt interrupted", 2},
      // The drive-group choice of icreate vd ends with code 3.
      {{"icreate", "vd"}, "Answer (0-0): ", false, "Icreate virtual drive failed: prompt interrupted", 3},
      // A key typed without echo: a read failure, and the terminal echoes again.
      {{"edit", "config", "sed", "nqn.2024-01.io.example:d0"}, "Enter Key: ", true,
       "Edit config failed: Failed to read key", 3},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--daemon-port", fake.port_text()});
    SCOPED_TRACE(args[0] + " " + args[1]);
    OnTerminal t(args);
    ASSERT_TRUE(t.started());
    ASSERT_TRUE(t.wait_for(c.prompt)) << t.screen();
    if (c.hidden) {
      ASSERT_TRUE(t.wait_echo(false)) << t.screen();
    }
    t.type("\x03");
    EXPECT_EQ(t.wait_exit(), c.status) << t.screen();
    EXPECT_NE(t.screen().find(c.result_line), std::string::npos) << t.screen();
    EXPECT_TRUE(t.echo());
  }
}

}  // namespace
