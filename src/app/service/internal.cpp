// AlertService: small helpers the theme files share.
#include "app/service/internal.hpp"

#include <iterator>
#include <utility>

#include "app/razezozide/razezozide.hpp"
#include "app/utils/utils.hpp"
#include "platform/value/number.hpp"
#include "platform/value/text.hpp"
#include "platform/value/unicode.hpp"

namespace quillmoor::app::service_internal {

namespace value = platform::value;

// Reads loosely typed Json members as text, numbers and sources for the service, and keeps closes
// of the same key from overlapping. The member readers go through member_or_null, which answers a
// shared null instead of failing. A pass begins with begin_pass() and then claims keys; releasing
// a claim numbers its end, and a pass that began before that end is refused the key. Claims and
// passes share ownership of the ClosesInFlight that holds this state.
platform::Logger& log() { return platform::get_logger("app.service"); }

Json market_entry(const char* action, const QuillmoorAlert& alert, const ParsedMarket& market) {
  auto optional_text = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(); };
  Json entry = Json::object();
  entry["action"] = action;
  entry["source"] = alert.source;
  entry["market_slug"] = market.slug;
  entry["event_slug"] = optional_text(market.event_slug);
  entry["outcome"] = _position_outcome(market.outcome.value(), market.outcome_name.value_or(""));
  entry["outcome_name"] = optional_text(market.outcome_name);
  entry["trade_side"] = std::string(value_of(alert.trade_side));
  return entry;
}

// Unlike number_or, keeps a zero as a value and gives none for a flag.
std::optional<double> number_or_none(const Json& v) {
  if (v.is_string()) return value::parse_float(v.get_ref<const std::string&>());
  if (v.is_boolean()) return std::nullopt;
  return value::as_double(v);
}

// A zero counts as missing too, so number_or(0, 5) gives 5.
double number_or(const Json& v, double fallback) {
  const std::optional<double> d = razezozide::_coerce_float(v);  // null and "" give none
  return d && *d != 0.0 ? *d : fallback;
}

// Falsy values give empty text, so the number 0 reads as "" and not as "0".
std::string text_or_empty(const Json& v, bool trim) {
  if (!value::truthy(v)) return {};
  std::string text = value::to_text(v);
  return trim ? std::string(value::strip(text)) : text;
}

// Only a missing or null member gives none; empty text and 0 are kept as "" and "0".
std::optional<std::string> member_text_or_none(const Json& object, std::string_view key) {
  const Json& v = member_or_null(object, key);
  if (v.is_null()) return std::nullopt;
  return v.is_string() ? v.get<std::string>() : value::to_text(v);
}

// For example, " Wallet_Copy " becomes "wallet-copy".
std::string normalized_source(const Json& v) {
  std::string text = value::to_lower(text_or_empty(v, true));
  for (char& c : text)
    if (c == '_') c = '-';
  return text;
}

bool is_bot_source(const Json& v) {
  const std::string source = normalized_source(v);
  return source == "wallet-copy" || source == "whale-trading";
}

// The result refers into the object itself, so the object must outlive it.
const Json& member_or_null(const Json& object, std::string_view key) {
  static const Json null_value;
  if (!object.is_object()) return null_value;
  // The members in their order, compared without making a key string.
  for (const auto& member : object.get_ref<const Json::object_t&>())
    if (std::string_view(member.first) == key) return member.second;
  return null_value;
}

std::string member_text(const Json& object, std::string_view key, bool trim) {
  return text_or_empty(member_or_null(object, key), trim);
}

// If no value is truthy the last one is returned, so null, 0, "" gives "". An empty list gives
// null.
const Json& first_present(std::initializer_list<std::reference_wrapper<const Json>> values) {
  static const Json null_value;
  const Json* chosen = &null_value;
  for (const Json& v : values) {
    chosen = &v;
    if (value::truthy(v)) break;
  }
  return *chosen;
}

// 10 shares bought at 0.4 and now at 0.5 give a value of 5, a gain of 1 and 25 percent. An average
// of 0 gives 0 percent instead of a division by zero.
void set_paper_price_figures(Json& position, double shares, double average, double price) {
  position["current_value"] = value::round_half_even(shares * price, 6);
  position["cash_pnl"] = value::round_half_even((price - average) * shares, 6);
  position["percent_pnl"] = average != 0.0 ? value::round_half_even((price - average) / average * 100.0, 6) : 0.0;
  position["cur_price"] = value::round_half_even(price, 6);
}

Json feed_status(const std::function<Json()>& read) {
  try {
    return read();
  } catch (...) {
    return Json{{"connected", false}};
  }
}

ClosesInFlight::Claim::Claim(Claim&& other) noexcept
    : owner_(std::move(other.owner_)), key_(std::move(other.key_)) {
  other.owner_.reset();
}

// Releases the claim held so far first; otherwise its key would stay in flight for good.
ClosesInFlight::Claim& ClosesInFlight::Claim::operator=(Claim&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::move(other.owner_);
    key_ = std::move(other.key_);
    other.owner_.reset();
  }
  return *this;
}

void ClosesInFlight::Claim::release() {
  if (!owner_) return;
  // The local pointer keeps the tracker alive to the end of this function, even if the claim held
  // the last reference.
  const std::shared_ptr<ClosesInFlight> owner = std::move(owner_);
  owner_.reset();
  owner->in_flight_.erase(key_);
  ++owner->ended_;
  // Ends matter only to passes already running. The counter has just been raised, so this end lies
  // above each of their starts.
  if (!owner->pass_starts_.empty()) owner->last_end_[key_] = owner->ended_;
}

ClosesInFlight::Pass::~Pass() {
  std::multiset<std::uint64_t>& starts = owner_->pass_starts_;
  // Erases one entry by iterator, since passes may share a start and erasing by value would remove
  // them all.
  starts.erase(starts.find(start_));
  // An end no running pass began before is in nobody's way any more.
  std::map<std::string, std::uint64_t>& ends = owner_->last_end_;
  for (auto it = ends.begin(); it != ends.end();)
    it = starts.empty() || it->second <= *starts.begin() ? ends.erase(it) : std::next(it);
}

ClosesInFlight::Pass ClosesInFlight::begin_pass() {
  pass_starts_.insert(ended_);
  return Pass(shared_from_this(), ended_);
}

// An empty claim means refused. A pass begun at 4 may not take a key whose close ended as 5, while
// one begun at 5 may; without a pass, only a close still in flight refuses.
ClosesInFlight::Claim ClosesInFlight::claim(const std::string& key, const Pass* pass) {
  Claim claim;
  if (in_flight_.contains(key)) return claim;
  if (pass) {
    auto it = last_end_.find(key);
    if (it != last_end_.end() && it->second > pass->start_) return claim;
  }
  in_flight_.insert(key);
  claim.owner_ = shared_from_this();
  claim.key_ = key;
  return claim;
}

ClosesInFlight& closes_in_flight(std::shared_ptr<ClosesInFlight>& slot) {
  if (!slot) slot = std::make_shared<ClosesInFlight>();
  return *slot;
}

// Gives the integer 0, not 0.0, when nothing was added.
Json Sum::rounded(int places) const {
  if (!any_) return Json(0);
  return Json(value::round_half_even(total_, places));
}

}  // namespace quillmoor::app::service_internal
