// The text of a trade notice, shared by the alert pipeline and the strategies.
#include <string>
#include <vector>

#include "app/models.hpp"
#include "app/utils/utils.hpp"
#include "platform/clock.hpp"
#include "platform/net/http_client.hpp"
#include "platform/value/iso_time.hpp"
#include "platform/value/number.hpp"
#include "platform/value/printf.hpp"

namespace quillmoor::app {

namespace value = platform::value;

namespace {

std::string notice_size_text(const std::optional<double>& size) {
  // Written as a negated "greater than" so that NaN, for which every comparison is false, also
  // reads "N/A" along with zero and negative sizes.
  if (!size || !(*size > 0.0)) return "N/A";
  // Six places at most: 1.23456789 becomes 1.234568.
  return value::format_number(value::round_half_even(*size, 6));
}

std::string or_na(const std::string& text) { return text.empty() ? std::string("N/A") : text; }

}  // namespace

// Only the slug is percent-encoded; the kind enters the path as given, so callers must pass one
// that is already fit for a URL.
std::string _exchange_page_link(std::string_view kind, std::string_view slug) {
  if (slug.empty()) return "N/A";
  return "https://" + std::string(EXCHANGE_SITE_HOST) + "/" + std::string(kind) + "/" +
         platform::net::percent_encode(slug);
}

std::string _format_trade_notice(const TradeNoticeLines& n) {
  // An exact match on the upper-case word, which turns on the two extra lines and drops the blank
  // in the heading: "Position CLOSE(LIVE)" but "Position OPEN (LIVE)".
  const bool close = n.action == "CLOSE";
  const std::string time =
      value::format_iso_local(value::instant_from_seconds(platform::now()), value::TimeSpec::Seconds);
  std::vector<std::string> lines;
  lines.push_back("Position " + n.action + (close ? "" : " ") + "(" + (n.dry_run ? "PAPER" : "LIVE") + ")");
  lines.push_back("Source: " + or_na(n.source));
  if (close) lines.push_back("Close by: " + or_na(n.close_by));
  lines.push_back("Event: " + or_na(n.event_link));
  lines.push_back("USD Size: " + notice_size_text(n.usd_size));
  lines.push_back("Share Size: " + notice_size_text(n.share_size));
  // The sign follows the dollar mark: 12.5 gives "$+12.50" and -3 gives "$-3.00". A PnL of zero is
  // still shown; only an absent one reads "N/A".
  if (close) lines.push_back("PnL: " + (n.pnl ? "$" + value::c_format("%+.2f", *n.pnl) : std::string("N/A")));
  lines.push_back("Order ID: " + or_na(n.order_id));
  lines.push_back("Time: " + time);
  std::string text;
  // The break goes before each line but the first, which relies on the heading never being empty,
  // and leaves no trailing newline.
  for (const std::string& line : lines) text += (text.empty() ? "" : "\n") + line;
  return text;
}

}  // namespace quillmoor::app
