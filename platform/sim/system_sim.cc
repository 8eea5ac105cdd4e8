/*
 * Answers operating-system queries from the JSON state of a simulated machine: folders, volumes,
 * registry, WMI, data sealing, processor name and time. A typical query first asks the fault table
 * whether it has to fail, then reads a snapshot of the world and searches it with letter case
 * ignored; registry writes go through the store's update callback instead. Sealing keeps its key
 * in a file beside the world state, so both directions depend on the same directory. Time readings
 * and waits are passed to one shared clock, from which the performance counter is derived too.
 */
#include "sim/system_sim.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cpuid.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <cstring>

#include "sim/report.h"

namespace sim {
namespace {

using plat::WinError;

// Every hive other than current_user falls under HKLM.
std::string hive_prefix(plat::RegHive hive) { return hive == plat::RegHive::current_user ? "HKCU\\" : "HKLM\\"; }

// Gives the flat name under which the registry object stores a key. Outer backslashes are dropped
// so that different spellings meet: "\Software\X\" in the machine hive becomes "HKLM\Software\X".
std::string key_name(plat::RegHive hive, std::string_view key) {
  while (!key.empty() && key.front() == '\\') key.remove_prefix(1);
  while (!key.empty() && key.back() == '\\') key.remove_suffix(1);
  return hive_prefix(hive) + std::string(key);
}

// The entry of an object whose name equals `name` with letter case ignored.
template <class J>
auto find_nocase(J& obj, std::string_view name) -> decltype(obj.begin()) {
  // A value that is no object counts as having no entries, so callers need only compare the result
  // with end().
  if (!obj.is_object()) return obj.end();
  // A linear scan, because the object's own lookup is case-sensitive. If two names differ only in
  // case, the first in iteration order wins.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (equals_nocase(it.key(), name)) return it;
  }
  return obj.end();
}

std::string with_backslashes(std::string_view p) {
  std::string s(p);
  for (char& c : s) {
    if (c == '/') c = '\\';
  }
  return s;
}

}  // namespace

std::string host_cpu_brand() {
  // The brand string takes the three extended leaves 0x80000002 to 0x80000004, so the highest
  // supported leaf has to reach the last of them.
  unsigned int max = __get_cpuid_max(0x80000000u, nullptr);
  if (max < 0x80000004u) return {};
  char brand[49] = {};
  for (unsigned int i = 0; i < 3; ++i) {
    unsigned int regs[4] = {};
    __get_cpuid(0x80000002u + i, &regs[0], &regs[1], &regs[2], &regs[3]);
    // Each leaf yields 16 bytes in the order EAX, EBX, ECX, EDX, placed at offsets 0, 16 and 32.
    // The 49th byte of the buffer stays zero.
    std::memcpy(brand + 16 * i, regs, 16);
  }
  return std::string(brand, strnlen(brand, 48));
}

// The world and the faults are held by reference and must outlive this object; the clock is
// shared.
SystemSim::SystemSim(WorldStore& world, Faults& faults, std::shared_ptr<Clock> clock)
    : world_(world), faults_(faults), clock_(std::move(clock)) {}

std::optional<std::int64_t> SystemSim::fault(std::string_view call, std::string_view target) {
  // A hit whose error is 0 does not count as a failure, so the call goes on to its normal answer.
  if (auto hit = faults_.check(call, target); hit && hit->error != 0) return hit->error;
  return std::nullopt;
}

// The two macros form one try block around a method body and must be used as a pair. A standard
// exception, such as one from a JSON value of the wrong type, is reported and becomes the given
// failure code rather than reaching the caller.
#define SIM_GUARD_BEGIN try {
#define SIM_GUARD_END(failure)      \
  }                                 \
  catch (const std::exception& e) { \
    report_sim_error(e);            \
    return failure;                 \
  }

