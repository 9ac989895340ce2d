// ClobClient: construction, authentication levels, timestamps, headers and
// the three request helpers.
#include "clob_client/client.hpp"

#include <cmath>
#include <set>
#include <stdexcept>

#include "clob_client/endpoints.hpp"
#include "clob_client/exceptions.hpp"
#include "clob_client/fees.hpp"
#include "clob_client/rfq/rfq_client.hpp"
#include "platform/value/number.hpp"
#include "platform/value/text.hpp"
#include "platform/error.hpp"

namespace quillmoor::clob_client {

namespace value = platform::value;

namespace {

double checked_fee_slippage(double fee_slippage) {
  validate_fee_slippage(fee_slippage);
  return fee_slippage;
}

// No key or an empty one gives a null signer, which the client treats as level L0.
std::shared_ptr<const Signer> make_signer(const std::optional<std::string>& key, std::int64_t chain_id) {
  if (!key || key->empty()) return nullptr;
  return std::make_shared<const Signer>(*key, chain_id);
}

// A clock value of the service as whole seconds.
std::int64_t timestamp_of(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) {
    if (auto i = value::as_int64(v)) return *i;
    throw std::invalid_argument("server time out of range");
  }
  if (v.is_number_float()) {
    const double d = std::trunc(v.get<double>());
    // The bound lies just under 2^63, about 9.223e18; casting a double beyond the int64 range is
    // undefined behaviour. A value such as 1700000000.9 passes and becomes 1700000000.
    if (!std::isfinite(d) || std::fabs(d) > 9.2e18) throw std::invalid_argument("server time out of range");
    return static_cast<std::int64_t>(d);
  }
  if (v.is_string()) return value::to_int(v.get<std::string>());
  throw platform::ValueError("server time is no number: " + value::to_text(v));
}

}  // namespace

// Members are initialised in the order the class declares them, not in the order listed here;
// builder takes signer, so signer has to be declared before it. RfqClient receives a client still
// under construction, so its constructor cannot rely on mode_, which is set only in the body.
ClobClient::ClobClient(std::string host_, std::int64_t chain_id_, std::optional<std::string> key,
                       std::optional<ApiCreds> creds, std::optional<int> signature_type,
                       std::optional<std::string> funder, std::optional<BuilderConfig> builder_config_,
                       bool use_server_time_, bool retry_on_error_, double fee_slippage_)
    : host(endpoints::strip_trailing_slashes(host_)),
      chain_id(chain_id_),
      use_server_time(use_server_time_),
      retry_on_error(retry_on_error_),
      builder_config(std::move(builder_config_)),
      fee_slippage(checked_fee_slippage(fee_slippage_)),
      signer(make_signer(key, chain_id_)),
      builder(signer, signature_type, std::move(funder)),
      rfq(std::make_unique<rfq::RfqClient>(*this)),
      creds_(std::move(creds)) {
  mode_ = _get_client_mode();
}

ClobClient::~ClobClient() = default;

// Gives a copy made under the lock, so a later set_api_creds does not change what the caller
// holds.
std::optional<ApiCreds> ClobClient::creds() const {
  std::lock_guard lock(mutex_);
  return creds_;
}

int ClobClient::mode() const {
  std::lock_guard lock(mutex_);
  return mode_;
}

// Locks mutex_ through creds(), so it is not for callers that already hold it; set_api_creds,
// which does, works out the mode itself.
int ClobClient::_get_client_mode() const {
  if (!signer) return L0;
  if (!creds()) return L1;
  return L2;
}

void ClobClient::assert_level_1_auth() const {
  if (!signer) throw ZivaException(L1_AUTH_UNAVAILABLE);
}

// The signer is tested first: a client with credentials but no key gets the level 1 message.
void ClobClient::assert_level_2_auth() const {
  if (!signer) throw ZivaException(L1_AUTH_UNAVAILABLE);
  if (!creds()) throw ZivaException(L2_AUTH_UNAVAILABLE);
}

std::string ClobClient::get_address() const {
  assert_level_1_auth();
  return signer->address();
}

void ClobClient::set_api_creds(std::optional<ApiCreds> creds) {
  std::lock_guard lock(mutex_);
  creds_ = std::move(creds);
  // Changed under the same lock as creds_, so the two stay in step. Without a signer the mode is
  // L0 even when credentials are given; an empty argument takes a client with a signer back to L1.
  mode_ = !signer ? L0 : (!creds_ ? L1 : L2);
}

