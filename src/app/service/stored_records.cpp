// AlertService: stored records read at start.
#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/service/internal.hpp"
#include "app/service/service.hpp"
#include "app/state/state.hpp"
#include "platform/value/json.hpp"
#include "platform/value/number.hpp"
#include "platform/value/text.hpp"

namespace quillmoor::app {

namespace si = service_internal;
namespace value = platform::value;

namespace {

// What a number member of a paper record may hold, from what is done with it:
// - shares (a position's size): a buy divides the position's cost by its
//   shares plus the new ones, so they are never negative and are 0 or at
//   least PAPER_FIGURE_LEAST (stored to 6 places), and the quotient stays
//   finite;
// - cost (a position's initial_value): a buy adds its dollars to it before
//   that division; a negative cost could cancel them to almost 0 and make
//   the average price, which the percent gain divides by, vanish: 0 or more;
// - price (avg_price, cur_price): the percent gain divides by the average
//   price: 0 or at least PAPER_FIGURE_LEAST;
// - amount: summed (into the balance, the snapshot's totals) and multiplied
//   by a price;
// - percent (percent_pnl): only compared and shown: finite.
// Every figure but a percent is at most PAPER_FIGURE_MOST in size, so that
// sums over any number of records and products with a price stay finite.
enum class Figure { shares, cost, price, amount, percent };

struct FigureRule {
  const char* member;
  Figure kind;
};

constexpr FigureRule POSITION_FIGURES[] = {
    {"size", Figure::shares},          {"avg_price", Figure::price},   {"initial_value", Figure::cost},
    {"current_value", Figure::amount}, {"cash_pnl", Figure::amount},   {"percent_pnl", Figure::percent},
    {"cur_price", Figure::price},      {"opened_at", Figure::amount},
};
constexpr FigureRule CLOSED_FIGURES[] = {
    {"timestamp", Figure::amount},
    {"share_size", Figure::amount},
    {"exit_price", Figure::amount},
    {"realized_pnl", Figure::amount},
};
constexpr FigureRule ACCOUNT_FIGURES[] = {
    {"balance", Figure::amount},
    {"initial_balance", Figure::amount},
    {"realized_pnl_archived", Figure::amount},
};

constexpr double MOST = AlertService::PAPER_FIGURE_MOST;
constexpr double LEAST = AlertService::PAPER_FIGURE_LEAST;

std::string kind_of(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "a boolean";
  if (v.is_string()) return "text";
  if (v.is_array()) return "a list";
  if (v.is_object()) return "an object";
  return "a number";
}

bool in_range(double x, Figure kind) {
  switch (kind) {
    case Figure::shares:
    case Figure::price:
      return x == 0.0 || (x >= LEAST && x <= MOST);
    case Figure::cost:
      return x >= 0.0 && x <= MOST;
    case Figure::amount:
      return x >= -MOST && x <= MOST;
    case Figure::percent:
      return true;
  }
  return false;
}

std::string range_text(Figure kind) {
  const std::string most = value::format_number(MOST);
  switch (kind) {
    case Figure::shares:
    case Figure::price:
      return "0, or " + value::format_number(LEAST) + " to " + most;
    case Figure::cost:
      return "0 to " + most;
    default:
      return value::format_number(-MOST) + " to " + most;
  }
}

// Why `record`'s member cannot be used; none when it can: absent, empty text
// (which reads as absent), or a number (or the text of one) in its range.
std::optional<std::string> unusable_figure(const Json& record, const FigureRule& rule) {
  const auto it = record.find(rule.member);
  if (it == record.end()) return std::nullopt;
  const Json& v = *it;
  const std::string its = std::string("its ") + rule.member;
  // The loader reads a number that is not finite as null; the fills never
  // store null where a number belongs.
  if (v.is_null()) return its + " is no finite number (null)";
  std::optional<double> x;
  if (v.is_string()) {
    if (v.get_ref<const std::string&>().empty()) return std::nullopt;
    x = value::parse_float(v.get_ref<const std::string&>());
  } else if (!v.is_boolean()) {
    x = value::as_double(v);
  }
  if (!x) return its + " is no number (" + value::literal(v) + ")";
  if (!std::isfinite(*x)) return its + " is no finite number (" + value::literal(v) + ")";
  if (!in_range(*x, rule.kind))
    return its + " " + value::format_number(*x) + " is out of range (" + range_text(rule.kind) + ")";
  return std::nullopt;
}

template <std::size_t N>
std::optional<std::string> unusable_record(const Json& record, const FigureRule (&rules)[N]) {
  for (const FigureRule& rule : rules)
    if (auto why = unusable_figure(record, rule)) return why;
  return std::nullopt;
}

// Warns once per record set aside, naming the file and the record.
void warn_set_aside(const std::filesystem::path& file, const std::vector<std::string>& records) {
  for (const std::string& record : records)
    si::log().warning("State file {}: set aside {}; the file as it was is kept beside it before its next write",
                      file.string(), record);
}

}  // namespace

AlertService::PaperAccountCheck AlertService::_check_stored_paper_account(const Json& stored) {
  PaperAccountCheck out;
  if (stored.is_null()) return out;
  if (!stored.is_object()) {
    out.set_aside.push_back("paper_trading: it is " + kind_of(stored) + ", not an object");
    out.repaired = Json::object();
    return out;
  }
  Json account = stored;
  for (const FigureRule& rule : ACCOUNT_FIGURES)
    if (auto why = unusable_figure(account, rule)) {
      out.set_aside.push_back("the paper account's " + std::string(rule.member) + ": " + *why);
      account.erase(rule.member);
    }

  if (auto it = account.find("positions"); it != account.end()) {
    if (!it->is_object()) {
      out.set_aside.push_back("paper_trading.positions: it is " + kind_of(*it) + ", not an object");
      *it = Json::object();
    } else {
      std::vector<std::string> dropped;
      for (const auto& [key, position] : it->items()) {
        std::optional<std::string> why;
        if (!position.is_object())
          why = "it is " + kind_of(position) + ", not an object";
        else
          why = unusable_record(position, POSITION_FIGURES);
        if (!why) continue;
        out.set_aside.push_back("paper position " + value::quote_literal(key) + ": " + *why);
        dropped.push_back(key);
      }
      for (const std::string& key : dropped) it->erase(key);
    }
  }

  if (auto it = account.find("closed"); it != account.end()) {
    if (!it->is_array()) {
      out.set_aside.push_back("paper_trading.closed: it is " + kind_of(*it) + ", not a list");
      *it = Json::array();
    } else {
      Json kept = Json::array();
      std::size_t place = 0;
      for (const Json& trade : *it) {
        ++place;
        std::optional<std::string> why;
        if (!trade.is_object())
          why = "it is " + kind_of(trade) + ", not an object";
        else
          why = unusable_record(trade, CLOSED_FIGURES);
        if (!why) {
          kept.push_back(trade);
          continue;
        }
        out.set_aside.push_back("closed paper trade " + std::to_string(place) + ": " + *why);
      }
      if (kept.size() != it->size()) *it = std::move(kept);
    }
  }

  if (!out.set_aside.empty()) out.repaired = std::move(account);
  return out;
}

void AlertService::_set_aside_unusable_paper_records() {
  PaperAccountCheck check;
  state->view_meta("paper_trading", [&](const Json& stored) { check = _check_stored_paper_account(stored); });
  if (!check.repaired) return;
  const auto file = state->set_aside_meta("paper_trading", std::move(*check.repaired),
                                          "holds paper records that cannot be used");
  warn_set_aside(file, check.set_aside);
}

void AlertService::_set_aside_unusable_copy_fields() {
  struct Field {
    const char* key;
    bool list;  // else an object
  };
  static constexpr Field FIELDS[] = {{"tracked_wallets_manual", true},
                                     {"tracked_wallets_manual_stats", false},
                                     {"tracked_wallets_auto", true},
                                     {"tracked_wallets_whale_monitor", true}};
  std::vector<const Field*> unusable;
  std::vector<std::string> named;
  for (const Field& field : FIELDS)
    copy_state->view_meta(field.key, [&](const Json& v) {
      // A false-like value reads as empty, as the readers read it.
      if (!value::truthy(v) || (field.list ? v.is_array() : v.is_object())) return;
      unusable.push_back(&field);
      named.push_back(std::string(field.key) + ": it is " + kind_of(v) + ", not " +
                      (field.list ? "a list" : "an object"));
    });
  if (unusable.empty()) return;
  // The file is kept aside once, as it was read; the other fields are then
  // replaced as any change is.
  const auto empty_of = [](const Field* field) { return field->list ? Json::array() : Json::object(); };
  const auto file = copy_state->set_aside_meta(unusable.front()->key, empty_of(unusable.front()),
                                               "holds copy-trading records that cannot be used");
  for (std::size_t i = 1; i < unusable.size(); ++i) copy_state->set_meta(unusable[i]->key, empty_of(unusable[i]));
  warn_set_aside(file, named);
}

}  // namespace quillmoor::app
