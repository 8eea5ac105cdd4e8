#pragma once

// The TCG Storage token stream: items that encode themselves into a byte buffer and decode
// themselves from one (atoms, lists, named values, the method-call frame with its status list),
// and the answer classes that take a received ComPacket apart.
//
// Every decoder reads only inside the length it is given and never writes past an atom's 32-byte
// value; what it does not read (long atoms, signed integers, byte strings above 32 bytes, a
// missing closing token) makes it consume nothing and return 0.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Control tokens.
inline constexpr uint8_t kOpalStartList = 0xF0;
inline constexpr uint8_t kOpalEndList = 0xF1;
inline constexpr uint8_t kOpalStartName = 0xF2;
inline constexpr uint8_t kOpalEndName = 0xF3;
inline constexpr uint8_t kOpalCall = 0xF8;
inline constexpr uint8_t kOpalEndOfData = 0xF9;
inline constexpr uint8_t kOpalEndOfSession = 0xFA;

// The TCG method status FAIL: what an answer reports until a status list is decoded.
inline constexpr int32_t kOpalStatusFail = 63;

using OpalUid = std::array<uint8_t, 8>;

// The abstract item. Its tag is an atom's type, or for the other kinds the opening token in the
// low byte and the closing token in the high byte.
class COpalData {
 public:
  explicit COpalData(uint16_t tag) : tag_(tag) {}
  virtual ~COpalData() = default;
  // Bytes written; 0 when the item does not fit or is empty.
  [[nodiscard]] virtual size_t Encode(uint8_t* buffer, size_t capacity) const = 0;
  // Bytes consumed; 0 when the first byte is not the item's opening token or the item is not one
  // the decoder reads.
  [[nodiscard]] virtual size_t Decode(const uint8_t* buffer, size_t length) = 0;
  // Bytes that Encode writes.
  virtual size_t Size() const = 0;
  virtual void Clear() = 0;

  // A deep copy of an atom, a list or a named value; null for any other kind.
  std::unique_ptr<COpalData> Clone() const;

  uint16_t tag() const { return tag_; }

 protected:
  uint16_t tag_;
};

// An atom. Types: 0 empty; 0x81 one-byte unsigned integer (also every decoded tiny atom);
// 0x82..0x8F unsigned integers of 2..15 bytes (stored in host order); 0xA1..0xAF short byte
// strings; 0xD000 + n medium byte strings of n bytes (up to 32). Byte strings are stored in wire
// order.
class COpalDataAtom : public COpalData {
 public:
  static constexpr size_t kMaxValue = 32;

  COpalDataAtom();
  explicit COpalDataAtom(const OpalUid& uid);
  // A byte string of 1 to 32 bytes; any other length gives an empty atom.
  COpalDataAtom(const uint8_t* bytes, size_t length);
  explicit COpalDataAtom(uint8_t value);
  COpalDataAtom(const COpalDataAtom& other);
  COpalDataAtom& operator=(const COpalDataAtom& other);
  ~COpalDataAtom() override;

  // A 4-byte unsigned integer (type 0x84).
  static COpalDataAtom UInt32(uint32_t value);

  [[nodiscard]] size_t Encode(uint8_t* buffer, size_t capacity) const override;
  [[nodiscard]] size_t Decode(const uint8_t* buffer, size_t length) override;
  size_t Size() const override;
  void Clear() override;

  void SetUid(const OpalUid& uid);

  uint16_t type() const { return tag_; }
  bool empty() const { return tag_ == 0; }
  // Unsigned integer of 1 to 8 bytes.
  bool is_uint() const { return tag_ >= 0x81 && tag_ <= 0x88; }
  uint64_t uint_value() const;
  bool is_bytes() const;
  // The value bytes (a byte string's bytes in wire order; an integer's in host order).
  std::vector<uint8_t> bytes() const;

 private:
  size_t value_length() const;
  size_t header_length() const;
  bool tiny() const { return tag_ == 0x81 && value_[0] < 0x40; }

  std::array<uint8_t, kMaxValue> value_{};
};

// A list: F0, its items, F1. Owns its items.
class COpalList : public COpalData {
 public:
  COpalList();
  COpalList(const COpalList& other);
  COpalList& operator=(const COpalList& other);

  [[nodiscard]] size_t Encode(uint8_t* buffer, size_t capacity) const override;
  [[nodiscard]] size_t Decode(const uint8_t* buffer, size_t length) override;
  size_t Size() const override;
  void Clear() override;

  // Appends and takes ownership.
  void Append(std::unique_ptr<COpalData> item);
  void AppendCopy(const COpalDataAtom& atom);
  // Appends clones of the top-level items to a list owned by the caller.
  void CopyItems(std::vector<std::unique_ptr<COpalData>>& out) const;

  const std::vector<std::unique_ptr<COpalData>>& items() const { return items_; }
  size_t count() const { return items_.size(); }

