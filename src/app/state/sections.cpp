// The stores' declared sections and the one reader that takes a document
// through them.
#include "app/state/sections.hpp"

#include <cmath>
#include <cstddef>

#include "platform/value/number.hpp"
#include "platform/value/text.hpp"

namespace quillmoor::app {

namespace value = platform::value;

namespace {

// ---------------------------------------------------------------------------
// The paper account's figures
//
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

constexpr double MOST = PAPER_FIGURE_MOST;
constexpr double LEAST = PAPER_FIGURE_LEAST;

std::string kind_of(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "a boolean";
  if (v.is_string()) return "text";
  if (v.is_array()) return "a list";
  if (v.is_object()) return "an object";
  return "a number";
}

const char* form_name(SectionForm form) {
  switch (form) {
    case SectionForm::object:
      return "an object";
    case SectionForm::list:
      return "a list";
    case SectionForm::number:
      return "a number";
  }
  return "";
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

// Why a figure `v` cannot be used, after `its` ("its size", "it"); none when
// it can: empty text (which reads as absent), or a number (or the text of
// one) in its range.
std::optional<std::string> figure_fault(const Json& v, Figure kind, const std::string& its) {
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
  if (!in_range(*x, kind))
    return its + " " + value::format_number(*x) + " is out of range (" + range_text(kind) + ")";
  return std::nullopt;
}

template <std::size_t N>
std::optional<std::string> figures_fault(const Json& record, const FigureRule (&rules)[N]) {
  for (const FigureRule& rule : rules) {
    const auto it = record.find(rule.member);
    if (it == record.end()) continue;
    if (auto why = figure_fault(*it, rule.kind, std::string("its ") + rule.member)) return why;
  }
  return std::nullopt;
}

std::optional<std::string> paper_position_fault(const Json& record) { return figures_fault(record, POSITION_FIGURES); }
std::optional<std::string> closed_trade_fault(const Json& record) { return figures_fault(record, CLOSED_FIGURES); }
std::optional<std::string> amount_fault(const Json& v) { return figure_fault(v, Figure::amount, "it"); }

// ---------------------------------------------------------------------------
// The declarations

DeclaredSection object(std::string path) {
  DeclaredSection out;
  out.path = std::move(path);
  return out;
}
DeclaredSection list(std::string path) {
  DeclaredSection out;
  out.path = std::move(path);
  out.form = SectionForm::list;
  return out;
}
DeclaredSection records(std::string path, SectionForm form, std::string label, std::vector<std::string> required = {},
                        ValueCheck check = nullptr) {
  return {std::move(path), form, true, std::move(label), std::move(required), check};
}
DeclaredSection amount(std::string path) { return {std::move(path), SectionForm::number, false, "", {}, amount_fault}; }

std::vector<StoreDeclaration> make_declarations() {
  using F = SectionForm;
  // A managed position is keyed by market and outcome; its reader needs an
  // object.
  const DeclaredSection managed = records("managed_positions", F::object, "managed position");
  return {
      {"state",
       {
           object("timestamps"),
           managed,
           object("meta.runtime_config"),
           list("meta.decision_log"),
           object("meta.paper_trading"),
           amount("meta.paper_trading.balance"),
           amount("meta.paper_trading.initial_balance"),
           amount("meta.paper_trading.realized_pnl_archived"),
           // A close finds its position by market and outcome.
           records("meta.paper_trading.positions", F::object, "paper position", {"slug", "outcome"},
                   paper_position_fault),
           records("meta.paper_trading.closed", F::list, "closed paper trade", {}, closed_trade_fault),
           object("meta.wallet_credentials"),
           object("meta.telegram_credentials"),
           object("meta.ai_openrouter_credentials"),
           object("meta.wallet_alpha"),
           object("meta.shadow_trades"),
           object("meta.whale_side_flip_stats"),
           list("meta.portfolio_history"),
           list("meta.ai_confluence_decisions"),
           // An order of unknown outcome or a pending sell is watched again for
           // its market and the alert that sent it.
           records("meta.watched_orders", F::list, "watched order", {"alert", "market"}),
       }},
      {"trading history", {records("", F::list, "closed trade")}},
      {"copy_trading",
       {
           object("timestamps"),
           managed,
           list("meta.tracked_wallets_manual"),
           object("meta.tracked_wallets_manual_stats"),
           list("meta.tracked_wallets_auto"),
           list("meta.tracked_wallets_whale_monitor"),
           object("meta.last_scan_result"),
       }},
      {"whale_trading",
       {
           object("timestamps"),
           managed,
           records("meta.whale_positions", F::object, "whale position"),
           list("meta.whale_recent_trades"),
           object("meta.whale_pending_side_flips"),
       }},
      {"whale_monitor",
       {
           object("timestamps"),
           managed,
           records("meta.records", F::object, "monitored wallet"),
       }},
      {"model health", {records("models", F::object, "model")}},
      {"model catalog", {records("indexed", F::object, "catalog model")}},
  };
}

// The section's name in a warning: its path without the "meta." above a meta
// key (the key is what a user sees in the file).
std::string shown(const std::string& path) {
  if (path.empty()) return "the document";
  return path.starts_with("meta.") ? path.substr(5) : path;
}

// The member at `path` of `document`; null when any step is absent or no
// object. The empty path is the document itself.
Json* find_path(Json& document, const std::string& path) {
  if (path.empty()) return &document;
  Json* at = &document;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = path.find('.', start);
    const std::string name = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (!at->is_object()) return nullptr;
    auto it = at->find(name);
    if (it == at->end()) return nullptr;
    at = &*it;
    if (dot == std::string::npos) return at;
    start = dot + 1;
  }
}

// Why `record` cannot be used as a record of `section`; none when it can.
std::optional<std::string> record_fault(const Json& record, const DeclaredSection& section) {
  if (!record.is_object()) return "it is " + kind_of(record) + ", not an object";
  for (const std::string& key : section.required)
    if (!record.contains(key)) return "it misses its " + key;
  if (section.check) return section.check(record);
  return std::nullopt;
}

std::string record_name(const DeclaredSection& section, const std::string& which) {
  return (section.record_label.empty() ? shown(section.path) : section.record_label) + " " + which;
}

void check_records(Json& value, const DeclaredSection& section, std::vector<SetAside>& out) {
  if (value.is_object()) {
    std::vector<std::string> dropped;
    for (auto it = value.begin(); it != value.end(); ++it)
      if (auto why = record_fault(it.value(), section)) {
        out.push_back({section.path, record_name(section, value::quote_literal(it.key())) + ": " + *why});
        dropped.push_back(it.key());
      }
    for (const std::string& key : dropped) value.erase(key);
  } else if (value.is_array()) {
    Json kept = Json::array();
    std::size_t place = 0;
    for (Json& item : value) {
      ++place;
      if (auto why = record_fault(item, section)) {
        out.push_back({section.path, record_name(section, std::to_string(place)) + ": " + *why});
        continue;
      }
      kept.push_back(std::move(item));
    }
    value = std::move(kept);
  }
}

}  // namespace

const std::vector<StoreDeclaration>& declared_stores() {
  static const std::vector<StoreDeclaration> all = make_declarations();
  return all;
}

const StoreDeclaration* store_declaration(std::string_view store) {
  for (const auto& d : declared_stores())
    if (d.store == store) return &d;
  return nullptr;
}

std::optional<std::string> wrong_form(const Json& value, SectionForm form) {
  if (value.is_null()) return std::nullopt;
  const bool fits = form == SectionForm::object ? value.is_object()
                    : form == SectionForm::list ? value.is_array()
                                                : value.is_number() && !value.is_boolean();
  if (fits) return std::nullopt;
  return "it is " + kind_of(value) + ", not " + form_name(form);
}

std::vector<SetAside> set_aside_undeclared(Json& document, const StoreDeclaration& declared) {
  std::vector<SetAside> out;
  for (const DeclaredSection& section : declared.sections) {
    Json* at = find_path(document, section.path);
    if (!at) continue;
    if (section.path.empty()) {
      // The document's own form is its loader's; only its records are read.
      if (section.records && !wrong_form(*at, section.form)) check_records(*at, section, out);
      continue;
    }
    std::optional<std::string> why;
    if (section.form == SectionForm::number)
      why = section.check ? section.check(*at) : wrong_form(*at, section.form);
    else
      why = wrong_form(*at, section.form);
    if (why) {
      out.push_back({section.path, shown(section.path) + ": " + *why});
      if (section.form == SectionForm::number) {
        // A figure set aside reads as absent: drop it from its object.
        const std::size_t dot = section.path.rfind('.');
        Json* parent = dot == std::string::npos ? &document : find_path(document, section.path.substr(0, dot));
        if (parent && parent->is_object()) parent->erase(section.path.substr(dot + 1));
      } else {
        *at = section.form == SectionForm::object ? Json::object() : Json::array();
      }
      continue;
    }
    if (section.records) check_records(*at, section, out);
  }
  return out;
}

}  // namespace quillmoor::app
