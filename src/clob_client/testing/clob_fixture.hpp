/*
 * Gives the tests a ready-made setting: a fake exchange with two markets and books, and clients
 * that talk to it with no key, with a key, or with a key and API credentials. A test class derives
 * from ClobFixture, changes the peer as it needs and asks for the client of the right level.
 * LogCapture stands apart and redirects the root logger into a string for as long as it lives.
 */
#pragma once
// Shared pieces of the order-book client's tests: a fake peer with one
// market, wallet keys, and clients of the three levels pointed at the peer.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <memory>
#include <sstream>
#include <string>

#include "clob_client/client.hpp"
#include "clob_client/testing/fake_clob.hpp"
#include "platform/log/log.hpp"

namespace quillmoor::clob_client::testing {

inline constexpr char KEY[] = "0xac0974bec39a17e36ba4a6b4d238ff944bacb478cbed5efcae784d7bf4f2ff80";
// Has to be the address of KEY: client_l2() gets credentials issued for it, and the peer compares
// it with the signer recovered from an order.
inline constexpr char ADDRESS[] = "0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266";
inline constexpr char OTHER_KEY[] = "0x59c6995e998f97a5a0044966f0945389dc9e86dae88c7a8412f4603b6b78690d";

inline const std::string CONDITION = "0x" + std::string(62, '0') + "c1";
inline const std::string OTHER_CONDITION = "0x" + std::string(62, '0') + "c2";
inline constexpr char YES[] = "1001";
inline constexpr char NO[] = "1002";
inline constexpr char LONE[] = "2001";  // a token of the second market
inline const std::string BUILDER_CODE = "0x" + std::string(62, '0') + "b1";

// Collects the log lines ("LEVEL logger message") written while it lives.
class LogCapture {
 public:
  LogCapture() {
    struct Plain : platform::Formatter {
      std::string format(const platform::LogRecord& r) const override {
        return r.levelname() + " " + r.name + " " + r.message();
      }
    };
    handler_ = std::make_shared<platform::Handler>(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_));
    handler_->set_formatter(std::make_shared<Plain>());
    // Handlers already on the root logger are removed, not remembered, so a second capture cuts
    // off the first.
    platform::clear_root_handlers();
    platform::add_root_handler(handler_);
    platform::root_logger().set_level(platform::Level::DEBUG);
  }
  ~LogCapture() {
    // Must happen before out_ is destroyed, because the sink holds a reference to that stream. The
    // level goes to WARNING, whatever it was before.
    platform::clear_root_handlers();
    platform::root_logger().set_level(platform::Level::WARNING);
  }
  std::string text() const { return out_.str(); }
  bool contains(std::string_view s) const { return text().find(s) != std::string::npos; }

 private:
  std::ostringstream out_;
  std::shared_ptr<platform::Handler> handler_;
};

class ClobFixture : public ::testing::Test {
 protected:
  ClobFixture() {
    // One tick size is text and the other a number, so both forms that the peer accepts for a tick
    // are in use.
    peer.add_market(FakeMarket{.condition_id = CONDITION, .token_ids = {YES, NO}, .tick_size = "0.01"});
    peer.add_market(FakeMarket{.condition_id = OTHER_CONDITION, .token_ids = {LONE}, .tick_size = 0.001});
    // Asks from the highest price down, bids from the lowest up.
    peer.set_book(YES, {{"0.40", "100"}, {"0.45", "100"}}, {{"0.60", "1000"}, {"0.55", "200"}, {"0.50", "100"}});
    // The best price stands last on each side, here bid 0.45 and ask 0.50, since the peer matches
    // from the back of the list.
    peer.set_book(NO, {{"0.40", "100"}, {"0.45", "100"}}, {{"0.60", "1000"}, {"0.55", "200"}, {"0.50", "100"}});
  }

  std::unique_ptr<ClobClient> client_l0() const { return std::make_unique<ClobClient>(peer.url(), POLYGON); }
  std::unique_ptr<ClobClient> client_l1(std::optional<int> signature_type = std::nullopt,
                                        std::optional<std::string> funder = std::nullopt) const {
    return std::make_unique<ClobClient>(peer.url(), POLYGON, KEY, std::nullopt, signature_type, funder);
  }
  std::unique_ptr<ClobClient> client_l2(std::optional<int> signature_type = std::nullopt,
                                        std::optional<std::string> funder = std::nullopt,
                                        std::optional<BuilderConfig> builder_config = std::nullopt,
                                        bool retry_on_error = false, double fee_slippage = 0) {
    // Issuing for the same address again returns the existing credentials, so several clients in
    // one test share one API key and see the same orders.
    return std::make_unique<ClobClient>(peer.url(), POLYGON, KEY, peer.issue_creds(ADDRESS), signature_type, funder,
                                        builder_config, false, retry_on_error, fee_slippage);
  }

  FakeClob peer;
};

}  // namespace quillmoor::clob_client::testing
