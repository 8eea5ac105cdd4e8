#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>

namespace tarvo_test {

// A fresh directory under the temp folder, removed with everything in it at the end: when the
// object goes, or when the process exits first (a death test's child, a static left to the end).
// Only the process that made it removes it: a forked child that exits leaves its parent's alone.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "tarvo-test") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      throw std::runtime_error("cannot make a temporary directory " + tmpl + ": " + std::strerror(errno));
    }
    path_ = tmpl;
    live().add(path_.string());
  }
  ~TempDir() {
    if (::getpid() != owner_) return;
    live().remove(path_.string());
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  // The directories of this process not yet removed; whatever is left at exit goes then.
  class Live {
   public:
    Live() : owner_(::getpid()) { std::atexit([] { live().remove_all(); }); }
    void add(const std::string& p) {
      std::lock_guard g(mu_);
      paths_.insert(p);
    }
    void remove(const std::string& p) {
      std::lock_guard g(mu_);
      paths_.erase(p);
    }
    void remove_all() {
      std::lock_guard g(mu_);
      if (::getpid() != owner_) return;
      for (const auto& p : paths_) {
        std::error_code ec;
        std::filesystem::remove_all(p, ec);
      }
      paths_.clear();
    }

   private:
    pid_t owner_;
    std::mutex mu_;
    std::set<std::string> paths_;
  };
  // Never destroyed, so that it outlives every static TempDir and the exit handler.
  static Live& live() {
    static Live* l = new Live;
    return *l;
  }

  std::filesystem::path path_;
  pid_t owner_ = ::getpid();
};

}  // namespace tarvo_test
