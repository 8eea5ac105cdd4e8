// What ConfigEdit may store in the LED definition and the SED key map: each text field and count has
// a bound, a call beyond it is refused naming the field, and the largest configuration the bounds
// allow still fits the drives' metadata area with room to spare.

#include <functional>
#include <string>

#include "core/config_bounds.h"
#include "core/core_fixture.h"
#include "tvshared/display_text.h"
#include "tvshared/metadata_header.h"
#include "tvshared/model_limits.h"

namespace coretest {
namespace {

namespace cb = config_bounds;

class ConfigBounds : public CoreFixture {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    ASSERT_EQ(start_service(), 0);
    // The worker's first pass runs as soon as it starts, not on the clock, and its kick has the GPU
    // thread record the groups and save the configuration. Once the worker sleeps on the clock,
    // which these tests do not move, nothing but the calls saves.
    ASSERT_TRUE(clock->wait_for_sleepers(1));
  }
  static void add_keys(tvapi::SedConfig& sed, const std::string& guid, int ranges, std::size_t key_length) {
    auto& key = (*sed.mutable_key_map())[guid];
    for (int r = 0; r < ranges; ++r) (*key.mutable_range_key())[uint32_t(r)] = std::string(key_length, 'k');
  }
  static std::string guid(int i, std::size_t length = 40) {
    std::string g = "nqn.2014-08.org.nvmexpress:uuid:" + std::to_string(i) + "-";
    g.resize(std::max(length, g.size()), 'x');
    return g;
  }
};

TEST_F(ConfigBounds, EditsBeyondABoundAreRefusedAndStoreNothing) {
  // A stored key map the counts below add to.
  tvapi::SedConfig stored;
  for (int i = 0; i < cb::kMaxSedGuids - 1; ++i) add_keys(stored, guid(i), 1, 8);
  add_keys(stored, guid(0), cb::kMaxSedRanges, 8);
  ASSERT_TRUE(config_edit(tvapi::CT_SED, [&](auto& r) { *r.mutable_sed_conf() = stored; }).ok());

  const struct {
    const char* name;
    tvapi::ConfigType type;
    std::function<void(tvapi::ConfigEditRequest&)> fill;
    std::string message;
  } cases[] = {
      {"LED vendor of 2.5 MB", tvapi::CT_LED,
       [](auto& r) { r.mutable_led_conf()->set_vendor(std::string(2621440, 'v')); },
       "Invalid LED config: vendor has 2621440 bytes; at most 4096 are allowed"},
      {"LED reset pattern", tvapi::CT_LED,
       [](auto& r) { r.mutable_led_conf()->set_reset_pattern_before_set(std::string(cb::kMaxLedText + 1, 'r')); },
       "Invalid LED config: reset_pattern_before_set has 4097 bytes; at most 4096 are allowed"},
      {"LED slots", tvapi::CT_LED,
       [](auto& r) {
         for (int i = 0; i <= cb::kMaxLedSlots; ++i) r.mutable_led_conf()->add_led_bdf(uint32_t(i));
       },
       "Invalid LED config: led_bdf has 257 entries; at most 256 are allowed"},
      {"LED map", tvapi::CT_LED,
       [](auto& r) {
         for (int i = 0; i <= cb::kMaxLedMapEntries; ++i) (*r.mutable_led_conf()->mutable_pwr_state())[i] = 1;
       },
       "Invalid LED config: pwr_state has 17 entries; at most 16 are allowed"},
      {"LED pattern steps", tvapi::CT_LED,
       [](auto& r) {
         auto& steps = (*r.mutable_led_conf()->mutable_special_pattern())[3];
         for (int i = 0; i <= cb::kMaxLedPatternSteps; ++i) steps.add_pattern_steps()->set_ms(500);
       },
       "Invalid LED config: special_pattern 3 has 257 steps; at most 256 are allowed"},
      {"SED key", tvapi::CT_SED, [](auto& r) { add_keys(*r.mutable_sed_conf(), guid(1), 1, cb::kMaxSedKeyLength + 1); },
       "Invalid SED config: the SED key for " + guid(1) + " range 0 has 257 bytes; at most 256 are allowed"},
      {"empty SED key", tvapi::CT_SED, [](auto& r) { add_keys(*r.mutable_sed_conf(), guid(1), 1, 0); },
       "Invalid SED config: the SED key for " + guid(1) + " range 0 is empty"},
      {"SED ranges beyond the stored ones", tvapi::CT_SED,
       [](auto& r) {
         auto& key = (*r.mutable_sed_conf()->mutable_key_map())[guid(0)];
         (*key.mutable_range_key())[99] = "k";
       },
       "Invalid SED config: " + guid(0) + " would have SED keys for 17 ranges; at most 16 are allowed"},
      {"SED GUIDs beyond the stored ones", tvapi::CT_SED,
       [](auto& r) {
         add_keys(*r.mutable_sed_conf(), guid(100), 1, 8);
         add_keys(*r.mutable_sed_conf(), guid(101), 1, 8);
       },
       "Invalid SED config: the SED key map would hold 65 GUIDs; at most 64 are allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t epoch = file_config().config_epoch();
    const grpc::Status st = config_edit(c.type, c.fill);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(st.error_message(), c.message);
    std::lock_guard l(service->service_lock());
    EXPECT_EQ(file_config().config_epoch(), epoch) << "nothing saved";
    EXPECT_FALSE(config->message().has_led_conf() && !config->message().led_conf().vendor().empty());
    EXPECT_EQ(config->message().sed_conf().key_map_size(), cb::kMaxSedGuids - 1);
  }
  // At the bounds an edit is taken.
  EXPECT_TRUE(config_edit(tvapi::CT_SED, [&](auto& r) { add_keys(*r.mutable_sed_conf(), guid(100, tvshared::kMaxDriveIdLength), 1, cb::kMaxSedKeyLength); }).ok());
}

// A drive create restricted below the smallest data area, and exclusions of groups the model cannot
// hold, are refused before anything is stored: either would stop every later save.
TEST_F(ConfigBounds, RestrictedSizeAndExcludedGroupsAreBounded) {
  auto create = [&](uint64_t restricted, tvapi::PhysicalDriveCreateReply& reply) {
    tvapi::PhysicalDriveCreateRequest req;
    req.add_nvme_devs("tarvo.fake:small");
    req.set_restricted_size(restricted);
    return with_clock([&] { return GUARDED(PhysicalDriveCreate)(nullptr, req, &reply); });
  };
  for (uint64_t size : {uint64_t(512), tvshared::kMinRestrictedSize - 1}) {
    SCOPED_TRACE(size);
    tvapi::PhysicalDriveCreateReply reply;
    const grpc::Status st = create(size, reply);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(reply.pds_size(), 0);
    EXPECT_TRUE(service->pd_map().empty());
  }
  tvapi::PhysicalDriveCreateReply made;
  ASSERT_TRUE(create(tvshared::kMinRestrictedSize, made).ok());
  ASSERT_EQ(made.pds_size(), 1);
  EXPECT_EQ(made.pds(0).code(), 0) << made.pds(0).error_message();

  auto exclude = [&](const std::vector<uint32_t>& ids) {
    tvapi::CCSetExcludedDGsRequest req;
    for (uint32_t id : ids) req.add_dg_ids(id);
    tvapi::Void reply;
    return GUARDED(CCSetExcludedDGs)(nullptr, req, &reply);
  };
  auto excluded = [&] {
    tvapi::CCDescribeReply reply;
    EXPECT_TRUE(GUARDED(CCDescribe)(nullptr, tvapi::Void(), &reply).ok());
    return std::vector<uint32_t>(reply.excluded_dgs().begin(), reply.excluded_dgs().end());
  };
  ASSERT_TRUE(exclude({3, 1, 3}).ok());
  std::vector<uint32_t> many;
  for (uint32_t i = 0; i < 1200000; ++i) many.push_back(i);
  for (const auto& ids : {std::vector<uint32_t>{4}, std::vector<uint32_t>{0, 0xFFFFFFFFu}, many}) {
    const grpc::Status st = exclude(ids);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(excluded(), (std::vector<uint32_t>{1, 3}));
  }
  EXPECT_EQ(exclude({4}).error_message(), "Invalid DG ID 4: drive group IDs are 0 to 3");
  // Repeats of the IDs the model holds count once.
  std::vector<uint32_t> repeated;
  for (int i = 0; i < 100000; ++i) repeated.push_back(uint32_t(i % tvshared::kMaxDgs));
  ASSERT_TRUE(exclude(repeated).ok());
  EXPECT_EQ(excluded(), (std::vector<uint32_t>{0, 1, 2, 3}));
  std::lock_guard l(service->service_lock());
  EXPECT_EQ(file_config().cc_conf().excluded_dgs_size(), tvshared::kMaxDgs);
}

// The largest configuration of the model (32 drives, 4 groups of 8 virtual drives) with the largest
// LED definition and SED key map the bounds allow fits the copy region at most half full.
TEST_F(ConfigBounds, TheLargestConfigurationFitsTheCopyRegionWithRoom) {
  // Every SED key, sealed as the store keeps them, through the call.
  for (int i = 0; i < cb::kMaxSedGuids; ++i) {
    ASSERT_TRUE(config_edit(tvapi::CT_SED, [&](auto& r) {
                  add_keys(*r.mutable_sed_conf(), guid(i, tvshared::kMaxDriveIdLength), cb::kMaxSedRanges,
                           cb::kMaxSedKeyLength);
                }).ok());
  }
  std::lock_guard l(service->service_lock());
  tvapi::TarvoConfig& conf = config->mutable_message();
  tvapi::LedConfig& led = *conf.mutable_led_conf();
  for (auto* text : {led.mutable_vendor(), led.mutable_product(), led.mutable_enabled_cmd(),
                     led.mutable_reset_pattern_before_set()})
    *text = std::string(cb::kMaxLedText, 't');
  for (int i = 0; i < cb::kMaxLedSlots; ++i) {
    led.add_led_bdf(0xFFFFFFFFu);
    led.add_led_domain(0xFFFFFFFFu);
  }
  for (int k = 0; k < cb::kMaxLedMapEntries; ++k) {
    (*led.mutable_pwr_state())[k] = 0xFFFFFFFFu;
    (*led.mutable_attn_state())[k] = 0xFFFFFFFFu;
    (*led.mutable_amd_sgpio_blink_rate())[k] = 0xFFFFFFFFu;
    (*led.mutable_pattern())[k].set_pwr(tvapi::LS_BLINK);
    (*led.mutable_amd_sgpio_blink_pattern())[k].set_error(0xFFFFFFFFu);
    auto& steps = (*led.mutable_special_pattern())[k];
    for (int s = 0; s < cb::kMaxLedPatternSteps; ++s) {
      auto* step = steps.add_pattern_steps();
      step->set_type(tvapi::LT_ATTN);
      step->set_stat(tvapi::LS_BLINK);
      step->set_ms(0xFFFFFFFFu);
    }
  }
  for (int i = 0; i < 32; ++i) {
    tvapi::PhysicalDriveConfig& pd = (*conf.mutable_pd_map_v3())[i];
    pd.set_pd_id(i);
    pd.set_dg_id(i / 8);
    pd.set_guid(guid(i, 223));
    pd.set_flags(0xFFFFFFFFu);
    pd.set_rebuild_pos(~0ull);
    pd.set_uuid(~0ull);
    pd.set_restricted_nr_sects(~0ull);
  }
  for (int d = 0; d < 4; ++d) {
    tvapi::DriveGroupConfig& dg = (*conf.mutable_dg_map())[d];
    dg.set_dg_id(d);
    dg.set_block_num(~0ull);
    dg.set_uuid(~0ull);
    for (int m = 0; m < 8; ++m) (*dg.mutable_physical_drives_map())[m] = guid(d * 8 + m, 223);
    for (int v = 0; v < 8; ++v) {
      tvapi::VirtualDriveConfig& vd = (*dg.mutable_virtual_drives_map())[v];
      vd.set_vd_id(v);
      vd.set_nqn("nqn.2022-01.com.tarvoraid:QVR0001" + std::string(200, 's'));
      vd.set_model("QVR0001");
      vd.set_serial(std::string(20, 's'));
      vd.set_block_num(~0ull);
      vd.set_block_offset(~0ull);
      vd.set_uuid(~0ull);
    }
    (*conf.mutable_hotspares())[d].add_pd_guids(guid(d, 223));
  }
  const std::size_t region = tvshared::kMetadataRegions[tvshared::kMetadataRegionConfig].length;
  EXPECT_LE(conf.ByteSizeLong(), region / 2) << "of " << region;
}

}  // namespace
}  // namespace coretest
