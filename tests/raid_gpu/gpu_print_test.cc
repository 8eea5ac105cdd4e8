// The print channel's record decoder, the drain of the print buffer (wrapping around) and the
// diagnostic dump.
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "gpu_fixture.h"
#include "raid/gpu/gpu_image.h"
#include "raid/gpu/gpu_print.h"
#include "sim/faults.h"

namespace gputest {
namespace {

using tarvo_test::LogCapture;
using Record = std::array<std::uint8_t, kPrintRecordSize>;

// Builds a record: slots of (length, value bytes), then the format text.
struct RecordBuilder {
  Record r{};
  // Offset of the next argument slot. The first 8 bytes are the header, with the magic at 0 and
  // the offset of the format part at 2.
  std::size_t slot = 8;
  RecordBuilder() { put16(0, kPrintRecordMagic); }
  void put16(std::size_t at, std::uint16_t v) { std::memcpy(&r[at], &v, 2); }
  // Writes a 4-byte length at the slot and the value 8 bytes further on, then moves on by 8 plus
  // the value size rounded up to 8. A 4-byte int takes 16 bytes and a 12-byte value 24. A non-zero
  // stated_len is written in place of the real length, which makes corrupt records without
  // changing the bytes copied or the step.
  RecordBuilder& arg(const void* value, std::uint32_t len, std::uint32_t stated_len = 0) {
    const std::uint32_t l = stated_len ? stated_len : len;
    std::memcpy(&r[slot], &l, 4);
    std::memcpy(&r[slot + 8], value, std::min<std::size_t>(len, kPrintRecordSize - slot - 8));
    slot += 8 + std::max<std::size_t>(8, (len + 7) / 8 * 8);
    return *this;
  }
  RecordBuilder& i32(std::int32_t v) { return arg(&v, 4); }
  RecordBuilder& i64(std::int64_t v) { return arg(&v, 8); }
  RecordBuilder& f32(float v) { return arg(&v, 4); }
  RecordBuilder& f64(double v) { return arg(&v, 8); }
  // The NUL is counted in the length, so "disk" is stored as 5 bytes.
  RecordBuilder& str(const std::string& s) { return arg(s.c_str(), std::uint32_t(s.size() + 1)); }
  // Ends the record: the current slot offset goes into the header and the text starts 8 bytes
  // after it. After one int the offset is 24 and the text begins at 32. No NUL is written; the
  // zeroed record supplies it unless the text runs to the end.
  Record fmt(const std::string& text) {
    put16(2, std::uint16_t(slot));
    std::memcpy(&r[slot + 8], text.data(), std::min<std::size_t>(text.size(), kPrintRecordSize - slot - 8));
    return r;
  }
};

// Checks the decoder's verdict and returns the text, which also matters for a corrupt record
// because the part decoded before the damage is kept.
std::string decode(const Record& r, PrintDecode expect = PrintDecode::line) {
  std::string line;
  EXPECT_EQ(decode_print_record(r, line), expect);
  return line;
}

// The slot's length decides how many bytes are read, so %lld on a 4-byte slot still gives 7, while
// hh cuts 300 down to 300 - 256 = 44. Conversions that cannot be served, such as %n, a star width
// or one without a slot left, come out as plain text.
TEST(GpuPrintRecord, FormatsEachConversionFromItsSlot) {
  const struct {
    const char* what;
    Record rec;
    const char* line;
  } table[] = {
      {"integers", RecordBuilder().i32(-5).i32(255).i32(8).fmt("a=%d b=%04x c=%o%%"), "a=-5 b=00ff c=10%"},
      {"64-bit with ll", RecordBuilder().i64(0x123456789abLL).i64(-2).fmt("%llx %lld"), "123456789ab -2"},
      {"ll on a 4-byte slot, hh", RecordBuilder().i32(7).i32(300).fmt("%lld|%hhu"), "7|44"},
      {"float slot", RecordBuilder().f32(1.5f).fmt("%.2f"), "1.50"},
      {"double slot", RecordBuilder().f64(2.25).fmt("%.3e"), "2.250e+00"},
      {"long double modifier", RecordBuilder().f64(0.5).fmt("%Lg"), "0.5"},
      {"string", RecordBuilder().str("disk").i32(3).fmt("%-6s|%c"), "disk  |\x03"},
      {"no conversion char", RecordBuilder().i32(1).fmt("rate 100%"), "rate 100%"},
      {"star width copied", RecordBuilder().i32(1).fmt("x%*dy"), "x%*dy"},
      {"%n copied", RecordBuilder().fmt("n%n."), "n%n."},
      {"more conversions than slots", RecordBuilder().i32(4).fmt("%d %d"), "4 %d"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(decode(row.rec), row.line);
  }
}

TEST(GpuPrintRecord, StaysInsideTheRecord) {
  // The overflow mark.
  Record lost{};
  // A valid magic with a format offset of zero is what marks lost output.
  std::memcpy(&lost[0], &kPrintRecordMagic, 2);
  EXPECT_EQ(decode(lost), "Printf buffer overflow");
  // Bad magic, format offset beyond the record.
  Record bad = RecordBuilder().fmt("x");
  bad[0] = 0;
  decode(bad, PrintDecode::stop);
  Record far = RecordBuilder().fmt("x");
  const std::uint16_t off = 256;
  std::memcpy(&far[2], &off, 2);
  decode(far, PrintDecode::stop);
  // A slot longer than 256, and one that would reach past the record.
  const std::int32_t v = 1;
  EXPECT_EQ(decode(RecordBuilder().arg(&v, 4, 300).fmt("v=%d"), PrintDecode::corrupt),
            "v=Corrupt printf buffer data - aborting\n");
  // The value starts at offset 16, so a stated length of 250 would end at 266, although 250 alone
  // is within the length limit.
  EXPECT_EQ(decode(RecordBuilder().arg(&v, 4, 250).fmt("%d"), PrintDecode::corrupt),
            "Corrupt printf buffer data - aborting\n");
  // A string without its NUL ends at its slot; a format text without its NUL at the record's end.
  const char s[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
  EXPECT_EQ(decode(RecordBuilder().arg(s, 8).fmt("[%s]")), "[abcdefgh]");
  RecordBuilder b;
  Record full = b.fmt(std::string(300, 'z'));
  // Without arguments the format part begins at 8 and its text at 16, which leaves the record size
  // less 16 characters.
  EXPECT_EQ(decode(full), std::string(kPrintRecordSize - 16, 'z'));
}

class PrintChannelTest : public GpuFixture {
 protected:
  // Sets up the print channel by hand, without tables or a GPU thread, so the tests decide exactly
  // which records and which write position the drain finds.
  void SetUp() override {
    GpuFixture::SetUp();
    gpu = GPUDevice::create(handle, 0);
    ASSERT_TRUE(gpu);
    auto& c = plat::cuda();
    ASSERT_EQ(c.malloc(buffer, kPrintBufferSize), 0);
    auto& ch = resources.print_channel();
    ch.buffer = ch.read_pos = buffer;
    ch.size = kPrintBufferSize;
    host = static_cast<std::uint8_t*>(gpu_sim->host_view(buffer, kPrintBufferSize));
  }
  void TearDown() override {
    // The channel is cleared before the buffer is freed, so that resources keeps no address of
    // freed memory. Both steps come before the base TearDown, which stops the machine.
    resources.print_channel() = {};
    plat::cuda().free(buffer);
    GpuFixture::TearDown();
  }
  // The index is not wrapped here: the caller has to place record 256 at index 0 itself.
  void put(std::size_t index, const Record& r) { std::memcpy(host + index * kPrintRecordSize, r.data(), r.size()); }
  // Sets the position the GPU side would have reached. It keeps growing past the end of the
  // buffer, which is how the drain can tell that the buffer wrapped.
  void set_write_pos(std::uint64_t pos) {
    std::memcpy(gpu_sim->symbol_view("printfBufferPtr"), &pos, 8);
  }
  plat::DevPtr buffer = 0;
  std::uint8_t* host = nullptr;
};

TEST_F(PrintChannelTest, DrainsOlderRecordsFirstWhenTheBufferWrapped) {
  // 258 records were written: 0 and 1 hold the newest, 2..255 the older ones.
  for (std::size_t i = 2; i < 256; ++i) put(i, RecordBuilder().i32(int(i)).fmt("old %d"));
  put(0, RecordBuilder().i32(256).fmt("new %d"));
  put(1, RecordBuilder().i32(257).fmt("new %d"));
  // The buffer holds 256 records, so 258 written means that the oldest two were overwritten and
  // index 2 is the oldest left. That leaves 256 - 2 = 254 old lines and 2 new ones.
  set_write_pos(buffer + 258 * kPrintRecordSize);
  LogCapture log;
  fetch_gpu_assert_info(resources.print_channel());
  const std::string t = log.text();
  EXPECT_EQ(log.count("error old "), 254);
  EXPECT_EQ(log.count("error new "), 2);
  EXPECT_LT(t.find("old 255"), t.find("new 256"));
  // The newline keeps "old 2" from matching "old 20" and the like.
  EXPECT_LT(t.find("old 2\n"), t.find("old 3\n"));
  // The read position ends at the unwrapped write position, not at an offset folded back into the
  // buffer.
  EXPECT_EQ(resources.print_channel().read_pos, buffer + 258 * kPrintRecordSize);
}

TEST_F(PrintChannelTest, StopsAtTheFirstBadRecord) {
  Record lost{};
  std::memcpy(&lost[0], &kPrintRecordMagic, 2);
  put(0, lost);
  put(1, RecordBuilder().fmt("after overflow"));
  const std::int32_t v = 9;
  // The stated length of 300 makes this record corrupt. Its partial line is still logged, and then
  // the drain ends, so the intact record after it is not read; the overflow mark in record 0 does
  // not end it.
  put(2, RecordBuilder().arg(&v, 4, 300).fmt("bad %d"));
  put(3, RecordBuilder().fmt("never"));
  set_write_pos(buffer + 4 * kPrintRecordSize);
  LogCapture log;
  fetch_gpu_assert_info(resources.print_channel());
  EXPECT_TRUE(log.has_line("error Printf buffer overflow"));
  EXPECT_TRUE(log.has_line("error after overflow"));
  EXPECT_TRUE(log.contains("bad Corrupt printf buffer data - aborting"));
  EXPECT_FALSE(log.contains("never"));
}

TEST_F(PrintChannelTest, NothingPrintedOrNoBuffer) {
  LogCapture log;
  fetch_gpu_assert_info(resources.print_channel());  // first record has no magic: nothing is read
  EXPECT_EQ(log.text(), "");
  // Only the channel's copy of the address is zeroed; the fixture's own member still lets TearDown
  // free the buffer.
  resources.print_channel().buffer = 0;
  fetch_gpu_assert_info(resources.print_channel());
  EXPECT_TRUE(log.has_line("error Failed to get assert info, 52"));
}

TEST_F(GpuFixture, DiagnosticDumpCopiesThePools) {
  gpu = GPUDevice::create(handle, 0);
  ASSERT_TRUE(gpu);
  const std::uint32_t used = 77;
  std::memcpy(gpu_sim->symbol_view("raid_pool_used"), &used, 4);
  auto* rcmd = static_cast<std::uint8_t*>(gpu_sim->symbol_view("raid_cmd_pool"));
  auto* pjob = static_cast<std::uint8_t*>(gpu_sim->symbol_view("pjob_pool"));
  // Marks on the first and last byte of each pool reveal a wrong offset or a copy that is too
  // short.
  rcmd[0] = 0x11;
  rcmd[kRaidCmdPoolSize - 1] = 0x12;
  pjob[0] = 0x21;
  pjob[kPjobPoolSize - 1] = 0x22;
  std::vector<std::uint8_t> buf(kDiagBufferSize, 0);
  // Bytes 4 to 7 lie between the 4-byte count and the first pool at offset 8. The values put there
  // must survive, since the dump does not write them.
  buf[4] = 0xAA;
  buf[7] = 0xBB;
  ASSERT_EQ(read_gpu_diag(buf.data()), 0);
  std::uint32_t got = 0;
  std::memcpy(&got, buf.data(), 4);
  EXPECT_EQ(got, 77u);
  EXPECT_EQ(buf[4], 0xAA);
  EXPECT_EQ(buf[7], 0xBB);
  EXPECT_EQ(buf[8], 0x11);
  EXPECT_EQ(buf[8 + kRaidCmdPoolSize - 1], 0x12);
  EXPECT_EQ(buf[8 + kRaidCmdPoolSize], 0x21);
  EXPECT_EQ(buf[kDiagBufferSize - 1], 0x22);

  // The second pool's copy fails here, and the whole dump must then return -1 although the copies
  // before it worked.
  machine().faults().add({"cuda.memcpy_from_symbol_async", "pjob_pool", std::nullopt, 1, 1});
  LogCapture log;
  EXPECT_EQ(read_gpu_diag(buf.data()), -1);
  EXPECT_TRUE(log.has_line("error Failed to copy Parity Job pool, 1"));
}

}  // namespace
}  // namespace gputest
