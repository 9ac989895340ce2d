#pragma once
// The records and enumerations that the services hand to each other: trade
// signals, orders, resolved markets and results.
//
// Records are plain structs, fields in declaration order. from_json validates
// (required fields, null only where optional, exact enumeration values, keys
// that match no field ignored) and throws platform::value::ValidationError
// naming each failing field; to_json writes every field in order. A field
// assigned later is neither checked nor normalised.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/value/json.hpp"

namespace quillmoor::app {

using Json = platform::value::Json;

// The host of the exchange's public web site, whose event and market pages
// alert texts link to.
inline constexpr std::string_view EXCHANGE_SITE_HOST = "razezozide.com";

// ---- text enumerations -------------------------------------------------------------

enum class AlertSeverity { critical, high, medium, low };
enum class TradeSide { buy, sell };
enum class OrderStatus { pending, placed, filled, partial_fill, failed, timeout, rejected };

// Members with their string values, in declaration order.
inline constexpr std::array<std::pair<AlertSeverity, std::string_view>, 4> ALERT_SEVERITY_VALUES = {{
    {AlertSeverity::critical, "critical"},
    {AlertSeverity::high, "high"},
    {AlertSeverity::medium, "medium"},
    {AlertSeverity::low, "low"},
}};
inline constexpr std::array<std::pair<TradeSide, std::string_view>, 2> TRADE_SIDE_VALUES = {{
    {TradeSide::buy, "BUY"},
    {TradeSide::sell, "SELL"},
}};
inline constexpr std::array<std::pair<OrderStatus, std::string_view>, 7> ORDER_STATUS_VALUES = {{
    {OrderStatus::pending, "pending"},
    {OrderStatus::placed, "placed"},
    {OrderStatus::filled, "filled"},
    {OrderStatus::partial_fill, "partial_fill"},
    {OrderStatus::failed, "failed"},
    {OrderStatus::timeout, "timeout"},
    {OrderStatus::rejected, "rejected"},
}};

// The string value of a member.
std::string_view value_of(AlertSeverity e);
std::string_view value_of(TradeSide e);
std::string_view value_of(OrderStatus e);

// The member of exactly that string value (case included); throws
// std::invalid_argument("'x' is not a valid AlertSeverity") otherwise.
AlertSeverity alert_severity_from(std::string_view v);
TradeSide trade_side_from(std::string_view v);
OrderStatus order_status_from(std::string_view v);

// A member compares equal to its string value.
inline bool operator==(AlertSeverity e, std::string_view v) { return value_of(e) == v; }
inline bool operator==(TradeSide e, std::string_view v) { return value_of(e) == v; }
inline bool operator==(OrderStatus e, std::string_view v) { return value_of(e) == v; }

// ---- outcome ---------------------------------------------------------------------------

// An outcome name: any text, held trimmed (Unicode white space) and
// upper-cased (full Unicode case mapping). Compares and hashes like its text.
class OutcomeSide {
 public:
  explicit OutcomeSide(std::string_view text);
  explicit OutcomeSide(const char* text) : OutcomeSide(std::string_view(text)) {}
  explicit OutcomeSide(const std::string& text) : OutcomeSide(std::string_view(text)) {}
  // A value that is not truthy (null, false, 0, "", [], {}) gives the empty
  // outcome; any other value that is no text is taken in its text form first
  // (7 gives "7", true gives "TRUE").
  explicit OutcomeSide(const Json& value);

  static const OutcomeSide yes;  // "YES"
  static const OutcomeSide no;   // "NO"

  const std::string& value() const { return text_; }

  friend bool operator==(const OutcomeSide& a, const OutcomeSide& b) { return a.text_ == b.text_; }
  friend bool operator==(const OutcomeSide& a, std::string_view b) { return a.text_ == b; }

 private:
  std::string text_;
};

// ---- alert records -----------------------------------------------------------------

struct QuillmoorAlert {
  std::string source = "webhook";
  std::optional<std::string> source_id{};
  AlertSeverity severity = AlertSeverity::critical;
  std::optional<std::string> question{};
  std::optional<std::string> market_slug{};
  OutcomeSide outcome;  // required
  std::optional<std::string> outcome_name{};
  TradeSide trade_side = TradeSide::buy;
  std::optional<double> usd_size{};
  std::optional<double> share_size{};
  std::optional<double> max_price{};
  std::optional<std::string> raw_text{};
  Json metadata = Json::object();

  // The record built in code: runs the slug normaliser, as from_json does.
  static QuillmoorAlert build(QuillmoorAlert fields);
  static QuillmoorAlert from_json(const Json& j);
  Json to_json() const;
  // The USD a buy spends: its own size, or `default_usd_size` when it names
  // none or 0.
  double spent_usd_size(double default_usd_size) const {
    return usd_size && *usd_size != 0.0 ? *usd_size : default_usd_size;
  }

