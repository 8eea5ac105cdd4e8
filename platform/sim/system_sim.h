#pragma once

#include <memory>

#include "plat/system.h"
#include "sim/clock.h"
#include "sim/faults.h"
#include "sim/world.h"

// System of the simulated machine.
//  - program_files_dir: $TARVO_PROGRAM_FILES when set, else "/opt"; host_path maps the fixed
//    "C:/Program Files/..." (or "C:\Program Files\...") paths below it.
//  - windows_dir: world "machine"."windows_dir" (default "C:\Windows").
//  - volumes: world "volumes" (each {"name", "mount_points", "extents"}).
//  - registry: world "registry": {"HKLM\<key>": {"<value>": number | text}}; names compare with
//    letter case ignored; a number is a 32-bit value, anything else is not.
//  - WMI: world "wmi": {"<namespace>": {"<class>": [ {"<property>": value, ...}, ... ]}}.
//  - data protection: AES-256-GCM under a 32-byte secret of the machine's own, the 0600 file
//    "machine_secret" beside world.json, made on first use (a copy of the product folder alone
//    cannot unseal); sealed form: 12-byte nonce, cipher text, 16-byte tag.
//  - cpu_brand: world "cpu"."brand" when it is a text, else the host processor's.
//  - time: the machine's clock (real, or a VirtualClock in tests); the performance counter runs at
//    10 MHz on the steady clock.
namespace sim {

// The program folder and host paths as SystemSim answers them without faults; they need no machine
// (the default paths of plat::program_files_dir and plat::host_path).
std::string program_files_folder();
std::string host_path_below(const std::string& program_files, std::string_view windows_path);

class SystemSim : public plat::System {
 public:
  SystemSim(WorldStore& world, Faults& faults, std::shared_ptr<Clock> clock);
  using plat::System::wait_for;

  plat::WinError program_files_dir(std::string& out) override;
  plat::WinError windows_dir(std::string& out) override;
  std::string host_path(std::string_view windows_path) override;
  plat::WinError volume_names(std::vector<std::string>& out) override;
  plat::WinError volume_path_name(std::string_view path, std::string& mount_point) override;
  plat::WinError volume_name_for_mount_point(std::string_view mount_point, std::string& volume_name) override;
  plat::WinError reg_get_dword(plat::RegHive hive, std::string_view key, std::string_view value, std::uint32_t& out) override;
  plat::WinError reg_create_key(plat::RegHive hive, std::string_view key) override;
  plat::WinError reg_set_dword(plat::RegHive hive, std::string_view key, std::string_view value, std::uint32_t data) override;
  plat::HResult wmi_connect(std::string_view wmi_namespace) override;
  plat::HResult wmi_select_all(std::string_view wmi_namespace, std::string_view class_name,
                               std::vector<plat::WmiObject>& out) override;
  plat::WinError protect_data(std::string_view plain, std::string& sealed) override;
  plat::WinError unprotect_data(std::string_view sealed, std::string& plain) override;
  std::string cpu_brand() override;
  std::chrono::system_clock::time_point wall_now() override;
  plat::LocalZone local_zone(std::int64_t unix_seconds) override;
  std::chrono::steady_clock::time_point steady_now() override;
  void sleep_for(std::chrono::nanoseconds d) override;
  bool wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::chrono::nanoseconds d) override;
  bool wait_for_any(std::condition_variable_any& cv, plat::LockRef lock, std::chrono::nanoseconds d) override;
  bool performance_counter(std::int64_t& value, plat::WinError& error) override;
  bool performance_frequency(std::int64_t& value, plat::WinError& error) override;

  Clock& clock() { return *clock_; }

 private:
  std::optional<std::int64_t> fault(std::string_view call, std::string_view target);

  WorldStore& world_;
  Faults& faults_;
  std::shared_ptr<Clock> clock_;
};

// The host processor's brand string (CPUID 0x80000002..4) up to its first NUL; empty when the
// processor has none.
std::string host_cpu_brand();

}  // namespace sim
