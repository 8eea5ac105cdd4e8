#pragma once

// Functions returning int give 0 or a negated service error (common/errors.h) unless their
// comment names another number space.

#include <string>
#include <vector>

// Moving an NVMe controller between the operating system's NVMe driver ("stornvme.inf") and the
// product's own driver ("Tarvo NVMe Controller"). Every move made by bind_nqn, unbind_nqn and
// unbind_devpath runs, under one process-wide lock, between the fixed commands
// "diskperf.exe -N >nul 2>&1", "taskkill /F /IM taskmgr* >nul 2>&1",
// "taskkill /F /IM wmiapsrv* >nul 2>&1" and, afterwards, "diskperf.exe -Y >nul 2>&1".
// Results are 0 or a negative error number.

// Installs the wanted driver on the controller behind the storage-port interface `path` (bind: the
// own driver; else the operating system's). 0 when the controller is on the wanted driver afterwards
// (also when it already was; a switch after which Windows asks for a reboot counts as done);
// -2 when the controller cannot be found or no compatible driver of the wanted kind is offered;
// -22 when a property or the driver list cannot be read or the installation fails.
[[nodiscard]] int switch_nvme_driver(const std::string& path, bool bind);

class NvmeControllerIndex;

// Moves the controller with this NQN to the own driver; 0 when it already is there. With `index`,
// the controller is looked up in its snapshot.
[[nodiscard]] int bind_nqn(const std::string& nqn, const NvmeControllerIndex* index = nullptr);
// Moves the controller with this NQN from the own driver back to the operating system's; -2 when
// no controller on the own driver has it.
[[nodiscard]] int unbind_nqn(const std::string& nqn);
// Moves the controller at `path` back to the operating system's driver; `nqn` names it in the log.
[[nodiscard]] int unbind_devpath(const std::string& nqn, const std::string& path);
// Moves every controller on the own driver that belongs to none of the configured drives' GUIDs
// back to the operating system's driver (no lock, no commands), from one listing of the own
// driver's controllers. 0.
[[nodiscard]] int release_unconfigured_nvme(const std::vector<std::string>& guids);