// Empty when server time is switched off or the answer object holds no usable time. When it is on,
// each call makes a request to the service.
std::optional<std::int64_t> ClobClient::_get_timestamp() const {
  if (!use_server_time) return std::nullopt;
  const Json answer = http_helpers::get(url(endpoints::TIME));
  if (answer.is_object()) {
    // A "time" of 0 or null is passed over: {"time": 0, "timestamp": 5} gives 5. "timestamp" is
    // tested for null only, so a 0 there is used.
    if (auto it = answer.find("time"); it != answer.end() && value::truthy(*it)) return timestamp_of(*it);
    auto it = answer.find("timestamp");
    if (it == answer.end() || it->is_null()) return std::nullopt;
    return timestamp_of(*it);
  }
  return timestamp_of(answer);
}

HeaderList ClobClient::_l1_headers(std::optional<std::int64_t> nonce) const {
  assert_level_1_auth();
  return headers::create_level_1_headers(*signer, nonce, _get_timestamp());
}

HeaderList ClobClient::_l2_headers(const std::string& method, const std::string& endpoint,
                                   const std::optional<Json>& body,
                                   const std::optional<std::string>& serialized_body) const {
  assert_level_2_auth();
  const std::optional<ApiCreds> c = creds();
  // Cleared by another thread after the check: the same refusal.
  if (!c) throw ZivaException(L2_AUTH_UNAVAILABLE);
  RequestArgs args{.method = method, .request_path = endpoint, .body = body, .serialized_body = serialized_body};
  return headers::create_level_2_headers(*signer, *c, args, _get_timestamp());
}

Json ClobClient::_get(const std::string& endpoint, std::optional<HeaderList> headers,
                      const std::optional<QueryParams>& params) const {
  return http_helpers::get(endpoint, std::move(headers), std::nullopt, params);
}

// The only one of the three request helpers that passes retry_on_error on.
Json ClobClient::_post(const std::string& endpoint, std::optional<HeaderList> headers, const http_helpers::Data& data,
                       const std::optional<QueryParams>& params) const {
  return http_helpers::post(endpoint, std::move(headers), data, params, retry_on_error);
}

Json ClobClient::_delete(const std::string& endpoint, std::optional<HeaderList> headers, const http_helpers::Data& data,
                         const std::optional<QueryParams>& params) const {
  return http_helpers::delete_(endpoint, std::move(headers), data, params);
}

// ---- Shared by the themes ------------------------------------------------------

Json ClobClient::send_signed_body(const std::string& method, const std::string& path, const Json& body) {
  // The body is serialised once and the same text goes to the signature and to the request. Two
  // separate dumps could differ in spacing, and the signature would no longer cover what is sent.
  value::DumpOptions options = value::DumpOptions::compact(false);
  options.allow_nan = false;
  const std::string text = value::dump_json(body, options);
  HeaderList h = _l2_headers(method, path, body, text);
  if (method == http_helpers::POST) return _post(url(path), std::move(h), Json(text));
  if (method == http_helpers::DELETE) return _delete(url(path), std::move(h), Json(text));
  // Reached after the headers were made, so an unsupported method may already have cost a request
  // for server time.
  throw std::logic_error("signed body with method " + method);
}

// Follows the cursors and joins the "data" arrays: starting from "A", pages naming "B" and then
// END_CURSOR cost two requests. A first cursor equal to END_CURSOR gives an empty array with no
// request.
Json ClobClient::read_pages(const std::string& path, const std::optional<HeaderList>& headers,
                            const std::function<QueryParams(const std::string&)>& query,
                            const std::string& first_cursor, bool only_first_page) const {
  Json results = Json::array();
  std::string cursor = first_cursor;
  // Holds the first cursor from the start, so a first page that names itself is caught at once.
  std::set<std::string> seen = {cursor};
  bool first = true;
  while (cursor != END_CURSOR && (first || !only_first_page)) {
    first = false;
    const Json page = _get(url(path), headers, query(cursor));
    if (!page.is_object()) throw ZivaException("malformed page answer from " + path + ": no object");
    auto next = page.find("next_cursor");
    if (next == page.end() || !next->is_string())
      throw ZivaException("malformed page answer from " + path + ": no \"next_cursor\"");
    auto data = page.find("data");
    if (data == page.end() || !data->is_array())
      throw ZivaException("malformed page answer from " + path + ": no \"data\" array");
    // Items are collected before the cursor is checked, so an exception below discards them, even
    // when only the first page was asked for.
    for (const auto& item : *data) results.push_back(item);
    std::string next_cursor = next->get<std::string>();
    // A service that names a page already read in this call as the next one
    // (at once or after a cycle), or no page at all, would be read forever.
    if (next_cursor != END_CURSOR && (next_cursor.empty() || !seen.insert(next_cursor).second))
      throw ZivaException("malformed page answer from " + path + ": the cursor does not advance");
    cursor = std::move(next_cursor);
  }
  return results;
}

}  // namespace quillmoor::clob_client
