// The market and wallet records of the gateway module.
#include <algorithm>
#include <string>

#include "app/razezozide/razezozide.hpp"
#include "platform/value/number.hpp"
#include "platform/value/unicode.hpp"

namespace quillmoor::app {

namespace value = platform::value;

// --- EventLink --------------------------------------------------------------

EventLink::EventLink() noexcept = default;
// Leaves both owned_ and ref_ empty, so get() answers null, the same state as a
// default-constructed link.
EventLink::EventLink(std::nullopt_t) noexcept {}
// Moves the event into a heap object that this link alone owns; ref_ stays empty.
EventLink::EventLink(Event event) : owned_(std::make_unique<Event>(std::move(event))) {}

// Builds a link that only observes the event through a weak reference. An event holds its markets
// by value, so a strong pointer from such a market back to its event would form a cycle that is
// never freed.
EventLink EventLink::back_reference(const std::shared_ptr<Event>& event) {
  EventLink link;
  link.ref_ = event;
  return link;
}

// An owned event is duplicated, so the two links can change theirs independently. A back reference
// is copied as a reference, so both links see the same event.
EventLink::EventLink(const EventLink& other)
    : owned_(other.owned_ ? std::make_unique<Event>(*other.owned_) : nullptr), ref_(other.ref_) {}
// Moving hands over the owned event or the weak reference and leaves the source empty, so its
// get() answers null afterwards.
EventLink::EventLink(EventLink&& other) noexcept = default;

EventLink& EventLink::operator=(const EventLink& other) {
  if (this != &other) {
    // The duplicate is complete before the old event is released, so if copying throws, this link
    // still has its former event.
    owned_ = other.owned_ ? std::make_unique<Event>(*other.owned_) : nullptr;
    ref_ = other.ref_;
  }
  return *this;
}
EventLink& EventLink::operator=(EventLink&& other) noexcept = default;
EventLink::~EventLink() = default;

Event* EventLink::get() const noexcept {
  // An owned event takes precedence over the weak reference. With neither set, or once the
  // referenced event has been destroyed, the result is null.
  if (owned_) return owned_.get();
  // The loop is the only thread that touches records, so the event cannot go
  // away between this check and the caller's use of the pointer.
  return ref_.lock().get();
}

// --- MetaMarket -------------------------------------------------------------

MetaMarket::MetaMarket(std::string slug_, std::string question_, std::vector<std::string> outcomes_,
                       std::vector<std::string> clob_token_ids_, std::vector<std::string> outcome_prices_,
                       bool neg_risk_)
    : slug(std::move(slug_)),
      question(std::move(question_)),
      outcomes(std::move(outcomes_)),
      clob_token_ids(std::move(clob_token_ids_)),
      outcome_prices(std::move(outcome_prices_)),
      neg_risk(neg_risk_) {}

// Empty in two cases a caller cannot tell apart: the link reaches no event, or the event has no
// id. The id stays Json, so text and number remain distinct.
std::optional<Json> MetaMarket::event_id() const {
  if (!event) return std::nullopt;
  return event->id;
}

// The link is tested on each call because a back reference can expire between calls.
std::optional<std::string> MetaMarket::event_title() const {
  if (!event) return std::nullopt;
  return event->title;
}

std::optional<std::string> MetaMarket::event_slug() const {
  if (!event) return std::nullopt;
  return event->slug;
}

// Joins the three lists by index into fresh objects. The longest list sets the count and shorter
// ones are padded: one name, three tokens and no prices give three outcomes, the last two named
// "outcome_1" and "outcome_2", all priced 0.0.
std::vector<Outcome> MetaMarket::get_outcome_objects() const {
  std::size_t n = std::max({outcomes.size(), clob_token_ids.size(), outcome_prices.size()});
  std::vector<Outcome> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::string name = i < outcomes.size() ? outcomes[i] : "outcome_" + std::to_string(i);
    std::string token = i < clob_token_ids.size() ? clob_token_ids[i] : std::string();
    double price = 0.0;
    // A missing or empty price counts as 0.0. Other text must parse as a number; otherwise the
    // exception leaves this method and no outcome is returned at all.
    if (i < outcome_prices.size() && !outcome_prices[i].empty()) price = value::to_float(outcome_prices[i]);
    out.emplace_back(std::move(name), std::move(token), price);
  }
  return out;
}