 protected:
  std::vector<std::unique_ptr<COpalData>> items_;
};

// A named value: F2, the name, the value, F3. Owns its value.
class COpalNamePair : public COpalData {
 public:
  COpalNamePair();
  COpalNamePair(const COpalDataAtom& name, std::unique_ptr<COpalData> value);
  COpalNamePair(uint8_t name, std::unique_ptr<COpalData> value);

  [[nodiscard]] size_t Encode(uint8_t* buffer, size_t capacity) const override;
  [[nodiscard]] size_t Decode(const uint8_t* buffer, size_t length) override;
  size_t Size() const override;
  void Clear() override;

  const COpalDataAtom& name() const { return name_; }
  const COpalData* value() const { return value_.get(); }

 private:
  COpalDataAtom name_;
  std::unique_ptr<COpalData> value_;
};

// The status list of a method call: [status, 0, 0]. Starts as [0, 0, 0] with status 63 (FAIL).
class COpalMethodStatus : public COpalList {
 public:
  COpalMethodStatus();

  [[nodiscard]] size_t Decode(const uint8_t* buffer, size_t length) override;
  // Restores [0, 0, 0]; the status stays.
  void Clear() override;

  int32_t status() const { return status_; }

 private:
  void reset_items();

  int32_t status_ = kOpalStatusFail;
};

// A method call: F8, invoking UID, method UID, parameter list, F9, status list.
class COpalCmdPayload : public COpalData {
 public:
  COpalCmdPayload();

  [[nodiscard]] size_t Encode(uint8_t* buffer, size_t capacity) const override;
  // The end-of-data token must stand between the parameter list and the status list.
  [[nodiscard]] size_t Decode(const uint8_t* buffer, size_t length) override;
  size_t Size() const override;
  // Empties the two UIDs and the parameter list; the status list stays.
  void Clear() override;

  COpalDataAtom& invoking_uid() { return invoking_; }
  COpalDataAtom& method_uid() { return method_; }
  COpalList& params() { return params_; }
  COpalMethodStatus& status_list() { return status_; }
  const COpalDataAtom& invoking_uid() const { return invoking_; }
  const COpalDataAtom& method_uid() const { return method_; }
  const COpalList& params() const { return params_; }
  const COpalMethodStatus& status_list() const { return status_; }

 private:
  COpalDataAtom invoking_;
  COpalDataAtom method_;
  COpalList params_;
  COpalMethodStatus status_;
};

// A received ComPacket: a copy of it (at most what was received), with the ComPacket header at
// offset 0, the Packet header at 20, the SubPacket header at 44 and the payload at 56.
class COpalResponse {
 public:
  static constexpr size_t kComPacketOffset = 0;
  static constexpr size_t kPacketOffset = 20;
  static constexpr size_t kSubPacketOffset = 44;
  static constexpr size_t kPayloadOffset = 56;

  virtual ~COpalResponse() = default;
  // Copies the ComPacket (its length field + 20 bytes, never more than were received); returns
  // the bytes taken.
  virtual size_t Parse(const uint8_t* buffer, size_t received);
  virtual int32_t status() const = 0;

  size_t total_length() const { return total_; }

 protected:
  // The payload inside the copy (empty when the ComPacket carries none).
  const uint8_t* payload() const { return packet_.data() + kPayloadOffset; }
  size_t payload_length() const { return packet_.size() > kPayloadOffset ? packet_.size() - kPayloadOffset : 0; }

  std::vector<uint8_t> packet_;
  size_t total_ = 0;
};

// The answer to StartSession: the Session Manager's SyncSession call.
class COpalSessionResp : public COpalResponse {
 public:
  COpalSessionResp(const uint8_t* buffer, size_t received);

  size_t Parse(const uint8_t* buffer, size_t received) override;
  int32_t status() const override { return payload_.status_list().status(); }

  // The SP session number: the last value among SyncSession's parameters that is not `hsn`
  // (integers of 1 to 4 bytes and one-byte strings as they are, 8-byte integers by their low 32
  // bits). 0 when the answer carries none; then `error` (when given) says why ("Unsupported ATOM
  // type!!!" for an integer of 9 bytes or more).
  uint32_t SpSessionId(uint32_t hsn, std::string* error = nullptr) const;

  const COpalCmdPayload& payload_call() const { return payload_; }

 private:
  COpalCmdPayload payload_;
};

// The answer to a method call inside a session: results list, F9, status list.
class COpalMethodResp : public COpalResponse {
 public:
  COpalMethodResp(const uint8_t* buffer, size_t received);

  size_t Parse(const uint8_t* buffer, size_t received) override;
  int32_t status() const override { return status_.status(); }

  const COpalList& results() const { return results_; }

 private:
  COpalList results_;
  COpalMethodStatus status_;
};
