// A stored paper account of any shape, as a start reads it (a number that is
// not finite read as null first, as the loader reads it): what the start's
// check keeps passes the check again and every record it takes out is named;
// the account it leaves stores and reads back without an error; and buys and
// sells on its positions and on a new one, of the least and of a large
// amount at the smallest tick and at 1, leave every figure finite or are
// refused as the fills refuse them (the balance, nothing held), never with
// anything else: a hand-edited file never costs a 500 later.
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/models.hpp"
#include "app/service/service.hpp"
#include "app/state/sections_test_util.hpp"
#include "app/state/state.hpp"
#include "fuzz/fuzz.hpp"
#include "fuzz/json_input.hpp"
#include "fuzz/paper_service.hpp"
#include "platform/loop.hpp"
#include "platform/value/json.hpp"
#include "platform/value/record.hpp"
#include "platform/value/unicode.hpp"

using namespace quillmoor::app;
namespace value = quillmoor::platform::value;

namespace {

struct PaperFixture : quillmoor::fuzz::PaperService {
  PaperFixture() : PaperService("quillmoor-fuzz-paper-") {}
};

std::size_t members(const Json& stored, const char* key) {
  if (!stored.is_object()) return 0;
  const auto it = stored.find(key);
  return it == stored.end() || !it->is_structured() ? 0 : it->size();
}

// The account reads, with every figure finite.
void check_reads(AlertService& service) {
  Json account;
  try {
    account = service._get_paper_account();
  } catch (const StoredValueError&) {
    FUZZ_CHECK(!"a checked account cannot be read");
  }
  FUZZ_CHECK(!value::find_non_finite(account));
}

// One fill; only the fills' own refusals may stop it.
void fill(PaperFixture& f, const std::string& slug, const std::string& outcome, bool buy, double usd, double price) {
  Json alert_fields = {{"outcome", outcome}, {"max_price", price}, {"trade_side", buy ? "BUY" : "SELL"}};
  if (!buy) alert_fields["share_size"] = usd;
  std::optional<QuillmoorAlert> alert;
  try {
    alert.emplace(QuillmoorAlert::from_json(alert_fields));
  } catch (const value::ValidationError&) {
    return;  // an outcome the record refuses never reaches a fill
  }
  const Json details = {{"market_slug", slug}, {"outcome", alert->outcome.value()}, {"usd_size", usd}};
  quillmoor::platform::run_until_complete([](AlertService& service, QuillmoorAlert a, Json d) -> quillmoor::platform::Task<void> {
    try {
      auto filling = service._execute_paper_trade(std::move(a), std::move(d));
      co_await std::move(filling);
    } catch (const PaperNotFilled&) {
    } catch (const std::invalid_argument&) {
      // "Paper balance is not enough: ..."
    }
  }(*f.service, std::move(*alert), details));
  check_reads(*f.service);
}

}  // namespace

FUZZ_TARGET(paper_account) {
  static const bool quiet = (quillmoor::fuzz::quiet_logs(), true);
  (void)quiet;
  std::optional<Json> input = quillmoor::fuzz::json_input(data, size);
  if (!input) return 0;
  value::null_non_finite(*input);  // as the loader reads a stored file
  static PaperFixture fixture;

  const auto check = quillmoor::app::sections_testing::read_paper_account(*input);
  const Json& kept = check.kept;
  FUZZ_CHECK(check.set_aside.empty() == (kept == *input));
  // What is kept passes again; each position and closed trade taken out is
  // named by a text of its own.
  FUZZ_CHECK(quillmoor::app::sections_testing::read_paper_account(kept).set_aside.empty());
  const auto named = [&](const std::string& prefix) {
    std::size_t n = 0;
    for (const std::string& text : check.set_aside)
      if (text.starts_with(prefix)) ++n;
    return n;
  };
  if (input->is_object() && input->contains("positions") && (*input)["positions"].is_object())
    FUZZ_CHECK(named("paper position ") == members(*input, "positions") - members(kept, "positions"));
  if (input->is_object() && input->contains("closed") && (*input)["closed"].is_array())
    FUZZ_CHECK(named("closed paper trade ") == members(*input, "closed") - members(kept, "closed"));

  try {
    fixture.store->set_meta("paper_trading", kept);
  } catch (const NonFiniteValueError&) {
    FUZZ_CHECK(!"a checked account holds a number that is not finite");
  }
  check_reads(*fixture.service);

  // The positions a fill addresses ("slug:OUTCOME"), at most two, and a new one.
  std::vector<std::pair<std::string, std::string>> markets;
  if (kept.is_object() && kept.contains("positions") && kept["positions"].is_object())
    for (const auto& [key, position] : kept["positions"].items()) {
      const auto colon = key.rfind(':');
      if (colon == std::string::npos || colon == 0 || !value::is_valid_utf8(key)) continue;
      const std::string outcome = key.substr(colon + 1);
      if (outcome.empty() || value::to_upper(outcome) != outcome) continue;
      markets.emplace_back(key.substr(0, colon), outcome);
      if (markets.size() == 2) break;
    }
  markets.emplace_back("fresh", "YES");
  for (const auto& [slug, outcome] : markets) {
    fill(fixture, slug, outcome, true, 1e-6, 0.0001);
    fill(fixture, slug, outcome, true, 50.0, 1.0);
    fill(fixture, slug, outcome, false, 1.0, 0.0001);
    fill(fixture, slug, outcome, false, 2e15, 1.0);
  }
  return 0;
}
