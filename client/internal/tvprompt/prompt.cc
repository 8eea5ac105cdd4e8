#include "internal/tvprompt/prompt.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <set>

#include "tvshared/display_text.h"

namespace tvprompt {
namespace {

volatile std::sig_atomic_t g_interrupted = 0;
pthread_t g_reader;
// The write end of the open prompt's wake-up pipe (-1: none): Ctrl+C writes a byte there, so that
// the wait for a line, which watches the read end, ends however late the handler runs.
volatile std::sig_atomic_t g_wake_fd = -1;

void on_interrupt(int) {
  const int saved = errno;
  g_interrupted = 1;
  if (g_wake_fd >= 0) {
    const char b = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_wake_fd, &b, 1);
  }
  // The signal may land on another thread of the process (the API client's); the reader's blocked
  // read must end, so it gets the signal too.
  if (!pthread_equal(pthread_self(), g_reader)) pthread_kill(g_reader, SIGINT);
  errno = saved;
}

int g_wake_read_fd = -1;

// While a prompt is open, Ctrl+C does not end the process: it ends the read that waits for the
// answer (no restart), so that the prompt can put the terminal back and answer with an error.
class InterruptCatch {
 public:
  InterruptCatch() {
    g_reader = pthread_self();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      g_wake_read_fd = fds[0];
      g_wake_fd = fds[1];
    }
    struct sigaction act {};
    act.sa_handler = on_interrupt;
    sigemptyset(&act.sa_mask);
    act.sa_flags = 0;
    installed_ = sigaction(SIGINT, &act, &saved_) == 0;
  }
  ~InterruptCatch() {
    if (installed_) sigaction(SIGINT, &saved_, nullptr);
    const int w = g_wake_fd;
    g_wake_fd = -1;
    if (w >= 0) ::close(w);
    if (g_wake_read_fd >= 0) ::close(g_wake_read_fd);
    g_wake_read_fd = -1;
  }
  InterruptCatch(const InterruptCatch&) = delete;
  InterruptCatch& operator=(const InterruptCatch&) = delete;

 private:
  struct sigaction saved_ {};
  bool installed_ = false;
};

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trimmed(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// A decimal number naming an option, or false.
bool option_number(const std::string& word, size_t count, size_t& out) {
  if (word.empty() || word.size() > 9) return false;
  size_t n = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<size_t>(c - '0');
  }
  if (n >= count) return false;
  out = n;
  return true;
}

// The buffer std::cin reads the process's standard input through (tests put another in its place).
std::streambuf* const g_stdin_buf = std::cin.rdbuf();

// Whether the prompt reads a terminal: std::cin still reads the process's standard input, and that
// is a terminal. The terminal is only ever acted on when it is what the prompt reads.
bool reads_terminal() { return std::cin.rdbuf() == g_stdin_buf && isatty(STDIN_FILENO); }

// Waits, on a terminal, until a line can be read or Ctrl+C came: false on Ctrl+C. The wait watches
// the prompt's wake-up pipe beside the terminal, so a Ctrl+C whose handler runs just before the
// wait, or late (on another thread, or once the wait has begun), still ends it. Ctrl+C is never
// blocked here: the terminal's signal then goes to this thread, the process's first. The terminal
// hands out one line per read, so no line can wait in the stream's buffer unseen by the wait.
bool wait_for_line() {
  if (!reads_terminal()) return !g_interrupted;
  for (;;) {
    if (g_interrupted) return false;
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {g_wake_read_fd, POLLIN, 0}};
    const int r = ::poll(fds, g_wake_read_fd >= 0 ? 2 : 1, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return true;  // an error the read reports
    if (fds[0].revents != 0 && !(g_wake_read_fd >= 0 && fds[1].revents != 0)) return true;  // a line
  }
}

