#pragma once
// The order executor: the one road by which a live order reaches the
// exchange. It resolves the order's market once more through the market
// gateway, places a market order through the gateway's order-book client
// (fill-or-kill first, one fill-and-kill retry after 0.5 s when the exchange
// says the order could not be filled) and follows its fill on the user feed
// when there is one. Paper trades never reach it.
//
// It keeps no state of its own: every call works on its own values, so calls
// for different requests may overlap. Everything runs on the event loop; only
// the order-book client's blocking post runs on the worker pool (through the
// gateway's retry wrapper, which never posts an order twice).
#include <memory>
#include <optional>
#include <string>

#include "app/models.hpp"
#include "platform/task.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::app {

class OrderPost;
class RazezozideExecutor;
class UserWSManager;

class OrderExecutor {
 public:
  // Keeps the gateway and the user feed (null when the alert service has
  // none: fills are then not confirmed from the feed). Opens nothing.
  OrderExecutor(std::shared_ptr<RazezozideExecutor> razezozide_exec, std::shared_ptr<UserWSManager> user_ws_manager);
  virtual ~OrderExecutor() = default;
  OrderExecutor(const OrderExecutor&) = delete;
  OrderExecutor& operator=(const OrderExecutor&) = delete;

  // The whole road of one order. Answers "failed" when the market cannot be
  // resolved ("Market resolution failed: <error>", nothing placed) or the
  // exchange refused the order in its answer: without an order id ("No order
  // ID returned from CLOB") or, with one, in so many words ({"success":
  // false, "errorMsg": <text>, "orderID": ...}: "Order refused by CLOB:
  // <text>", with that id; the answer's own word that nothing was placed
  // holds). "placed" when the order is placed and no fill is awaited (no
  // wait asked, or no user feed); else what the feed shows before the
  // deadline ("filled", "partial_fill", "rejected"), the order's trades at
  // the deadline ("partial_fill"), or "timeout". The order is known by its
  // own id from the moment it is signed: `post` (when given) is told the
  // hash of each order right before its post is sent; an answer that names
  // another id is taken at its word, and the difference is logged once as a
  // warning. Every error raised while placing reaches the caller unchanged:
  // one before any post was sent is the gateway's OrderNotSent, an answer
  // that was lost or cannot be read its OrderOutcomeUnknown. Virtual: the
  // alert pipeline's tests script it.
  virtual platform::Task<OrderResult> execute(OrderRequest request, std::shared_ptr<OrderPost> post = nullptr);

  // The gateway's redemption and merge of a market, answered unchanged.
  platform::Task<platform::value::Json> redeem(std::string condition_id);
  platform::Task<platform::value::Json> merge(std::string condition_id, double size);

  // ---- steps, open to tests ----

  // The alert the market is resolved and the order placed for: critical,
  // the request's fields, the question falling back to the market slug, the
  // USD size only for a buy and the share size only for a sell.
  static QuillmoorAlert _build_alert(const OrderRequest& request);
  // Places the market order: USD (usd_size, else the setting
  // default_usd_size) for a buy, shares for a sell; the market's missing tick
  // size is filled from the book. Fill-or-kill only for exactly "FOK", else
  // fill-and-kill. std::invalid_argument "share_size must be positive when
  // trade_side=SELL." before any request; the gateway's client is taken
  // before the book is read, so its errors ("ZIVA_PRIVATE_KEY is required
  // when DRY_RUN=false.") also come before any request to the order book.
  // Answers the exchange's answer.
  platform::Task<platform::value::Json> _place_order(QuillmoorAlert alert, ParsedMarket& market,
                                                     std::string order_type_str,
                                                     std::shared_ptr<OrderPost> post = nullptr);
  // Follows a placed order on the user feed until the feed shows it matched,
  // cancelled or live and partly filled, or until the larger of 0.5 s and
  // `timeout_seconds` has passed: then the trades the feed matched to the
  // order by its id are its fill ("partial_fill"), with or without an order
  // event, and without any, "timeout" (the order is left as it is). A fill's
  // shares count each trade once, whatever statuses it is reported with;
  // its price is the order event's, else the trades' average. Polls every
  // 0.2 s; reads only the feed's memory, of the feed it started with (held
  // to its end, whatever feed the executor is handed meanwhile).
  platform::Task<OrderResult> _wait_for_fill(OrderResult result, double timeout_seconds);
  // A summary figure as the user feed reads one (UserWSManager::_normalize_float):
  // none for null or ""; a number as it is (a flag as 1.0 or 0.0); a text
  // read as a decimal number; none for anything that does not convert.
  static std::optional<double> _parse_float(const platform::value::Json& value);

  // The market gateway: market resolution, order-book constraints, the
  // order-book client and its retry wrapper, redemption and merging.
  std::shared_ptr<RazezozideExecutor> _exec;
  // The user feed, or null. The alert service hands over a feed it builds
  // later (once the order-book API credentials are known) and replaces it
  // when they change; a task reads it once and keeps its own owner.
  std::shared_ptr<UserWSManager> _user_ws;
};

}  // namespace quillmoor::app
