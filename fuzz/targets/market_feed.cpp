// The market feed's message handling: any frame (text or bytes) is decoded,
// dispatched and ingested without an error escaping, and every book entry it
// leaves holds a price, a spread that matches its prices and the price reads
// that follow from them.
#include <cmath>
#include <memory>
#include <set>

#include "app/ws_manager.hpp"
#include "fuzz/fuzz.hpp"
#include "platform/loop.hpp"
#include "platform/value/number.hpp"
#include "platform/value/text.hpp"
#include "platform/value/unicode.hpp"

using namespace quillmoor::app;
namespace value = quillmoor::platform::value;

namespace {

std::unique_ptr<RazezozideWSManager> make_feed() {
  auto feed = std::make_unique<RazezozideWSManager>("ws://127.0.0.1:1/ws/market");
  for (const char* type : {"book", "price_change", "last_trade_price", "new_market", "tick_size_change"})
    feed->register_listener(type, [](const Json& message) -> quillmoor::platform::Task<void> {
      FUZZ_CHECK(message.is_object());
      co_return;
    });
  return feed;
}

// Token ids the message may have set, as the book cache keys them.
void collect_tokens(const Json& payload, std::set<std::string>& out) {
  for (const Json* cand : RazezozideWSManager::_iter_book_candidates(payload))
    for (const char* key : {"asset_id", "assetId", "token_id", "tokenId"})
      if (auto it = cand->find(key); it != cand->end()) out.insert(std::string(value::strip(value::to_text(*it))));
}

}  // namespace

FUZZ_TARGET(market_feed) {
  static const bool quiet = (quillmoor::fuzz::quiet_logs(), true);
  (void)quiet;
  if (size == 0) return 0;
  // The first byte picks the frame kind; the rest is the frame.
  const bool binary = data[0] & 1;
  const std::string frame(quillmoor::fuzz::as_text(data + 1, size - 1));
  auto feed = make_feed();
  quillmoor::platform::run_until_complete(feed->_handle_message({frame, binary}));

  Json decoded;
  try {
    decoded = ws_detail::decode_json_message(frame, binary);
  } catch (const std::exception&) {
    FUZZ_CHECK(feed->get_status()["book_cache_size"] == 0);
    return 0;
  }
  std::set<std::string> tokens;
  collect_tokens(decoded, tokens);
  std::size_t found = 0;
  for (const auto& token : tokens) {
    auto e = feed->get_book_snapshot(token);
    if (!e) continue;
    ++found;
    FUZZ_CHECK(e->best_bid || e->best_ask);
    FUZZ_CHECK(!e->best_bid || std::isfinite(*e->best_bid));
    FUZZ_CHECK(!e->best_ask || std::isfinite(*e->best_ask));
    if (e->best_bid && e->best_ask) {
      FUZZ_CHECK(e->spread == value::round_half_even(*e->best_ask - *e->best_bid, 6));
    } else {
      FUZZ_CHECK(!e->spread);
    }
    FUZZ_CHECK(feed->get_price(token, "buy") == e->best_ask);
    FUZZ_CHECK(feed->get_price(token, "sell") == e->best_bid);
  }
  // Nothing is cached under a key the message does not name.
  FUZZ_CHECK(feed->get_status()["book_cache_size"] == found);
  return 0;
}
