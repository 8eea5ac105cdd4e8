// The LED definition files: the shipped sample tree, the file search, merging of the default and
// product files, defaults of missing keys and the special-pattern rules.
#include "led_fixture.h"

#include "hw/led/led_config.h"

namespace ledtest {
namespace {

namespace fs = std::filesystem;

// Each test writes YAML files into the product directory and reads them back, either through
// TarvoLedManager, which finds and merges the default and product files, or through the free
// functions that do one step of this. SetUp maps the simulated vendor to the folder "v", so most
// tests only add files below led_conf/v. Failures are told apart by return code: -2 when nothing
// is found, -5 when a file or expression cannot be parsed and -22 when an index has the wrong
// form.
class LedConfigTest : public LedTest {
 protected:
  void SetUp() override {
    LedTest::SetUp();
    vendors("v", "Simulated Systems");
  }
  // The list holds a single folder, so a second call with another folder moves the vendor there.
  void vendors(const std::string& folder, const std::string& vendor) {
    write_product_file("led_conf/vendor.yaml", "vendors:\n  " + folder + ":\n    - \"" + vendor + "\"\n");
  }
  std::string conf_path(const std::string& rel) const { return (product_dir() / "led_conf" / rel).string(); }
};

TEST_F(LedConfigTest, ShippedTreeDescribesTheDefaultMachine) {
  // SetUp has already written a vendor list here; it goes so that only the shipped files are read.
  fs::remove_all(product_dir() / "led_conf");
  fs::copy(fs::path(TARVO_SOURCE_DIR) / "led_conf", product_dir() / "led_conf", fs::copy_options::recursive);
  TarvoLedManager mgr(handle);
  tvapi::LedConfig c;
  ASSERT_EQ(mgr.read_led_config(c), 0);
  EXPECT_TRUE(log.contains("Read Simulated Systems default LED config"));
  EXPECT_TRUE(log.contains("Read product LED config: " + conf_path("simulated/SIM-2U8N/sim-2u8n.yaml")));
  EXPECT_FALSE(log.contains("Missing LED config key")) << log.text();
  EXPECT_TRUE(c.auto_import());
  EXPECT_EQ(c.product(), "SIM-2U8N");
  EXPECT_EQ(c.enabled_cmd(), "null");
  ASSERT_EQ(c.led_bdf_size(), 8);
  for (int i = 0; i < 8; ++i) {
    // led_bdf keeps the low 24 bits of an address; the top byte is stored in led_domain under the
    // same index.
    EXPECT_EQ(c.led_bdf(i), slot_of(i) & 0xFFFFFF);
    EXPECT_EQ(c.led_domain(i), 0u);
  }
  ASSERT_EQ(c.special_pattern().count(tvapi::LP_LOCATE), 1u);
  std::string why;
  EXPECT_EQ(mgr.check_received_led_config(c, why), 0) << why;

  // 0x0140 puts 1 into the attention field of slot 4, so the 3 read below can only come from
  // set_led_config.
  ASSERT_EQ(PciConfigSpace(slot_of(4), handle).write16(kSlotControl, 0x0140), 0);
  mgr.set_led_config(c);
  EXPECT_EQ(mgr.reg_table().size(), 8u);
  EXPECT_EQ(attention_field(slot_of(4)), 3u) << "init_all_led shows normal on every slot";
  int32_t id = -1;
  EXPECT_EQ(mgr.get_slot_id(slot_of(7), id), 0);
  EXPECT_EQ(id, 7);
}

TEST_F(LedConfigTest, DefaultFileAlone) {
  write_product_file("led_conf/v/default.yaml", "vendor: \"Simulated Systems\"\ninit_all_led: true\nslot_id_offset: 3\n");
  TarvoLedManager mgr(handle);
  tvapi::LedConfig c;
  // No product file exists here, and the default file is enough for success.
  EXPECT_EQ(mgr.read_led_config(c), 0);
  EXPECT_EQ(c.vendor(), "Simulated Systems");
  EXPECT_TRUE(c.init_all_led());
  EXPECT_EQ(c.slot_id_offset(), 3u);
  EXPECT_FALSE(log.contains("Missing LED config key")) << "a default file reports no missing key";
}

TEST_F(LedConfigTest, ProductFileOverridesScalarsAppendsListsAndReplacesMapEntries) {
  // The values here differ from those of the product file below, so each check shows which file
  // won.
  write_product_file("led_conf/v/default.yaml",
                     "init_all_led: true\nuse_conf_addr: true\nled_bdf: [0x10650000]\n"
                     "led_state: {pwr: {off: 7, on: 8, blink: 9}, attn: {off: 1, on: 2}}\n"
                     "special_pattern:\n  rebuild: [{attn: [\"on\", 500]}]\n  locate: [{attn: [\"on\", 250]}]\n");
  write_product_file("led_conf/v/SIM.yaml",
                     "vendor: x\nproduct: y\nenabled_cmd:\nslot_id_offset: 1\nuse_conf_addr: false\n"
                     "use_conf_pattern: false\nled_bdf: [0x400100]\nled_state: {pwr: {off: 100}}\n"
                     "special_pattern:\n  locate: [{pwr: [\"blink\", 125]}]\nreset_pattern_before_set:\n");
  TarvoLedManager mgr(handle);
  tvapi::LedConfig c;
  ASSERT_EQ(mgr.read_led_config(c), 0);
  // The default file says true, but a key missing from the product file becomes false with a
  // warning instead of keeping the default's value.
  EXPECT_FALSE(c.init_all_led());
  EXPECT_TRUE(log.contains("warning Missing LED config key \"init_all_led\""));
  // A key without a value is read as the text "null", not as an empty string.
  EXPECT_EQ(c.enabled_cmd(), "null");
  EXPECT_EQ(c.reset_pattern_before_set(), "null");
  // Lists grow in reading order, default file first. 0x10650000 is split into address 0x650000 and
  // domain 0x10, and 0x400100 has domain 0.
  EXPECT_EQ(std::vector<uint32_t>(c.led_bdf().begin(), c.led_bdf().end()), (std::vector<uint32_t>{0x650000, 0x400100}));
  EXPECT_EQ(std::vector<uint32_t>(c.led_domain().begin(), c.led_domain().end()), (std::vector<uint32_t>{0x10, 0}));
  // The states are indexed off 0, on 1, blink 2. The product file's off value of 100 is ignored
  // and the default's 7 stays.
  EXPECT_EQ(c.pwr_state().at(0), 7u) << "a file with use_conf_addr false adds no register value";
  EXPECT_EQ(c.attn_state().at(2), 0u) << "a missing register value is 0";
  // Map entries are replaced one by one: rebuild is only in the default file and survives, while
  // locate changes from its attn step to the product file's pwr step.
  EXPECT_EQ(c.special_pattern().at(tvapi::LP_REBUILD).pattern_steps(0).ms(), 500u);
  EXPECT_EQ(c.special_pattern().at(tvapi::LP_LOCATE).pattern_steps(0).type(), tvapi::LT_PWR);

  // Applied, the null reset pattern names no pattern and so reads as normal.
  mgr.set_led_config(c);
  EXPECT_EQ(mgr.reset_pattern(), tvapi::LP_NORMAL);
}

TEST_F(LedConfigTest, NestedKeysOfAProductFileAreReportedMissing) {
  write_product_file("led_conf/v/SIM.yaml",
                     "use_conf_addr: true\nuse_conf_pattern: true\nled_state: {pwr: {off: 3, on: 1}}\n"
                     "led_pattern: {locate: {pwr: \"On\"}}\n");
  tvapi::LedConfig c;
  // The last argument is false for a product file, the kind that reports missing keys.
  ASSERT_EQ(read_led_definition(c, conf_path("v/SIM.yaml"), false), 0);
  EXPECT_TRUE(log.contains("Missing LED config key \"[led_state][pwr][blink]\""));
  EXPECT_TRUE(log.contains("Missing LED config key \"[led_state][attn][off]\""));
  EXPECT_TRUE(log.contains("Missing LED config key \"[led_pattern][locate][attn]\""));
  // The missing blink value is only warned about; it reads as 0 and the call still succeeds.
  EXPECT_EQ(c.pwr_state().at(2), 0u);
  // The file says "On", so the state word is matched without regard to case.
  EXPECT_EQ(c.pattern().at(tvapi::LP_LOCATE).pwr(), tvapi::LS_ON);
  EXPECT_EQ(c.pattern().at(tvapi::LP_LOCATE).attn(), tvapi::LS_OFF);
  // The file names only locate, yet the map is filled for six patterns.
  EXPECT_EQ(c.pattern().size(), 6u);
}

TEST_F(LedConfigTest, SpecialPatternRules) {
  // Each pattern shows one rule. A step is a map with one light as its key and a list of state and
  // duration as its value; locate also shows that the light's name may be in capitals.
  write_product_file("led_conf/v/SIM.yaml",
                     "special_pattern:\n"
                     "  locate: [{pwr: [\"on\", 100]}, {PWR: [\"OFF\", 300]}]\n"
                     "  failure: [{attn: [\"on\", 500]}, {attn: [\"off\", 375]}, {attn: [\"on\", 250]}]\n"
                     "  sparkle: [{attn: [\"Blink\", 1000]}]\n"
                     "  rebuild: [{attn: [\"on\", 250], pwr: [\"on\", 250]}]\n"
                     "  hotspare: [{attn: [\"on\", 250]}, {attn: [\"on\", 250, 3]}]\n"
                     "  missing: [{attn: [\"on\", 0]}, {blue: [\"on\", 125]}]\n");
  tvapi::LedConfig c;
  ASSERT_EQ(read_led_definition(c, conf_path("v/SIM.yaml"), false), 0);
  const auto& locate = c.special_pattern().at(tvapi::LP_LOCATE);
  ASSERT_EQ(locate.pattern_steps_size(), 2);
  // Durations are rounded up to a multiple of 125 ms: 100 becomes 125 and 300 becomes 375.
  EXPECT_EQ(locate.pattern_steps(0).ms(), 125u);
  EXPECT_EQ(locate.pattern_steps(1).ms(), 375u);
  EXPECT_EQ(locate.pattern_steps(1).stat(), tvapi::LS_OFF) << "\"OFF\" and every other word read as off";
  // The steps add up to 500 + 375 + 250 = 1125 ms, so the whole pattern is dropped. The sparkle
  // pattern with exactly 1000 ms is still accepted.
  EXPECT_EQ(c.special_pattern().count(tvapi::LP_FAILURE), 0u);
  EXPECT_TRUE(log.contains("\"failure\" special pattern period exceed 1000ms"));
  EXPECT_EQ(c.special_pattern().at(tvapi::LP_NORMAL).pattern_steps(0).stat(), tvapi::LS_BLINK)
      << "a name that is no pattern is stored for normal";
  // Two lights in one step are not a known format, and the pattern is dropped.
  EXPECT_EQ(c.special_pattern().count(tvapi::LP_REBUILD), 0u);
  EXPECT_TRUE(log.contains("Unknown format of \"rebuild\" special pattern"));
  // One bad step discards the pattern together with its good first step. The log counts steps from
  // 0, so "step1" is the second.
  EXPECT_EQ(c.special_pattern().count(tvapi::LP_HOTSPARE), 0u);
  EXPECT_TRUE(log.contains("Unmatched arg number of \"hotspare\" special pattern step1"));
  const auto& missing = c.special_pattern().at(tvapi::LP_MISSING);
  EXPECT_EQ(missing.pattern_steps(0).ms(), 0u) << "a step of 0 ms is kept with 0";
  // An unknown light does not discard the pattern; its step is kept with the type LT_UNKNOWN.
  EXPECT_EQ(missing.pattern_steps(1).type(), tvapi::LT_UNKNOWN);
}

TEST_F(LedConfigTest, FilesThatDoNotParse) {
  write_product_file("led_conf/v/default.yaml", "vendor: [unclosed\n");
  TarvoLedManager mgr(handle);
  tvapi::LedConfig c;
  EXPECT_EQ(mgr.read_led_config(c), 0) << "a default file alone counts as found even when it does not parse";
  EXPECT_TRUE(log.contains("error Failed to parse " + conf_path("v/default.yaml")));

  write_product_file("led_conf/v/SIM.yaml", "vendor: kept\nproduct: p\nenabled_cmd: c\ninit_all_led: maybe\n");
  tvapi::LedConfig p;
  // The default file is still broken, but the product file is read all the same and its own error
  // is returned. "maybe" is not a boolean, and vendor was read before that point.
  EXPECT_EQ(mgr.read_led_config(p), -5);
  EXPECT_EQ(p.vendor(), "kept") << "fields read before the error stay";
  EXPECT_FALSE(p.init_all_led());

  write_product_file("led_conf/v/SIM.yaml", "led_state: 5\nuse_conf_addr: true\n");
  tvapi::LedConfig q;
  // Reading the file directly keeps the broken default file out of the result.
  EXPECT_EQ(read_led_definition(q, conf_path("v/SIM.yaml"), false), -5) << "an index into a scalar";
}

TEST_F(LedConfigTest, FindingTheDefinitionFile) {
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // relative to led_conf
    std::string vendor_folder;                               // "" keeps "v"
    std::string product;
    int rc;
    std::string path;    // relative to led_conf, when rc is 0
    std::string logged;  // part of a log line
  };
  // The entry holds no condition that the search knows, so it matches any machine.
  const std::string any_index = "index:\n  any:\n    other: 1\n";
  // A file matches when its base name occurs in the product name, as X200 does in "Server X200";
  // an empty base occurs in any name. A matching folder goes before a file of the same name, and
  // its index gives the path from the entry's name: v/X200/any.yaml is returned although the row
  // never writes it. In the row on file order, first fails because "X-1" does not match "Y.*", and
  // second is taken because its four conditions hold.
  const Row rows[] = {
      {"product file", {{"v/X200.yaml", ""}, {"v/Z9.yaml", ""}}, "", "Server X200", 0, "v/X200.yaml", ""},
      {"a file without a base matches any product", {{"v/.yaml-all", ""}}, "", "Q", 0, "v/.yaml-all", ""},
      {"product folder searched through its index", {{"v/X200/index.yaml", any_index}, {"v/X200.yaml", ""}}, "",
       "Server X200", 0, "v/X200/any.yaml", ""},
      {"a product folder's failure is final", {{"v/X200/readme", ""}, {"v/X200.yaml", ""}}, "", "Server X200", -2, "",
       "Missing index.yaml in "},
      {"nothing matches", {{"v/Z9.yaml", ""}}, "", "Server X200", -2, "", ""},
      {"vendor folder in other letter case", {{"v/X200.yaml", ""}}, "V", "Server X200", -2, "", ""},
      {"index without its key", {{"v/X/index.yaml", "other: {}\n"}}, "", "X", -22, "",
       "Invalid index.yaml header format in "},
      {"index not a map", {{"v/X/index.yaml", "index: [a, b]\n"}}, "", "X", -22, "",
       "Invalid index.yaml index format in "},
      {"empty index entry", {{"v/X/index.yaml", "index:\n  a: {}\n"}}, "", "X", -22, "",
       "Invalid index.yaml attribute format in "},
      {"conditions in file order",
       {{"v/X/index.yaml",
         "index:\n  first: {sysinfo: {product_name: \"Y.*\"}}\n  second: {sysinfo: {product_name: \"X.*\", "
         "sys_vendor: \"Simulated.*\"}, cpu_sku: none, cpu_gen: \"Test CPU.*\"}\n"}},
       "", "X-1", 0, "v/X/second.yaml", ""},
      {"no entry matches", {{"v/X/index.yaml", "index:\n  a: {cpu_sku: xcc}\n"}}, "", "X", -2, "",
       "No matched LED config in "},
      {"a bad expression", {{"v/X/index.yaml", "index:\n  a: {cpu_gen: \"(\"}\n"}}, "", "X", -5, "",
       "Failed to parse "},
  };
  // Gives the cpu_gen expressions a known text to match.
  edit_world([](Json& w) { w["cpu"]["brand"] = "Test CPU @ 2.00GHz"; });
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // This removes the vendor list as well, so it is written again for each row.
    fs::remove_all(product_dir() / "led_conf");
    vendors("v", "Simulated Systems");
    // For the "V" row this replaces the mapping to "v", while the row's file stays below v and is
    // not found.
    if (!r.vendor_folder.empty()) vendors(r.vendor_folder, "Simulated Systems");
    for (const auto& [rel, text] : r.files) write_product_file("led_conf/" + rel, text);
    set_vendor("Simulated Systems", r.product);
    tarvo_test::LogCapture capture;
    std::string path;
    // false asks for the product file and not for the default file.
    EXPECT_EQ(find_led_definition(handle, path, false), r.rc) << capture.text();
    if (r.rc == 0) {
      EXPECT_EQ(path, conf_path(r.path));
    }
    if (!r.logged.empty()) {
      EXPECT_TRUE(capture.contains(r.logged)) << capture.text();
    }
    if (r.rc != 0) {
      // No default file either: the whole read fails with the product search's own error.
      TarvoLedManager mgr(handle);
      tvapi::LedConfig c;
      EXPECT_EQ(mgr.read_led_config(c), r.rc);
    }
  }
}

