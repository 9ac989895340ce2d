// AlertService: live orders whose outcome is unknown: buys watched for their fill, sells pending until resolved.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <exception>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "app/razezozide/razezozide.hpp"
#include "app/service/internal.hpp"
#include "app/service/service.hpp"
#include "app/state/state.hpp"
#include "app/user_ws_manager.hpp"
#include "platform/async_mutex.hpp"
#include "platform/clock.hpp"
#include "platform/loop.hpp"
#include "platform/value/number.hpp"
#include "platform/value/text.hpp"
#include "platform/value/unicode.hpp"
#include "platform/error.hpp"

namespace quillmoor::app {

namespace si = service_internal;
namespace value = platform::value;

namespace {

using WatchedOrder = AlertService::WatchedOrder;
using Watches = std::unordered_map<std::string, std::vector<WatchedOrder>>;

// Holdings and fills below this many shares are none.
constexpr double WATCH_MIN_SHARES = 0.01;

// The watch of `id` among the token's watches, or null.
WatchedOrder* find_watch(Watches& all, const std::string& token_id, std::uint64_t id) {
  auto it = all.find(token_id);
  if (it == all.end()) return nullptr;
  for (auto& order : it->second)
    if (order.id == id) return &order;
  return nullptr;
}

void erase_watch(Watches& all, const std::string& token_id, std::uint64_t id) {
  auto it = all.find(token_id);
  if (it == all.end()) return;
  std::erase_if(it->second, [id](const WatchedOrder& order) { return order.id == id; });
  if (it->second.empty()) all.erase(it);
}

bool is_sell(const WatchedOrder& order) { return order.alert.trade_side == TradeSide::sell; }

std::string described(const WatchedOrder& order) {
  return order.market.slug + " " + order.market.outcome.value();
}

// "order <id>", the id whole for an answer and a decision, or as a log line
// shows it.
std::string order_named(const std::string& order_id, bool for_log) {
  return "order " + (for_log ? razezozide::_shown_order_id(order_id) : order_id);
}

std::string pending_sell_reason(const WatchedOrder& order, bool for_log) {
  const std::string head = "A sell of " + described(order) + " is pending: ";
  if (!order.unknown_since) return head + "its order is being sent.";
  const std::optional<std::string> order_id = order.order_id();
  if (!order_id) return head + "its outcome is unknown and no order id came back; check the exchange.";
  if (order.answered) return head + order_named(*order_id, for_log) + " is not yet filled or cancelled.";
  return head + "its outcome is unknown; check the exchange for " + order_named(*order_id, for_log) + ".";
}

void log_sell_resolved(const WatchedOrder& order, const std::string& how) {
  si::log().info("The pending sell of {} resolved: {}", described(order), how);
}

// A final word on a watched order: its fill (shares above 0, the price when
// known), or its end without one; `how` says what showed it.
struct Settled {
  double shares = 0.0;
  std::optional<double> price;
  std::string how;
};

// The order's trades: those the watch kept and those the feed still holds,
// each once (by UserWSManager::_trade_key).
std::vector<Json> order_trades(const WatchedOrder& order, const UserWSManager* feed, const std::string& order_id) {
  std::map<std::string, Json> by_trade = order.trades;
  if (feed)
    for (Json& trade : feed->get_trade_summaries_for_order(order_id, static_cast<int>(UserWSManager::RECENT_LIMIT)))
      by_trade.try_emplace(UserWSManager::_trade_key(trade), std::move(trade));
  std::vector<Json> trades;
  for (auto& [key, trade] : by_trade) trades.push_back(std::move(trade));
  return trades;
}

// A status as the book and the feed spell it, upper-cased, "CANCELLED" as "CANCELED".
std::string order_status(const Json& record, const char* key) {
  std::string status = value::to_upper(si::member_text(record, key, true));
  if (status == "CANCELLED") status = "CANCELED";
  return status;
}

// What a matched or cancelled order record says, or none for any other
// status: the filled shares (`filled_key`, else the trades, else, for a
// match, the order's shares) and the price (the trades', else the record's).
std::optional<Settled> settled_by_record(const WatchedOrder& order, const Json& record, const char* status_key,
                                         const char* filled_key, double traded, std::optional<double> traded_price,
                                         const std::string& how) {
  const std::string status = order_status(record, status_key);
  if (status != "MATCHED" && status != "CANCELED") return std::nullopt;
  double shares = UserWSManager::_normalize_float(si::member_or_null(record, filled_key)).value_or(0.0);
  if (!(shares > 0.0)) shares = traded;
  if (!(shares > 0.0) && status == "MATCHED") shares = order.order_shares.value_or(0.0);
  std::optional<double> price = traded_price;
  if (!price) price = UserWSManager::_normalize_float(si::member_or_null(record, "price"));
  return Settled{shares, price, how + " " + value::to_lower(status)};
}

// What the user feed shows of the order: its order event matched or
// cancelled, or its trades for all its shares; none before a final word.
std::optional<Settled> settled_on_feed(const WatchedOrder& order, const UserWSManager* feed) {
  const std::optional<std::string> order_id = order.order_id();
  if (!order_id) return std::nullopt;
  const std::vector<Json> trades = order_trades(order, feed, *order_id);
  const double traded = UserWSManager::_traded_shares(trades);
  const std::optional<double> traded_price = UserWSManager::_traded_average_price(trades);
  if (feed)
    if (const std::optional<Json> summary = feed->get_order_summary(*order_id))
      if (auto settled = settled_by_record(order, *summary, "status", "filled_size", traded, traded_price,
                                           "the user feed: its order"))
        return settled;
  if (traded > 0.0 && order.order_shares && traded >= *order.order_shares - WATCH_MIN_SHARES)
    return Settled{traded, traded_price, "the user feed: its trades for its shares"};
  return std::nullopt;
}

// Ends a settled watch: records a buy's fill, or says how a sell resolved
// or a buy ended without one. The watch must already be erased.
void settle(AlertService& service, const WatchedOrder& order, const Settled& settled, const char* seen_on) {
  if (is_sell(order)) {
    log_sell_resolved(order, settled.how);
    // The shares it sold are known to have left the wallet.
    if (settled.shares >= WATCH_MIN_SHARES)
      service._raise_order_baselines(order.market.token_id, -settled.shares, order.id);
    return;
  }
  if (settled.shares >= WATCH_MIN_SHARES) {
    service._record_watched_fill(order, settled.price, settled.shares, seen_on);
    return;
  }
  si::log().info("The order of unknown outcome for {} ended without a fill ({})", described(order), settled.how);
}

// Ends the watch `order`, settled as `settled` says.
void end_settled(AlertService& service, const WatchedOrder& order, const Settled& settled, const char* seen_on) {
  const WatchedOrder watched = order;
  erase_watch(service._watched_orders, watched.market.token_id, watched.id);
  settle(service, watched, settled, seen_on);
  service._store_watched_orders();
}

// The watch of the order `order_id`, or null.
WatchedOrder* watch_of_order(Watches& all, const std::string& order_id) {
  for (auto& [token, orders] : all)
    for (WatchedOrder& order : orders)
      if (order.order_id() == order_id) return &order;
  return nullptr;
}

// Awaits the order's call; the lock it holds is released when the call ends,
// whichever way.
platform::Task<void> call_holding(platform::Task<void> call, platform::AsyncMutex::Guard /*held*/) {
  co_await std::move(call);
}

// Reads the holding of the watched order's token for its baseline until the
// order's call ends (`call_ended` is handed over then), whichever comes first.
platform::Task<void> read_baseline_until(AlertService& service, std::shared_ptr<platform::AsyncMutex> call_ended,
                                         std::string condition_id, std::string token_id, std::uint64_t id) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto holding = service.executor->get_token_holding(condition_id, token_id,
                                                     AlertService::ORDER_BASELINE_READ_SECONDS);
  auto waiting = call_ended->lock();
  auto racing = std::move(holding) || std::move(waiting);
  const std::variant<std::optional<double>, std::monostate> first = co_await std::move(racing);
  if (first.index() == 1) {
    call_ended->unlock();
    co_return;
  }
  if (const std::optional<double> held = std::get<0>(first)) service._take_order_baseline(token_id, id, *held);
}

Json optional_number(const std::optional<double>& v) { return v ? Json(*v) : Json(); }

// A watch as the state keeps it: what it is about and what is known of it.
Json stored_watch(const WatchedOrder& order) {
  Json trades = Json::array();
  for (const auto& [key, trade] : order.trades) trades.push_back(trade);
  const std::optional<std::string> order_id = order.order_id();
  return Json{{"alert", order.alert.to_json()},
              {"market", order.market.to_json()},
              {"details", order.details},
              {"sent_at", order.sent_at},
              {"unknown_since", optional_number(order.unknown_since)},
              {"order_id", order_id ? Json(*order_id) : Json()},
              {"trades", std::move(trades)},
              {"held_before", optional_number(order.held_before)},
              {"order_shares", optional_number(order.order_shares)},
              {"answered", order.answered},
              {"refusal_recorded", order.refusal_recorded},
              {"known_since", order.known_since},
              // null: how far off is not known
              {"doubt", std::isfinite(order.doubt) ? Json(order.doubt) : Json()}};
}

// The watch of a stored one, its answer taken as lost now when it had none
// yet; none for a record that cannot be read.
std::optional<WatchedOrder> restored_watch(const Json& j, std::uint64_t id, double now) {
  if (!j.is_object()) return std::nullopt;
  WatchedOrder order{.id = id,
                     .alert = QuillmoorAlert::from_json(si::member_or_null(j, "alert")),
                     .market = ParsedMarket::from_json(si::member_or_null(j, "market"))};
  if (order.market.token_id.empty()) return std::nullopt;
  order.details = si::member_or_null(j, "details");
  order.sent_at = si::number_or_none(si::member_or_null(j, "sent_at")).value_or(now);
  order.unknown_since = si::number_or_none(si::member_or_null(j, "unknown_since")).value_or(now);
  order.answered_id = si::member_text_or_none(j, "order_id");
  if (const Json& trades = si::member_or_null(j, "trades"); trades.is_array())
    for (const Json& trade : trades) order.trades.insert_or_assign(UserWSManager::_trade_key(trade), trade);
  order.held_before = si::number_or_none(si::member_or_null(j, "held_before"));
  order.order_shares = si::number_or_none(si::member_or_null(j, "order_shares"));
  order.answered = value::truthy(si::member_or_null(j, "answered"));
  order.refusal_recorded = value::truthy(si::member_or_null(j, "refusal_recorded"));
  order.known_since = si::number_or_none(si::member_or_null(j, "known_since")).value_or(0.0);
  if (j.contains("doubt"))
    order.doubt = std::max(0.0, si::number_or_none(j["doubt"]).value_or(std::numeric_limits<double>::infinity()));
  return order;
}

// Whether the book's record is that of the watched order: its id, its token
// and its side are the order's. Any other record (another order's, the
// market's other token, the other side) says nothing of it.
bool record_is_the_order(const WatchedOrder& order, const Json& record, const std::string& order_id) {
  const std::string id = si::member_text(record, "id", true);
  const std::string token = si::member_text(record, "asset_id", true);
  const std::string side = value::to_upper(si::member_text(record, "side", true));
  return value::to_lower(id) == value::to_lower(order_id) && token == order.market.token_id &&
         side == std::string(value_of(order.alert.trade_side));
}

// The book's record of the order, or its failure's text: a lookup that
// fails ends as one that answers (a race against a time-out waits for the
// first branch that ends without an error).
struct BookWord {
  std::optional<Json> record;
  std::optional<std::string> error;
};
platform::Task<BookWord> book_word(std::shared_ptr<RazezozideExecutor> gateway, std::string order_id) {
  BookWord word;
  try {
    auto asking = gateway->get_order(std::move(order_id));
    word.record = co_await std::move(asking);
  } catch (const std::exception& e) {
    if (platform::is_cancellation(e)) throw;
    word.error = platform::error_text(e);
  }
  co_return word;
}

// The book's word on one watched order, asked beside the passes: bounded by
// AlertService::ORDER_LOOKUP_SECONDS, handed to the service unless it has gone.
platform::Task<void> ask_book(AlertService* service, std::shared_ptr<bool> alive,
                              std::shared_ptr<RazezozideExecutor> gateway, std::string token_id, std::uint64_t id,
                              std::string order_id) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::optional<Json> record;
  auto asking = book_word(std::move(gateway), order_id);
  auto racing = std::move(asking) || platform::sleep_seconds(AlertService::ORDER_LOOKUP_SECONDS);
  auto first = co_await std::move(racing);
  if (first.index() == 0) {
    BookWord word = std::get<0>(std::move(first));
    if (word.error)
      si::log().debug("The book could not be asked about {}: {}", order_named(order_id, true), *word.error);
    record = std::move(word.record);
  } else {
    si::log().debug("The book did not answer about {} within {}s", order_named(order_id, true),
                    value::format_number(AlertService::ORDER_LOOKUP_SECONDS));
  }
  if (*alive) service->_book_answered(token_id, id, order_id, std::move(record));
}

