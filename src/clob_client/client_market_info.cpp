// ClobClient: the per-token market caches, fee and order-version resolution.
#include <cmath>
#include <optional>
#include <stdexcept>

#include "clob_client/client.hpp"
#include "clob_client/endpoints.hpp"
#include "clob_client/exceptions.hpp"
#include "clob_client/utilities.hpp"
#include "platform/log/log.hpp"
#include "platform/value/number.hpp"
#include "platform/value/text.hpp"
#include "platform/error.hpp"

namespace quillmoor::clob_client {

namespace value = platform::value;
using endpoints::PathId;

namespace {

// A member that must be there.
const Json& required(const Json& obj, const char* key, const std::string& what) {
  // The result refers into `obj`, so `obj` has to outlive it. A wrong shape and a missing member
  // give different exception types, and a member that is null counts as present.
  if (!obj.is_object()) throw platform::ValueError(what + " answer is no object");
  auto it = obj.find(key);
  if (it == obj.end()) throw std::out_of_range(what + " answer has no \"" + key + "\"");
  return *it;
}

// A tick size as text: a text as it is, a number in its shortest form.
TickSize tick_size_text(const Json& v) {
  // Text is passed on without a check, so "0.01" stays "0.01"; the number 0.001 becomes "0.001".
  if (v.is_string()) return v.get<std::string>();
  if (auto d = value::as_double(v)) return value::format_number(*d);
  throw platform::ValueError("tick size is no number: " + value::to_text(v));
}

// A fee parameter: a number as it is, decimal text as its number; 0.0 when
// absent or null, and 0.0 with a warning for any other value, so that one
// odd field never keeps a market from loading.
double fee_number(const Json& fd, const char* key, const std::string& condition_id) {
  auto it = fd.find(key);
  if (it == fd.end() || it->is_null()) return 0.0;
  if (auto d = value::as_double(*it)) return *d;
  // The text must give a finite number: "0.02" is read as 0.02, while "inf" falls through to the
  // warning.
  if (it->is_string())
    if (auto d = value::parse_float(it->get_ref<const std::string&>()); d && std::isfinite(*d)) return *d;
  platform::root_logger().warning("market info fee field \"{}\" of condition {} is no decimal number; using 0.0", key,
                                  condition_id);
  return 0.0;
}

// Returns a copy, since a reference into the map could be changed by another thread once the lock
// is gone. The lock lasts for the lookup alone, and the caller must not hold `m` already.
template <class Map>
auto find_copy(std::mutex& m, const Map& map, const std::string& key) -> std::optional<typename Map::mapped_type> {
  std::lock_guard lock(m);
  auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

// Locks for this one entry and replaces an older value. Several calls in a row are not one atomic
// step, so another thread can see a token with part of its entries written.
template <class Map, class V>
void store(std::mutex& m, Map& map, const std::string& key, V&& v) {
  std::lock_guard lock(m);
  map.insert_or_assign(key, std::forward<V>(v));
}

// The entry that a market load must have written.
template <class Map>
auto loaded_entry(std::mutex& m, const Map& map, const std::string& token_id) -> typename Map::mapped_type {
  // Called right after a load. If the entry is still missing, the answer left the token out;
  // throwing here avoids asking for the same market again.
  auto v = find_copy(m, map, token_id);
  if (!v) throw std::out_of_range("the market answer does not list token " + token_id);
  return *v;
}

// Absent, empty and BYTES32_ZERO all mean no builder; the callers then touch neither the cache nor
// the network.
bool no_builder(const std::optional<std::string>& code) { return !code || code->empty() || *code == BYTES32_ZERO; }

}  // namespace

// Loads one market and fills four caches for each token it lists, then returns the answer
// unchanged. Entries are written as the loop goes, so an exception halfway leaves the earlier ones
// in place.
Json ClobClient::get_clob_market_info(const std::string& condition_id) {
  const Json answer =
      _get(url(endpoints::path_with_id(endpoints::GET_CLOB_MARKET, PathId::condition_id, condition_id)));
  // Points into `answer`, which stays alive and unchanged until the return. An empty "t" array
  // leaves it null, just like a missing one.
  const Json* tokens = nullptr;
  if (answer.is_object())
    if (auto it = answer.find("t"); it != answer.end() && value::truthy(*it)) tokens = &*it;
  if (!value::truthy(answer) || !tokens)
    throw ZivaException("failed to fetch market info for condition id " + condition_id);
  if (!tokens->is_array()) throw std::invalid_argument("market info \"t\" is no array");

  std::optional<FeeInfo> fees;  // the market's, read at its first token
  for (const Json& entry : *tokens) {
    // Null and empty entries in the list are skipped, not treated as errors.
    if (!value::truthy(entry)) continue;
    const Json& t = required(entry, "t", "market info token");
    if (!t.is_string()) throw std::invalid_argument("market info token id is no text");
    const std::string token = t.get<std::string>();
    // Written first, before "mts" is read. If that read throws, the condition is still known, and
    // a later get_tick_size reloads the market through it.
    store(mutex_, token_condition_map, token, condition_id);
    store(mutex_, tick_sizes, token, tick_size_text(required(answer, "mts", "market info")));
    // An absent "nr" is stored as false, so the token has an entry and needs no request of its
    // own.
    auto nr = answer.find("nr");
    store(mutex_, neg_risk, token, nr != answer.end() && value::truthy(*nr));
    // Done once per answer, because the fees belong to the market: its tokens share the result,
    // and a bad field is warned about once.
    if (!fees) {
      // An empty object stands in for an absent or null "fd", so both fields come out as 0.0.
      Json fd = Json::object();
      if (auto it = answer.find("fd"); it != answer.end() && value::truthy(*it)) {
        if (!it->is_object()) throw std::invalid_argument("market info \"fd\" is no object");
        fd = *it;
      }
      fees = FeeInfo{.rate = fee_number(fd, "r", condition_id), .exponent = fee_number(fd, "e", condition_id)};
    }
    // Written last for each token, so an entry stored here means the other three were stored
    // before it. ensure_market_info_cached uses this map as its sign that a token is loaded.
    store(mutex_, fee_infos, token, *fees);
  }
  return answer;
}

// Tries the cache, then the token's market if its condition is known, and the endpoint for a
// single token last. The market load fills the other caches too. No lock is held during a request,
// so two threads may both ask; the later store wins.
TickSize ClobClient::get_tick_size(const std::string& token_id) {
  if (auto v = find_copy(mutex_, tick_sizes, token_id)) return *v;
  if (auto cid = find_copy(mutex_, token_condition_map, token_id)) {
    get_clob_market_info(*cid);
    return loaded_entry(mutex_, tick_sizes, token_id);
  }
  const Json answer = _get(url(endpoints::GET_TICK_SIZE), std::nullopt, QueryParams{{"token_id", token_id}});
  TickSize tick = tick_size_text(required(answer, "minimum_tick_size", "tick size"));
  store(mutex_, tick_sizes, token_id, tick);
  return tick;
}

// Takes the same three steps as get_tick_size. A missing "neg_risk" is an error, but one that is
// present and null reads as false.
bool ClobClient::get_neg_risk(const std::string& token_id) {
  if (auto v = find_copy(mutex_, neg_risk, token_id)) return *v;
  if (auto cid = find_copy(mutex_, token_condition_map, token_id)) {
    get_clob_market_info(*cid);
    return loaded_entry(mutex_, neg_risk, token_id);
  }
  const Json answer = _get(url(endpoints::GET_NEG_RISK), std::nullopt, QueryParams{{"token_id", token_id}});
  const bool flag = value::truthy(required(answer, "neg_risk", "negative risk"));
  store(mutex_, neg_risk, token_id, flag);
  return flag;
}

// Does not go through the condition map, because the market load does not fill `fee_rates`. An
// absent, null or zero "base_fee" gives 0, which is cached like any other rate; a value that is no
// whole number throws before the store.
std::int64_t ClobClient::get_fee_rate_bps(const std::string& token_id) {
  if (auto v = find_copy(mutex_, fee_rates, token_id)) return *v;
  const Json answer = _get(url(endpoints::GET_FEE_RATE), std::nullopt, QueryParams{{"token_id", token_id}});
  std::int64_t rate = 0;
  if (answer.is_object())
    if (auto it = answer.find("base_fee"); it != answer.end() && value::truthy(*it)) {
      auto bps = value::as_int64(*it);
      if (!bps) throw platform::ValueError("base fee is no whole number: " + value::to_text(*it));
      rate = *bps;
    }
  store(mutex_, fee_rates, token_id, rate);
  return rate;
}

// There is no single-token request here: on a miss the whole market is loaded, and a token it does
// not list ends in std::out_of_range.
double ClobClient::get_fee_exponent(const std::string& token_id) {
  if (auto v = find_copy(mutex_, fee_infos, token_id)) return v->exponent;
  ensure_market_info_cached(token_id);
  return loaded_entry(mutex_, fee_infos, token_id).exponent;
}

// A failed request, an odd shape or a version outside the int range gives 2 instead of an error,
// so callers need no handling of their own.
int ClobClient::get_version() const {
  try {
    const Json answer = _get(url(endpoints::VERSION));
    if (!answer.is_object()) return 2;
    auto it = answer.find("version");
    if (it == answer.end()) return 2;
    auto v = value::as_int64(*it);
    // The range check must come before the cast below, which would otherwise change a larger
    // value.
    if (!v || *v < INT32_MIN || *v > INT32_MAX) return 2;
    return static_cast<int>(*v);
  } catch (const std::exception&) {
    return 2;
  }
}

// Needs up to two requests: one to find the token's condition, if it is not known yet, and one to
// load that market. It does not check that the market lists the token; callers that need the entry
// do so with loaded_entry.
void ClobClient::ensure_market_info_cached(const std::string& token_id) {
  if (find_copy(mutex_, fee_infos, token_id)) return;
  auto cid = find_copy(mutex_, token_condition_map, token_id);
  if (!cid) {
    const Json answer = _get(url(endpoints::path_with_id(endpoints::GET_MARKET_BY_TOKEN, PathId::token_id, token_id)));
    const Json* condition = nullptr;
    if (answer.is_object())
      if (auto it = answer.find("condition_id"); it != answer.end() && value::truthy(*it)) condition = &*it;
    if (!condition || !condition->is_string())
      throw ZivaException("failed to resolve condition id for token " + token_id);
    cid = condition->get<std::string>();
    // Stored before the load, so that a retry after a failed load can skip the lookup.
    store(mutex_, token_condition_map, token_id, *cid);
  }
  get_clob_market_info(*cid);
}

TickSize ClobClient::resolve_tick_size(const std::string& token_id, const std::optional<TickSize>& tick_size) {
  // The market's minimum is fetched even when the caller gives a tick size, as it is needed for
  // the check: with a minimum of 0.01, "0.001" throws and "0.1" is returned.
  const TickSize min_tick_size = get_tick_size(token_id);
  if (!tick_size || tick_size->empty()) return min_tick_size;
  if (is_tick_size_smaller(*tick_size, min_tick_size))
    throw ZivaException("invalid tick size (" + *tick_size + "), minimum for the market is " + min_tick_size);
  return *tick_size;
}

std::int64_t ClobClient::resolve_fee_rate_bps(const std::string& token_id,
                                              std::optional<std::int64_t> user_fee_rate_bps) {
  // The market's rate is what gets returned; the caller's is just compared with it. At 30, a given
  // 20 throws. At 0 there is no comparison, so a given 50 still returns 0.
  const std::int64_t market_fee_rate_bps = get_fee_rate_bps(token_id);
  if (market_fee_rate_bps > 0 && user_fee_rate_bps && *user_fee_rate_bps != market_fee_rate_bps)
    throw ZivaException("invalid user provided fee rate: " + std::to_string(*user_fee_rate_bps) +
                        ", fee rate for the market must be " + std::to_string(market_fee_rate_bps));
  return market_fee_rate_bps;
}

int ClobClient::resolve_version(bool force_update) {
  if (!force_update) {
    // The lock ends with this block, so it is not held while get_version waits for the network.
    // Whatever that returns is cached, its fallback 2 included.
    std::lock_guard lock(mutex_);
    if (cached_version) return *cached_version;
  }
  const int version = get_version();
  std::lock_guard lock(mutex_);
  cached_version = version;
  return version;
}

// Lets no std::exception out, so an order is not stopped by a failed fee request. Nothing is
// stored on failure, and the next call asks again.
void ClobClient::ensure_builder_fee_rate_cached(const std::optional<std::string>& builder_code) {
  if (no_builder(builder_code)) return;
  if (find_copy(mutex_, builder_fee_rates, *builder_code)) return;
  try {
    const Json answer =
        _get(url(endpoints::path_with_id(endpoints::GET_BUILDER_FEE_RATE, PathId::builder_code, *builder_code)));
    if (!answer.is_object()) throw std::invalid_argument("builder fee answer is no object");
    // A missing rate counts as 0.0, but one that is no number throws. Both rates are read before
    // the store, so half an answer is not cached.
    auto bps = [&](const char* key) {
      auto it = answer.find(key);
      if (it == answer.end()) return 0.0;
      auto d = value::as_double(*it);
      if (!d) throw platform::ValueError(std::string(key) + " is no number");
      return *d;
    };
    BuilderFeeRate rate{.maker = bps("builder_maker_fee_rate_bps") / BUILDER_FEES_BPS,
                        .taker = bps("builder_taker_fee_rate_bps") / BUILDER_FEES_BPS};
    store(mutex_, builder_fee_rates, *builder_code, rate);
  } catch (const std::exception&) {
    platform::root_logger().warning("failed to fetch builder fee rate for {}, will retry on next order", *builder_code);
  }
}

double ClobClient::_get_builder_taker_fee_rate(const std::optional<std::string>& builder_code) {
  if (no_builder(builder_code)) return 0;
  ensure_builder_fee_rate_cached(builder_code);
  // After a failed fetch there is no entry, and the default BuilderFeeRate supplies the rate.
  return find_copy(mutex_, builder_fee_rates, *builder_code).value_or(BuilderFeeRate{}).taker;
}

bool ClobClient::_is_order_version_mismatch(const Json& resp) {
  if (!resp.is_object()) return false;
  auto it = resp.find("error");
  if (it == resp.end() || !value::truthy(*it)) return false;
  // An "error" that is no text is searched in its JSON form, so {"code": "order_version_mismatch"}
  // is found too. The search respects letter case.
  const std::string message =
      it->is_string() ? it->get<std::string>() : value::dump_json(*it, value::DumpOptions::compact(false));
  return message.find(ORDER_VERSION_MISMATCH_ERROR) != std::string::npos;
}

// Runs `func` once, and a second time if the cached version differs afterwards. `func` itself has
// to refresh the cache with resolve_version(true), since the calls here read the cached value. An
// exception from `func` passes straight through.
Json ClobClient::_retry_on_version_update(const std::function<Json()>& func) {
  const int version = resolve_version();
  Json result;
  for (int run = 0; run < 2; ++run) {
    result = func();
    if (resolve_version() == version) return result;
  }
  // Reached when the version still differs from the first one after the second run; that run's
  // result is returned as it is.
  return result;
}

}  // namespace quillmoor::clob_client