// A variable that is set but empty counts as unset. Trailing slashes go, so that a rest beginning
// with a slash can be appended: "/srv/pf//" gives "/srv/pf", while "/" alone stays.
std::string program_files_folder() {
  const char* env = std::getenv("TARVO_PROGRAM_FILES");
  std::string dir = env && *env ? env : "/opt";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

std::string host_path_below(const std::string& program_files, std::string_view windows_path) {
  for (std::string_view prefix : {"C:/Program Files", "C:\\Program Files"}) {
    if (!starts_with_nocase(windows_path, prefix)) continue;
    std::string_view rest = windows_path.substr(prefix.size());
    // The prefix must end at a path separator or at the end of the path. "C:/Program Files
    // (x86)/a" leaves a rest starting with a space and so is not mapped.
    if (!rest.empty() && rest.front() != '/' && rest.front() != '\\') continue;
    std::string out = program_files;
    // With "/opt" as the folder, "C:\Program Files\App\a.txt" becomes "/opt/App/a.txt". Only the
    // rest is converted; a path outside the prefix is returned with its backslashes.
    for (char c : rest) out += (c == '\\') ? '/' : c;
    return out;
  }
  return std::string(windows_path);
}

WinError SystemSim::program_files_dir(std::string& out) {
  SIM_GUARD_BEGIN
  if (auto f = fault("system.program_files_dir", "")) return static_cast<WinError>(*f);
  out = program_files_folder();
  return 0;
  SIM_GUARD_END(plat::kErrorGenFailure)
}

WinError SystemSim::windows_dir(std::string& out) {
  SIM_GUARD_BEGIN
  if (auto f = fault("system.windows_dir", "")) return static_cast<WinError>(*f);
  auto w = world_.snapshot();
  out = w->value("machine", Json::object()).value("windows_dir", std::string("C:\\Windows"));
  return 0;
  SIM_GUARD_END(plat::kErrorGenFailure)
}

std::string SystemSim::host_path(std::string_view windows_path) {
  // Mapping onto an empty folder changes the path only when the prefix matches. Other paths thus
  // return here without reaching the fault check in program_files_dir.
  if (host_path_below("", windows_path) == windows_path) return std::string(windows_path);
  std::string base;
  // When the folder cannot be had, the caller gets the path back unchanged, since this method has
  // no error to return.
  if (program_files_dir(base) != 0) return std::string(windows_path);
  return host_path_below(base, windows_path);
}

WinError SystemSim::volume_names(std::vector<std::string>& out) {
  SIM_GUARD_BEGIN
  out.clear();
  if (auto f = fault("system.volume_names", "")) return static_cast<WinError>(*f);
  auto w = world_.snapshot();
  for (const auto& v : w->value("volumes", Json::array())) {
    if (v.contains("name") && v["name"].is_string()) out.push_back(v["name"].get<std::string>());
  }
  // A machine without named volumes answers with an error, not with success and an empty list.
  return out.empty() ? plat::kErrorNoMoreItems : 0;
  SIM_GUARD_END(plat::kErrorGenFailure)
}

WinError SystemSim::volume_path_name(std::string_view path, std::string& mount_point) {
  SIM_GUARD_BEGIN
  if (auto f = fault("system.volume_path_name", path)) return static_cast<WinError>(*f);
  const std::string p = with_backslashes(path);
  if (p.empty()) return plat::kErrorInvalidName;
  // The closing backslash makes the prefix test respect whole folder names: "C:\Data2\" does not
  // start with "C:\Data\", yet the path "C:\Data" still matches the mount point of that name.
  const std::string pp = p.back() == '\\' ? p : p + '\\';
  auto w = world_.snapshot();
  std::string best;
  for (const auto& v : w->value("volumes", Json::array())) {
    for (const auto& m : v.value("mount_points", Json::array())) {
      if (!m.is_string()) continue;
      std::string mp = with_backslashes(m.get<std::string>());
      if (!mp.empty() && mp.back() != '\\') mp += '\\';
      // The longest matching mount point wins, so a volume mounted at "C:\Data\" is preferred to
      // "C:\" for "C:\Data\x". At equal length the first one listed stays.
      if (starts_with_nocase(pp, mp) && mp.size() > best.size()) best = mp;
    }
  }
  if (best.empty()) return plat::kErrorFileNotFound;
  mount_point = best;
  return 0;
  SIM_GUARD_END(plat::kErrorGenFailure)
}

WinError SystemSim::volume_name_for_mount_point(std::string_view mount_point, std::string& volume_name) {
  SIM_GUARD_BEGIN
  if (auto f = fault("system.volume_name_for_mount_point", mount_point)) return static_cast<WinError>(*f);
  std::string want = with_backslashes(mount_point);
  if (want.empty() || want.back() != '\\') return plat::kErrorInvalidName;  // a mount point ends in a backslash
  auto w = world_.snapshot();
  for (const auto& v : w->value("volumes", Json::array())) {
    for (const auto& m : v.value("mount_points", Json::array())) {
      if (!m.is_string()) continue;
      std::string mp = with_backslashes(m.get<std::string>());
      if (!mp.empty() && mp.back() != '\\') mp += '\\';
      // Unlike volume_path_name, this needs the whole mount point to match; a folder below one is
      // not found.
      if (equals_nocase(mp, want)) {
        volume_name = v.value("name", std::string());
        return 0;
      }
    }
  }
  return plat::kErrorFileNotFound;
  SIM_GUARD_END(plat::kErrorGenFailure)
}

WinError SystemSim::reg_get_dword(plat::RegHive hive, std::string_view key, std::string_view value, std::uint32_t& out) {
  SIM_GUARD_BEGIN
  const std::string name = key_name(hive, key);
  if (auto f = fault("system.reg_get_dword", name + "\\" + std::string(value))) return static_cast<WinError>(*f);
  auto w = world_.snapshot();
  // A named copy, because the iterators found below point into it and must not outlive it.
  const Json reg = w->value("registry", Json::object());
  auto k = find_nocase(reg, name);
  if (k == reg.end() || !k->is_object()) return plat::kErrorFileNotFound;
  auto v = find_nocase(*k, value);
  if (v == k->end()) return plat::kErrorFileNotFound;
  // Only integers from 0 to 4294967295 pass as a 32-bit value. Text, fractions and negative
  // numbers exist but have the wrong type, which is told apart from a missing value.
  if (!v->is_number_integer() || v->get<std::int64_t>() < 0 || v->get<std::int64_t>() > 0xFFFFFFFFll) {
    return plat::kErrorUnsupportedType;
  }
  out = static_cast<std::uint32_t>(v->get<std::int64_t>());
  return 0;
  SIM_GUARD_END(plat::kErrorGenFailure)
}

WinError SystemSim::reg_create_key(plat::RegHive hive, std::string_view key) {
  SIM_GUARD_BEGIN
  const std::string name = key_name(hive, key);
  if (auto f = fault("system.reg_create_key", name)) return static_cast<WinError>(*f);
  world_.update([&](Json& w) {
    Json& reg = w["registry"];
    if (!reg.is_object()) reg = Json::object();
    // An existing key keeps its values and spelling, and the call still succeeds. Keys are flat
    // full names, so creating one does not create entries for its parents.
    if (find_nocase(reg, name) != reg.end()) return false;
    reg[name] = Json::object();
    return true;
  });
  return 0;
  SIM_GUARD_END(plat::kErrorGenFailure)
}

WinError SystemSim::reg_set_dword(plat::RegHive hive, std::string_view key, std::string_view value, std::uint32_t data) {
  SIM_GUARD_BEGIN
  const std::string name = key_name(hive, key);
  if (auto f = fault("system.reg_set_dword", name + "\\" + std::string(value))) return static_cast<WinError>(*f);
  // Set inside the callback to carry its error out, since the callback's own return value only
  // says whether it changed the world.
  WinError result = 0;
  world_.update([&](Json& w) {
    Json& reg = w["registry"];
    if (!reg.is_object()) reg = Json::object();
    auto k = find_nocase(reg, name);
    // The key must exist already; a write does not create it, so reg_create_key has to come first.
    if (k == reg.end() || !k->is_object()) {
      result = plat::kErrorFileNotFound;
      return false;
    }
    // An existing value is overwritten under the spelling it has, so writing "start" after "Start"
    // does not leave two entries.
    auto v = find_nocase(*k, value);
    if (v != k->end()) {
      *v = data;
    } else {
      (*k)[std::string(value)] = data;
    }
    return true;
  });
  return result;
  SIM_GUARD_END(plat::kErrorGenFailure)
}

plat::HResult SystemSim::wmi_connect(std::string_view ns) {
  SIM_GUARD_BEGIN
  if (auto f = fault("system.wmi_connect", ns)) return static_cast<plat::HResult>(*f);
  auto w = world_.snapshot();
  const Json wmi = w->value("wmi", Json::object());
  return find_nocase(wmi, ns) == wmi.end() ? plat::kWbemEInvalidNamespace : plat::kSOk;
  SIM_GUARD_END(plat::kEFail)
}

plat::HResult SystemSim::wmi_select_all(std::string_view ns, std::string_view class_name, std::vector<plat::WmiObject>& out) {
  SIM_GUARD_BEGIN
  out.clear();
  // The fault target is the class name alone; the namespace plays no part in matching.
  if (auto f = fault("system.wmi_select_all", class_name)) return static_cast<plat::HResult>(*f);
  auto w = world_.snapshot();
  const Json wmi = w->value("wmi", Json::object());
  auto n = find_nocase(wmi, ns);
  if (n == wmi.end()) return plat::kWbemEInvalidNamespace;
  auto c = find_nocase(*n, class_name);
  // A class that is present with an empty array succeeds with no objects; only a missing or
  // non-array class is invalid.
  if (c == n->end() || !c->is_array()) return plat::kWbemEInvalidClass;
  for (const auto& obj : *c) {
    plat::WmiObject o;
    if (obj.is_object()) {
      for (auto it = obj.begin(); it != obj.end(); ++it) {
        // Null, array and object properties match none of the branches below and are stored as a
        // default WmiValue, so the property name still appears.
        plat::WmiValue v;
        if (it->is_string()) {
          v.type = plat::WmiValue::Type::text;
          v.text = it->get<std::string>();
        } else if (it->is_boolean()) {
          v.type = plat::WmiValue::Type::boolean;
          v.text = it->get<bool>() ? "TRUE" : "FALSE";
        } else if (it->is_number()) {
          v.type = plat::WmiValue::Type::number;
          v.text = it->dump();
        }
        o[it.key()] = std::move(v);
      }
    }
    // An entry that is not an object still adds an empty one, keeping the result count equal to
    // the array's length.
    out.push_back(std::move(o));
  }
  return plat::kSOk;
  SIM_GUARD_END(plat::kEFail)
}

namespace {

constexpr std::size_t kSecretBytes = 32;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;

bool read_secret(const std::filesystem::path& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string bytes(kSecretBytes, '\0');
  const ssize_t n = ::read(fd, bytes.data(), bytes.size());
  ::close(fd);
  // A shorter file is refused, so a partial secret is never used as a key, and out is left
  // untouched.
  if (n != static_cast<ssize_t>(kSecretBytes)) return false;
  out = std::move(bytes);
  return true;
}

// The machine's secret, made on first use: written whole to a file of its own and linked into
// place, so that a process racing this one either makes it or reads the one made.
plat::WinError machine_secret(const std::filesystem::path& dir, std::string& out) {
  const std::filesystem::path path = dir / "machine_secret";
  if (read_secret(path, out)) return plat::kErrorSuccess;
  std::string fresh(kSecretBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(fresh.data()), static_cast<int>(fresh.size())) != 1)
    return plat::kErrorGenFailure;
  const std::filesystem::path temp = dir / ("machine_secret." + std::to_string(::getpid()) + ".new");
  // The process id in the name keeps processes apart, and truncation clears a leftover from an
  // earlier process with the same id.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return plat::win_error_from_errno(errno);
  // The bytes are complete and synced before the link below gives them their final name, so a
  // reader of that name does not meet a half-written secret.
  const bool written = ::write(fd, fresh.data(), fresh.size()) == static_cast<ssize_t>(fresh.size()) && ::fsync(fd) == 0;
  ::close(fd);
  // link fails when the name already exists, whereas a rename would replace a secret that another
  // process may have sealed data with.
  const bool linked = written && ::link(temp.c_str(), path.c_str()) == 0;
  ::unlink(temp.c_str());
  // Read back instead of returning the fresh bytes: if another process linked first, its secret is
  // the one both must use.
  if (read_secret(path, out)) return plat::kErrorSuccess;
  return linked ? plat::kErrorGenFailure : plat::kErrorAccessDenied;
}

// Frees the context on every return path; freeing a null context is harmless, so callers test ctx
// only before using it.
struct CipherContext {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

}  // namespace

plat::WinError SystemSim::protect_data(std::string_view plain, std::string& sealed) {
  std::string key;
  if (const plat::WinError e = machine_secret(world_.dir(), key); e != plat::kErrorSuccess) return e;
  // Nonce, cipher text and tag share one buffer. For 5 plain bytes it holds 12 + 5 + 16 = 33, with
  // the cipher text at offset 12 and the tag at 17.
  std::string out(kNonceBytes + plain.size() + kTagBytes, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  // A new random nonce for each call: GCM loses its protection when a nonce repeats under the same
  // key. Sealing the same text twice therefore gives different results.
  if (RAND_bytes(bytes, static_cast<int>(kNonceBytes)) != 1) return plat::kErrorGenFailure;
  CipherContext c;
  int len = 0;
  if (c.ctx == nullptr ||
      EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.data()), bytes) != 1 ||
      EVP_EncryptUpdate(c.ctx, bytes + kNonceBytes, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(c.ctx, bytes + kNonceBytes + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes), bytes + kNonceBytes + plain.size()) != 1)
    return plat::kErrorGenFailure;
  sealed = std::move(out);
  return plat::kErrorSuccess;
}

