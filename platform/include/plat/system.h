#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "plat/errors.h"

// System: what the callers ask Windows about the machine and its time.
//  - folders: the program-files folder (CSIDL_PROGRAM_FILES) and the Windows directory;
//  - volumes: enumeration of volume names, the mount point of a path, the volume name of a mount
//    point (FindFirstVolume/FindNextVolume, GetVolumePathName, GetVolumeNameForVolumeMountPoint);
//  - registry: 32-bit numbers (RegGetValue with RRF_RT_REG_DWORD, RegCreateKeyEx, RegSetValueEx);
//  - WMI: connecting to a namespace and "SELECT * FROM <class>" with each object's properties;
//  - the processor brand string (CPUID 0x80000002..0x80000004);
//  - time: time of day with the local zone, a steady clock, sleeping and timed waits, and the
//    high-resolution performance counter. Every wait of the system goes through here, so a test
//    can run it on a virtual clock.
// Calls may be made from any thread at once.
namespace plat {

// The separator of the host's file paths; the product's own files are named with it.
inline constexpr char kPathSeparator = '/';

enum class RegHive : std::uint32_t { local_machine, current_user };

// One WMI property value as text; `type` tells what it was.
struct WmiValue {
  enum class Type : std::uint32_t { null, text, number, boolean } type = Type::null;
  std::string text;  // the value as text (numbers in decimal, booleans "TRUE"/"FALSE")
};
using WmiObject = std::map<std::string, WmiValue>;  // property name -> value

// A lock of any type with lock() and unlock(), held by reference: what a timed wait on a
// std::condition_variable_any releases and takes back (a caller's own scoped lock, say). A lock
// checker (clang's thread-safety analysis) follows the caller's lock at the caller, which holds
// it before and after the wait; it is not asked to follow it through here.
#if defined(__clang__)
#define PLAT_LOCKREF_UNCHECKED __attribute__((no_thread_safety_analysis))
#else
#define PLAT_LOCKREF_UNCHECKED
#endif
class LockRef {
 public:
  template <class Lock>
  explicit LockRef(Lock& lock)
      : lock_(&lock),
        take_([](void* l) PLAT_LOCKREF_UNCHECKED { static_cast<Lock*>(l)->lock(); }),
        release_([](void* l) PLAT_LOCKREF_UNCHECKED { static_cast<Lock*>(l)->unlock(); }) {}
  void lock() { take_(lock_); }
  void unlock() { release_(lock_); }

 private:
  void* lock_;
  void (*take_)(void*);
  void (*release_)(void*);
};
#undef PLAT_LOCKREF_UNCHECKED

// The local time zone in effect at one moment.
struct LocalZone {
  std::int32_t offset_seconds = 0;           // local time minus UTC, daylight saving included
  std::int32_t standard_offset_seconds = 0;  // the same without daylight saving
  bool daylight = false;
  std::string abbreviation;                  // "CST", "UTC"
};

class System {
 public:
  virtual ~System() = default;

  // ---- folders -----------------------------------------------------------------------------
  // The program-files folder, without a trailing separator. Error when it cannot be named.
  virtual WinError program_files_dir(std::string& out) = 0;
  // The Windows directory ("C:\Windows").
  virtual WinError windows_dir(std::string& out) = 0;
  // Where a fixed Windows path of the product ("C:/Program Files/Corvalspire/l10n/en-us.json")
  // lies on this host; other paths are returned unchanged.
  virtual std::string host_path(std::string_view windows_path) = 0;

  // ---- volumes -----------------------------------------------------------------------------
  // Volume GUID paths of all volumes, each with its trailing backslash ("\\?\Volume{...}\").
  virtual WinError volume_names(std::vector<std::string>& out) = 0;
  // The mount point ("C:\") of the volume holding a path.
  virtual WinError volume_path_name(std::string_view path, std::string& mount_point) = 0;
  // The volume GUID path of a mount point, with its trailing backslash.
  virtual WinError volume_name_for_mount_point(std::string_view mount_point, std::string& volume_name) = 0;

