// FakeHttpServer: the script (routes, records, held requests) and the API.
// The wire is in fake_http_wire.cpp.
#include "platform/testing/fake_http_server.hpp"

#include <algorithm>
#include <stdexcept>

#include "platform/testing/fake_http_internal.hpp"
#include "platform/testing/tls_cert.hpp"

namespace quillmoor::platform::testing {

FakeResponse FakeResponse::json(std::string body, int status) {
  FakeResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

FakeResponse FakeResponse::text(std::string body, int status) {
  FakeResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

FakeResponse FakeResponse::redirect(std::string location, int status) {
  FakeResponse r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

// Only sets the mark; the real answer comes later through release(), which refuses a response that
// carries this mark itself.
FakeResponse FakeResponse::hold() {
  FakeResponse r;
  r.held = true;
  return r;
}

// Callable on a temporary only, so it chains onto a factory call such as text(...).trickled(0.5),
// and the body is moved along, not copied.
FakeResponse FakeResponse::trickled(double seconds) && {
  trickle = seconds;
  return std::move(*this);
}

// ------------------------------------------------------------------ the script

namespace detail {

namespace {

// Gives route keys one fixed order, so that a=1&b=2 and b=2&a=1 find the same route. Repeated
// pairs are kept and count in the comparison.
QueryParams sorted(QueryParams query) {
  std::sort(query.begin(), query.end());
  return query;
}

}  // namespace

// A route on the exact query wins over one for the same method and path without a query. If the
// winning route has an empty response list, nothing is answered and the other route is not tried.
std::optional<FakeResponse> HttpScript::route_answer(const RecordedRequest& head) {
  std::lock_guard lk(mu_);
  auto it = routes_.find(Key{head.method, head.path, sorted(head.query_params)});
  if (it == routes_.end()) it = routes_.find(Key{head.method, head.path, std::nullopt});
  if (it == routes_.end() || it->second.responses.empty()) return std::nullopt;
  auto& s = it->second;
  // The last response repeats once the list is used up: with two responses, successive requests
  // get number 0, 1, 1, 1. The result is a copy, so the stored one stays whole for the next
  // request.
  auto& r = s.responses[std::min(s.next, s.responses.size() - 1)];
  ++s.next;
  return r;
}

FakeResponse HttpScript::fallback_answer(const RecordedRequest& request) {
  std::function<FakeResponse(const RecordedRequest&)> handler;
  {
    std::lock_guard lk(mu_);
    // The handler is copied and then called without the lock, so it may call back into the script,
    // for instance to read requests() or add a route, without deadlocking on `mu_`.
    handler = handler_;
  }
  return handler ? handler(request) : FakeResponse::text("Not Found", 404);
}

FakeResponse HttpScript::h2_answer() const {
  std::lock_guard lk(mu_);
  return h2_response_;
}

std::size_t HttpScript::new_connection() {
  std::lock_guard lk(mu_);
  // Answers the count including this connection, so the first one gets 1, whereas request indexes
  // start at 0.
  return ++connections_;
}

std::size_t HttpScript::record(RecordedRequest request) {
  std::lock_guard lk(mu_);
  requests_.push_back(std::move(request));
  cv_.notify_all();
  // Requests are only ever appended, so this index stays valid for mark_left(), hold() and
  // release().
  return requests_.size() - 1;
}

void HttpScript::mark_left(std::size_t index) {
  std::lock_guard lk(mu_);
  // `index` must be one that record() answered; it is not checked here.
  requests_[index].client_left = true;
  cv_.notify_all();
}

void HttpScript::hold(std::size_t index, std::function<void()> wake) {
  std::lock_guard lk(mu_);
  // An entry without an answer means the request is still waiting. Holding the same index again
  // replaces the earlier entry and its `wake`.
  held_[index] = Held{std::move(wake), std::nullopt};
  cv_.notify_all();
}

std::optional<FakeResponse> HttpScript::take_release(std::size_t index) {
  std::lock_guard lk(mu_);
  auto it = held_.find(index);
  // Nothing comes back both for an unknown index and for one still waiting. Once an answer is
  // there, it is handed out a single time, because the entry is erased with it.
  if (it == held_.end() || !it->second.answer) return std::nullopt;
  auto answer = std::move(it->second.answer);
  held_.erase(it);
  return answer;
}

void HttpScript::forget(std::size_t index) {
  std::lock_guard lk(mu_);
  // From here on, release() for this index throws, as the request no longer counts as held. An
  // unknown index is ignored.
  held_.erase(index);
  cv_.notify_all();
}

void HttpScript::forget_all() {
  std::lock_guard lk(mu_);
  held_.clear();
  cv_.notify_all();
}

void HttpScript::route(std::string method, std::string path, std::optional<QueryParams> query,
                       std::vector<FakeResponse> responses) {
  if (query) query = sorted(std::move(*query));
  std::lock_guard lk(mu_);
  // Setting the same method, path and query again replaces the old responses and starts again from
  // the first one.
  routes_[Key{std::move(method), std::move(path), std::move(query)}] = Script{std::move(responses), 0};
}

void HttpScript::set_handler(std::function<FakeResponse(const RecordedRequest&)> handler) {
  std::lock_guard lk(mu_);
  handler_ = std::move(handler);
}

void HttpScript::set_h2_response(FakeResponse response) {
  std::lock_guard lk(mu_);
  h2_response_ = std::move(response);
}

std::vector<RecordedRequest> HttpScript::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

std::size_t HttpScript::connections() const {
  std::lock_guard lk(mu_);
  return connections_;
}

std::vector<std::size_t> HttpScript::held() const {
  std::lock_guard lk(mu_);
  std::vector<std::size_t> out;
  for (const auto& [index, h] : held_)
    if (!h.answer) out.push_back(index);
  return out;
}

void HttpScript::release(std::size_t index, FakeResponse response) {
  // Checked before anything changes, so after this error the request is still held and can be
  // released properly.
  if (response.held) throw std::invalid_argument("a released request cannot be held again");
  std::function<void()> wake;
  {
    std::lock_guard lk(mu_);
    auto it = held_.find(index);
    // A second release fails too, even if the first answer is still waiting to be collected.
    if (it == held_.end() || it->second.answer)
      throw std::logic_error("request " + std::to_string(index) + " is not held");
    it->second.answer = std::move(response);
    // Copied while locked, because the entry may be taken or forgotten as soon as the lock is
    // gone.
    wake = it->second.wake;
    cv_.notify_all();
  }
  // Called after the answer is stored and the lock dropped: `wake` may lead straight to
  // take_release(), which locks `mu_` and must find the answer.
  wake();
}

std::size_t HttpScript::held_count() const {
  return std::count_if(held_.begin(), held_.end(), [](const auto& h) { return !h.second.answer; });
}

bool HttpScript::wait_for_requests(std::size_t n, std::chrono::milliseconds bound) const {
  std::unique_lock lk(mu_);
  // Counts all requests since the start, not new ones: with 2 recorded, n = 3 waits for one more.
  // A condition already met answers true at once, and a timeout answers false.
  return cv_.wait_for(lk, bound, [&] { return requests_.size() >= n; });
}

bool HttpScript::wait_for_client_left(std::size_t index, std::chrono::milliseconds bound) const {
  std::unique_lock lk(mu_);
  // The size is tested first, so a test may wait on an index that has not been recorded yet.
  return cv_.wait_for(lk, bound, [&] { return requests_.size() > index && requests_[index].client_left; });
}

bool HttpScript::wait_for_held(std::size_t n, std::chrono::milliseconds bound) const {
  std::unique_lock lk(mu_);
  // The condition variable holds `mu_` whenever it runs this check, as held_count() requires.
  return cv_.wait_for(lk, bound, [&] { return held_count() >= n; });
}

}  // namespace detail

// ------------------------------------------------------------------ the API

struct FakeHttpServer::Impl {
  // `wire` keeps working with `script` by reference, so `script` must also be declared above it to
  // be constructed first.
  explicit Impl(Options o) : opts(o), wire(script, o) {}
  Options opts;
  detail::HttpScript script;
  detail::HttpWire wire;  // declared last: stops before the script goes
};

FakeHttpServer::FakeHttpServer() : FakeHttpServer(Options{}) {}

FakeHttpServer::FakeHttpServer(Options options) : impl_(std::make_shared<Impl>(options)) {}

FakeHttpServer::~FakeHttpServer() = default;

std::uint16_t FakeHttpServer::port() const { return impl_->wire.port(); }

std::string FakeHttpServer::url(std::string_view path) const {
  // `path` is appended as it stands and needs its own leading slash: port 8080 with "/a" ends in
  // ":8080/a".
  return std::string(impl_->opts.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) + std::string(path);
}

const std::string& FakeHttpServer::ca_pem() const { return loopback_certificate().cert_pem; }

void FakeHttpServer::route(std::string method, std::string path, FakeResponse response) {
  // A list of one response never runs out, so every matching request gets this same answer.
  route(std::move(method), std::move(path), std::vector<FakeResponse>{std::move(response)});
}

void FakeHttpServer::route(std::string method, std::string path, std::vector<FakeResponse> responses) {
  // Without a query the route matches whatever parameters the request carries, unless a route on
  // its exact query exists.
  impl_->script.route(std::move(method), std::move(path), std::nullopt, std::move(responses));
}

void FakeHttpServer::route(std::string method, std::string path, QueryParams query, FakeResponse response) {
  route(std::move(method), std::move(path), std::move(query), std::vector<FakeResponse>{std::move(response)});
}

void FakeHttpServer::route(std::string method, std::string path, QueryParams query,
                           std::vector<FakeResponse> responses) {
  // An empty `query` is still a query: such a route matches only requests without parameters,
  // unlike the overloads that take none.
  impl_->script.route(std::move(method), std::move(path), std::move(query), std::move(responses));
}

void FakeHttpServer::set_handler(std::function<FakeResponse(const RecordedRequest&)> handler) {
  impl_->script.set_handler(std::move(handler));
}

void FakeHttpServer::set_h2_response(FakeResponse response) { impl_->script.set_h2_response(std::move(response)); }

std::vector<RecordedRequest> FakeHttpServer::requests() const { return impl_->script.requests(); }

std::size_t FakeHttpServer::connections() const { return impl_->script.connections(); }

bool FakeHttpServer::wait_for_requests(std::size_t n, std::chrono::milliseconds bound) const {
  return impl_->script.wait_for_requests(n, bound);
}

bool FakeHttpServer::wait_for_client_left(std::size_t index, std::chrono::milliseconds bound) const {
  return impl_->script.wait_for_client_left(index, bound);
}

std::vector<std::size_t> FakeHttpServer::held() const { return impl_->script.held(); }

bool FakeHttpServer::wait_for_held(std::size_t n, std::chrono::milliseconds bound) const {
  return impl_->script.wait_for_held(n, bound);
}

void FakeHttpServer::release(std::size_t index, FakeResponse response) {
  impl_->script.release(index, std::move(response));
}

void FakeHttpServer::refuse_connections() { impl_->wire.refuse_connections(); }

void FakeHttpServer::accept_connections() { impl_->wire.accept_connections(); }

}  // namespace quillmoor::platform::testing
