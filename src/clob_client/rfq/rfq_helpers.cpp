// Request-for-quote helpers: smallest units, camelCase and the filter queries.
#include "clob_client/rfq/rfq_helpers.hpp"

#include <stdexcept>
#include <vector>

#include "platform/value/text.hpp"
#include "platform/error.hpp"

namespace quillmoor::clob_client::rfq {

namespace value = platform::value;

namespace {

// Compares character ranges directly, so the locale has no say and the bytes of a multi-byte digit
// fail the test.
bool rfq_is_digit(char c) { return c >= '0' && c <= '9'; }
bool rfq_is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// An optionally signed run of ASCII digits as an exact integer.
Units rfq_read_integer(std::string_view text, std::string_view shown) {
  std::size_t i = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) i = 1;
  // Refuses text with no digit left: "", and a lone "-" or "+", where i already equals the length
  // of 1.
  if (i == text.size()) throw platform::ValueError("invalid decimal text: " + value::quote_literal(shown));
  Units out = 0;
  for (; i < text.size(); ++i) {
    if (!rfq_is_digit(text[i])) throw platform::ValueError("invalid decimal text: " + value::quote_literal(shown));
    // Units grows as needed, so no length check guards this step; "150" builds 1, 15, 150.
    out = out * 10 + (text[i] - '0');
  }
  // Negating a cpp_int can yield an expression object; the explicit Units gives both branches one
  // type.
  return negative ? Units(-out) : out;
}

// The fields every filter shares, in query order.
template <class Params>
void rfq_put_single_fields(Json& query, const Params& p) {
  // Generic because the fields hold text, doubles and integers. It tests whether the optional is
  // set, not its value, so 0 and "" are still written.
  auto put = [&query](const char* key, const auto& field) {
    if (field) query[key] = *field;
  };
  put("state", p.state);
  put("sizeMin", p.size_min);
  put("sizeMax", p.size_max);
  put("sizeUsdcMin", p.size_usdc_min);
  put("sizeUsdcMax", p.size_usdc_max);
  put("priceMin", p.price_min);
  put("priceMax", p.price_max);
  put("sortBy", p.sort_by);
  put("sortDir", p.sort_dir);
  put("limit", p.limit);
  put("offset", p.offset);
}

void rfq_put_list(Json& query, const char* key, const std::optional<std::vector<std::string>>& list) {
  if (!list || list->empty()) return;
  Json items = Json::array();
  for (const auto& item : *list) items.push_back(item);
  query[key] = std::move(items);
}

// The single fields, then the lists ("quoteIds" only for a quote filter).
template <class Params>
Json rfq_filter_query(const Params& p) {
  Json query = Json::object();
  rfq_put_single_fields(query, p);
  // Decided at compile time: the request filter has no quote_ids member, so this call does not
  // exist for it.
  if constexpr (requires { p.quote_ids; }) rfq_put_list(query, "quoteIds", p.quote_ids);
  rfq_put_list(query, "requestIds", p.request_ids);
  rfq_put_list(query, "markets", p.markets);
  return query;
}

}  // namespace

Units parse_units(std::string_view value, int decimals) {
  if (decimals < 0) throw std::invalid_argument("decimals must not be negative");
  const std::size_t point = value.find('.');
  if (point == std::string_view::npos) {
    Units scale = 1;
    for (int i = 0; i < decimals; ++i) scale *= 10;
    return rfq_read_integer(value, value) * scale;
  }
  // Must come before the cut below. With 2 decimals, "1.23.4" would otherwise lose its ".4" and
  // pass as 123.
  if (value.find('.', point + 1) != std::string_view::npos)
    throw platform::ValueError("invalid decimal text: " + value::quote_literal(value));
  std::string fraction(value.substr(point + 1));
  if (fraction.size() > static_cast<std::size_t>(decimals)) fraction.resize(static_cast<std::size_t>(decimals));
  // The cut above guarantees that the fraction is no longer than `decimals`, so this unsigned
  // subtraction cannot wrap. "5" with 6 decimals becomes "500000".
  fraction.append(static_cast<std::size_t>(decimals) - fraction.size(), '0');
  // Joining the texts before reading them lets the sign cover the fraction as well: "-.5" with 2
  // decimals becomes "-50". Reading the parts separately would lose the sign of an empty or zero
  // integer part.
  return rfq_read_integer(std::string(value.substr(0, point)) + fraction, value);
}

std::string to_camel_case(std::string_view snake_str) {
  std::string out;
  bool first = true;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = snake_str.find('_', start);
    const std::string_view piece = snake_str.substr(start, end == std::string_view::npos ? end : end - start);
    if (first) {
      out += piece;
      first = false;
    } else {
      // Starts false for each piece, so its first letter is raised. A digit resets it too: "b2c"
      // becomes "B2C".
      bool after_letter = false;
      for (char c : piece) {
        const bool letter = rfq_is_letter(c);
        if (letter)
          out += static_cast<char>(after_letter ? std::tolower(static_cast<unsigned char>(c))
                                                : std::toupper(static_cast<unsigned char>(c)));
        else
          out += c;
        after_letter = letter;
      }
    }
    // Tested after the piece is handled, so the last one is not lost. After a trailing "_", start
    // equals the length, which substr accepts, giving an empty piece.
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

Json parse_rfq_requests_params(const std::optional<GetRfqRequestsParams>& params) {
  return params ? rfq_filter_query(*params) : Json::object();
}

Json parse_rfq_quotes_params(const std::optional<GetRfqQuotesParams>& params) {
  return params ? rfq_filter_query(*params) : Json::object();
}

}  // namespace quillmoor::clob_client::rfq