// Compares upper-cased names without trimming. It builds the full outcome list each time, so an
// unparsable price on one outcome makes the lookup of another throw as well.
std::optional<Outcome> MetaMarket::get_outcome_by_name(std::string_view name) const {
  std::string wanted = value::to_upper(name);
  for (auto& o : get_outcome_objects()) {
    // Names that differ only in case resolve to the lowest index. The result is a copy, since the
    // list being searched is gone after the return.
    if (value::to_upper(o.name) == wanted) return o;
  }
  return std::nullopt;
}

// No value means that no outcome has this name; an empty text means that the outcome exists but
// the token list is too short to reach it.
std::optional<std::string> MetaMarket::get_outcome_token_id(std::string_view outcome_name) const {
  auto o = get_outcome_by_name(outcome_name);
  if (!o) return std::nullopt;
  return o->token_id;
}

// --- Wallet records ---------------------------------------------------------

Position::Position(std::string proxy_wallet_, double size_, double avg_price_, double initial_value_,
                   double current_value_, double cash_pnl_, double percent_pnl_, double cur_price_,
                   std::string title_, std::string slug_, std::string event_id_, std::string event_slug_,
                   std::string outcome_, std::optional<std::string> token_id_,
                   std::optional<std::string> condition_id_, bool redeemable_, bool mergeable_,
                   std::optional<std::string> end_date_)
    : proxy_wallet(std::move(proxy_wallet_)),
      size(size_),
      avg_price(avg_price_),
      initial_value(initial_value_),
      current_value(current_value_),
      cash_pnl(cash_pnl_),
      percent_pnl(percent_pnl_),
      cur_price(cur_price_),
      title(std::move(title_)),
      slug(std::move(slug_)),
      event_id(std::move(event_id_)),
      event_slug(std::move(event_slug_)),
      outcome(std::move(outcome_)),
      token_id(std::move(token_id_)),
      condition_id(std::move(condition_id_)),
      redeemable(redeemable_),
      mergeable(mergeable_),
      end_date(std::move(end_date_)) {}

// Texts are taken by value and moved into the fields, so a caller passing temporaries causes no
// extra copy. Price and type may be absent, while the timestamp is mandatory.
WalletActivity::WalletActivity(std::string proxy_wallet_, std::string name_, std::string transaction_hash_,
                               std::int64_t timestamp_, std::string slug_, std::string title_, std::string outcome_,
                               std::string side_, double usdc_size_, std::optional<double> price_,
                               std::optional<std::string> type_)
    : proxy_wallet(std::move(proxy_wallet_)),
      name(std::move(name_)),
      transaction_hash(std::move(transaction_hash_)),
      timestamp(timestamp_),
      slug(std::move(slug_)),
      title(std::move(title_)),
      outcome(std::move(outcome_)),
      side(std::move(side_)),
      usdc_size(usdc_size_),
      price(price_),
      type(std::move(type_)) {}

// Unlike in WalletActivity, the timestamp may be absent here, so readers must check it before use.
EventTrade::EventTrade(std::string proxy_wallet_, std::string name_, std::string side_, std::string slug_,
                       std::string title_, std::string outcome_, std::optional<double> price_, double size_,
                       std::optional<std::int64_t> timestamp_)
    : proxy_wallet(std::move(proxy_wallet_)),
      name(std::move(name_)),
      side(std::move(side_)),
      slug(std::move(slug_)),
      title(std::move(title_)),
      outcome(std::move(outcome_)),
      price(price_),
      size(size_),
      timestamp(timestamp_) {}

}  // namespace quillmoor::app