  // ---- registry ----------------------------------------------------------------------------
  // kErrorFileNotFound when the key or value is missing, kErrorUnsupportedType when the value is
  // not a 32-bit number.
  virtual WinError reg_get_dword(RegHive hive, std::string_view key, std::string_view value,
                                 std::uint32_t& out) = 0;
  // Opens the key for setting values, creating it when missing.
  virtual WinError reg_create_key(RegHive hive, std::string_view key) = 0;
  // Writes a 32-bit number; kErrorFileNotFound when the key does not exist.
  virtual WinError reg_set_dword(RegHive hive, std::string_view key, std::string_view value,
                                 std::uint32_t data) = 0;

  // ---- WMI ---------------------------------------------------------------------------------
  // Connect to a namespace ("ROOT\CIMV2") with the current user's credentials.
  virtual HResult wmi_connect(std::string_view wmi_namespace) = 0;
  // "SELECT * FROM <class_name>" in the namespace: every object returned, in order.
  virtual HResult wmi_select_all(std::string_view wmi_namespace, std::string_view class_name,
                                 std::vector<WmiObject>& out) = 0;

  // ---- data protection ---------------------------------------------------------------------
  // Seals `plain` with a secret this machine holds and nothing else has (CryptProtectData with the
  // local-machine scope): only this machine can unseal it, also when the sealed bytes are copied
  // elsewhere. Error when it cannot be sealed.
  virtual WinError protect_data(std::string_view plain, std::string& sealed) = 0;
  // Unseals what protect_data sealed (CryptUnprotectData); kErrorInvalidData when the bytes were
  // sealed on another machine or changed since.
  virtual WinError unprotect_data(std::string_view sealed, std::string& plain) = 0;

  // ---- processor ---------------------------------------------------------------------------
  // The 48-character brand string up to its first NUL.
  virtual std::string cpu_brand() = 0;

  // ---- time --------------------------------------------------------------------------------
  // Time of day: since 1970-01-01 00:00 UTC.
  virtual std::chrono::system_clock::time_point wall_now() = 0;
  // The local zone in effect at a moment given in seconds since 1970.
  virtual LocalZone local_zone(std::int64_t unix_seconds) = 0;
  // A monotonic clock with an arbitrary origin.
  virtual std::chrono::steady_clock::time_point steady_now() = 0;
  // Blocks the calling thread for the duration.
  virtual void sleep_for(std::chrono::nanoseconds d) = 0;
  // Waits on the condition (lock held by the caller, released while waiting) at most the
  // duration by this clock. True when woken (maybe spuriously), false when the time ran out.
  virtual bool wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                        std::chrono::nanoseconds d) = 0;
  // The same on a std::condition_variable_any, whose lock is of any type (see LockRef).
  virtual bool wait_for_any(std::condition_variable_any& cv, LockRef lock, std::chrono::nanoseconds d) = 0;
  // QueryPerformanceCounter / QueryPerformanceFrequency.
  virtual bool performance_counter(std::int64_t& value, WinError& error) = 0;
  virtual bool performance_frequency(std::int64_t& value, WinError& error) = 0;

  // ---- helpers on top ------------------------------------------------------------------------
  void sleep_ms(std::int64_t ms) { sleep_for(std::chrono::milliseconds(ms)); }
  std::int64_t unix_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(wall_now().time_since_epoch()).count();
  }
  template <class Lock>
  bool wait_for(std::condition_variable_any& cv, Lock& lock, std::chrono::nanoseconds d) {
    return wait_for_any(cv, LockRef(lock), d);
  }
  // Waits until `pred` holds or the duration has run out by this clock; returns pred(). On either
  // kind of condition variable, with the lock the timed wait above takes for it.
  template <class Cv, class Lock, class Pred>
  bool wait_for(Cv& cv, Lock& lock, std::chrono::nanoseconds d, Pred pred) {
    const auto deadline = steady_now() + d;
    while (!pred()) {
      const auto now = steady_now();
      if (now >= deadline) return pred();
      wait_for(cv, lock, deadline - now);
    }
    return true;
  }
};

}  // namespace plat
