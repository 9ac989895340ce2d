#pragma once
// Pieces shared by the alert service's theme files; not for other modules.
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "app/models.hpp"
#include "platform/log/log.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::app::service_internal {

using Json = platform::value::Json;

// The logger "app.service".
platform::Logger& log();

// A value as a number: a JSON number, or text that reads as one (the lenient
// number grammar); none for anything else, flags included.
std::optional<double> number_or_none(const Json& value);

// A stored amount as a number: `fallback` when absent, null or zero (null,
// false, 0, 0.0, "" and text reading as zero), else the number (text read by
// the lenient grammar, true as 1.0). std::invalid_argument for text that is
// no number, a list or an object.
double number_or(const Json& value, double fallback);

// The text form of a value, "" for a false-like one (null, false, 0, "", [],
// {}), trimmed of white space at both ends when `trim` is set.
std::string text_or_empty(const Json& value, bool trim);

// A member's text as stored: none when the member is absent or null, a text
// as it is, the text form of anything else.
std::optional<std::string> member_text_or_none(const Json& object, std::string_view key);

// A source in normalised form: its text ("" for a false-like value), trimmed,
// lower-cased, every "_" turned into "-".
std::string normalized_source(const Json& value);
// Whether the normalised source is "wallet-copy" or "whale-trading".
bool is_bot_source(const Json& value);

// Whether an optional setting holds a non-empty text.
inline bool is_set(const std::optional<std::string>& value) { return value && !value->empty(); }

// A member of an object, or null when the value is no object or lacks it.
const Json& member_or_null(const Json& object, std::string_view key);

// A member's text form, "" for a false-like one (text_or_empty), trimmed of
// white space at both ends when `trim` is set.
std::string member_text(const Json& object, std::string_view key, bool trim = false);

// The first of the values that is not false-like (null, false, 0, "", [],
// {}), else the last one given.
const Json& first_present(std::initializer_list<std::reference_wrapper<const Json>> values);

// Writes a paper position's four figures that follow the price, each rounded
// to 6 places: current_value (shares x price), cash_pnl ((price - average) x
// shares), percent_pnl ((price - average) / average x 100; 0.0 for a zero
// average) and cur_price.
void set_paper_price_figures(Json& position, double shares, double average, double price);

// The first keys of every decision entry written once the alert's market is
// resolved: action, source, market_slug, event_slug, outcome, outcome_name
// and trade_side.
Json market_entry(const char* action, const QuillmoorAlert& alert, const ParsedMarket& market);

// A feed's status map from `read`, or {"connected": false} when it raises.
Json feed_status(const std::function<Json()>& read);

// The lookups of AlertService::_find_managed_position_key_by_identity and
// AlertService::_resolve_position_key in a managed-position section the
// caller already holds (those read a copy of the store's on every call).
std::optional<std::string> find_managed_key_by_identity(const Json& records,
                                                        const std::optional<std::string>& market_slug,
                                                        std::string_view outcome,
                                                        const std::optional<std::string>& outcome_name,
                                                        const std::optional<std::string>& token_id,
                                                        const std::optional<std::string>& condition_id);
std::string resolve_position_key(const Json& managed, std::string_view market_slug, std::string_view outcome);

// The position keys (AlertService::_position_key of the alert's market
// slug and outcome) whose close is in flight, one set shared by every road
// that closes a position: the risk-monitor passes (the monitor's and the
// portfolio snapshot's, which may run at once) and close_position (the
// dashboard's close, the dust cleaner). A road claims the key before it
// sends its close and gives it back when the close has ended; meanwhile no
// other claim on the key succeeds. A pass decides on the positions it read
// at its start, so a close of the key that ended after that start is in its
// way as well.
class ClosesInFlight : public std::enable_shared_from_this<ClosesInFlight> {
 public:
  // A road's hold on one key; the key is given back by release() or when
  // the claim goes. An empty claim (refused, or moved from) holds nothing.
  class Claim {
   public:
    Claim() = default;
    Claim(Claim&& other) noexcept;
    Claim& operator=(Claim&& other) noexcept;
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim() { release(); }
    explicit operator bool() const { return owner_ != nullptr; }
    void release();

   private:
    friend class ClosesInFlight;
    std::shared_ptr<ClosesInFlight> owner_;
    std::string key_;
  };

  // One pass, from its start until it goes: the closes that end meanwhile
  // are in its way.
  class Pass {
   public:
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    ~Pass();

   private:
    friend class ClosesInFlight;
    Pass(std::shared_ptr<ClosesInFlight> owner, std::uint64_t start) : owner_(std::move(owner)), start_(start) {}
    std::shared_ptr<ClosesInFlight> owner_;
    std::uint64_t start_;
  };

  Pass begin_pass();
  // A claim on `key`: empty when a close of the key is in flight, or, for
  // a pass, when one ended after the pass began.
  Claim claim(const std::string& key, const Pass* pass = nullptr);

 private:
  std::set<std::string> in_flight_;
  // Closes ended so far, and the count at the end of each key's last close
  // (kept only while a pass that began before it runs).
  std::uint64_t ended_ = 0;
  std::map<std::string, std::uint64_t> last_end_;
  std::multiset<std::uint64_t> pass_starts_;
};

// The service's registry of closes in flight, made on first use.
ClosesInFlight& closes_in_flight(std::shared_ptr<ClosesInFlight>& slot);

// A total as the snapshot and the side-flip record show it: the integer 0
// when nothing was added (a sum over no positions), else the sum rounded to
// `places` as a number with fraction.
class Sum {
 public:
  void add(double x) {
    total_ += x;
    any_ = true;
  }
  Sum& operator+=(const Sum& other) {
    total_ += other.total_;
    any_ = any_ || other.any_;
    return *this;
  }
  double value() const { return total_; }
  Json rounded(int places = 6) const;

 private:
  double total_ = 0.0;
  bool any_ = false;
};

}  // namespace quillmoor::app::service_internal
