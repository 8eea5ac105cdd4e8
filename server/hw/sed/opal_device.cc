/*
 * Runs TCG Opal exchanges with a self-encrypting drive over the kernel driver's service channel.
 * The transport half wraps each transfer in a header, or in an ATA or SCSI pass-through record,
 * and reports Windows error codes. The device half needs Discovery0 first: it fills the feature
 * arrays and picks ssc_, and until then ComId gives 0 and IsLocked false. A command then passes
 * through Exchange, which encodes, sends, waits and receives. UnlockGlobalRange chains a session
 * start, a Set and a session end, with status_ carrying the method status of the last decoded
 * answer to the caller.
 */
#include "hw/sed/opal_device.h"

#include <string.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

#include "common/logger.h"
#include "hw/driver/channel.h"
#include "plat/errors.h"
#include "plat/platform.h"
#include "plat/system.h"

namespace {

constexpr uint8_t kSecurityProtocolTcg = 1;
// Discovery has to use this fixed ComID, because the drive's own base ComID is known only once its
// feature descriptors have been read.
constexpr uint16_t kLevel0ComId = 0x0001;
constexpr size_t kLevel0Header = 48;

// ATA_PASS_THROUGH_DIRECT as the Windows storage interface lays it out on 64-bit systems.
struct __attribute__((packed)) AtaPassThroughDirect {
  uint16_t length;
  uint16_t ata_flags;
  uint8_t path_id;
  uint8_t target_id;
  uint8_t lun;
  uint8_t reserved_uchar;
  uint32_t data_transfer_length;
  uint32_t timeout_value;
  uint32_t reserved_ulong;
  // The packed attribute suppresses alignment padding, so this gap is spelled out to put
  // data_buffer at offset 24.
  uint32_t pad;
  uint64_t data_buffer;
  uint8_t previous_task_file[8];
  uint8_t current_task_file[8];
};
// The receiver finds the fields by offset, so a layout slip has to stop the build rather than send
// a shifted record.
static_assert(sizeof(AtaPassThroughDirect) == 48 && offsetof(AtaPassThroughDirect, data_transfer_length) == 8 &&
              offsetof(AtaPassThroughDirect, timeout_value) == 12 && offsetof(AtaPassThroughDirect, data_buffer) == 24 &&
              offsetof(AtaPassThroughDirect, previous_task_file) == 32 &&
              offsetof(AtaPassThroughDirect, current_task_file) == 40);
constexpr uint16_t kAtaFlagsDataIn = 2;
constexpr uint16_t kAtaFlagsDataOut = 4;

// SCSI_PASS_THROUGH_DIRECT as the Windows storage interface lays it out on 64-bit systems, at the
// start of a 256-byte block that also holds the sense bytes.
struct __attribute__((packed)) ScsiPassThroughDirect {
  uint16_t length;
  uint8_t scsi_status;
  uint8_t path_id;
  uint8_t target_id;
  uint8_t lun;
  uint8_t cdb_length;
  uint8_t sense_info_length;
  uint8_t data_in;
  uint8_t pad1[3];
  uint32_t data_transfer_length;
  uint32_t timeout_value;
  uint32_t pad2;
  uint64_t data_buffer;
  uint32_t sense_info_offset;
  uint8_t cdb[16];
  uint8_t pad3[4];
};
static_assert(sizeof(ScsiPassThroughDirect) == 56 && offsetof(ScsiPassThroughDirect, data_in) == 8 &&
              offsetof(ScsiPassThroughDirect, data_transfer_length) == 12 &&
              offsetof(ScsiPassThroughDirect, timeout_value) == 16 && offsetof(ScsiPassThroughDirect, data_buffer) == 24 &&
              offsetof(ScsiPassThroughDirect, sense_info_offset) == 32 && offsetof(ScsiPassThroughDirect, cdb) == 36);
constexpr size_t kScsiBlock = 256;
constexpr uint8_t kScsiDataOut = 0;
constexpr uint8_t kScsiDataIn = 1;

// Reads a big-endian value byte by byte, so neither alignment nor host byte order matters: 00 00
// 01 2C gives 300.
uint32_t be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// One service command; 0 or the channel's Windows error.
uint32_t channel_call(const std::shared_ptr<TarvoHandle>& h, uint32_t sub_code, const void* in, uint32_t in_len,
                      void* out, uint32_t out_len) {
  uint32_t err = 0;
  if (send_service_command(h->get(), sub_code, in, in_len, out, out_len, &err) == 0) return 0;
  // A failure that comes without an error code gets a generic one, since returning 0 would read as
  // success.
  return err ? err : plat::kErrorGenFailure;
}

}  // namespace

