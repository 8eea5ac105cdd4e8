/*
 * Turns the TCG token stream into a tree of items and back. Size() counts the bytes an item will
 * take, Encode checks that count against the capacity and then writes, and Decode returns the
 * bytes it consumed, so a container moves its position by what each child reports. A return of 0
 * means failure, and it travels up: one item that cannot be written or read fails the containers
 * around it. Lists and named values pick the next item by its first byte and recurse under a
 * shared depth count. The answer classes first copy the ComPacket and then run these decoders on
 * the payload in that copy.
 */
#include "hw/sed/opal_data.h"

#include <string.h>

#include <algorithm>
#include <cstring>

namespace {

// The opening token sits in the low byte, so a list's tag is 0xF1F0. These values lie above the
// highest atom type, 0xD020, so a container's tag cannot be mistaken for an atom's.
constexpr uint16_t kListTag = kOpalStartList | (kOpalEndList << 8);
constexpr uint16_t kNameTag = kOpalStartName | (kOpalEndName << 8);
constexpr uint16_t kCallTag = kOpalCall | (kOpalEndOfData << 8);

// Nesting that the decoders follow; deeper answers are not read (no answer of the drive nests
// more than a few levels).
constexpr int kMaxDepth = 32;
// Lists and named values nest inside each other, so both count here. Being thread_local, the count
// of one thread's decode does not disturb another's.
thread_local int decode_depth = 0;

// Counts one level for as long as a Decode call runs; the destructor undoes it on every return
// path. The outermost container is level 1, so level 32 is still read and level 33 is refused.
struct DepthGuard {
  DepthGuard() { ++decode_depth; }
  ~DepthGuard() { --decode_depth; }
  bool too_deep() const { return decode_depth > kMaxDepth; }
};

// A new item for the token that opens it: a list, a named value, or an atom.
std::unique_ptr<COpalData> item_for(uint8_t first) {
  // Any byte other than F0 or F2 goes to an atom, whose Decode consumes nothing for a control
  // token. A stray F8 inside a list therefore fails the list.
  if (first == kOpalStartList) return std::make_unique<COpalList>();
  if (first == kOpalStartName) return std::make_unique<COpalNamePair>();
  return std::make_unique<COpalDataAtom>();
}

// Reads four bytes, most significant first, so the caller must have checked that they exist. 00 00
// 01 2C gives 300.
uint32_t be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

}  // namespace

// The kind is found by dynamic_cast, so a class derived from COpalList is copied as a plain list
// with its items alone. A named value without a value is copied without one.
std::unique_ptr<COpalData> COpalData::Clone() const {
  if (auto a = dynamic_cast<const COpalDataAtom*>(this)) return std::make_unique<COpalDataAtom>(*a);
  if (auto l = dynamic_cast<const COpalList*>(this)) return std::make_unique<COpalList>(*l);
  if (auto n = dynamic_cast<const COpalNamePair*>(this)) {
    return std::make_unique<COpalNamePair>(n->name(), n->value() ? n->value()->Clone() : nullptr);
  }
  return nullptr;
}

// ---- atoms -------------------------------------------------------------------------------------

COpalDataAtom::COpalDataAtom() : COpalData(0) {}

COpalDataAtom::COpalDataAtom(const OpalUid& uid) : COpalData(0) { SetUid(uid); }

// Up to 15 bytes the type is a short string, from 16 on a medium one: 8 bytes give 0xA8, 32 bytes
// give 0xD020.
COpalDataAtom::COpalDataAtom(const uint8_t* bytes, size_t length) : COpalData(0) {
  if (!bytes || length == 0 || length > kMaxValue) return;
  std::memcpy(value_.data(), bytes, length);
  tag_ = static_cast<uint16_t>(length < 16 ? 0xA0 + length : 0xD000 + length);
}

// On the wire 5 becomes the single byte 05, while 200 becomes 81 C8.
COpalDataAtom::COpalDataAtom(uint8_t value) : COpalData(0x81) { value_[0] = value; }

COpalDataAtom::COpalDataAtom(const COpalDataAtom& other) : COpalData(other.tag_), value_(other.value_) {}

// The whole 32-byte array is overwritten, so nothing of a longer earlier value remains behind a
// shorter new one.
COpalDataAtom& COpalDataAtom::operator=(const COpalDataAtom& other) {
  tag_ = other.tag_;
  value_ = other.value_;
  return *this;
}

// Atoms carry the host challenge: their value never outlives them.
COpalDataAtom::~COpalDataAtom() { explicit_bzero(value_.data(), value_.size()); }

// 0x1234 is stored as 34 12 00 00 and encoded as 84 00 00 12 34. Small values keep all four bytes,
// since the tiny form applies to type 0x81 alone.
COpalDataAtom COpalDataAtom::UInt32(uint32_t value) {
  COpalDataAtom a;
  a.tag_ = 0x84;
  std::memcpy(a.value_.data(), &value, 4);  // host order (little-endian)
  return a;
}

void COpalDataAtom::SetUid(const OpalUid& uid) {
  Clear();
  std::memcpy(value_.data(), uid.data(), uid.size());
  tag_ = 0xA8;
}

void COpalDataAtom::Clear() {
  explicit_bzero(value_.data(), value_.size());
  tag_ = 0;
}

// The length is the type's distance from its base: 0x84 gives 4, 0xA8 gives 8 and 0xD020 gives 32.
size_t COpalDataAtom::value_length() const {
  if (tag_ >= 0x81 && tag_ <= 0x8F) return tag_ - 0x80u;
  if (tag_ >= 0xA1 && tag_ <= 0xAF) return tag_ - 0xA0u;
  if (tag_ > 0xD000 && tag_ <= 0xD000 + kMaxValue) return tag_ - 0xD000u;
  return 0;  // empty, or a type that is never encoded
}

size_t COpalDataAtom::header_length() const { return tag_ > 0xD000 ? 2 : 1; }

bool COpalDataAtom::is_bytes() const { return (tag_ >= 0xA1 && tag_ <= 0xAF) || (tag_ > 0xD000 && tag_ <= 0xD020); }

size_t COpalDataAtom::Size() const {
  const size_t n = value_length();
  if (n == 0) return 0;
  if (tiny()) return 1;
  return header_length() + n;
}

// An empty atom has size 0 and is refused here, which in turn makes the list, name or call that
// holds it fail to encode.
size_t COpalDataAtom::Encode(uint8_t* buffer, size_t capacity) const {
  const size_t size = Size();
  if (size == 0 || !buffer || capacity < size) return 0;
  if (tiny()) {
    // An unsigned integer 0..63 goes on the wire as a tiny atom: the byte alone.
    buffer[0] = value_[0];
    return 1;
  }
  const size_t n = value_length();
  size_t pos = 0;
  if (header_length() == 2) {
    // The length is at most 32, so it fits the low byte and leaves the high byte at D0: type
    // 0xD020 goes out as D0 20.
    buffer[pos++] = static_cast<uint8_t>(tag_ >> 8);
    buffer[pos++] = static_cast<uint8_t>(tag_ & 0xFF);
  } else {
    buffer[pos++] = static_cast<uint8_t>(tag_);
  }
  if (tag_ >= 0x81 && tag_ <= 0x8F) {
    for (size_t i = 0; i < n; ++i) buffer[pos + i] = value_[n - 1 - i];  // big-endian
  } else {
    std::memcpy(buffer + pos, value_.data(), n);
  }
  return pos + n;
}

// Clears first, so an atom that fails to decode is left empty instead of keeping its former value.
size_t COpalDataAtom::Decode(const uint8_t* buffer, size_t length) {
  Clear();
  if (!buffer || length == 0) return 0;
  const uint8_t t = buffer[0];
  if (t == 0xD0) {
    // Medium byte string of up to 32 bytes.
    if (length < 2) return 0;
    const size_t n = buffer[1];
    if (n == 0 || n > kMaxValue || length < n + 2) return 0;
    std::memcpy(value_.data(), buffer + 2, n);
    tag_ = static_cast<uint16_t>(0xD000 + n);
    return n + 2;
  }
  if (t >= 0xA1 && t <= 0xAF) {
    const size_t n = t - 0xA0u;
    if (length < n + 1) return 0;
    std::memcpy(value_.data(), buffer + 1, n);
    tag_ = t;
    return n + 1;
  }
  if (t >= 0x81 && t <= 0x8F) {
    const size_t n = t - 0x80u;
    if (length < n + 1) return 0;
    // An integer of 11 to 15 bytes is still consumed, so the items after it stay readable, but its
    // value bytes remain zero.
    if (n <= 10) {
      for (size_t i = 0; i < n; ++i) value_[i] = buffer[n - i];  // host order
    }
    tag_ = t;
    return n + 1;
  }
  if (t <= 0x80) {
    // Tiny atom.
    tag_ = 0x81;
    value_[0] = t;
    return 1;
  }
  return 0;  // signed short integers, empty byte strings, long atoms, tokens
}

uint64_t COpalDataAtom::uint_value() const {
  // Limiting the type to 8 bytes keeps the copy below inside `v`; the bytes it does not reach stay
  // zero.
  if (!is_uint()) return 0;
  uint64_t v = 0;
  std::memcpy(&v, value_.data(), value_length());
  return v;
}

std::vector<uint8_t> COpalDataAtom::bytes() const {
  return {value_.begin(), value_.begin() + static_cast<std::ptrdiff_t>(value_length())};
}

// ---- lists ---------------------------------------------------------------------------------

COpalList::COpalList() : COpalData(kListTag) {}

COpalList::COpalList(const COpalList& other) : COpalData(kListTag) {
  other.CopyItems(items_);
}

COpalList& COpalList::operator=(const COpalList& other) {
  if (this != &other) {
    // Cloning into a separate vector first leaves the old items in place if an allocation throws.
    std::vector<std::unique_ptr<COpalData>> copy;
    other.CopyItems(copy);
    items_ = std::move(copy);
  }
  return *this;
}

size_t COpalList::Size() const {
  // The 2 stands for the opening and closing tokens, so an empty list still has a size and encodes
  // as F0 F1, unlike an empty atom.
  size_t s = 2;
  for (const auto& i : items_) s += i->Size();
  return s;
}

size_t COpalList::Encode(uint8_t* buffer, size_t capacity) const {
  const size_t size = Size();
  if (!buffer || capacity < size) return 0;
  size_t pos = 0;
  buffer[pos++] = kOpalStartList;
  for (const auto& i : items_) {
    const size_t n = i->Encode(buffer + pos, capacity - pos);
    // The buffer may already hold the tokens written so far, so after a return of 0 its content
    // must not be used.
    if (n == 0) return 0;  // an empty item cannot go on the wire
    pos += n;
  }
  buffer[pos++] = kOpalEndList;
  return pos;
}

// Reads items until the closing token: F0 05 F1 gives one atom and consumes 3 bytes. A nested
// container consumes its own closing token, so the F1 seen here belongs to this list.
size_t COpalList::Decode(const uint8_t* buffer, size_t length) {
  if (!buffer || length == 0 || buffer[0] != kOpalStartList) return 0;
  DepthGuard depth;
  items_.clear();
  if (depth.too_deep()) return 0;
  size_t pos = 1;
  while (pos < length && buffer[pos] != kOpalEndList) {
    auto item = item_for(buffer[pos]);
    const size_t n = item->Decode(buffer + pos, length - pos);
    // Without the item's length the start of the next one is unknown, so the whole list is
    // dropped.
    if (n == 0) {
      items_.clear();
      return 0;
    }
    items_.push_back(std::move(item));
    pos += n;
  }
  if (pos >= length) {  // no closing token inside the data
    items_.clear();
    return 0;
  }
  return pos + 1;
}

void COpalList::Clear() { items_.clear(); }

void COpalList::Append(std::unique_ptr<COpalData> item) {
  // Null is ignored because Size, Encode and CopyItems dereference every item without a test.
  if (item) items_.push_back(std::move(item));
}

void COpalList::AppendCopy(const COpalDataAtom& atom) { items_.push_back(atom.Clone()); }

void COpalList::CopyItems(std::vector<std::unique_ptr<COpalData>>& out) const {
  for (const auto& i : items_) {
    if (auto c = i->Clone()) out.push_back(std::move(c));
  }
}

// ---- named values ----------------------------------------------------------------------------

COpalNamePair::COpalNamePair() : COpalData(kNameTag) {}

COpalNamePair::COpalNamePair(const COpalDataAtom& name, std::unique_ptr<COpalData> value)
    : COpalData(kNameTag), name_(name), value_(std::move(value)) {}

COpalNamePair::COpalNamePair(uint8_t name, std::unique_ptr<COpalData> value)
    : COpalNamePair(COpalDataAtom(name), std::move(value)) {}

// Name 1 with value 0 takes 4 bytes: F2 01 00 F3.
size_t COpalNamePair::Size() const { return name_.Size() + (value_ ? value_->Size() : 0) + 2; }