TEST_F(LedConfigTest, VendorList) {
  std::string folder;
  EXPECT_EQ(map_led_vendor("Other Inc.", folder), -2);
  EXPECT_TRUE(log.contains("info Not a LED supported vendor \"Other Inc.\""));
  EXPECT_EQ(map_led_vendor("Simulated Systems", folder), 0);
  EXPECT_EQ(folder, "v");
  fs::remove(product_dir() / "led_conf" / "vendor.yaml");
  // With the folder present, a missing vendor list counts as a parse failure, -5. Once the folder
  // is gone too, the result below is -2, the same as for an unknown vendor.
  EXPECT_EQ(map_led_vendor("Simulated Systems", folder), -5);
  EXPECT_TRUE(log.contains("error Failed to parse " + conf_path("vendor.yaml")));
  fs::remove_all(product_dir() / "led_conf");
  EXPECT_EQ(map_led_vendor("Simulated Systems", folder), -2);
  EXPECT_TRUE(log.contains("info Missing vendor list in "));
  TarvoLedManager mgr(handle);
  tvapi::LedConfig c;
  EXPECT_EQ(mgr.read_led_config(c), -2);
}

TEST_F(LedConfigTest, CpuSkuFromTheUncoreFunction) {
  // All ones must be told apart from a real answer, because they also contain the bits of 0xC0
  // that give "xcc" below.
  EXPECT_EQ(get_cpu_sku(handle), "none") << "the function is not there: all ones";
  struct Row {
    uint8_t byte;
    const char* sku;
  };
  for (const Row& r : {Row{0xC0, "xcc"}, Row{0x40, "mcc"}, Row{0x00, "none"}}) {
    // The simulated config read returns the row's byte first, in place of the all ones of the
    // absent function.
    mp->answer_odd(sim::mp::kPciConfigRead, {r.byte, 0, 0, 0}, 1);
    EXPECT_EQ(get_cpu_sku(handle), r.sku);
  }
}

}  // namespace
}  // namespace ledtest
