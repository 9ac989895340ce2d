/*
 * A lookup written as a switch: each supported chain id builds its whole address set from
 * literals, with no state kept between calls. Supporting another chain means adding a case.
 */
#include "clob_client/config.hpp"

#include <stdexcept>
#include <string>

namespace quillmoor::clob_client {

ContractConfig get_contract_config(std::int64_t chain_id) {
  switch (chain_id) {
    case POLYGON:
      // Each field is Required, so an address left out of this list fails to compile instead of
      // reaching a caller empty.
      return ContractConfig{
          .exchange = "0x4bFb41d5B3570DeFd03C39a9A4D8dE6Bd8B8982E",
          .neg_risk_adapter = "0xd91E80cF2E7be2e162c6513ceD06f1dD0dA35296",
          .neg_risk_exchange = "0xC5d563A36AE78145C45a50134d48A1215220f80a",
          .collateral = "0xC011a7E12a19f7B1f670d46F03B03f3342E82DFB",
          .conditional_tokens = "0x4D97DCd97eC945f40cF65F87097ACe5EA0476045",
          .exchange_v2 = "0xE111180000d2663C0091e4f400237545B87B996B",
          .neg_risk_exchange_v2 = "0xe2222d279d744050d28e00520010520000310F59",
      };
    // Only exchange and conditional_tokens differ from the Polygon set, and a test pins that.
    case AMOY:
      return ContractConfig{
          .exchange = "0xdFE02Eb6733538f8Ea35D585af8DE5958AD99E40",
          .neg_risk_adapter = "0xd91E80cF2E7be2e162c6513ceD06f1dD0dA35296",
          .neg_risk_exchange = "0xC5d563A36AE78145C45a50134d48A1215220f80a",
          .collateral = "0xC011a7E12a19f7B1f670d46F03B03f3342E82DFB",
          .conditional_tokens = "0x69308FB512518e39F9b16112fA8d994F4e2Bf8bB",
          .exchange_v2 = "0xE111180000d2663C0091e4f400237545B87B996B",
          .neg_risk_exchange_v2 = "0xe2222d279d744050d28e00520010520000310F59",
      };
    default:
      throw std::runtime_error("Invalid chain_id: " + std::to_string(chain_id));
  }
}

}  // namespace quillmoor::clob_client