// What the positions say a watched buy filled: the rise of its token's
// holding over what the wallet should hold without it, when nothing else
// can change the answer. `below` is how much of the rise may not be its
// (what other unresolved buys may hold, what the expectation may be off),
// `above` how much more it may have bought (what unresolved sells may have
// taken). A rise that leaves no doubt is its fill; one whose least is the
// order's whole size is that; anything else is no answer, and the
// exchange's word decides.
std::optional<double> fill_from_positions(const WatchedOrder& order, double rise, double below, double above) {
  const double least = rise - below;
  if (order.order_shares && least >= *order.order_shares - 1e-9) return *order.order_shares;
  if (rise >= WATCH_MIN_SHARES && below + above < WATCH_MIN_SHARES)
    return order.order_shares ? std::min(rise, *order.order_shares) : rise;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> AlertService::WatchedOrder::order_id() const {
  if (answered_id) return answered_id;
  if (post) return post->order_id();
  return std::nullopt;
}

std::uint64_t AlertService::_begin_order_watch(const QuillmoorAlert& alert, const ParsedMarket& market,
                                               const Json& details, std::shared_ptr<const OrderPost> post) {
  if (market.token_id.empty()) return 0;
  const std::uint64_t id = _next_order_watch_id++;
  _watched_orders[market.token_id].push_back(WatchedOrder{.id = id,
                                                          .alert = alert,
                                                          .market = market,
                                                          .details = details,
                                                          .sent_at = platform::now(),
                                                          .unknown_since = std::nullopt,
                                                          .post = std::move(post),
                                                          .answered_id = std::nullopt,
                                                          .trades = {},
                                                          .held_before = std::nullopt,
                                                          .order_shares = std::nullopt,
                                                          .answered = false,
                                                          .refusal_recorded = false,
                                                          .known_since = 0.0,
                                                          .doubt = 0.0,
                                                          .book_asking = false,
                                                          .book_asked = 0,
                                                          .book_silent = false});
  _store_watched_orders();  // on disk with the signal's mark before the order leaves
  return id;
}

platform::Task<void> AlertService::_order_beside_its_baseline(const QuillmoorAlert& alert, const ParsedMarket& market,
                                                              std::uint64_t watch_id, platform::Task<void> order_call) {
  const std::string condition_id = market.condition_id.value_or("");
  if (alert.trade_side != TradeSide::buy || watch_id == 0 || condition_id.empty() || is_dry_run() ||
      !si::is_set(settings.ziva_funder)) {
    co_await std::move(order_call);
    co_return;
  }
  // The call holds this lock until it ends; the read waits for it beside
  // its request, and whichever ends first ends the other.
  const auto call_ended = std::make_shared<platform::AsyncMutex>();
  call_ended->try_lock();
  auto calling = call_holding(std::move(order_call), platform::AsyncMutex::Guard(call_ended.get()));
  auto reading = read_baseline_until(*this, call_ended, condition_id, market.token_id, watch_id);
  using namespace boost::asio::experimental::awaitable_operators;
  auto both = std::move(calling) && std::move(reading);
  co_await std::move(both);
}

void AlertService::_end_order_watch(const std::string& token_id, std::uint64_t id) {
  erase_watch(_watched_orders, token_id, id);
  _store_watched_orders();
}

void AlertService::_store_watched_orders() {
  // Every watch: one whose order is about to leave or under way (its
  // answer is taken as lost if the program starts again before it comes),
  // and one whose order's fate is open. What the other orders of a token moved
  // (known_since, doubt) is kept as it changes: it changes when the bot
  // records an order of the token, whose decision entry goes to the state
  // in the same write.
  Json stored = Json::array();
  for (const auto& [token, orders] : _watched_orders)
    for (const WatchedOrder& order : orders)
      stored.push_back(stored_watch(order));
  if (stored == _stored_watches) return;
  _stored_watches = stored;
  if (stored.empty() && state->get_meta(AlertService::WATCHED_ORDERS_KEY).is_null()) return;
  state->set_meta(AlertService::WATCHED_ORDERS_KEY, std::move(stored));
}

void AlertService::_restore_watched_orders() {
  // What the orders of the last run moved shortly before this start is not
  // known here: until a listing's lag has passed since the newest of them,
  // any listing may or may not show it.
  const Json decisions = state->get_meta("decision_log");
  if (decisions.is_array())
    for (const Json& entry : decisions)
      if (entry.is_object() && si::member_or_null(entry, "order_id").is_string())
        if (const std::optional<double> at = si::number_or_none(si::member_or_null(entry, "timestamp")))
          _moves_unknown_until = std::max(_moves_unknown_until, *at + WALLET_LISTING_LAG_SECONDS);

  const Json stored = state->get_meta(AlertService::WATCHED_ORDERS_KEY);
  if (!stored.is_array()) return;
  const double now = platform::now();
  for (const Json& entry : stored) {
    std::optional<WatchedOrder> order;
    try {
      order = restored_watch(entry, _next_order_watch_id, now);
    } catch (const std::exception& e) {
      si::log().warning("A watched order kept in the state cannot be read and is dropped: {}", platform::error_text(e));
      continue;
    }
    if (!order) continue;
    ++_next_order_watch_id;
    const std::optional<std::string> order_id = order->order_id();
    const std::string named = order_id ? " (" + order_named(*order_id, true) + ")" : std::string();
    if (is_sell(*order))
      si::log().warning("Watching again since the start: the pending sell of {}{}; no other sell of it is sent "
                        "until it resolves",
                        described(*order), named);
    else
      si::log().warning("Watching again since the start: the order of unknown outcome for {}{}", described(*order),
                        named);
    const std::string token = order->market.token_id;
    _watched_orders[token].push_back(std::move(*order));
  }
}

void AlertService::_take_order_baseline(const std::string& token_id, std::uint64_t id, double held) {
  WatchedOrder* order = find_watch(_watched_orders, token_id, id);
  if (!order) return;
  if (order->post && order->post->posts() > 0) {
    si::log().debug("The holding of {} came after its order was sent: no baseline", described(*order));
    return;
  }
  order->held_before = held;
  // The listing may lag the wallet: what moved shortly before may or may not be in it.
  order->doubt += _recently_moved(token_id);
}

void AlertService::_raise_order_baselines(const std::string& token_id, double shares, std::uint64_t except_id,
                                          bool certain) {
  if (std::abs(shares) >= WATCH_MIN_SHARES) {
    _recently_moved(token_id);  // drops what is older than a listing's lag
    _recent_moves[token_id].emplace_back(platform::now(), std::abs(shares));
  }
  auto it = _watched_orders.find(token_id);
  if (it == _watched_orders.end()) return;
  for (WatchedOrder& order : it->second)
    if (order.id != except_id) {
      if (std::isfinite(shares)) order.known_since += shares;
      if (!certain || !std::isfinite(shares)) order.doubt += std::abs(shares);
    }
  _store_watched_orders();
}

double AlertService::_recently_moved(const std::string& token_id) {
  const double now = platform::now();
  if (now < _moves_unknown_until) return std::numeric_limits<double>::infinity();
  const double since = now - WALLET_LISTING_LAG_SECONDS;
  for (auto& [token, moves] : _recent_moves)
    while (!moves.empty() && moves.front().first <= since) moves.pop_front();
  std::erase_if(_recent_moves, [](const auto& entry) { return entry.second.empty(); });
  auto it = _recent_moves.find(token_id);
  double moved = 0.0;
  if (it != _recent_moves.end())
    for (const auto& [at, shares] : it->second) moved += shares;
  return moved;
}

void AlertService::_watch_unknown_order(const std::string& token_id, std::uint64_t id, Json details,
                                        std::optional<double> order_shares, std::optional<std::string> order_id,
                                        bool answered) {
  WatchedOrder* order = find_watch(_watched_orders, token_id, id);
  if (!order) return;
  order->details = std::move(details);
  order->unknown_since = platform::now();
  order->order_shares = order_shares;
  order->answered = answered;
  if (order_id) order->answered_id = std::move(order_id);
  _store_watched_orders();
  // The feed may have told its end while the post was under way.
  const std::shared_ptr<const UserWSManager> feed = user_ws_manager;
  if (const std::optional<Settled> settled = settled_on_feed(*order, feed.get())) {
    end_settled(*this, *order, *settled, "the user feed");
    return;
  }
  const std::optional<std::string> named = order->order_id();
  const std::string what =
      named ? order_named(*named, true) : std::string(is_sell(*order) ? "its order of unknown outcome" : "");
  if (is_sell(*order)) {
    si::log().warning("The sell of {} is pending until {} resolves", described(*order), what);
    return;
  }
  si::log().warning("Watching for the fill of the order of unknown outcome for {} for {}s{}", described(*order),
                    value::format_fixed(UNKNOWN_ORDER_WATCH_SECONDS, 0), named ? " (" + what + ")" : "");
}

std::optional<AlertService::PendingSellRefusal> AlertService::_pending_sell_refusal(const ParsedMarket& market,
                                                                                   std::uint64_t own_id) const {
  auto it = _watched_orders.find(market.token_id);
  if (it == _watched_orders.end()) return std::nullopt;
  for (const WatchedOrder& order : it->second)
    if (is_sell(order) && order.id != own_id) return PendingSellRefusal{pending_sell_reason(order, false), pending_sell_reason(order, true),
                                                  order.id};
  return std::nullopt;
}

bool AlertService::_first_refusal_recorded(const std::string& token_id, std::uint64_t watch_id) {
  WatchedOrder* order = find_watch(_watched_orders, token_id, watch_id);
  if (!order) return true;
  const bool first = !std::exchange(order->refusal_recorded, true);
  if (first) _store_watched_orders();
  return first;
}

void AlertService::_on_user_trade(const Json& trade) {
  try {
    const std::string order_id = si::member_text(trade, "order_id", true);
    const std::optional<double> size = si::number_or_none(si::member_or_null(trade, "size"));
    if (order_id.empty() || !size || !(*size > 0.0)) return;
    WatchedOrder* order = watch_of_order(_watched_orders, order_id);
    if (!order) return;
    order->trades.insert_or_assign(UserWSManager::_trade_key(trade), trade);
    if (!order->unknown_since) return;  // the answer may still come: it decides
    _store_watched_orders();
    const std::shared_ptr<const UserWSManager> feed = user_ws_manager;
    if (const std::optional<Settled> settled = settled_on_feed(*order, feed.get()))
      end_settled(*this, *order, *settled, "the user feed");
  } catch (const std::exception& e) {
    si::log().warning("Could not match a user-feed trade to a watched order: {}", platform::error_text(e));
  }
}

void AlertService::_on_user_order(const Json& summary) {
  try {
    const std::string order_id = si::member_text(summary, "order_id", true);
    if (order_id.empty()) return;
    WatchedOrder* order = watch_of_order(_watched_orders, order_id);
    if (!order || !order->unknown_since) return;  // the answer may still come: it decides
    const std::shared_ptr<const UserWSManager> feed = user_ws_manager;
    const std::vector<Json> trades = order_trades(*order, feed.get(), order_id);
    if (const std::optional<Settled> settled =
            settled_by_record(*order, summary, "status", "filled_size", UserWSManager::_traded_shares(trades),
                              UserWSManager::_traded_average_price(trades), "the user feed: its order"))
      end_settled(*this, *order, *settled, "the user feed");
  } catch (const std::exception& e) {
    si::log().warning("Could not match a user-feed order to a watched order: {}", platform::error_text(e));
  }
}

void AlertService::_ask_book_about_watched_orders() {
  // The watches asked longest ago go first (never asked first of all), so
  // that no watch waits behind the others for a free lookup.
  std::size_t in_flight = 0;
  std::vector<std::pair<std::string, WatchedOrder*>> waiting;
  for (auto& [token, orders] : _watched_orders)
    for (WatchedOrder& order : orders) {
      in_flight += order.book_asking;
      if (!order.unknown_since || order.book_asking) continue;
      if (!order.order_id()) {
        order.book_silent = true;  // the book cannot be asked about an order without an id
        continue;
      }
      waiting.emplace_back(token, &order);
    }
  std::stable_sort(waiting.begin(), waiting.end(),
                   [](const auto& a, const auto& b) { return a.second->book_asked < b.second->book_asked; });
  for (auto& [token, order] : waiting) {
    if (in_flight >= MAX_ORDER_LOOKUPS) break;
    order->book_asking = true;
    order->book_asked = ++_book_lookups_asked;
    ++in_flight;
    _order_lookup_tasks.registry.spawn("order_lookup", ask_book(this, _order_lookup_tasks.service_alive, executor,
                                                                token, order->id, *order->order_id()));
  }
}

std::size_t AlertService::_order_lookups_in_flight() const { return _order_lookup_tasks.registry.size(); }

void AlertService::_book_answered(const std::string& token_id, std::uint64_t id, const std::string& order_id,
                                  std::optional<Json> record) {
  WatchedOrder* order = find_watch(_watched_orders, token_id, id);
  if (!order) return;  // settled meanwhile (by the feed, the positions)
  order->book_asking = false;
  if (record && !record_is_the_order(*order, *record, order_id)) {
    si::log().warning("The book's answer about {} is the record of another order; it is not taken as its word",
                      order_named(order_id, true));
    record.reset();
  }
  const std::shared_ptr<const UserWSManager> feed = user_ws_manager;
  const std::vector<Json> trades = order_trades(*order, feed.get(), order_id);
  const double traded = UserWSManager::_traded_shares(trades);
  const std::optional<double> traded_price = UserWSManager::_traded_average_price(trades);
  const char* seen_on = "the book";
  std::optional<Settled> settled;
  if (record)
    settled = settled_by_record(*order, *record, "status", "size_matched", traded, traded_price,
                                "the book: " + order_named(order_id, true));
  // Without the book's final word, the trades the feed reported by now are
  // the market order's fill: it never rests on the book.
  if (!settled && traded > 0.0) {
    settled = Settled{traded, traded_price, "the user feed: its trades"};
    seen_on = "the user feed";
  }
  if (settled) {
    end_settled(*this, *order, *settled, seen_on);
    return;
  }
  order->book_silent = true;  // the positions may speak for it now
}

void AlertService::_check_watched_orders(const std::vector<Position>& positions) {
  if (_watched_orders.empty()) return;

  // The wallet's holding by token, with the first position's average price;
  // the paper account's positions never count.
  struct Holding {
    double shares = 0.0;
    double avg_price = 0.0;
  };
  const bool live = !is_dry_run();
  std::unordered_map<std::string, Holding> held;
  if (live)
    for (const Position& p : positions) {
      if (!p.token_id) continue;
      auto [entry, first] = held.try_emplace(std::string(value::strip(*p.token_id)));
      if (first) entry->second.avg_price = p.avg_price;
      entry->second.shares += p.size;
    }

  const double now = platform::now();
  struct Fill {
    WatchedOrder order;
    double price;
    double shares;
  };
  std::vector<Fill> filled;
  std::vector<WatchedOrder> expired;
  std::vector<std::pair<WatchedOrder, const char*>> sold_out;
  for (auto& [token, orders] : _watched_orders) {
    auto found = held.find(token);
    const Holding holding = found == held.end() ? Holding{} : found->second;
    // What the listing may or may not show of the token's recent moves.
    const double lagging = live ? _recently_moved(token) : 0.0;
    double claimed = 0.0;  // one rise of the holding, one order: the shares claimed in this pass
    std::set<std::uint64_t> claimants;
    // A holding below what a watched buy's baseline and the fills known
    // since expect, whatever their doubt, fell by pending sells (a buy only
    // raises it): the oldest pending sells whose shares account for the
    // fall are sold, and what the buys expect falls with them.
    double sold = 0.0;
    std::set<std::uint64_t> fallen;
    const auto reference = std::find_if(orders.begin(), orders.end(), [](const WatchedOrder& o) {
      return !is_sell(o) && o.unknown_since && o.held_before && o.book_silent;
    });
    if (live && reference != orders.end()) {
      const double expected = *reference->held_before + reference->known_since - reference->doubt - lagging;
      for (const WatchedOrder& order : orders)
        if (is_sell(order) && order.unknown_since && order.order_shares && *order.order_shares > 0.0 &&
            holding.shares < expected - sold - WATCH_MIN_SHARES) {
          fallen.insert(order.id);
          sold += *order.order_shares;
        }
    }
    // What each unresolved order of the token may have moved: a buy up to
    // its shares, a sell down by its shares (none known: any). Orders not
    // yet sent moved nothing.
    struct Mover {
      std::uint64_t id;
      bool sell;
      double shares;
    };
    std::vector<Mover> movers;
    for (const WatchedOrder& other : orders) {
      if (!other.unknown_since && !(other.post && other.post->posts() > 0)) continue;
      std::optional<double> shares = other.order_shares;
      if (!shares && other.post) shares = other.post->order_shares();
      movers.push_back({other.id, is_sell(other), shares ? *shares : std::numeric_limits<double>::infinity()});
    }
    std::erase_if(orders, [&](const WatchedOrder& order) {
      if (!order.unknown_since) return false;  // its answer may still come
      if (is_sell(order) && live && holding.shares < WATCH_MIN_SHARES) {
        sold_out.emplace_back(order, "the positions no longer hold its token");
        return true;
      }
      if (fallen.contains(order.id)) {
        sold_out.emplace_back(order, "the positions fell by its shares");
        return true;
      }
      // The positions speak for an order only once the book has had no word on it.
      if (!is_sell(order) && live && order.held_before && order.book_silent) {
        const double rise = holding.shares - (*order.held_before + order.known_since - sold + claimed);
        double below = order.doubt + lagging;  // how much of the rise may not be its
        double above = order.doubt + lagging;  // how much more it may have bought
        for (const Mover& other : movers)
          if (other.id != order.id && !claimants.contains(other.id)) (other.sell ? above : below) += other.shares;
        if (const std::optional<double> shares = fill_from_positions(order, rise, below, above)) {
          filled.push_back({order, holding.avg_price, *shares});
          claimed += *shares;
          claimants.insert(order.id);
          return true;
        }
      }
      // A sell's end counts from its send; a buy's from its lost answer.
      const double since = is_sell(order) ? order.sent_at : *order.unknown_since;
      if (now - since < UNKNOWN_ORDER_WATCH_SECONDS) return false;
      expired.push_back(order);
      return true;
    });
  }
  std::erase_if(_watched_orders, [](const auto& entry) { return entry.second.empty(); });
  _store_watched_orders();

  // A pending sell the positions resolved sold what its shares say, as far
  // as the positions can tell: the other watches count it, with its doubt
  // (without its shares, how much it sold is not known at all).
  for (const auto& [order, how] : sold_out) {
    log_sell_resolved(order, how);
    const double shares = order.order_shares ? *order.order_shares : std::numeric_limits<double>::infinity();
    if (shares >= WATCH_MIN_SHARES) _raise_order_baselines(order.market.token_id, -shares, order.id, false);
  }
  for (const Fill& fill : filled) _record_watched_fill(fill.order, fill.price, fill.shares, "the positions");
  for (const WatchedOrder& order : expired) {
    const std::optional<std::string> order_id = order.order_id();
    const std::string check =
        order_id ? "check the exchange for " + order_named(*order_id, true) : std::string("check the exchange");
    if (is_sell(order))
      si::log().warning("No fill seen within {}s for the pending sell of {}; it holds no close back any more: {}",
                        value::format_fixed(UNKNOWN_ORDER_WATCH_SECONDS, 0), described(order), check);
    else
      si::log().warning("No fill seen within {}s for the order of unknown outcome for {}; {}",
                        value::format_fixed(UNKNOWN_ORDER_WATCH_SECONDS, 0), described(order), check);
  }
}

void AlertService::_record_watched_fill(const WatchedOrder& order, std::optional<double> price, double shares,
                                        const char* seen_on) {
  // Never more than the order could have bought: the rest is not the bot's.
  if (order.order_shares && shares > *order.order_shares) shares = *order.order_shares;
  const double fill_price = price.value_or(0.0);
  si::log().warning("The order of unknown outcome for {} filled: {} shares at {} (seen on {})", described(order),
                    value::format_number(value::round_half_even(shares, 6)),
                    fill_price > 0.0 ? value::format_number(fill_price) : std::string("no known price"), seen_on);
  // Every other watched order of the token now knows these shares are this one's.
  _raise_order_baselines(order.market.token_id, shares, order.id);
  // Recorded as the filled buy would have been, at the fill's price and size.
  QuillmoorAlert alert = order.alert;
  Json details = order.details;
  details["order_fill_seen_on"] = seen_on;
  details["order_fill_price"] = fill_price;
  details["share_size"] = value::round_half_even(shares, 6);
  if (fill_price > 0.0) {
    alert.max_price = fill_price;
    details["usd_size"] = value::round_half_even(shares * fill_price, 6);
  }
  try {
    // A live order: its record joins the live records, also while paper
    // trading runs since a switch.
    _store_in_live_records([&] { _record_copied_position_if_needed(alert, details); });
    Json entry = si::market_entry("open", alert, order.market);
    entry["reason"] = std::string("Order filled after its outcome was unknown (seen on ") + seen_on + ").";
    entry["details"] = details;
    const std::optional<std::string> order_id = order.order_id();
    entry["order_id"] = order_id ? Json(*order_id) : Json();
    record_decision(std::move(entry));
  } catch (const std::exception& e) {
    si::log().warning("Could not record the fill of the order of unknown outcome for {}: {}", described(order),
                      platform::error_text(e));
  }
}

}  // namespace quillmoor::app
