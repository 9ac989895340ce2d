// CopyTradingStrategy: the tracked-wallet scan, its balance and limit checks
// and the copy BUY of each followed wallet's chosen position.
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "app/ai_confluence/ai_confluence.hpp"
#include "app/config.hpp"
#include "app/dependencies.hpp"
#include "app/models.hpp"
#include "app/razezozide/razezozide.hpp"
#include "app/service_interfaces.hpp"
#include "app/state/state.hpp"
#include "app/strategies/copy_internal.hpp"
#include "app/strategies/copy_trading.hpp"
#include "app/utils/utils.hpp"
#include "platform/clock.hpp"
#include "platform/loop.hpp"
#include "platform/net/errors.hpp"
#include "platform/net/http_client.hpp"
#include "platform/value/number.hpp"
#include "platform/value/printf.hpp"
#include "platform/value/text.hpp"
#include "platform/value/unicode.hpp"
#include "platform/error.hpp"

namespace quillmoor::app::strategies {

namespace net = platform::net;
namespace value = platform::value;
using platform::Task;
using copy_internal::config_float;
using copy_internal::config_int;
using copy_internal::copy_log;
using copy_internal::member;
using dependencies::_error_text;

namespace {

// Counted in characters, not bytes, when an error response is quoted in the log and in the
// wallet's entry.
constexpr std::size_t SNIPPET_CHARACTERS = 300;
// The last five failures are shown, not the first five.
constexpr std::size_t FAILURES_SHOWN = 5;

// The first truthy member of `keys` as text; "" when none is.
std::string first_text(const Json& position, std::initializer_list<const char*> keys) {
  // The order of `keys` is the order of preference: a key that is absent or holds a falsy value
  // falls through to the next one. Asked for slug, market_slug and marketId, a position with just
  // the last two yields its market_slug.
  for (const char* key : keys)
    if (const Json* v = member(position, key); v && value::truthy(*v)) return value::to_text(*v);
  return "";
}

// The first `n` characters of a text.
std::string first_characters(const std::string& text, std::size_t n) {
  std::size_t pos = 0;
  // Moves forward by whole UTF-8 sequences, so the cut never lands inside a character. A text
  // shorter than `n` characters stops the loop at its end and is returned whole.
  for (std::size_t i = 0; i < n && pos < text.size(); ++i) pos += value::decode_utf8(text, pos).len;
  return text.substr(0, pos);
}

// A decision entry: action, source, gate, reason, then the extra members.
Json decision_entry(const char* action, const std::string& gate, const Json& reason, Json extra = Json::object()) {
  Json entry{{"action", action}, {"source", copy_internal::COPY_SOURCE}, {"gate", gate}, {"reason", reason}};
  // The extra members are laid over the four fixed ones, so an extra with the same name would win.
  for (auto& [k, v] : extra.items()) entry[k] = std::move(v);
  return entry;
}
Json skip_entry(const std::string& gate, const Json& reason, Json extra = Json::object()) {
  return decision_entry("skip", gate, reason, std::move(extra));
}

// The item texts of exclude_tag_ids, trimmed, blank ones left out.
std::unordered_set<std::string> excluded_tags(const Json& config) {
  std::unordered_set<std::string> out;
  const Json* list = member(config, "exclude_tag_ids");
  // A missing list, or a value that is no array, gives an empty set, and with an empty set the tag
  // check in the scan excludes nothing.
  if (!list || !list->is_array()) return out;
  // Items are turned into text because the market's tag ids are strings: a configured number 12
  // and a configured " 12 " both become "12".
  for (const auto& item : *list)
    if (std::string tag(value::strip(value::to_text(item))); !tag.empty()) out.insert(std::move(tag));
  return out;
}

// The text form of the positions query's address, for the error lines.
std::string positions_url(const std::string& host, const std::vector<std::pair<std::string, std::string>>& query) {
  // Used for messages only; the request itself is made by `_get_wallet_positions`, so a change to
  // that call's arguments has to be repeated in the query passed here.
  std::string url = host + "/positions";
  char sep = '?';
  for (const auto& [k, v] : query) {
    url += sep + net::percent_encode(k) + "=" + net::percent_encode(v);
    sep = '&';
  }
  return url;
}

}  // namespace

// An empty result means that the balance is unknown, which is different from zero: the scan
// reports it under its own gate and places no BUY. Live mode turns missing credentials and failed
// readings into that empty result after a warning.
Task<std::optional<double>> CopyTradingStrategy::_get_available_balance() {
  // A dry run needs no credentials, so the check below is passed over. An exception from this
  // reading is not caught here and goes on to the caller.
  if (service.is_dry_run()) {
    auto reading = service.get_available_trading_balance();
    co_return co_await std::move(reading);
  }
  const auto blank = [](const std::optional<std::string>& v) { return !v || v->empty(); };
  if (blank(settings.ziva_private_key) || blank(settings.ziva_funder)) {
    copy_log().warning("Cannot fetch copy trading balance: missing ZIVA_PRIVATE_KEY or ZIVA_FUNDER.");
    co_return std::nullopt;
  }
  std::exception_ptr error;
  try {
    auto reading = service.get_available_trading_balance();
    // The await has to stay inside the try block, since a failure of the reading surfaces when the
    // task is awaited.
    co_return co_await std::move(reading);
  } catch (...) {
    error = std::current_exception();
    // A cancelled scan must stop; swallowing the cancellation here would let it carry on as if the
    // balance were merely unknown.
    if (platform::is_cancellation(error)) throw;
  }
  copy_log().warning("Failed to fetch copy trading balance: {}", _error_text(error));
  co_return std::nullopt;
}

// Runs one scan in two stages. The BUY stage passes the balance gate and the open-position gate,
// then gives each tracked wallet one turn that ends in a skip reason or a copy attempt. The exit
// stage follows even when a gate closed the BUY stage. `config` is taken by value, so the settings
// stay the same across the awaits of one scan.
Task<void> CopyTradingStrategy::_scan_wallets(Json config) {
  // `_last_scan_result` is changed in memory first and stored by this call, so each change needs a
  // call after it or a restart would show the older record.
  const auto write_record = [this] { _state->set_meta("last_scan_result", _last_scan_result); };

  // The scan time and the "started" record are saved before the first await, so they are in the
  // store even if a later step throws.
  _last_wallet_scan_at = copy_internal::now_seconds();
  _save_strategy_state();
  _last_scan_result = _stamp_signal(Json{{"gate", "started"}, {"accepted", false}});
  write_record();

  const double required = config_float(config, "copy_order_usd_size", 1.0);
  auto balancing = _get_available_balance();
  const std::optional<double> balance = co_await std::move(balancing);
  // False both for an unknown balance and for one that is too low. With 25 required, 24.99 closes
  // the gate and exactly 25 passes.
  bool can_copy = balance && *balance >= required;
  if (!balance) {
    const std::string reason = "Unable to verify copy trading balance.";
    _last_scan_result = _stamp_signal(Json{{"gate", "balance_verify_failed"}, {"accepted", false}, {"reason", reason}});
    write_record();
    _log_decision(skip_entry("balance_verify_failed", reason));
    copy_log().warning("Unable to verify copy trading balance. Skipping BUY signal scanning.");
  } else if (!can_copy) {
    const std::string reason = "Insufficient balance.";
    _last_scan_result = _stamp_signal(Json{{"gate", "balance_insufficient"},
                                           {"accepted", false},
                                           {"reason", reason},
                                           {"balance", *balance},
                                           {"required", required}});
    write_record();
    _log_decision(skip_entry("balance_insufficient", reason,
                       Json{{"details", Json{{"balance", *balance}, {"required", required}}}}));
    copy_log().info("Insufficient balance for copy trading. Balance: ${}, required: ${}. Skipping BUY signal scanning.",
                    value::c_format("%.2f", *balance), value::c_format("%.2f", required));
  }

  std::int64_t open_copies = _last_open_copy_positions;
  // The count is requested only when the balance allows a BUY; otherwise the number from the last
  // scan stays in place.
  if (can_copy) {
    auto counting = service.get_open_bot_position_counts();
    const Json counts = co_await std::move(counting);
    // A reply without an entry for this strategy's source means that no copy is open.
    open_copies = 0;
    if (const Json* n = member(counts, copy_internal::COPY_SOURCE)) {
      const std::optional<std::int64_t> whole = copy_internal::whole_from(*n);
      // A count that is present but not a number raises an error instead of passing for zero,
      // because zero would open the limit gate on an unreadable answer.
      if (!whole) throw platform::ValueError("Open copy position count " + value::literal(*n) + " is not a number");
      open_copies = *whole;
    }
    _last_open_copy_positions = open_copies;
    const std::int64_t limit = config_int(config, "max_open_copy_positions", 5);
    if (position_limit_reached(open_copies, limit)) {
      const std::string reason = "Max open copy positions reached.";
      _last_scan_result = _stamp_signal(Json{{"gate", "max_positions"},
                                             {"accepted", false},
                                             {"reason", reason},
                                             {"open_copy_positions", open_copies},
                                             {"max_open_copy_positions", limit}});
      write_record();
      _log_decision(skip_entry("max_positions", reason,
                         Json{{"details", Json{{"open_copy_positions", open_copies},
                                               {"max_open_copy_positions", limit}}}}));
      copy_log().info("Max open copy positions reached ({}/{}). Skipping BUY signal scanning.", open_copies, limit);
      // The flag is lowered instead of returning, so that the exit stage at the end is still
      // reached.
      can_copy = false;
    }
  }

  if (can_copy) {
    auto gathering = _get_account_related_context();
    // Our own addresses, used below to keep the strategy from copying itself.
    const std::set<std::string> own_wallets = (co_await std::move(gathering)).first;
    const Json wallets = _get_tracked_wallets(config);
    Json entries = Json::array();
    // Lives for this scan only. When several followed wallets lead to the same market its metadata
    // is fetched once, and the next scan reads it afresh.
    std::unordered_map<std::string, std::shared_ptr<MetaMarket>> market_cache;

    // The record lists the entries until the first copy attempt replaces it;
    // the stored record lists them as the one in memory does, so that the
    // status after a restart shows each wallet's line.
    bool listing = true;
    _last_scan_result = _stamp_signal(Json{{"gate", "wallet_scan"},
                                           {"accepted", false},
                                           {"reason", "No eligible tracked wallet position found yet."},
                                           {"tracked_wallet_count", wallets.size()},
                                           {"wallets", entries}});
    // While `listing` holds, the entries are copied into the record before it is stored. After the
    // first copy attempt the record is a copy signal, and this call then stores that signal
    // without adding the wallet lines to it.
    const auto write_listing = [&] {
      if (listing) _last_scan_result["wallets"] = entries;
      write_record();
    };
    write_record();
    copy_log().info("Checking {} tracked wallets activity", wallets.size());

    for (const Json& wallet : wallets) {
      const Json* proxy_wallet = member(wallet, "proxy_wallet");
      // A wallet without `proxy_wallet` gets an empty address and is turned away by the first
      // check below.
      const std::string address = proxy_wallet ? _wallet_norm(*proxy_wallet) : std::string();
      // Taken before the push, so it is the index of the entry added next and `entries[i]` stays
      // this wallet's line for its whole turn.
      const std::size_t i = entries.size();
      entries.push_back(Json{{"wallet", address},
                             {"positions", 0},
                             {"selected", nullptr},
                             {"reason", ""},
                             {"decision_path", Json::array()}});
      // Ends a wallet's turn by setting its reason and storing the listing. The listing is copied
      // at that moment, so `selected`, `decision_path` and `error` must be filled in before the
      // call; the caller then moves on to the next wallet.
      const auto end_turn = [&](const std::string& reason) {
        entries[i]["reason"] = reason;
        write_listing();
      };
      if (address.empty() || own_wallets.count(address)) {
        end_turn("self_or_empty_wallet");
        continue;
      }
      if (!_is_valid_wallet(address)) {
        end_turn("invalid_wallet");
        copy_log().debug("Skipping invalid tracked wallet: {}", safe_log_message(address));
        continue;
      }
      // Minutes from the settings become seconds, so the default of 5 gives a pause of 300.
      const double pause = config_float(config, "copy_cooldown_minutes", 5.0) * 60.0;
      const auto cooled = _wallet_trade_cooldowns.find(address);
      // A wallet not copied yet counts as last copied at time 0, which puts it far outside any
      // ordinary pause.
      const double last = cooled == _wallet_trade_cooldowns.end() ? 0.0 : cooled->second;
      const double now = platform::now();
      // With a pause of 300 and a last copy at 1000, a turn at 1299 is skipped and one at 1300
      // goes ahead.
      if (now - last < pause) {
        end_turn("wallet_cooldown");
        _log_decision(skip_entry("cooldown", "wallet_cooldown", Json{{"wallet", address}}));
        continue;
      }

      std::optional<std::string> request_url;  // while the positions query is out
      // The handler belongs to a single wallet: a failure is noted on its entry and the loop goes
      // on with the next one.
      try {
        const double threshold = config_float(config, "copy_min_usdc_size", 10000.0);
        // Built before the query starts, so that the handler can name the address if the query
        // throws.
        request_url = positions_url(settings.ziva_data_host, {{"user", address},
                                                              {"limit", "100"},
                                                              {"sortBy", "PERCENTPNL"},
                                                              {"sortDirection", "DESC"},
                                                              {"redeemable", "false"},
                                                              {"mergeable", "false"},
                                                              {"sizeThreshold", value::format_number(threshold)}});
        auto fetching = _get_wallet_positions(address, 100, nullptr, threshold, "PERCENTPNL", "DESC");
        const std::vector<Json> positions = co_await std::move(fetching);
        // From here on a failure has nothing to do with the positions query, and the handler would
        // print "unknown" for the address.
        request_url.reset();
        entries[i]["positions"] = positions.size();
        if (positions.empty()) {
          entries[i]["decision_path"] = Json::array({"no_positions"});
          end_turn("wallet_has_no_positions");
          _log_decision(skip_entry("position_filter", "wallet has no positions",
                             Json{{"wallet", address},
                                  {"details", Json{{"positions", 0}, {"filter_failures", Json::array()}}}}));
          continue;
        }

        auto [chosen, failures] = _select_wallet_position(positions, config);
        if (!chosen) {
          // The first failure text alone chooses the label: if it contains "percent_pnl=" the
          // profit gate is named, and in any other case, including an empty list, the resolution
          // gate is.
          const bool under_floor = !failures.empty() && failures.front().find("percent_pnl=") != std::string::npos;
          entries[i]["decision_path"] = Json::array({under_floor ? "percent_pnl_gate_failed" : "resolution_gate_failed"});
          end_turn("position_filter");
          // With seven failures the range starts at the third and keeps the last five; with five
          // or fewer it covers the whole list.
          const std::vector<std::string> shown(
              failures.size() > FAILURES_SHOWN ? failures.end() - FAILURES_SHOWN : failures.begin(), failures.end());
          std::string reason;
          for (const auto& f : shown) reason += (reason.empty() ? "" : "; ") + f;
          _log_decision(skip_entry("position_filter", reason,
                             Json{{"wallet", address},
                                  {"details", Json{{"positions", positions.size()}, {"filter_failures", shown}}}}));
          continue;
        }
        const Json position = std::move(*chosen);

        const std::string slug = first_text(position, {"slug", "market_slug", "marketId"});
        entries[i]["selected"] = slug;
        // The path is recorded before the slug is checked, so an entry that ends in
        // "missing_market_slug" still shows that both gates were passed.
        entries[i]["decision_path"] =
            Json::array({"percent_pnl_gate_passed", "resolution_gate_passed", "selected_best_qualifying_position"});
        if (slug.empty()) {
          end_turn("missing_market_slug");
          _log_decision(skip_entry("market_slug", "missing_market_slug", Json{{"wallet", address}}));
          continue;
        }

        std::shared_ptr<MetaMarket> market;
        std::optional<std::string> market_skip;
        std::exception_ptr market_error;
        // The look-up has its own handler so that its failure is reported as a metadata error; in
        // the outer one an HTTP failure would be taken for a failed positions query.
        try {
          if (auto hit = market_cache.find(slug); hit != market_cache.end()) {
            market = hit->second;
          } else {
            auto looking_up = service.market_gateway().get_market_by_slug(slug);
            market = co_await std::move(looking_up);
            // Reached only when the look-up succeeded, so a failed one is not remembered and
            // another wallet in the same market tries again.
            market_cache[slug] = market;
          }
          // The explicit comparisons matter for a flag without a value: the market must be
          // positively active and accepting orders, whereas closed or resolved stops the copy only
          // when it is positively true. The first condition that applies gives the reason, so an
          // inactive market that is also closed is reported as inactive.
          if (market->active != true) {
            market_skip = "market_inactive";
          } else if (market->closed == true || market->resolved == true) {
            market_skip = "market_closed_or_resolved";
          } else if (market->accepting_orders != true) {
            market_skip = "market_not_accepting_orders";
          }
        } catch (...) {
          market_error = std::current_exception();
          // Cancellation passes through this handler and the outer one, so it ends the scan
          // instead of becoming a skipped wallet.
          if (platform::is_cancellation(market_error)) throw;
        }
        if (market_error) {
          const std::string text = _error_text(market_error);
          end_turn("market_metadata_error: " + text);
          _log_decision(skip_entry("market_metadata_error", "market_metadata_error: " + text,
                             Json{{"wallet", address}, {"market_slug", slug}}));
          copy_log().warning("Failed to fetch metadata for {}: {}", slug, text);
          continue;
        }
        if (market_skip) {
          end_turn(*market_skip);
          _log_decision(skip_entry(*market_skip, *market_skip, Json{{"wallet", address}, {"market_slug", slug}}));
          if (*market_skip == "market_inactive") {
            copy_log().debug("Copy Trading: Skipping {} - market is inactive.", slug);
          } else if (*market_skip == "market_closed_or_resolved") {
            copy_log().debug("Copy Trading: Skipping {} - market is closed or resolved.", slug);
          } else {
            copy_log().debug("Copy Trading: Skipping {} - market is not accepting orders.", slug);
          }
          continue;
        }

        const std::unordered_set<std::string> excluded = excluded_tags(config);
        // A market without tag ids is treated as having none, so the exclusion list cannot reject
        // it.
        const std::vector<std::string> tags = market->tag_ids.value_or(std::vector<std::string>{});
        bool blacklisted = false;
        // One shared tag is enough to reject the market; the texts must match exactly.
        if (!excluded.empty())
          for (const auto& tag : tags) blacklisted = blacklisted || excluded.count(tag) != 0;
        if (blacklisted) {
          end_turn("blacklisted_tag");
          _log_decision(skip_entry("blacklisted_tag", "blacklisted_tag", Json{{"wallet", address}, {"market_slug", slug}}));
          copy_log().debug("Copy Trading: Skipping {} due to blacklisted tag IDs: {}", slug, value::literal(Json(tags)));
          continue;
        }

        const std::string outcome_raw(value::strip(first_text(position, {"outcome"})));
        // Text that the parser does not recognise, or no text at all, falls back to the YES side.
        // The wallet's own wording is kept beside it in `outcome_name`, and a blank outcome takes
        // the side's name there.
        const OutcomeSide side = _parse_outcome(outcome_raw).value_or(OutcomeSide::yes);
        const std::string outcome_name = outcome_raw.empty() ? side.value() : outcome_raw;
        entries[i]["outcome"] = side.value();
        // Identifies the copy by wallet, market and side; it is written to the store only after
        // the order is accepted.
        const std::string mark = "copy:position:" + address + ":" + slug + ":" + side.value();

        // The look-up goes by market, side and outcome name and not by wallet, so a position
        // already managed after copying one wallet is not bought again because a second wallet
        // holds it too.
        if (service._get_managed_position(slug, side.value(), outcome_name)) {
          end_turn("duplicate_managed_position");
          _log_decision(
              skip_entry("duplicate_position", "duplicate_managed_position", Json{{"wallet", address}, {"market_slug", slug}}));
          continue;
        }

        const std::string title = first_text(position, {"title", "market"});
        // Positions without a title or market text use the slug as the question, so the alert
        // always has one.
        const std::string question = title.empty() ? slug : title;
        // A BUY is sized in dollars through `usd_size`, with no share count.
        QuillmoorAlert fields{.source = copy_internal::COPY_SOURCE,
                              .severity = AlertSeverity::critical,
                              .question = question,
                              .market_slug = slug,
                              .outcome = side,
                              .outcome_name = outcome_name,
                              .trade_side = TradeSide::buy,
                              .usd_size = config_float(config, "copy_order_usd_size", 25.0)};
        // The metadata keeps the whole selected position next to the figures derived from it, so
        // the alert shows what the choice was based on.
        fields.metadata = Json{{"wallet", address},
                               {"wallet_name", first_text(position, {"name", "owner"})},
                               {"selected_position", position},
                               {"position_value", _position_initial_value(position)},
                               {"cash_pnl", _position_cash_pnl(position)},
                               {"title", question}};
        auto alerting = service.process_alert(QuillmoorAlert::build(std::move(fields)));
        const ExecutionResult result = co_await std::move(alerting);

        entries[i]["reason"] = result.reason;
        entries[i]["accepted"] = result.accepted;
        // Written for a refused order as well as for an accepted one, with the pipeline's reason
        // in both cases.
        _last_copy_signal = _stamp_signal(Json{{"accepted", result.accepted},
                                               {"market_slug", slug},
                                               {"wallet", address},
                                               {"outcome", side.value()},
                                               {"reason", result.reason}});
        _last_scan_result = _last_copy_signal;
        // Must be lowered before another wallet's turn ends; otherwise `write_listing` would add
        // the wallet lines to the copy signal that now fills the record.
        listing = false;
        write_record();

        if (result.accepted) {
          // Only an accepted order starts the pause, so a refused wallet can be tried again at the
          // next scan. The time is the one read at the start of this turn, not the moment the
          // order was answered.
          _wallet_trade_cooldowns[address] = now;
          service.state_store().mark(mark);
          // Keeps the remembered count in step with the new copy without asking the service again.
          _last_open_copy_positions = ++open_copies;
          _log_decision(decision_entry("open", "accepted", result.reason,
                                 Json{{"wallet", address},
                                      {"market_slug", slug},
                                      {"outcome", side.value()},
                                      {"outcome_name", outcome_name},
                                      {"details", result.details}}));
          copy_log().info("Copied position for {} from {}", slug, safe_log_message(address));
        }
      } catch (...) {
        const std::exception_ptr error = std::current_exception();
        // Checked before anything is recorded, so that a cancelled scan leaves no failure on the
        // wallet's entry.
        if (platform::is_cancellation(error)) throw;
        const std::string url = safe_log_message(request_url.value_or("unknown"));
        const std::string shown = safe_log_message(address);
        switch (copy_internal::failure_of(error)) {
          case copy_internal::Failure::status: {
            std::string snippet;
            int status = 0;
            try {
              // The stored exception is thrown once more because the status and the body are
              // reachable only through its concrete type.
              std::rethrow_exception(error);
            } catch (const net::HTTPStatusError& e) {
              status = e.status();
              snippet = first_characters(e.body(), SNIPPET_CHARACTERS);
            }
            // Set before `end_turn`, which copies the entry into the stored record.
            entries[i]["error"] = snippet;
            // The status becomes part of the reason, for example "positions_http_error:500".
            end_turn("positions_http_error:" + std::to_string(status));
            copy_log().error("Failed to scan positions for wallet {}: HTTP {} from {}. response_snippet={}", shown,
                             status, url, value::quote_literal(snippet));
            break;
          }
          case copy_internal::Failure::network:
          case copy_internal::Failure::other: {
            // Network failures and the rest share this branch and differ in the reason's prefix
            // and in the log call; the address is printed only for a failed request.
            const bool request = copy_internal::failure_of(error) == copy_internal::Failure::network;
            const std::string kind = ai_confluence::error_class_name(error);
            const std::string text = _error_text(error);
            entries[i]["error"] = text;
            end_turn((request ? "positions_request_error:" : "scan_error:") + kind);
            if (request) {
              copy_log().error("Failed to scan positions for wallet {}: request error to {} ({}: {})", shown, url,
                               kind, text);
            } else {
              copy_log().exception("Failed to scan positions for wallet {}: {}: {}", shown, kind, text);
            }
            break;
          }
        }
      }
    }
  }

  // Reached after a full wallet loop and also after an unknown balance, a low balance or a full
  // position limit, so followed exits are handled even when nothing may be bought.
  auto exiting = _run_mirror_exit_scan(config);
  co_await std::move(exiting);
}

}  // namespace quillmoor::app::strategies