plat::WinError SystemSim::unprotect_data(std::string_view sealed, std::string& plain) {
  // 28 bytes is the least possible size and stands for an empty plain text.
  if (sealed.size() < kNonceBytes + kTagBytes) return plat::kErrorInvalidData;
  std::string key;
  // If the secret file is gone, a new one is made here, and data sealed under the old one then
  // fails the tag check as invalid data.
  if (const plat::WinError e = machine_secret(world_.dir(), key); e != plat::kErrorSuccess) return e;
  const auto* bytes = reinterpret_cast<const unsigned char*>(sealed.data());
  const std::size_t n = sealed.size() - kNonceBytes - kTagBytes;
  std::string out(n, '\0');
  std::string tag(sealed.substr(kNonceBytes + n));
  CipherContext c;
  int len = 0;
  // The tag has to be set before the final step, which verifies it. Decrypted bytes stay in the
  // local buffer until then, so the caller's plain is unchanged when the key, nonce, text or tag
  // does not match.
  if (c.ctx == nullptr ||
      EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.data()), bytes) != 1 ||
      EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(out.data()), &len, bytes + kNonceBytes,
                        static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(out.data()) + len, &len) != 1)
    return plat::kErrorInvalidData;
  plain = std::move(out);
  return plat::kErrorSuccess;
}