// ---- transport ---------------------------------------------------------------------------------

COpalWinInvoker::COpalWinInvoker(std::shared_ptr<TarvoHandle> handle) : handle_(std::move(handle)) {
  shared_ = true;
  Open();
}

COpalWinInvoker::~COpalWinInvoker() { Close(); }

// Covers both a missing handle object, as after Close, and one that holds the invalid handle
// value.
bool COpalWinInvoker::usable() const { return handle_ && handle_->get() != plat::kInvalidHandle; }

// An unusable handle is not reported here: the result is 0 either way, and the transfers then
// answer kOpalErrorNotOpen. Close drops the handle, so opening again after it leaves the transport
// shut.
uint32_t COpalWinInvoker::Open() {
  open_ = usable();
  return 0;
}

void COpalWinInvoker::Close() {
  // The kernel-driver handle belongs to its other owners: it is released here, never closed.
  if (shared_) handle_.reset();
  open_ = false;
}

uint32_t COpalWinInvoker::IfSend(uint32_t target, const uint8_t* buffer, uint32_t length, uint8_t protocol,
                                 uint16_t comid) {
  if (!open_ || !usable()) return kOpalErrorNotOpen;
  // The bound keeps length + 16 within the 32-bit size given to the channel. A null buffer is
  // accepted only with length 0.
  if (length > UINT32_MAX - 64 || (length && !buffer)) return plat::kErrorInvalidParameter;
  // The header and the payload travel as one record: a 4096-byte payload makes it 4112 bytes long.
  std::vector<uint8_t> rec(size_t(length) + 16, 0);
  OpalXferHeader h{target, protocol, 0, comid, length};
  std::memcpy(rec.data(), &h, sizeof(h));
  if (length) std::memcpy(rec.data() + sizeof(h), buffer, length);
  const uint32_t r = channel_call(handle_, IOCTL_OPAL_SEND, rec.data(), static_cast<uint32_t>(rec.size()), nullptr, 0);
  // A plain memset of a buffer about to be freed could be optimised away, which explicit_bzero
  // prevents.
  explicit_bzero(rec.data(), rec.size());  // may hold the host challenge
  return r;
}

uint32_t COpalWinInvoker::IfRecv(uint32_t target, uint8_t* buffer, uint32_t length, uint8_t protocol, uint16_t comid) {
  if (!open_ || !usable()) return kOpalErrorNotOpen;
  if (!buffer || length == 0) return plat::kErrorInvalidParameter;
  uint8_t rec[16] = {};
  // The header's length stays 0 because no payload follows; the room for the answer is given by
  // the output length alone.
  OpalXferHeader h{target, protocol, 0, comid, 0};
  std::memcpy(rec, &h, sizeof(h));
  return channel_call(handle_, IOCTL_OPAL_RECV, rec, sizeof(rec), buffer, length);
}

