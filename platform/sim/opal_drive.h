#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "plat/errors.h"
#include "sim/miniport.h"

// Self-encrypting drives on the simulated machine: a TCG Opal drive behind the miniport's Opal
// send and receive commands (security protocol 1) for every drive whose world entry carries an
// "opal" object. The drive reads what it is sent with a token parser of its own and answers:
//  - Level 0 Discovery (receive on ComID 0x0001): TPer, Locking, Geometry and the SSC feature
//    (Opal SSC 2 also with DataStore), with the locking state of the world;
//  - StartSession with the Locking SP as Admin1: the host challenge must equal the drive's Admin1
//    credential; the drive hands out SP session numbers of its own and keeps one session at a
//    time (a second StartSession answers SP_BUSY);
//  - Set of the global locking range's ReadLocked / WriteLocked in the open write session, which
//    changes the world's "locked";
//  - the end of the session.
// Answers wait for the next receive; a receive without an answer reads an empty ComPacket. A
// drive without "opal" is not self-encrypting: sends are taken and receives read zeros.
//
// world.json, per NVMe controller or disk, all keys optional:
//   "opal": { "ssc": "opal2",            // "opal2", "opal1", "enterprise" or "none"
//             "base_comid": 4096,
//             "locking_enabled": true,
//             "locked": true,             // the global range is read- and write-locked
//             "admin1_pin": "<hex>",      // Admin1's credential as the drive holds it; "" none
//             "max_compacket_size": 4096, // longer sends are refused (Windows error 87)
//             "answer_after_polls": 0,    // receives after a send that find the answer not ready
//             "first_tsn": 4097,          // the first SP session number handed out
//             "sync_params": false,       // SyncSession adds a named parameter after the numbers
//             "refuse_set": false }       // every Set answers NOT_AUTHORIZED
//
// Every transfer is recorded (device, direction, ComID, length, clock time and what the drive made
// of it); the records never hold the challenge.
namespace sim {

class Machine;

struct OpalExchange {
  std::string device;  // "nvme:<controller id>" or "disk:<id>"
  bool send = false;
  std::uint8_t protocol = 0;
  std::uint16_t comid = 0;
  std::uint32_t length = 0;
  std::chrono::steady_clock::time_point at;
  // send: "StartSession ok tsn <n>", "StartSession refused <status>", "Set ReadLocked <r>
  // WriteLocked <w> ok", "Set refused <status>", "EndSession tsn <n>", "dropped: <why>",
  // "refused: <why>", "taken" (no Opal drive);
  // receive: "level0", "answer", "not ready", "nothing", "zeros" (no Opal drive), "refused: <why>".
  std::string what;
};

class OpalDrives {
 public:
  explicit OpalDrives(Machine& machine);
  ~OpalDrives();

  // The Opal drives of a machine (null when it has no miniport).
  static std::shared_ptr<OpalDrives> of(Machine& machine);

  // Answers one transfer of the miniport.
  plat::WinError transfer(const OpalTransfer& t, std::span<std::uint8_t> out);

  std::vector<OpalExchange> exchanges() const;
  std::vector<OpalExchange> exchanges(const std::string& device) const;
  // "send <what>" / "recv <what>" for each exchange of one device.
  std::vector<std::string> transcript(const std::string& device) const;
  void clear_exchanges();
  // Whether the drive has a session open.
  bool session_open(const std::string& device) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim
