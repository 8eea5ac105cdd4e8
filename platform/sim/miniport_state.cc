// The driver's kept state as one value: its text in driver/miniport.json, read back from that
// file's JSON, and whether two values hold the same.

#include "sim/miniport_impl.h"

#include <cstdlib>
#include <type_traits>

namespace sim {

using namespace miniport_detail;

namespace {

// Writes the high digit first, in lower case: 0x3A becomes "3a". record_of accepts no upper-case
// digits, so the two must agree.
void append_hex(std::string& out, const void* p, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  const std::size_t at = out.size();
  out.resize(at + n * 2);
  // Taken after the resize, which may move the string's buffer.
  char* o = out.data() + at;
  const auto* b = static_cast<const std::uint8_t*>(p);
  for (std::size_t i = 0; i < n; ++i) {
    *o++ = digits[b[i] >> 4];
    *o++ = digits[b[i] & 15];
  }
}

// A record from its hex text; false when the text is not a record of that size.
template <class T>
bool record_of(const Json& j, T& rec) {
  if (!j.is_string()) return false;
  const std::string& t = j.get_ref<const std::string&>();
  // The length must match exactly: a 160-byte drive group record needs 320 digits. This is what
  // rejects text saved with a different record size.
  if (t.size() != sizeof(T) * 2) return false;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  // Bytes are stored as they are decoded, so after a false return the record may be partly filled
  // and has to be dropped, as from_json does.
  auto* b = reinterpret_cast<std::uint8_t*>(&rec);
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    const int hi = nib(t[2 * i]), lo = nib(t[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    b[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

// from_json compares against these same words; a new kind has to be added in both places, or it is
// read back as free.
const char* kind_name(Miniport::InstanceKind k) {
  switch (k) {
    case Miniport::InstanceKind::allocated: return "allocated";
    case Miniport::InstanceKind::nvme: return "nvme";
    case Miniport::InstanceKind::block: return "block";
    default: return "free";
  }
}

}  // namespace

// The state file's text, written out directly: a kick resumes every virtual drive, one command
// and one rewrite each, and building a JSON tree of the whole state for every one of them cost
// more than the rest of the command. Hex records, numbers and booleans need no escaping; the
// strings of an instance go through the JSON encoder. from_json reads it back.
std::string Miniport::Impl::DriverState::text(std::size_t reserve) const {
  std::string t;
  // The argument is a size hint and affects capacity, not content.
  t.reserve(reserve + 1024);
  auto str = [&](const std::string& s) { t += Json(s).dump(); };
  auto num = [&](auto v) { t += std::to_string(v); };
  auto sep = [&](bool& first) {
    if (!first) t += ',';
    first = false;
  };
  // "key":{"<number>":value,...}, with `value` writing each entry's value.
  auto numbered = [&](const char* key, const auto& m, auto value) {
    // Each section written this way ends with a comma, so something must follow it or the comma
    // must be removed, as the end of text does.
    t += '"';
    t += key;
    t += "\":{";
    bool first = true;
    for (const auto& [k, v] : m) {
      sep(first);
      t += '"';
      num(k);
      t += "\":";
      value(v);
    }
    t += "},";
  };
  auto lives = [&](const char* key, const std::map<std::uint32_t, Miniport::SetLife>& m) {
    // A life is saved as a bare array whose meaning lies in its order: phase, resumes, resets.
    // from_json reads it by position and wants exactly three elements.
    numbered(key, m, [&](const Miniport::SetLife& l) {
      t += '[';
      num(static_cast<int>(l.phase));
      t += ',';
      num(l.resumes);
      t += ',';
      num(l.resets);
      t += ']';
    });
  };
  auto records = [&](const char* key, const auto& m) {
    // The raw bytes of the record are the saved value, which works because the records are packed
    // and hold no pointers.
    numbered(key, m, [&](const auto& rec) {
      t += '"';
      append_hex(t, &rec, sizeof(rec));
      t += '"';
    });
  };
  // The keys are written in alphabetical order here and within each instance. from_json looks them
  // up by name and does not depend on it.
  t += '{';
  lives("dg_life", dg_life);
  records("drive_groups", dgs);
  t += "\"forcekmem\":[";
  bool first = true;
  for (const auto& f : forcekmem) {
    sep(first);
    str(f);
  }
  t += "],\"generations\":";
  num(generations);
  t += ",\"instances\":[";
  first = true;
  for (std::uint32_t n = 0; n < kMaxInstances; ++n) {
    const Instance& i = inst[n];
    // Free slots are left out, so position in the array says nothing; the entry's "instance"
    // number tells where it belongs.
    if (i.kind == InstanceKind::free) continue;
    sep(first);
    t += "{\"ctrl_id\":";
    num(i.ctrl_id);
    t += ",\"dblfwd\":";
    t += i.dblfwd ? "true" : "false";
    t += ",\"device_key\":";
    str(i.device_key);
    t += ",\"disabled\":";
    t += i.disabled ? "true" : "false";
    t += ",\"instance\":";
    num(n);
    t += ",\"kind\":\"";
    t += kind_name(i.kind);
    t += "\",\"media\":";
    str(i.media);
    t += ",\"revision\":";
    num(i.revision);
    t += ",\"size\":";
    num(i.size);
    t += '}';
  }
  t += "],\"pd_dg_ids\":{";
  first = true;
  for (const auto& [guid, id] : pd_dg_ids) {
    sep(first);
    str(guid);
    t += ':';
    num(id);
  }
  t += "},";
  numbered("vd_generation", vd_generation, [&](std::uint64_t g) { num(g); });
  lives("vd_life", vd_life);
  records("virtual_drives", vds);
  // The last section left a trailing comma, which becomes the closing brace. A section added after
  // it must end in a comma too, or this would overwrite part of its text.
  t.back() = '}';
  t += '\n';
  return t;
}

// Starts from a default state and adds the entries that pass their checks. A record with bad hex
// or an index out of range is skipped on its own, without giving up the rest.
Miniport::Impl::DriverState Miniport::Impl::DriverState::from_json(const Json& j) {
  DriverState s;
  if (!j.is_object()) return s;
  auto num = [](const Json& o, const char* k) -> std::uint64_t {
    auto it = o.find(k);
    // A negative or fractional number counts as absent and gives 0.
    return it != o.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
  };
  if (auto it = j.find("instances"); it != j.end() && it->is_array()) {
    for (const auto& e : *it) {
      if (!e.is_object()) continue;
      const std::uint64_t n = num(e, "instance");
      if (n >= kMaxInstances) continue;
      Instance i;
      const std::string kind = e.value("kind", std::string());
      i.kind = kind == "allocated" ? InstanceKind::allocated
               : kind == "nvme"    ? InstanceKind::nvme
               : kind == "block"   ? InstanceKind::block
                                   : InstanceKind::free;
      // ctrl_id is signed, so it is read apart from the num helper, which would turn a negative
      // value into 0.
      if (auto c = e.find("ctrl_id"); c != e.end() && c->is_number_integer()) i.ctrl_id = c->get<std::int64_t>();
      if (auto t = e.find("device_key"); t != e.end() && t->is_string()) i.device_key = t->get<std::string>();
      if (auto t = e.find("media"); t != e.end() && t->is_string()) i.media = t->get<std::string>();
      i.size = num(e, "size");
      if (auto b = e.find("disabled"); b != e.end() && b->is_boolean()) i.disabled = b->get<bool>();
      if (auto b = e.find("dblfwd"); b != e.end() && b->is_boolean()) i.dblfwd = b->get<bool>();
      i.revision = num(e, "revision");
      s.inst[n] = i;
    }
  }
  auto records = [&](const char* key, auto& map) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_object()) return;
    for (const auto& [k, v] : it->items()) {
      // map is a reference parameter, so the reference has to be stripped before its value type
      // can be named.
      typename std::decay_t<decltype(map)>::mapped_type rec{};
      char* end = nullptr;
      const unsigned long id = std::strtoul(k.c_str(), &end, 10);
      // The key must be a number to its last character and fit in 32 bits: "65541" is 0x10005,
      // drive 5 of group 1, while "12x" is skipped. The record enters the map after it has decoded
      // in full.
      if (end && *end == '\0' && id <= 0xFFFFFFFFul && record_of(v, rec)) map[static_cast<std::uint32_t>(id)] = rec;
    }
  };
  records("drive_groups", s.dgs);
  records("virtual_drives", s.vds);
  auto key_of = [](const std::string& k, std::uint32_t& out) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(k.c_str(), &end, 10);
    if (!end || *end != '\0' || v > 0xFFFFFFFFul) return false;
    out = static_cast<std::uint32_t>(v);
    return true;
  };
  auto lives = [&](const char* key, std::map<std::uint32_t, Miniport::SetLife>& m) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_object()) return;
    for (const auto& [k, v] : it->items()) {
      std::uint32_t id = 0;
      // The tests run left to right, so elements are touched after the array and its size are
      // confirmed. The phase is limited to 3 before the cast to the enum: [2,1,0] is taken,
      // [4,1,0] is skipped.
      if (!key_of(k, id) || !v.is_array() || v.size() != 3 || !v[0].is_number_unsigned() || v[0].get<std::uint64_t>() > 3 ||
          !v[1].is_number_unsigned() || !v[2].is_number_unsigned()) {
        continue;
      }
      m[id] = {static_cast<Miniport::SetLife::Phase>(v[0].get<int>()), v[1].get<std::uint32_t>(), v[2].get<std::uint32_t>()};
    }
  };
  lives("dg_life", s.dg_life);
  lives("vd_life", s.vd_life);
  if (auto it = j.find("vd_generation"); it != j.end() && it->is_object()) {
    for (const auto& [k, v] : it->items()) {
      std::uint32_t id = 0;
      if (key_of(k, id) && v.is_number_unsigned()) s.vd_generation[id] = v.get<std::uint64_t>();
    }
  }
  if (auto it = j.find("generations"); it != j.end() && it->is_number_unsigned()) s.generations = it->get<std::uint64_t>();
  if (auto it = j.find("forcekmem"); it != j.end() && it->is_array()) {
    for (const auto& e : *it) {
      if (e.is_string()) s.forcekmem.insert(e.get<std::string>());
    }
  }
  if (auto it = j.find("pd_dg_ids"); it != j.end() && it->is_object()) {
    for (const auto& [k, v] : it->items()) {
      if (v.is_number_integer()) s.pd_dg_ids[k] = v.get<std::int32_t>();
    }
  }
  return s;
}

namespace {

// The fields of an instance the state file holds.
bool same_instance(const Miniport::Impl::Instance& a, const Miniport::Impl::Instance& b) {
  return a.kind == b.kind && a.ctrl_id == b.ctrl_id && a.device_key == b.device_key && a.media == b.media &&
         a.size == b.size && a.disabled == b.disabled && a.dblfwd == b.dblfwd;
}

template <class Map>
bool same_records(const Map& a, const Map& b) {
  // Sizes are compared first because std::equal with three iterators would run past the end of a
  // shorter second map. memcmp is exact here since packed records have no padding bytes between
  // fields.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) {
           return x.first == y.first && std::memcmp(&x.second, &y.second, sizeof(x.second)) == 0;
         });
}

bool same_lives(const std::map<std::uint32_t, Miniport::SetLife>& a, const std::map<std::uint32_t, Miniport::SetLife>& b) {
  // Lives are compared by member, covering the three numbers the file stores for each.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) {
           return x.first == y.first && x.second.phase == y.second.phase && x.second.resumes == y.second.resumes &&
                  x.second.resets == y.second.resets;
         });
}

}  // namespace

// A section added to the file has to be compared here as well as handled in text and from_json;
// otherwise two states that differ in it alone would count as equal.
bool Miniport::Impl::DriverState::same_file_content(const DriverState& o) const {
  for (std::size_t n = 0; n < kMaxInstances; ++n) {
    if (!same_instance(inst[n], o.inst[n])) return false;
  }
  return generations == o.generations && same_records(dgs, o.dgs) && same_records(vds, o.vds) &&
         same_lives(dg_life, o.dg_life) && same_lives(vd_life, o.vd_life) && vd_generation == o.vd_generation &&
         forcekmem == o.forcekmem && pd_dg_ids == o.pd_dg_ids;
}

}  // namespace sim