// Builds one pass-through record that serves as both input and output of the channel call. The
// payload is not copied into it: the record carries the buffer's address, so the buffer must stay
// valid for the whole call.
uint32_t COpalWinInvoker::ata(bool send, uint8_t* buffer, uint32_t length, uint8_t protocol, uint16_t comid) {
  if (!open_ || !usable()) return kOpalErrorNotOpen;
  AtaPassThroughDirect a{};
  a.length = sizeof(a);
  a.ata_flags = send ? kAtaFlagsDataOut : kAtaFlagsDataIn;
  a.path_id = 0;
  a.target_id = 1;
  a.lun = 0;
  a.data_transfer_length = length;
  a.timeout_value = 3;
  a.data_buffer = reinterpret_cast<uintptr_t>(buffer);
  a.current_task_file[0] = protocol;                        // features
  // The count is in 512-byte sectors, so 4096 bytes give 8. The division drops a remainder, hence
  // lengths should be multiples of 512.
  a.current_task_file[1] = static_cast<uint8_t>(length / 512);  // sector count
  a.current_task_file[2] = 0;                               // LBA low
  // The ComID goes in low byte first, the reverse of the SCSI form: 0x07FE puts FE in LBA mid and
  // 07 in LBA high.
  a.current_task_file[3] = static_cast<uint8_t>(comid & 0xFF);  // LBA mid
  a.current_task_file[4] = static_cast<uint8_t>(comid >> 8);    // LBA high
  a.current_task_file[5] = 0;                               // device
  a.current_task_file[6] = send ? 0x5E : 0x5C;              // TRUSTED SEND / TRUSTED RECEIVE
  return channel_call(handle_, kOpalAtaPassThroughSubCode, &a, sizeof(a), &a, sizeof(a));
}

// The SCSI counterpart of ata(): same target and timeout, but the record sits at the start of a
// larger zeroed block so that sense bytes can come back behind it.
uint32_t COpalWinInvoker::scsi(bool out, uint8_t* buffer, uint32_t length, uint8_t protocol, uint16_t comid) {
  if (!open_ || !usable()) return kOpalErrorNotOpen;
  uint8_t block[kScsiBlock] = {};
  ScsiPassThroughDirect s{};
  s.length = sizeof(s);
  s.path_id = 0;
  s.target_id = 1;
  s.lun = 0;
  s.cdb_length = 12;
  s.sense_info_length = 64;
  // Counted from the start of the block. The record ends at 56, and 60 + 64 sense bytes end at
  // 124, well inside the 256-byte block.
  s.sense_info_offset = 60;
  s.data_in = out ? kScsiDataOut : kScsiDataIn;
  s.data_transfer_length = length;
  s.timeout_value = 3;
  s.data_buffer = reinterpret_cast<uintptr_t>(buffer);
  s.cdb[0] = out ? 0xB5 : 0xA2;  // SECURITY PROTOCOL OUT / IN
  s.cdb[1] = protocol;
  s.cdb[2] = static_cast<uint8_t>(comid >> 8);
  s.cdb[3] = static_cast<uint8_t>(comid & 0xFF);
  // The transfer length is big-endian and in bytes, not sectors: 4096 becomes 00 00 10 00.
  s.cdb[6] = static_cast<uint8_t>(length >> 24);
  s.cdb[7] = static_cast<uint8_t>(length >> 16);
  s.cdb[8] = static_cast<uint8_t>(length >> 8);
  s.cdb[9] = static_cast<uint8_t>(length);
  std::memcpy(block, &s, sizeof(s));
  return channel_call(handle_, kOpalScsiPassThroughSubCode, block, sizeof(block), block, sizeof(block));
}

uint32_t COpalWinInvoker::AtaTrustedSend(const uint8_t* buffer, uint32_t length, uint8_t protocol, uint16_t comid) {
  // The cast only fits the helper's shared signature; the helper stores the address and does not
  // write through it.
  return ata(true, const_cast<uint8_t*>(buffer), length, protocol, comid);
}

uint32_t COpalWinInvoker::AtaTrustedRecv(uint8_t* buffer, uint32_t length, uint8_t protocol, uint16_t comid) {
  return ata(false, buffer, length, protocol, comid);
}

