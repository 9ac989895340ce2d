// The copy strategy's merged list of followed wallets and its status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/state/state.hpp"
#include "app/strategies/copy_test_util.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::app::strategies {
namespace {

using namespace copy_testing;
using S = CopyTradingStrategy;

// Each address is "0x" and 40 digits, 39 equal letters and a final digit, so it counts as a valid
// wallet. With 39 digits in all it would not, which one case below relies on.
const std::string ST_A = "0x" + std::string(39, 'a') + "1";
const std::string ST_B = "0x" + std::string(39, 'b') + "2";
const std::string ST_C = "0x" + std::string(39, 'c') + "3";
// ST_A with its letters in upper case: normalising it must give ST_A, while a map that stores it
// must keep it.
const std::string ST_A_UPPER = "0x" + std::string(39, 'A') + "1";

// The entry expected for a manual wallet that has no statistics record.
Json manual_entry(const std::string& wallet) {
  return Json{{"proxy_wallet", wallet}, {"tracking_source", "manual"}, {"tracking_note", "Manually added"}};
}

// Each case feeds the static merge directly, so no store, configuration or strategy object is
// involved.
TEST(CopyTrackedWallets, TheMergeKeepsFirstPlacesAndLetsManualBeatWhaleBeatDiscovery) {
  struct Case {
    std::string name;
    Json manual, stats, auto_wallets, whale;
    Json expected;
  };
  Json auto_a = Json{{"proxy_wallet", ST_A}, {"reason", "[SPORTS] x"}, {"adjusted_pnl", 1.0}};
  // The input has no tracking_source; this copy is what the merge must turn it into, with the
  // other keys kept.
  Json auto_a_tagged = auto_a;
  auto_a_tagged["tracking_source"] = "discovery";
  // It already carries the source the merge writes, so the same value serves as input and as
  // expected output.
  Json whale_b = Json{{"proxy_wallet", ST_B}, {"tracking_source", "whale_monitor"},
                      {"tracking_note", "Graduated from Whale Monitor"}};
  // In the whale case discovery gives [B, A] and the monitor [B]: B's entry is replaced but stays
  // first, so the result is B, A. In the case of wallets counted by name, the address with 39
  // digits and "junk" name none, and the map and the text both name A, so four items leave one
  // entry. In the statistics case the record of B goes unused, because B is not in the manual
  // list.
  const std::vector<Case> cases = {
      {"nothing", Json::array(), Json::object(), Json::array(), Json::array(), Json::array()},
      {"auto and manual: the manual entry at the auto entry's place",
       Json::array({ST_C, " " + ST_A_UPPER}), Json::object(), Json::array({auto_a, ST_B}), Json::array(),
       Json::array({manual_entry(ST_A), Json{{"proxy_wallet", ST_B}, {"tracking_source", "discovery"}},
                    manual_entry(ST_C)})},
      {"whale beats discovery, in discovery's place",
       Json::array(), Json::object(), Json::array({Json{{"proxy_wallet", ST_B}}, auto_a}), Json::array({whale_b}),
       Json::array({whale_b, auto_a_tagged})},
      {"a stored text item is normalised; maps without or with a blank wallet and other kinds are left out",
       Json::array({7, Json{{"proxy_wallet", ""}}, nullptr}), Json::object(),
       Json::array({" " + ST_A_UPPER, Json{{"wallet", ST_B}}, Json{{"proxy_wallet", "  "}}, 5, Json::array()}),
       Json::array({ST_C}),
       Json::array({Json{{"proxy_wallet", ST_A}, {"tracking_source", "discovery"}},
                    Json{{"proxy_wallet", ST_C}, {"tracking_source", "whale_monitor"}}})},
      {"a manual item counts as the wallet it names, as the configuration counts it: none for no wallet",
       Json::array({"0x" + std::string(39, 'a'), Json{{"proxy_wallet", " " + ST_A_UPPER}}, "junk", ST_A}),
       Json::object(), Json::array(), Json::array(), Json::array({manual_entry(ST_A)})},
      {"a map item keeps its wallet as stored",
       Json::array(), Json::object(), Json::array({Json{{"proxy_wallet", ST_A_UPPER}}}), Json::array(),
       Json::array({Json{{"proxy_wallet", ST_A_UPPER}, {"tracking_source", "discovery"}}})},
      {"statistics keys override the manual source and note",
       Json::array({Json{{"proxy_wallet", ST_A}}}),
       Json{{ST_A, Json{{"tracking_source", "x"}, {"trade_count", 5}}}, {ST_B, Json{{"trade_count", 9}}}},
       Json::array(), Json::array(),
       Json::array({Json{{"proxy_wallet", ST_A}, {"tracking_source", "x"}, {"tracking_note", "Manually added"},
                         {"trade_count", 5}}})},
      {"statistics that are no map are not copied", Json::array({ST_A}), Json{{ST_A, "junk"}}, Json::array(),
       Json::array(), Json::array({manual_entry(ST_A)})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Arrays compare in order, so a right entry at the wrong place fails too. EXPECT lets the
    // remaining cases run after a failure.
    EXPECT_EQ(S::_merge_tracked_wallets(c.manual, c.stats, c.auto_wallets, c.whale), c.expected);
  }
}

// Adds nothing to the fixture; it gives the status test a suite name of its own.
class CopyStatus : public CopyStrategyTest {};

TEST_F(CopyStatus, TheStatusShowsTheTwelveKeysFromTheFieldsAndTheStores) {
  // With the adaptive rule off the effective interval is the base one, so 3.0 must come back
  // unchanged whatever the idle count of 4 set below.
  service.runtime_config = Json{{"tracked_wallets_manual", Json::array({ST_A})},
                                {"discovery_wallet_interval_hours", 3.0},
                                {"discovery_wallet_adaptive_enabled", false}};
  strategy->_state->set_meta("tracked_wallets_auto", Json::array({ST_B}));
  // The 7 tells the two views apart: the merged list drops it, the stored list shown beside it
  // keeps it.
  const Json followed = Json::array({Json{{"proxy_wallet", ST_C}, {"reason", "r"}}, 7});
  strategy->_state->set_meta("tracked_wallets_whale_monitor", followed);
  // One record for each count; the one without a status counts as monitoring. The keys run C, B,
  // A, so the expected list shows that records keep their stored order and are not sorted by
  // address.
  strategy->_monitor_state->set_meta(
      "records", Json{{ST_C, Json{{"status", "graduated"}}}, {ST_B, Json{{"status", "error"}}}, {ST_A, Json::object()}});
  // Set on the object itself, because the strategy reads its stored values only when it is
  // constructed, which SetUp has already done. The last close signal, the scan result and the
  // discovery scan time are left unset, so that the status must show them as null.
  strategy->_last_wallet_scan_at = 1699999000;
  strategy->_last_copy_signal = Json{{"market_slug", "rain"}};
  strategy->_last_open_copy_positions = 2;
  strategy->_discovery_idle_scan_count = 4;
  strategy->_last_whale_monitor_scan_at = 1699999500;

  const Json status = strategy->get_status();
  // The whole object is compared, so a key added to the status or removed from it fails here until
  // this list follows. The combined list runs B, C, A: discovery, whale monitor, then manual.
  const Json expected = Json{
      {"last_scan_at", 1699999000},
      {"last_wallet_scan_at", 1699999000},
      {"last_copy_signal", Json{{"market_slug", "rain"}}},
      {"last_close_signal", nullptr},
      {"last_copy_scan_result", nullptr},
      {"open_copy_positions", 2},
      {"tracked_wallets_combined",
       Json::array({Json{{"proxy_wallet", ST_B}, {"tracking_source", "discovery"}},
                    Json{{"proxy_wallet", ST_C}, {"reason", "r"}, {"tracking_source", "whale_monitor"}},
                    manual_entry(ST_A)})},
      {"tracked_wallets_whale_monitor", followed},
      {"last_discovery_wallet_scan_at", nullptr},
      {"effective_discovery_wallet_interval_hours", 3.0},
      {"discovery_idle_scan_count", 4},
      {"whale_monitor",
       Json{{"last_scan_at", 1699999500},
            {"records", Json::array({Json{{"status", "graduated"}}, Json{{"status", "error"}}, Json::object()})},
            {"monitoring_count", 1},
            {"graduated_count", 1},
            {"error_count", 1}}}};
  EXPECT_EQ(status, expected);
}

}  // namespace
}  // namespace quillmoor::app::strategies
