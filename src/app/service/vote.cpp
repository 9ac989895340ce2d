// AlertService: the model vote on a buy: slots, the review, its re-use.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/ai_model_health.hpp"
#include "app/config.hpp"
#include "app/openrouter_models/openrouter_models.hpp"
#include "app/service/internal.hpp"
#include "app/service/service.hpp"
#include "app/state/state.hpp"
#include "platform/loop.hpp"
#include "platform/value/text.hpp"
#include "platform/value/unicode.hpp"
#include "platform/error.hpp"

namespace quillmoor::app {

namespace si = service_internal;
namespace value = platform::value;
namespace asio = boost::asio;
namespace aic = ai_confluence;

namespace {

// Puts a buy alert to several language models and turns their votes into one JSON decision.
// _maybe_run_ai_confluence gates the alert, chooses the configuration, numbers the model slots and
// hands everything by value to the run_review coroutine. That one takes a snapshot, returns a
// recent matching decision if the history holds one, and otherwise asks the models in parallel,
// weighs their votes by past health and aggregates them. A slot number is a position in the
// configured list and ties a model to its web search flag and its vote. The decision history and
// the model health store are shared with other alerts, so the order of reads and writes on them
// matters.
constexpr std::size_t MAX_SLOTS = 5;
constexpr const char* NOT_CONFIGURED_REASON = "AI confluence is enabled but OpenRouter key or models are missing.";

// A configured number: its value when set (not false-like) and finite,
// else the fallback.
double configured_number(const Json& config, const char* key, double fallback) {
  const Json& v = si::member_or_null(config, key);
  // Whatever truthy counts as false takes the fallback too, so such a value cannot be used to turn
  // a limit off.
  if (!value::truthy(v)) return fallback;
  const std::optional<double> n = si::number_or_none(v);
  return n && std::isfinite(*n) ? *n : fallback;
}

// The vote's mode: trimmed, lower-cased, "log_only" when unset.
std::string configured_mode(const Json& config) {
  std::string mode = value::to_lower(si::text_or_empty(si::member_or_null(config, "ai_confluence_mode"), true));
  return mode.empty() ? std::string("log_only") : mode;
}

// The configured model entries: a list as it is, a text split at its commas
// (blanks kept, so that later entries keep their slot), else none.
std::vector<Json> model_entries(const Json& models) {
  std::vector<Json> out;
  if (models.is_array()) {
    for (const Json& m : models) out.push_back(m);
  } else if (models.is_string()) {
    const std::string text = models.get<std::string>();
    std::size_t start = 0;
    while (true) {
      const std::size_t comma = text.find(',', start);
      // Text "a,,b" gives "a", "" and "b", so b keeps position 2. The part after the last comma is
      // added before the loop ends, and a text without a comma comes out as one entry.
      out.emplace_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return out;
}

// Merges a size cut into a review result: the sizing record's keys over the
// result's, then the sizes once more and size_floor_applied.
void merge_sizing(Json& result, const aic::AISizingDecision& sizing) {
  const Json record = sizing.to_dict();
  // On a re-used decision these keys replace those left by the earlier cut, so no size of the
  // other alert survives under a name the new record also has.
  for (const auto& [key, v] : record.items()) result[key] = v;
  result["original_usd_size"] = sizing.original_usd_size;
  result["final_usd_size"] = sizing.final_usd_size;
  result["size_floor_applied"] = sizing.floor_applied;
}

// What the review works with once key and slots are known.
struct ReviewInput {
  // Takes only what the alert brings; _maybe_run_ai_confluence fills in the other fields before
  // the review starts. The review receives the struct by value, so its coroutine frame owns the
  // data across every suspension.
  ReviewInput(QuillmoorAlert a, ParsedMarket m, Json d)
      : alert(std::move(a)), market(std::move(m)), details(std::move(d)) {}
  QuillmoorAlert alert;
  ParsedMarket market;
  Json details;
  Json config;
  std::string api_key;
  // Pairs of list position and model name. Blank entries are left out, so the numbers can have
  // gaps; configured_models holds the same names in the same order without the numbers.
  std::vector<AlertService::AIModelSlot> slots;
  std::vector<std::string> configured_models;
  std::string mode;
  bool record_result = true;
  bool allow_dedupe = true;
};

// The USD size an enforced cut starts from.
double base_usd_size(const AlertService& service, const Json& details) {
  // Fresh and re-used cuts both start here, so each is based on the current alert's own size and
  // not on one that was already cut.
  return si::number_or(si::member_or_null(details, "usd_size"), service.settings.default_usd_size);
}

// The votes of every active slot, asked at once, in slot order. The first
// error a vote lets out ends the wait (the others are cancelled) and passes on.
platform::Task<std::vector<aic::AIModelVote>> ask_all(const aic::OpenRouterConfluenceClient& client,
                                                     const std::vector<AlertService::AIModelSlot>& active,
                                                     const AIConfluenceSnapshot& snapshot) {
  if (active.empty()) co_return std::vector<aic::AIModelVote>{};
  // With the deferred token, co_spawn only packages a launch, and the votes start when the group
  // is awaited. The decltype below is never evaluated, so it asks no model. The client, the active
  // list and the snapshot are used by reference and must live until the wait ends; run_review
  // keeps them in its own frame.
  auto executor = co_await asio::this_coro::executor;
  using Vote = decltype(asio::co_spawn(executor, client.vote("", snapshot, 0), asio::deferred));
  std::vector<Vote> votes;
  votes.reserve(active.size());
  for (const auto& [slot, model] : active) votes.push_back(asio::co_spawn(executor, client.vote(model, snapshot, slot), asio::deferred));
  auto group = asio::experimental::make_parallel_group(std::move(votes));
  // Finishes when all votes have succeeded or one has thrown. After an error the others are told
  // to cancel, and the group still waits for them to end, so no vote is left running on references
  // that are about to go away.
  auto waiting = group.async_wait(asio::experimental::wait_for_one_error(), asio::use_awaitable);
  auto [order, errors, answers] = co_await std::move(waiting);
  // The order lists indexes by completion, so the error found first is the one that happened
  // first. If vote 1 fails and 0 and 2 are cancelled for it, the error of vote 1 is passed on, not
  // a cancellation.
  for (const std::size_t i : order)
    if (errors[i]) std::rethrow_exception(errors[i]);
  co_return std::move(answers);
}

// Steps from the snapshot on: re-use, catalog, slots, votes, health,
// aggregate, enforcement, record.
platform::Task<Json> run_review(AlertService& service, ReviewInput in) {
  // The vote's own bound, one model request's whole exchange: the other
  // reads the review waits on (the book, the catalog) never take longer.
  const double timeout = configured_number(in.config, "ai_timeout_seconds", 20.0);
  const double read_bound = aic::OpenRouterConfluenceClient::request_deadline_seconds(timeout);

  // Snapshot and identities.
  auto building = service._build_ai_confluence_snapshot(in.alert, in.market, in.details, read_bound);
  const AIConfluenceSnapshot snapshot = co_await std::move(building);
  const std::string config_hash = AlertService::_ai_confluence_config_hash(in.config);
  const std::string snapshot_hash = AlertService::_ai_confluence_snapshot_hash(snapshot);
  const Json summary = aic::summarize_snapshot(snapshot);

  if (in.allow_dedupe) {
    // Uses the field names of a stored result, so that _ai_confluence_decision_key gives the same
    // key for both.
    Json candidate = Json::object();
    candidate["market_slug"] = in.market.slug;
    candidate["outcome"] = in.market.outcome.value();
    candidate["trade_side"] = std::string(value_of(in.alert.trade_side));
    candidate["snapshot"] = summary;
    candidate["snapshot_hash"] = snapshot_hash;
    candidate["config_hash"] = config_hash;
    if (std::optional<Json> earlier = service._find_recent_ai_confluence_duplicate(candidate)) {
      Json reused = std::move(*earlier);
      const std::string dedupe_key = AlertService::_ai_confluence_decision_key(candidate);
      reused["deduped"] = true;
      // The timestamp itself stays that of the earlier decision.
      // _update_ai_confluence_execution_result finds entries by timestamp and exposure label, so
      // changing it here would cut the tie to the stored entry.
      reused["deduped_from_timestamp"] = si::member_or_null(reused, "timestamp");
      reused["dedupe_key"] = dedupe_key;
      if (!reused.contains("decision_key") || !value::truthy(reused["decision_key"])) reused["decision_key"] = dedupe_key;
      // The search does not compare snapshot hashes. The copy names the current snapshot's hash,
      // while its votes and aggregate remain those of the earlier review.
      reused["snapshot_hash"] = snapshot_hash;
      // The earlier decision's order is not this alert's: this copy gets the
      // record of its own order, once that is placed.
      reused.erase("execution");
      // The earlier cut sized another alert: cut this one by the same multiplier.
      if (reused.contains("final_usd_size")) {
        const Json& multiplier = si::member_or_null(si::member_or_null(reused, "aggregate"), "position_size_multiplier");
        merge_sizing(reused, aic::apply_reduce_size(base_usd_size(service, in.details),
                                                    si::number_or_none(multiplier).value_or(1.0)));
      }
      // Leaves without recording, so re-use neither adds an entry nor renews the stored one's age:
      // the time limit keeps running from the original review.
      co_return reused;
    }
  }

  // Catalog and slots.
  auto looking_up = openrouter_models::get_model_capabilities(
      service.state, in.configured_models, std::min(service._ai_catalog_timeout_seconds, read_bound));
  const Json capabilities = (co_await std::move(looking_up)).first;
  AlertService::AIModelSlotResolution resolved = AlertService::_resolve_ai_confluence_model_slots(
      in.slots, capabilities, si::member_or_null(in.config, "ai_web_search_enabled_models"));
  std::vector<std::string> active_models;
  for (const auto& slot : resolved.active) active_models.push_back(slot.second);

  // The client gets its own copy of the configuration with the resolved search flags, so a slot
  // moved to the fallback model really asks without web search. The original stays unchanged for
  // the reads further down.
  auto client_settings = std::make_shared<Json>(in.config);
  Json flags = Json::array();
  for (const bool f : resolved.web_search_flags) flags.push_back(f);
  (*client_settings)["ai_web_search_enabled_models"] = std::move(flags);

  AIModelHealthStore& health_store = *service.ai_model_health_state;
  // Must be read before this round's votes are recorded: the penalty below is to rest on a model's
  // past, not on the answer being judged.
  const Json health_before = ai_model_health::get_model_health_snapshot(health_store, active_models);

  aic::ConfluenceClientOptions options;
  options.timeout_seconds = timeout;
  options.web_search_settings = client_settings;
  options.model_capabilities = capabilities;
  const aic::OpenRouterConfluenceClient client(in.api_key, std::move(options));

  auto asking = ask_all(client, resolved.active, snapshot);
  std::vector<aic::AIModelVote> votes = co_await std::move(asking);
  for (aic::AIModelVote& vote : votes) {
    const Json& health = si::member_or_null(health_before, vote.model);
    vote = aic::apply_reliability_penalty(vote, health);
  }

  // One time for the whole round. A model that holds two slots, as the fallback can, is recorded
  // once per slot, with the confidence it has after the penalty.
  const std::int64_t sampled_at = aic::now_ts();
  for (const aic::AIModelVote& vote : votes)
    ai_model_health::record_model_vote_health(health_store, vote.model, vote.valid,
                                              vote.error ? Json(*vote.error) : Json(), vote.action, vote.confidence,
                                              vote.risk_level, sampled_at);
  const Json health_after = ai_model_health::get_model_health_snapshot(health_store, active_models);

  // Whole votes (2.9 counts as 2), held within what an integer holds.
  const std::int64_t min_allow_votes = static_cast<std::int64_t>(
      std::clamp(configured_number(in.config, "ai_min_allow_votes", 4.0), -1.0e15, 1.0e15));
  const double min_confidence = configured_number(in.config, "ai_min_confidence", 0.7);
  Json vote_maps = Json::array();
  // Built after the penalty, so both the confidence cap and the stored votes see the adjusted
  // values.
  for (const aic::AIModelVote& vote : votes) vote_maps.push_back(vote.to_dict());
  const std::optional<double> cap = AlertService::_snapshot_only_confidence_cap(snapshot, in.config, vote_maps);
  const aic::AIAggregateDecision aggregate = aic::aggregate_votes(votes, min_allow_votes, min_confidence, cap);

  const std::string mode = configured_mode(in.config);
  Json result = Json::object();
  result["enabled"] = true;
  result["mode"] = mode;
  result["timestamp"] = aic::now_ts();
  result["source"] = in.alert.source;
  result["action"] = "open";
  result["market_slug"] = in.market.slug;
  result["outcome"] = in.market.outcome.value();
  result["outcome_name"] = in.market.outcome_name ? Json(*in.market.outcome_name) : Json();
  result["trade_side"] = std::string(value_of(in.alert.trade_side));
  // The exposure label in this summary is half of what _ai_confluence_execution_match uses to find
  // the record again once the order has an outcome.
  result["snapshot"] = summary;
  result["aggregate"] = aggregate.to_dict();
  result["votes"] = std::move(vote_maps);
  result["model_health"] = health_after;
  result["configured_models"] = in.configured_models;
  result["active_models"] = active_models;
  result["excluded_models"] = resolved.excluded_models;
  result["fallback_models"] = resolved.fallback_models;
  result["configured_min_allow_votes"] = min_allow_votes;
  result["effective_min_allow_votes"] = min_allow_votes;
  result["blocked"] = false;
  result["reason"] = aggregate.reason;
  result["config_hash"] = config_hash;
  result["snapshot_hash"] = snapshot_hash;
  // Reads market_slug, outcome and trade_side from the result, so those have to be set above.
  result["decision_key"] = AlertService::_ai_confluence_decision_key(result);
  // Counts valid votes, not votes to allow. With 4 required, 3 valid answers out of 5 make the
  // decision unfit for re-use and the next alert gets a new review, while 5 valid votes to skip
  // can be re-used.
  result["dedupe_eligible"] = aggregate.valid_votes >= min_allow_votes;

  // Only "enforce" lets the aggregate act on the order. In any other mode a skip is recorded with
  // blocked false, and a reduce_size adds no sizes.
  if (mode == "enforce" && aggregate.action == "skip") {
    result["blocked"] = true;
    result["reason"] = "AI confluence " + aggregate.action + ": " + aggregate.reason;
  }
  if (mode == "enforce" && aggregate.action == "reduce_size")
    merge_sizing(result, aic::apply_reduce_size(base_usd_size(service, in.details), aggregate.position_size_multiplier));

  if (in.record_result) service._record_ai_confluence_decision(result);
  co_return result;
}

}  // namespace

// Gives each slot exactly one active model, in input order: its own, or the fallback when the
// catalog says it was not found. A replaced slot also appears in both the excluded and the
// fallback list.
AlertService::AIModelSlotResolution AlertService::_resolve_ai_confluence_model_slots(
    const std::vector<AIModelSlot>& model_slots, const Json& model_capabilities, const Json& web_search_enabled_models) {
  AIModelSlotResolution out;
  if (web_search_enabled_models.is_array())
    for (const Json& flag : web_search_enabled_models) {
      if (out.web_search_flags.size() == MAX_SLOTS) break;
      out.web_search_flags.push_back(value::truthy(flag));
    }
  // Pads to a fixed length so that a slot number can index the flags: [true] becomes true followed
  // by four false.
  out.web_search_flags.resize(MAX_SLOTS, false);

  for (const auto& [slot, model] : model_slots) {
    const Json& record = si::member_or_null(model_capabilities, model);
    // Only a record that expressly denies the model counts against it. A model without a record,
    // as when the catalog has no answer for it, stays active. The fallback model is kept even when
    // not found, since nothing could replace it.
    const bool found = !record.is_object() || !record.contains("found") || value::truthy(record["found"]);
    if (found || model == AI_CONFLUENCE_FALLBACK_MODEL) {
      out.active.emplace_back(slot, model);
      continue;
    }
    std::string status = si::member_text(record, "support_status");
    if (status.empty()) status = "unknown";
    Json excluded = Json::object();
    excluded["slot"] = slot;
    excluded["model"] = model;
    excluded["reason"] = "model_not_found";
    excluded["support_status"] = status;
    out.excluded_models.push_back(std::move(excluded));
    Json fallback = Json::object();
    fallback["slot"] = slot;
    fallback["configured_model"] = model;
    fallback["active_model"] = AI_CONFLUENCE_FALLBACK_MODEL;
    fallback["reason"] = "model_not_found";
    fallback["support_status"] = status;
    fallback["web_search_forced_off"] = true;
    out.fallback_models.push_back(std::move(fallback));
    out.active.emplace_back(slot, AI_CONFLUENCE_FALLBACK_MODEL);
    // The flag was meant for the replaced model. If slot 1 falls back, flag 1 turns false and the
    // other slots keep theirs.
    if (slot >= 0 && static_cast<std::size_t>(slot) < out.web_search_flags.size())
      out.web_search_flags[static_cast<std::size_t>(slot)] = false;
  }
  return out;
}

// Yields nothing when no vote applies or when a review failed outside "enforce", else the
// decision. An override object replaces the runtime configuration whole, without merging, and has
// to switch the vote on itself.
platform::Task<std::optional<Json>> AlertService::_maybe_run_ai_confluence(QuillmoorAlert alert, ParsedMarket market,
                                                                           Json details, bool record_result,
                                                                           bool allow_dedupe,
                                                                           std::optional<Json> config_override) {
  if (alert.trade_side != TradeSide::buy) co_return std::nullopt;
  const bool overridden = config_override && config_override->is_object();
  // The switch is read in place first: with the vote off (the usual case) no
  // alert builds the whole runtime configuration.
  if (!overridden && !value::truthy(_runtime_setting("ai_confluence_enabled"))) co_return std::nullopt;
  Json config = overridden ? *config_override : get_runtime_config();
  // An override skipped the check above, so this is the one that holds for it.
  if (!value::truthy(si::member_or_null(config, "ai_confluence_enabled"))) co_return std::nullopt;

  std::string api_key = _ai_openrouter_api_key();

  Json models = Json::array();
  // The key's presence decides, not its content: an empty list here does not fall back to the
  // settings and ends as not configured.
  if (config.contains("ai_confluence_models"))
    models = config["ai_confluence_models"];
  else
    for (const std::string& m : settings.ai_confluence_models) models.push_back(m);
  // Copied before the market is moved away, for the log line after a failure.
  const std::string slug = market.slug;
  ReviewInput in(std::move(alert), std::move(market), std::move(details));
  const std::vector<Json> entries = model_entries(models);
  // The limit counts positions, not names. "a,,b" gives slots 0 and 2, and a sixth entry is
  // ignored even when earlier ones are blank.
  for (std::size_t i = 0; i < entries.size() && i < MAX_SLOTS; ++i) {
    std::string model = si::text_or_empty(entries[i], true);
    if (model.empty()) continue;
    in.configured_models.push_back(model);
    in.slots.emplace_back(static_cast<std::int64_t>(i), std::move(model));
  }
  const std::string mode = configured_mode(config);

  if (api_key.empty() || in.slots.empty()) {
    Json result = Json::object();
    result["enabled"] = true;
    result["mode"] = mode;
    result["blocked"] = mode == "enforce";
    result["reason"] = NOT_CONFIGURED_REASON;
    // This key makes _record_ai_confluence_decision store the reason as the last error.
    result["error"] = "not_configured";
    result["timestamp"] = aic::now_ts();
    // A run that records nothing (the probe) leaves the history as it is.
    if (record_result) _record_ai_confluence_decision(result);
    co_return result;
  }

  in.config = std::move(config);
  in.api_key = std::move(api_key);
  in.mode = mode;
  in.record_result = record_result;
  in.allow_dedupe = allow_dedupe;

  // Outside "enforce", a review that fails lets the alert go on as with the
  // vote off; the failure is logged and shown as the last error.
  const bool keeps_going = record_result && mode != "enforce";
  std::string text;
  try {
    auto reviewing = run_review(*this, std::move(in));
    // The await has to stay inside the try: the review's exceptions surface here, and handing the
    // task on unawaited would bypass the handler.
    co_return co_await std::move(reviewing);
  } catch (const std::exception& e) {
    // A cancellation passes on in every mode, so that a stopped task does not carry on with the
    // alert. A run that records nothing also gets its error back, whatever the mode.
    if (platform::is_cancellation(e) || !keeps_going) throw;
    text = platform::error_text(e);
  }
  si::log().warning("AI confluence review failed for {}: {}", slug, text);
  state->set_meta("ai_confluence_last_error", "AI confluence review failed: " + text);
  co_return std::nullopt;
}

}  // namespace quillmoor::app