uint32_t COpalWinInvoker::ScsiSecurityOut(const uint8_t* buffer, uint32_t length, uint8_t protocol, uint16_t comid) {
  return scsi(true, const_cast<uint8_t*>(buffer), length, protocol, comid);
}

uint32_t COpalWinInvoker::ScsiSecurityIn(uint8_t* buffer, uint32_t length, uint8_t protocol, uint16_t comid) {
  return scsi(false, buffer, length, protocol, comid);
}

// ---- device --------------------------------------------------------------------------------

CTarvoOpalDevice::CTarvoOpalDevice(std::shared_ptr<TarvoHandle> handle, uint32_t target)
    : target_(target), invoker_(std::make_unique<COpalWinInvoker>(std::move(handle))) {}

CTarvoOpalDevice::~CTarvoOpalDevice() = default;

// Files one descriptor's data under its feature code. An unknown code returns before ssc_ is
// considered, so it cannot influence which SSC is chosen.
void CTarvoOpalDevice::store_feature(uint16_t code, const uint8_t* data, size_t length) {
  auto copy = [&](auto& field) {
    // The field's own size bounds the copy, whatever length the drive reports.
    field.fill(0);
    // A descriptor shorter than its field leaves zeros behind it: 12 bytes copied into the 16-byte
    // opal2_ leave the last 4 at zero.
    std::memcpy(field.data(), data, std::min(length, field.size()));
  };
  switch (code) {
    case 0x0001: copy(tper_); break;
    case 0x0002: copy(locking_); break;
    case 0x0003: copy(geometry_); break;
    case 0x0100: copy(enterprise_); break;
    case 0x0200: copy(opal1_); break;
    case 0x0201: copy(single_user_); break;
    case 0x0202: copy(datastore_); break;
    case 0x0203: copy(opal2_); break;
    default: return;
  }
  // Opal SSC 2 wins over Opal SSC 1, which wins over Enterprise, whatever their order.
  if ((code == 0x0100 || code == 0x0200 || code == 0x0203) && code > ssc_) ssc_ = code;
}

int32_t CTarvoOpalDevice::Discovery0() {
  std::vector<uint8_t> buf(kOpalDiscoverySize, 0);
  if (uint32_t e = invoker_->IfRecv(target_, buf.data(), kOpalDiscoverySize, kSecurityProtocolTcg, kLevel0ComId)) {
    return static_cast<int32_t>(e);
  }
  // Header: length of the parameter data (which follows the length field itself), then the
  // feature descriptors from byte 48: code (2 bytes), version, data length n, n data bytes.
  const size_t end = std::min<size_t>(size_t(be32(buf.data())) + 4, kOpalDiscoverySize);
  // A length field of 124 makes end 128, leaving bytes 48 to 127 for descriptors. A length below
  // 44 leaves none, and the result is still 0 with ssc_ unchanged.
  size_t off = kLevel0Header;
  while (off + 4 <= end) {
    const uint16_t code = static_cast<uint16_t>((buf[off] << 8) | buf[off + 1]);
    const size_t n = buf[off + 3];
    // A zero length stops the walk, so zero padding is not taken for descriptors. One that would
    // run past end is dropped whole instead of being read in part.
    if (n == 0 || off + 4 + n > end) break;
    store_feature(code, buf.data() + off + 4, n);
    // A descriptor at 48 with 12 data bytes puts the next one at 64.
    off += 4 + n;
  }
  return 0;
}

// Bit 1 of the first locking byte means locking is enabled and bit 2 that it is locked; both must
// be set. A byte of 0x07 counts as locked, 0x03 does not.
bool CTarvoOpalDevice::IsLocked() const { return ssc_ != 0 && (locking_[0] & 0x06) == 0x06; }