std::string SystemSim::cpu_brand() {
  try {
    auto w = world_.snapshot();
    const Json cpu = w->value("cpu", Json::object());
    if (auto b = cpu.find("brand"); b != cpu.end() && b->is_string()) {
      std::string s = b->get<std::string>();
      // Applies the limits of a real brand string to the configured one: at most 48 bytes, ending
      // at the first NUL. An empty text is a valid answer and does not fall back to the host.
      if (s.size() > 48) s.resize(48);
      return s.substr(0, s.find('\0'));
    }
  } catch (const std::exception& e) {
    // An unreadable world is reported, and the host processor's name is used instead.
    report_sim_error(e);
  }
  return host_cpu_brand();
}

// Readings, sleeps and waits all use the same clock, so a virtual clock governs them together.
std::chrono::system_clock::time_point SystemSim::wall_now() { return clock_->wall_now(); }
plat::LocalZone SystemSim::local_zone(std::int64_t unix_seconds) { return clock_->local_zone(unix_seconds); }
std::chrono::steady_clock::time_point SystemSim::steady_now() { return clock_->steady_now(); }
void SystemSim::sleep_for(std::chrono::nanoseconds d) { clock_->sleep_for(d); }
bool SystemSim::wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::chrono::nanoseconds d) {
  return clock_->wait_for(cv, lock, d);
}
bool SystemSim::wait_for_any(std::condition_variable_any& cv, plat::LockRef lock, std::chrono::nanoseconds d) {
  return clock_->wait_for_any(cv, lock, d);
}

bool SystemSim::performance_counter(std::int64_t& value, WinError& error) {
  try {
    if (auto f = fault("system.performance_counter", "")) {
      error = static_cast<WinError>(*f);
      return false;
    }
  } catch (const std::exception& e) {
    // An exception from the fault check is only reported; the counter is still answered below.
    report_sim_error(e);
  }
  // Nanoseconds divided by 100 give ticks of the 10 MHz rate that performance_frequency reports: 1
  // ms is 1,000,000 ns, or 10,000 ticks. The divisor and that rate must change together.
  value = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->steady_now().time_since_epoch()).count() / 100;
  error = 0;
  return true;
}

bool SystemSim::performance_frequency(std::int64_t& value, WinError& error) {
  try {
    if (auto f = fault("system.performance_frequency", "")) {
      error = static_cast<WinError>(*f);
      return false;
    }
  } catch (const std::exception& e) {
    report_sim_error(e);
  }
  value = 10'000'000;
  error = 0;
  return true;
}

}  // namespace sim