  // Trims white space, then "/" at both ends; removes the event-page prefix
  // and then the market-page prefix ("https://" + site host + "/event/" or
  // "/market/"), each once and case-sensitively; cuts at the first "?".
  static std::optional<std::string> _normalize_slug(const std::optional<std::string>& slug);
};

struct AlertEnvelope {
  std::optional<std::string> raw_text{};
  std::optional<QuillmoorAlert> alert{};

  static AlertEnvelope from_json(const Json& j);
  Json to_json() const;
};

struct AIConfluenceProbeOverrides {
  std::optional<bool> ai_confluence_enabled{};
  std::optional<std::string> ai_confluence_mode{};
  std::optional<std::vector<std::string>> ai_confluence_models{};
  std::optional<std::vector<bool>> ai_web_search_enabled_models{};
  std::optional<std::string> ai_web_search_engine{};
  std::optional<std::int64_t> ai_web_search_max_results{};
  std::optional<std::int64_t> ai_web_search_max_total_results{};
  std::optional<std::string> ai_web_search_search_context_size{};
  std::optional<std::int64_t> ai_web_search_max_characters{};
  std::optional<std::vector<std::string>> ai_web_search_allowed_domains{};
  std::optional<std::vector<std::string>> ai_web_search_excluded_domains{};
  std::optional<std::string> ai_web_search_user_location_city{};
  std::optional<std::string> ai_web_search_user_location_region{};
  std::optional<std::string> ai_web_search_user_location_country{};
  std::optional<std::string> ai_web_search_user_location_timezone{};
  std::optional<std::vector<std::string>> ai_provider_order{};
  std::optional<std::int64_t> ai_min_allow_votes{};
  std::optional<double> ai_min_confidence{};
  std::optional<double> ai_timeout_seconds{};
  std::optional<double> ai_stale_context_confidence_cap{};

  static AIConfluenceProbeOverrides from_json(const Json& j);
  Json to_json() const;
};

struct AIConfluenceProbeRequest {
  AlertEnvelope envelope;  // required
  AIConfluenceProbeOverrides overrides;

  static AIConfluenceProbeRequest from_json(const Json& j);
  Json to_json() const;
};

// ---- order records -------------------------------------------------------------------

struct ParsedMarket {
  std::string slug;  // required
  std::optional<std::string> event_slug{};
  std::string question;  // required
  std::string token_id;  // required
  std::optional<std::string> condition_id{};
  std::optional<std::string> end_date{};
  OutcomeSide outcome;  // required
  std::optional<std::string> outcome_name{};
  bool neg_risk = false;
  std::optional<std::string> tick_size{};
  std::optional<double> min_order_size{};

  static ParsedMarket from_json(const Json& j);
  Json to_json() const;
};

// Single entry point for all order execution requests.
struct OrderRequest {
  std::string market_slug;  // required
  OutcomeSide outcome;      // required
  std::optional<std::string> outcome_name{};
  TradeSide side;  // required
  std::optional<double> usd_size{};
  std::optional<double> share_size{};
  std::string order_type = "FOK";
  std::string source = "unknown";
  std::optional<std::string> source_id{};
  Json metadata = Json::object();
  bool wait_for_fill = true;
  double fill_timeout_seconds = 60.0;
  std::optional<std::string> question{};
  std::optional<std::string> token_id{};
  std::optional<std::string> condition_id{};

  static OrderRequest from_json(const Json& j);
  Json to_json() const;
};

struct OrderResult {
  OrderStatus status;  // required
  std::optional<std::string> order_id{};
  std::string market_slug;  // required
  std::string outcome;      // required; plain text, kept as given
  TradeSide side;           // required
  std::optional<double> requested_size{};
  double filled_size = 0.0;
  std::optional<double> avg_fill_price{};
  std::optional<std::string> order_type{};
  std::optional<std::string> error{};
  Json raw_response = Json::object();
  bool ws_confirmed = false;
  std::vector<Json> ws_fill_events{};

  bool is_filled() const { return status == OrderStatus::filled; }
  bool is_partial() const { return status == OrderStatus::partial_fill; }
  bool is_terminal() const {
    return status == OrderStatus::filled || status == OrderStatus::failed || status == OrderStatus::rejected;
  }
  // requested - filled when above 0.0, else 0.0; none without a requested size.
  std::optional<double> remaining_size() const;

  static OrderResult from_json(const Json& j);
  Json to_json() const;
};

struct ExecutionResult {
  bool accepted = true;
  std::string reason{};
  std::optional<std::string> order_id{};
  Json details = Json::object();

  static ExecutionResult from_json(const Json& j);
  Json to_json() const;
};

}  // namespace quillmoor::app

template <>
struct std::hash<quillmoor::app::OutcomeSide> {
  std::size_t operator()(const quillmoor::app::OutcomeSide& o) const noexcept {
    return std::hash<std::string>()(o.value());
  }
};