uint16_t CTarvoOpalDevice::ComId() const {
  const uint8_t* d = nullptr;
  switch (ssc_) {
    case 0x0100: d = enterprise_.data(); break;
    case 0x0200: d = opal1_.data(); break;
    case 0x0203: d = opal2_.data(); break;
    default: return 0;
  }
  // The base ComID is the first two data bytes of the chosen SSC's descriptor, high byte first: 07
  // FE gives 0x07FE.
  return static_cast<uint16_t>((d[0] << 8) | d[1]);
}

int32_t CTarvoOpalDevice::Exchange(COpalCommand& cmd, std::vector<uint8_t>& answer, bool& sent) {
  sent = false;
  // The whole buffer is sent, so it starts zeroed to keep everything behind the encoded command at
  // zero.
  std::vector<uint8_t> buf(kOpalTransferSize, 0);
  if (cmd.Encode(buf.data(), buf.size()) == 0) return plat::kErrorInsufficientBuffer;
  // Taken once, so that the receive asks on the same ComID the command was sent to.
  const uint16_t comid = ComId();
  const uint32_t e = invoker_->IfSend(target_, buf.data(), kOpalTransferSize, kSecurityProtocolTcg, comid);
  explicit_bzero(buf.data(), buf.size());  // may hold the host challenge
  if (e) return static_cast<int32_t>(e);
  sent = true;

  plat::system().sleep_ms(kOpalAnswerPauseMs);
  answer.assign(kOpalTransferSize, 0);
  return static_cast<int32_t>(
      invoker_->IfRecv(target_, answer.data(), kOpalTransferSize, kSecurityProtocolTcg, comid));
}

int32_t CTarvoOpalDevice::StartSession(uint32_t& tsn, uint32_t hsn, int sp, bool write, const char* password) {
  CCmdStartSession cmd(ComId());
  if (cmd.Build(hsn, sp, kOpalObjAdmin1, write, password) != 0) {
    service_logger()->error("SED instance {}: key derivation failed, no session started", target_);
    return kOpalErrorKeyDerivation;
  }
  std::vector<uint8_t> answer;
  bool sent = false;
  if (int32_t e = Exchange(cmd, answer, sent)) {
    if (sent) tsn = 0;
    return e;
  }
  COpalSessionResp resp(answer.data(), answer.size());
  status_ = resp.status();
  // A refusal by the drive is not an error result here: the method returns 0 with status_ nonzero
  // and tsn unchanged. Callers must test status_ before they use tsn.
  if (status_ == 0) {
    std::string why;
    const uint32_t t = resp.SpSessionId(hsn, &why);
    if (t == 0) {
      service_logger()->error("SED instance {}: {}", target_, why);
      return kOpalErrorBadSessionAnswer;
    }
    tsn = t;
  }
  return 0;
}

int32_t CTarvoOpalDevice::UnlockGlobalRange(const char* password) {
  uint32_t tsn = 0;
  if (int32_t e = StartSession(tsn, kOpalHostSession, kOpalObjLockingSP, true, password)) return e;
  // No session exists after a refusal, so this return skips EndSession.
  if (status_ != 0) return kOpalErrorSessionRefused;

  CLockGlobalRange set(kOpalHostSession, tsn, ComId());
  set.Build(0, 0);
  std::vector<uint8_t> answer;
  bool sent = false;
  int32_t result = Exchange(set, answer, sent);
  // When the transfer itself fails, status_ still holds the 0 from StartSession, so the failure
  // shows only in result.
  if (result == 0) {
    COpalMethodResp resp(answer.data(), answer.size());
    status_ = resp.status();
    if (status_ != 0) result = kOpalErrorSetRefused;
  }
  // Runs after a failed Set too, so the session is not left open. It does not touch status_, which
  // therefore still describes the Set.
  EndSession(kOpalHostSession, tsn);
  return result;
}

void CTarvoOpalDevice::EndSession(uint32_t hsn, uint32_t tsn) {
  CCmdEndSession cmd(hsn, tsn, ComId());
  std::vector<uint8_t> answer;
  bool sent = false;
  (void)Exchange(cmd, answer, sent);  // the session is over whatever the drive answers
}