// The terminal the prompt reads, when its echo can be switched off, without echo for the life of
// the object.
class EchoOff {
 public:
  EchoOff() {
    if (!reads_terminal() || tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    active_ = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() {
    if (!active_) return;
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
    std::cout << "\n" << std::flush;  // the line end that was not echoed
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  termios saved_{};
  bool active_ = false;
};

}  // namespace

common::Error ReadLine(std::string& line, bool echo) {
  InterruptCatch interrupt;
  std::cout << std::flush;
  line.clear();
  bool got = false;
  if (!g_interrupted) {
    if (echo) {
      if (wait_for_line()) got = static_cast<bool>(std::getline(std::cin, line));
    } else {
      EchoOff quiet;
      if (wait_for_line()) got = static_cast<bool>(std::getline(std::cin, line));
    }
  }
  if (g_interrupted) {
    g_interrupted = 0;
    std::cin.clear();
    std::clearerr(stdin);
    if (echo) std::cout << "\n" << std::flush;  // past the ^C the terminal showed
    return common::Error::plain(kInterrupted);
  }
  if (!got) {
    std::cin.clear();
    return common::Error::plain(kEndOfInput);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return {};
}

common::Error ReadWord(std::string& word) {
  std::string line;
  if (common::Error e = ReadLine(line)) return e;
  const std::string t = trimmed(line);
  word = t.substr(0, t.find_first_of(" \t"));
  return {};
}

common::Error Select(const std::string& message, const std::vector<std::string>& options, size_t& chosen,
                     size_t default_index) {
  InterruptCatch interrupt;
  if (options.empty()) return common::Error::plain("no options to choose from");
  const bool has_default = default_index < options.size();
  for (;;) {
    std::cout << "? " << message << "\n";
    for (size_t i = 0; i < options.size(); ++i)
      std::cout << fmt::format("  {}) {}\n", i, tvshared::escape_controls(options[i]));
    std::cout << fmt::format("Answer (0-{}{}): ", options.size() - 1,
                             has_default ? fmt::format(", default {}", default_index) : "");
    std::string word;
    if (common::Error e = ReadWord(word)) return e;
    if (word.empty() && has_default) {
      chosen = default_index;
      return {};
    }
    if (option_number(word, options.size(), chosen)) return {};
    std::cout << (word.empty() ? std::string("An answer is required.\n")
                               : fmt::format("Invalid choice: {}\n", word));
  }
}

common::Error MultiSelect(const std::string& message, const std::vector<std::string>& options,
                          std::vector<size_t>& chosen) {
  InterruptCatch interrupt;
  chosen.clear();
  std::set<size_t> marked;
  const size_t pages = options.empty() ? 1 : (options.size() + kPageSize - 1) / kPageSize;
  size_t page = 0;
  for (;;) {
    std::cout << "? " << message;
    if (pages > 1) std::cout << fmt::format(" (page {}/{})", page + 1, pages);
    std::cout << "\n";
    const size_t first = page * kPageSize;
    const size_t last = std::min(options.size(), first + kPageSize);
    for (size_t i = first; i < last; ++i) {
      std::cout << fmt::format("  [{}] {}) {}\n", marked.count(i) ? 'x' : ' ', i,
                               tvshared::escape_controls(options[i]));
    }
    std::cout << (pages > 1 ? "Numbers to toggle, n/p next/previous page, empty line when done: "
                            : "Numbers to toggle, empty line when done: ");
    std::string line;
    if (common::Error e = ReadLine(line)) return e;
    std::string text = trimmed(line);
    if (text.empty()) break;
    std::replace(text.begin(), text.end(), ',', ' ');
    std::vector<std::string> words;
    for (size_t pos = 0; pos < text.size();) {
      const size_t b = text.find_first_not_of(" \t", pos);
      if (b == std::string::npos) break;
      const size_t e = text.find_first_of(" \t", b);
      words.push_back(text.substr(b, e == std::string::npos ? std::string::npos : e - b));
      pos = e == std::string::npos ? text.size() : e;
    }
    // Check the whole line before applying it, so that a typo changes nothing.
    std::vector<std::pair<size_t, size_t>> ranges;
    int turn = 0;
    std::string bad;
    for (const auto& w : words) {
      const std::string lw = lower(w);
      if (lw == "n") {
        ++turn;
        continue;
      }
      if (lw == "p") {
        --turn;
        continue;
      }
      size_t a = 0, b = 0;
      const size_t dash = w.find('-');
      if (dash == std::string::npos ? option_number(w, options.size(), a) && ((b = a), true)
                                    : option_number(w.substr(0, dash), options.size(), a) &&
                                          option_number(w.substr(dash + 1), options.size(), b) && a <= b) {
        ranges.emplace_back(a, b);
      } else {
        bad = w;
        break;
      }
    }
    if (!bad.empty()) {
      std::cout << fmt::format("Invalid choice: {}\n", bad);
      continue;
    }
    for (const auto& [a, b] : ranges) {
      for (size_t i = a; i <= b; ++i) {
        if (!marked.erase(i)) marked.insert(i);
      }
    }
    const long target = static_cast<long>(page) + turn;
    page = static_cast<size_t>(std::clamp<long>(target, 0, static_cast<long>(pages) - 1));
  }
  chosen.assign(marked.begin(), marked.end());
  return {};
}

common::Error Input(const std::string& message, std::string& answer, bool echo) {
  InterruptCatch interrupt;
  std::cout << "? " << message << " ";
  return ReadLine(answer, echo);
}

common::Error Confirm(const std::string& message, bool& yes) {
  InterruptCatch interrupt;
  for (;;) {
    std::cout << "? " << message << " (y/N) ";
    std::string word;
    if (common::Error e = ReadWord(word)) return e;
    const std::string w = lower(word);
    if (w.empty() || w == "n" || w == "no") {
      yes = false;
      return {};
    }
    if (w == "y" || w == "yes") {
      yes = true;
      return {};
    }
    std::cout << "Please answer y or n.\n";
  }
}

}  // namespace tvprompt
