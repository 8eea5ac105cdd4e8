#pragma once

// One self-encrypting drive behind the kernel driver: its Level 0 Discovery, and a session with
// the Locking SP as Admin1 that sets the global locking range's locks; and the transport that
// carries the TCG security-protocol transfers through the kernel-driver channel.
//
// Results are Windows system error codes: 0, 1167 for a transport that is not open, the channel's
// error for a failed transfer, 1380 when the drive refuses the session (or answers nothing), 1359
// when it refuses the Set, 13 for a session answer without a usable SP session number, 6000 when
// the key derivation fails.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "hw/driver/tarvo_handle.h"
#include "hw/sed/opal_command.h"

inline constexpr int32_t kOpalErrorSessionRefused = 1380;
inline constexpr int32_t kOpalErrorSetRefused = 1359;
inline constexpr int32_t kOpalErrorBadSessionAnswer = 13;
inline constexpr int32_t kOpalErrorKeyDerivation = 6000;
inline constexpr int32_t kOpalErrorNotOpen = 1167;

// The host session number of every session the service opens.
inline constexpr uint32_t kOpalHostSession = 0x101;

// Transfers of the exchange: every command goes out as the whole 4096-byte buffer it was encoded
// into, and its answer is read 50 ms later with one 4096-byte receive. There is no polling and no
// retry: an answer that is not there then (an empty ComPacket) decodes as FAIL. Level 0 Discovery
// reads 2048 bytes.
inline constexpr uint32_t kOpalTransferSize = 4096;
inline constexpr uint32_t kOpalDiscoverySize = 2048;
inline constexpr int kOpalAnswerPauseMs = 50;

// The transport. Every result is 0 for success, else a Windows system error code.
class COpalInvoker {
 public:
  virtual ~COpalInvoker() = default;
  virtual uint32_t Open() = 0;
  virtual void Close() = 0;
  virtual uint32_t AtaTrustedSend(const uint8_t* buffer, uint32_t length, uint8_t protocol, uint16_t comid) = 0;
  virtual uint32_t ScsiSecurityOut(const uint8_t* buffer, uint32_t length, uint8_t protocol, uint16_t comid) = 0;
  virtual uint32_t IfSend(uint32_t target, const uint8_t* buffer, uint32_t length, uint8_t protocol,
                          uint16_t comid) = 0;
  virtual uint32_t AtaTrustedRecv(uint8_t* buffer, uint32_t length, uint8_t protocol, uint16_t comid) = 0;
  virtual uint32_t ScsiSecurityIn(uint8_t* buffer, uint32_t length, uint8_t protocol, uint16_t comid) = 0;
  virtual uint32_t IfRecv(uint32_t target, uint8_t* buffer, uint32_t length, uint8_t protocol, uint16_t comid) = 0;
};

// The transport through the kernel driver's service commands (Opal send and receive; the ATA and
// SCSI pass-through forms with their control codes as sub-codes).
class COpalWinInvoker : public COpalInvoker {
 public:
  // Copies the handle (shared with its other owners, never closed here) and opens.
  explicit COpalWinInvoker(std::shared_ptr<TarvoHandle> handle);
  ~COpalWinInvoker() override;

  uint32_t Open() override;
  void Close() override;
  uint32_t AtaTrustedSend(const uint8_t* buffer, uint32_t length, uint8_t protocol, uint16_t comid) override;
  uint32_t ScsiSecurityOut(const uint8_t* buffer, uint32_t length, uint8_t protocol, uint16_t comid) override;
  uint32_t IfSend(uint32_t target, const uint8_t* buffer, uint32_t length, uint8_t protocol, uint16_t comid) override;
  uint32_t AtaTrustedRecv(uint8_t* buffer, uint32_t length, uint8_t protocol, uint16_t comid) override;
  uint32_t ScsiSecurityIn(uint8_t* buffer, uint32_t length, uint8_t protocol, uint16_t comid) override;
  uint32_t IfRecv(uint32_t target, uint8_t* buffer, uint32_t length, uint8_t protocol, uint16_t comid) override;

 private:
  bool usable() const;
  uint32_t ata(bool send, uint8_t* buffer, uint32_t length, uint8_t protocol, uint16_t comid);
  uint32_t scsi(bool out, uint8_t* buffer, uint32_t length, uint8_t protocol, uint16_t comid);

  std::shared_ptr<TarvoHandle> handle_;
  bool shared_ = true;
  bool open_ = false;
};

// Sub-codes of the pass-through forms (the control codes of ATA and SCSI pass-through direct).
inline constexpr uint32_t kOpalAtaPassThroughSubCode = 0x4D030;
inline constexpr uint32_t kOpalScsiPassThroughSubCode = 0x4D014;

class CTarvoOpalDevice {
 public:
  // The drive with instance number `target` in the kernel driver.
  CTarvoOpalDevice(std::shared_ptr<TarvoHandle> handle, uint32_t target);
  virtual ~CTarvoOpalDevice();
  CTarvoOpalDevice(const CTarvoOpalDevice&) = delete;
  CTarvoOpalDevice& operator=(const CTarvoOpalDevice&) = delete;

  // Level 0 Discovery: 0, or the transport's result.
  [[nodiscard]] int32_t Discovery0();
  bool IsLocked() const;
  // The Base ComID of the SSC in use; 0 when there is none.
  uint16_t ComId() const;

  // StartSession with the Session Manager as Admin1 of SP `sp` (a row of the object UID table).
  // A failed send leaves `tsn` alone, a failed receive sets it to 0; both return the transport's
  // result. Otherwise `status` holds the answer's method status and, when that is 0, `tsn` the SP
  // session number: 0, or 13 when the answer carries no usable one. 6000 when the key derivation
  // fails (nothing is sent).
  [[nodiscard]] int32_t StartSession(uint32_t& tsn, uint32_t hsn, int sp, bool write, const char* password);
  // StartSession with the Locking SP, Set ReadLocked 0 and WriteLocked 0 on the global range,
  // EndSession (sent whenever the session was opened). 0, a transport result, 1380 (session
  // refused), 1359 (Set refused) or one of StartSession's results.
  [[nodiscard]] int32_t UnlockGlobalRange(const char* password);
  // The end of a session; the answer is read but not looked at.
  void EndSession(uint32_t hsn, uint32_t tsn);

  // TCG method status of the last answer decoded; 63 (FAIL) until one is.
  int32_t status() const { return status_; }
  // Feature code of the SSC in use: 0, 0x0100, 0x0200 or 0x0203.
  uint16_t ssc() const { return ssc_; }
  const std::array<uint8_t, 12>& locking_data() const { return locking_; }

 private:
  // Encodes `cmd`, sends it and reads the answer into `answer`. `sent` tells whether the send
  // went through.
  [[nodiscard]] int32_t Exchange(COpalCommand& cmd, std::vector<uint8_t>& answer, bool& sent);
  void store_feature(uint16_t code, const uint8_t* data, size_t length);

  int32_t status_ = kOpalStatusFail;
  std::array<uint8_t, 12> tper_{};
  std::array<uint8_t, 12> locking_{};
  std::array<uint8_t, 28> geometry_{};
  std::array<uint8_t, 16> enterprise_{};
  std::array<uint8_t, 12> single_user_{};
  std::array<uint8_t, 4> opal1_{};
  std::array<uint8_t, 16> opal2_{};
  std::array<uint8_t, 12> datastore_{};
  uint16_t ssc_ = 0;
  uint32_t target_;
  std::unique_ptr<COpalInvoker> invoker_;
};