size_t COpalNamePair::Encode(uint8_t* buffer, size_t capacity) const {
  const size_t size = Size();
  if (!buffer || capacity < size) return 0;
  size_t pos = 0;
  buffer[pos++] = kOpalStartName;
  const size_t n = name_.Encode(buffer + pos, capacity - pos);
  // A name is required, while a missing value is simply left out.
  if (n == 0) return 0;
  pos += n;
  if (value_) {
    const size_t v = value_->Encode(buffer + pos, capacity - pos);
    if (v == 0) return 0;
    pos += v;
  }
  buffer[pos++] = kOpalEndName;
  return pos;
}

// Failures inside the loop break out with the position not on a closing token, so the single check
// after the loop decides between success and failure for every exit.
size_t COpalNamePair::Decode(const uint8_t* buffer, size_t length) {
  if (!buffer || length == 0 || buffer[0] != kOpalStartName) return 0;
  DepthGuard depth;
  Clear();
  if (depth.too_deep()) return 0;
  size_t pos = 1;
  while (pos < length && buffer[pos] != kOpalEndName) {
    const size_t n = name_.Decode(buffer + pos, length - pos);
    if (n == 0) break;
    pos += n;
    if (pos >= length) break;
    if (buffer[pos] == kOpalEndName) {
      // A name with nothing after it drops the value of an earlier pair, so that value is not
      // attached to the wrong name.
      value_.reset();
      break;
    }
    auto v = item_for(buffer[pos]);
    const size_t m = v->Decode(buffer + pos, length - pos);
    if (m == 0) break;
    value_ = std::move(v);  // of several pairs, the last value stays
    pos += m;
  }
  if (pos >= length || buffer[pos] != kOpalEndName) {
    Clear();
    return 0;
  }
  return pos + 1;
}

void COpalNamePair::Clear() {
  value_.reset();
  name_.Clear();
}

// ---- method status -------------------------------------------------------------------------

COpalMethodStatus::COpalMethodStatus() { reset_items(); }

// Encoded, these three atoms give the status list F0 00 00 00 F1 that a command carries.
void COpalMethodStatus::reset_items() {
  items_.clear();
  for (int i = 0; i < 3; ++i) items_.push_back(std::make_unique<COpalDataAtom>(uint8_t(0)));
}

void COpalMethodStatus::Clear() { reset_items(); }

size_t COpalMethodStatus::Decode(const uint8_t* buffer, size_t length) {
  const size_t n = COpalList::Decode(buffer, length);
  if (n == 0) {
    reset_items();
    return 0;
  }
  const auto* first = items_.empty() ? nullptr : dynamic_cast<const COpalDataAtom*>(items_.front().get());
  // The is_uint test matters because uint_value returns 0 for anything else, which would read as
  // status 0. An empty list, a first item that is no atom, or a number above 255 also gives FAIL.
  status_ = first && first->is_uint() && first->uint_value() <= 0xFF ? static_cast<int32_t>(first->uint_value())
                                                                     : kOpalStatusFail;
  return n;
}

// ---- method call ---------------------------------------------------------------------------

COpalCmdPayload::COpalCmdPayload() : COpalData(kCallTag) {}

// The 2 counts F8 and F9. With both UIDs set, no parameters and the default status list, a call
// takes 2 + 9 + 9 + 2 + 5 = 27 bytes.
size_t COpalCmdPayload::Size() const {
  return 2 + invoking_.Size() + method_.Size() + params_.Size() + status_.Size();
}

size_t COpalCmdPayload::Encode(uint8_t* buffer, size_t capacity) const {
  const size_t size = Size();
  if (!buffer || capacity < size) return 0;
  size_t pos = 0;
  buffer[pos++] = kOpalCall;
  for (const COpalData* part : {static_cast<const COpalData*>(&invoking_), static_cast<const COpalData*>(&method_),
                                static_cast<const COpalData*>(&params_)}) {
    const size_t n = part->Encode(buffer + pos, capacity - pos);
    // Both UIDs must be set before encoding, since an empty one ends the call here.
    if (n == 0) return 0;
    pos += n;
  }
  buffer[pos++] = kOpalEndOfData;
  const size_t n = status_.Encode(buffer + pos, capacity - pos);
  if (n == 0) return 0;
  return pos + n;
}

// The parts are decoded in wire order straight into the members, so after a return of 0 those read
// before the failure keep their new content.
size_t COpalCmdPayload::Decode(const uint8_t* buffer, size_t length) {
  if (!buffer || length == 0 || buffer[0] != kOpalCall) return 0;
  Clear();
  size_t pos = 1;
  for (COpalData* part : {static_cast<COpalData*>(&invoking_), static_cast<COpalData*>(&method_),
                          static_cast<COpalData*>(&params_)}) {
    const size_t n = part->Decode(buffer + pos, length - pos);
    if (n == 0) return 0;
    pos += n;
  }
  if (pos >= length || buffer[pos] != kOpalEndOfData) return 0;
  ++pos;
  const size_t n = status_.Decode(buffer + pos, length - pos);
  if (n == 0) return 0;
  return pos + n;
}

void COpalCmdPayload::Clear() {
  invoking_.Clear();
  method_.Clear();
  params_.Clear();
}

// ---- answers -------------------------------------------------------------------------------

size_t COpalResponse::Parse(const uint8_t* buffer, size_t received) {
  packet_.clear();
  total_ = 0;
  if (!buffer) return 0;
  // The length field is the last 4 bytes of the 20-byte header, so fewer received bytes leave the
  // total at 0 and nothing is copied. A field of 36 gives 56, a ComPacket without payload.
  if (received >= kPacketOffset) total_ = size_t(be32(buffer + 16)) + 20;
  // If 600 bytes are announced and 512 received, 512 are copied while total_ stays 600;
  // payload_length therefore works from the copy.
  const size_t take = std::min(total_, received);
  packet_.assign(buffer, buffer + take);
  return take;
}

COpalSessionResp::COpalSessionResp(const uint8_t* buffer, size_t received) { Parse(buffer, received); }

size_t COpalSessionResp::Parse(const uint8_t* buffer, size_t received) {
  const size_t n = COpalResponse::Parse(buffer, received);
  // An answer that does not decode is found wanting by its readers (session number, status).
  if (total_ > kPayloadOffset && payload_length() > 0) (void)payload_.Decode(payload(), payload_length());
  return n;
}

// With hsn 0x69 and the parameters 84 00 00 00 69 and 84 00 00 10 01, the first equals hsn and is
// passed over, and the result is 0x1001.
uint32_t COpalSessionResp::SpSessionId(uint32_t hsn, std::string* error) const {
  // SyncSession carries the host's session number and the drive's, in either order; the SP
  // session number is the last value that is not the host's. Items that carry no number (longer
  // byte strings, UIDs, integers of 5 to 7 bytes, lists, named values such as an optional
  // parameter after the numbers) yield 0, and 0 is no session number: it replaces nothing.
  uint32_t result = 0;
  for (const auto& item : payload_.params().items()) {
    const auto* atom = dynamic_cast<const COpalDataAtom*>(item.get());
    // A list or named value has a tag above 0xF000, so it misses the range test below and counts
    // as value 0.
    const uint16_t tag = atom ? atom->type() : item->tag();
    uint32_t value = 0;
    // Such an item ends the search with 0, even when an earlier one already gave a number.
    if (tag >= 0x89 && tag <= 0xA0) {
      if (error) *error = "Unsupported ATOM type!!!";
      return 0;
    }
    if (atom && (tag == 0x81 || tag == 0xA1)) {
      // Both types hold exactly one byte, so at(0) cannot throw.
      value = atom->bytes().at(0);
    } else if (atom && (tag == 0x82 || tag == 0x83 || tag == 0x84 || tag == 0x88)) {
      value = static_cast<uint32_t>(atom->uint_value());  // an 8-byte integer by its low 32 bits
    }
    if (value != 0 && value != hsn) result = value;
  }
  if (result == 0 && error) *error = "SyncSession carries no SP session number";
  return result;
}

COpalMethodResp::COpalMethodResp(const uint8_t* buffer, size_t received) { Parse(buffer, received); }

size_t COpalMethodResp::Parse(const uint8_t* buffer, size_t received) {
  const size_t n = COpalResponse::Parse(buffer, received);
  // A newly built answer without payload keeps its initial status, FAIL.
  if (total_ <= kPayloadOffset || payload_length() == 0) return n;
  const uint8_t* p = payload();
  const size_t len = payload_length();
  const size_t r = results_.Decode(p, len);
  // For F0 F1 F9 F0 00 00 00 F1 the results take 2 bytes, F9 stands at offset 2 and the status
  // list is read from offset 3, giving status 0.
  if (r > 0 && r < len && p[r] == kOpalEndOfData) {
    (void)status_.Decode(p + r + 1, len - r - 1);  // one that does not decode reads as FAIL
  } else {
    // A results list not followed by F9 is discarded, and the status list is not read.
    results_.Clear();
  }
  return n;
}
