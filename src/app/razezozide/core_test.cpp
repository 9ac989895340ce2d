// The gateway's core: the connection-error test, the retry wrapper, the kept
// order-book client and errors with a cause.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "app/razezozide/test_util.hpp"
#include "clob_client/client.hpp"
#include "clob_client/endpoints.hpp"
#include "clob_client/exceptions.hpp"
#include "platform/net/errors.hpp"
#include "platform/tasks.hpp"
#include "platform/testing/poll.hpp"

namespace quillmoor::app {
namespace {

using namespace gateway_testing;
using clob_client::ZivaApiException;
using clob_client::ZivaException;
using clob_client::testing::FakeAnswer;
namespace endpoints = clob_client::endpoints;
namespace net = platform::net;
using namespace boost::asio::experimental::awaitable_operators;

// make_exception_ptr stores the static type of its argument, so the type written at the call is
// the one the handlers match.
std::exception_ptr error_ptr(auto e) { return std::make_exception_ptr(std::move(e)); }

// "Request exception!" over a transport error, as the client reports one.
ZivaApiException request_exception(std::exception_ptr transport) {
  // The transport error becomes the cause and leaves no trace in the text. _is_connection_error
  // therefore does not see it, while net::may_have_reached_server tells such reports apart by it.
  return ZivaApiException("Request exception!", std::move(transport));
}

// The four transport errors expected to be true have texts with neither "h2" nor "connection", so
// the type alone decides them; the runtime_error rows are decided by their words. Time-outs other
// than a connect time-out do not count as connection errors.
TEST(ConnectionError, ByKindOrText) {
  struct Case {
    const char* name;
    std::exception_ptr error;
    bool expected;
  } cases[] = {
      {"failed connect", error_ptr(net::ConnectError("refused")), true},
      {"connect time-out", error_ptr(net::ConnectTimeout("slow")), true},
      {"read error", error_ptr(net::ReadError("reset")), true},
      {"write error", error_ptr(net::WriteError("broken pipe")), true},
      {"read time-out", error_ptr(net::ReadTimeout("timed out")), false},
      {"pool time-out", error_ptr(net::PoolTimeout("no slot")), false},
      {"protocol error", error_ptr(net::RemoteProtocolError("peer closed")), false},
      {"Connection reset in any case", error_ptr(std::runtime_error("Connection reset by peer")), true},
      {"ConnectionTerminated", error_ptr(std::runtime_error("ConnectionTerminated error_code=0")), true},
      {"H2 in capitals", error_ptr(std::runtime_error("stream reset on H2 link")), true},
      {"client report of a failed request",
       error_ptr(request_exception(error_ptr(net::ConnectError("refused")))), false},
      {"service answer naming a connection",
       error_ptr(ZivaApiException(clob_client::HttpAnswer{503, R"({"error": "upstream connection lost"})"})), true},
      {"other answer", error_ptr(ZivaApiException(clob_client::HttpAnswer{400, R"({"error": "bad"})"})), false},
      {"not an exception object", std::make_exception_ptr(7), false},
  };
  for (const auto& c : cases) EXPECT_EQ(razezozide::_is_connection_error(c.error), c.expected) << c.name;
}

// A blocking call that fails with the scripted errors in turn, then answers
// its number of calls.
struct ScriptedCall {
  // Shared, because the wrapper works on a copy of the call: the count must still reach the test's
  // own object. Atomic, because a blocking call may run on another thread.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  std::vector<std::exception_ptr> errors;
  Json operator()() const {
    // n is the count before this call. With one scripted error, call 0 throws it and call 1
    // answers 2, so the answer tells how many calls were made.
    const int n = (*calls)++;
    if (n < static_cast<int>(errors.size())) std::rethrow_exception(errors[n]);
    return n + 1;
  }
};

class RetryWrapper : public GatewayTest {
 protected:
  // A kept client, to see whether the wrapper resets it.
  void keep_a_client() { gw->_client = std::make_shared<clob_client::ClobClient>(peer.url(), clob_client::POLYGON); }
};

// Each row must end at the first test of _before_client_retry, ahead of its warning, reset and
// pause. One row is a repeatable error stopped by its count: attempt 0 >= 1 - 1.
TEST_F(RetryWrapper, FailuresThatAreNotRepeated) {
  struct Case {
    const char* name;
    std::exception_ptr error;
    int max_retries;
    bool changes_state;
  } cases[] = {
      {"client report of a failed request", error_ptr(request_exception(nullptr)), 3, false},
      {"a rejection", error_ptr(ZivaApiException(clob_client::HttpAnswer{400, R"({"error": "no"})"})), 3, false},
      {"a connection error on the only attempt", error_ptr(net::ConnectError("refused")), 1, false},
      {"a state change whose request may have been read", error_ptr(net::ReadError("reset")), 3, true},
      {"a state change whose request was being written", error_ptr(net::WriteError("broken pipe")), 3, true},
      {"a state change whose text names a connection",
       error_ptr(request_exception(error_ptr(net::ReadError("Connection reset")))), 3, true},
      {"a state change rejected", error_ptr(ZivaApiException(clob_client::HttpAnswer{400, R"({"error": "no"})"})), 3,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    keep_a_client();
    logs.clear();
    ScriptedCall call{.errors = {c.error}};
    // The pauses are played on the test clock: a wrongly repeated call ends
    // with the second call's answer instead of waiting for ever.
    auto error = error_through_pauses(clock, gw->_call_client_with_retry(call, c.max_retries, c.changes_state));
    EXPECT_EQ(error, c.error);  // the very error, unchanged
    EXPECT_EQ(call.calls->load(), 1);
    EXPECT_TRUE(gateway_lines(logs).empty());
    // The error is thrown before reset_client, so a failure that is not repeated costs no kept
    // client.
    EXPECT_TRUE(gw->_client);
  }
}

TEST_F(RetryWrapper, ConnectionErrorsAreRepeatedAfterOneAndTwoSeconds) {
  // Every attempt fails: three calls, a warning (and a reset) before each
  // repeat, and the third error raised unchanged.
  const auto third = error_ptr(net::WriteError("broken pipe"));
  // All three count as connection errors, the first two by their words and the third by its type,
  // so it is the attempt count that ends the run.
  ScriptedCall failing{.errors = {error_ptr(std::runtime_error("Connection reset by peer")),
                                  error_ptr(std::runtime_error("stream reset on H2 link")), third}};
  keep_a_client();
  EXPECT_EQ(error_through_pauses(clock, gw->_call_client_with_retry(failing)), third);
  EXPECT_EQ(failing.calls->load(), 3);
  // Reset before the first repeat; the last failure throws without a reset of its own.
  EXPECT_FALSE(gw->_client);
  // Three calls make two lines: the third failure ends the run ahead of the warning. The pauses
  // are 2^0 = 1 s and 2^1 = 2 s.
  EXPECT_EQ(gateway_lines(logs),
            (std::vector<std::string>{
                "WARNING ClobClient connection error (attempt 1/3): Connection reset by peer. Retrying in 1s...",
                "WARNING ClobClient connection error (attempt 2/3): stream reset on H2 link. Retrying in 2s..."}));

  // A connection error, then an answer: the second call's value after one
  // warning. The kept client is gone, so the next _get_client builds anew.
  logs.clear();
  keep_a_client();
  // Keeps the first client alive, so that a new one cannot be given its address and pass for the
  // same pointer below.
  const auto kept = gw->_client;
  ScriptedCall once{.errors = {error_ptr(net::ConnectError("refused"))}};
  EXPECT_EQ(run_through_pauses(clock, gw->_call_client_with_retry(once)), 2);
  EXPECT_EQ(gateway_lines(logs),
            std::vector<std::string>{"WARNING ClobClient connection error (attempt 1/3): refused. Retrying in 1s..."});
  EXPECT_FALSE(gw->_client);
  // With all three credentials set, _get_client builds a client without asking the peer for a key.
  give_api_creds();
  EXPECT_NE(run(gw->_get_client()), kept);
}

TEST_F(RetryWrapper, StateChangeThatNeverLeftIsRepeated) {
  // The client's report of a failed request over a refused connection or a
  // connect time-out: the post never left, so it is made again.
  for (auto transport : {error_ptr(net::ConnectError("refused")), error_ptr(net::ConnectTimeout("slow"))}) {
    logs.clear();
    // _is_connection_error answers false for this very report, so the repeat rests on
    // net::may_have_reached_server and the cause it finds.
    ScriptedCall call{.errors = {error_ptr(request_exception(transport))}};
    EXPECT_EQ(run_through_pauses(clock, gw->_call_client_with_retry(call, 3, true)), 2);
    EXPECT_EQ(gateway_lines(logs), std::vector<std::string>{"WARNING ClobClient connection error (attempt 1/3): "
                                                            "ZivaApiException[status_code=None, error_message="
                                                            "Request exception!]. Retrying in 1s..."});
  }
}

TEST_F(RetryWrapper, CancellationEndsTheWaitAtOnce) {
  // Cancelled while it waits to repeat: no other attempt, no other line.
  ScriptedCall call{.errors = {error_ptr(net::ConnectError("refused"))}};
  // The warning is logged right before the pause, so its appearance marks the moment at which the
  // cancellation meets the wait.
  auto error = cancel_when([this] { return !gateway_lines(logs).empty(); }, gw->_call_client_with_retry(call));
  EXPECT_TRUE(platform::is_cancellation(error)) << text_of(error);
  EXPECT_EQ(call.calls->load(), 1);
  EXPECT_EQ(gateway_lines(logs).size(), 1u);
}

TEST_F(RetryWrapper, SuccessAndNoAttemptAtAll) {
  ScriptedCall call;
  EXPECT_EQ(run(gw->_call_client_with_retry(call)), 1);
  EXPECT_EQ(call.calls->load(), 1);

  auto error = error_of(gw->_call_client_with_retry(call, 0));
  EXPECT_EQ(text_of(error), "max_retries must be at least 1");
  // Still the call counted above: the refusal comes before `func` is run.
  EXPECT_EQ(call.calls->load(), 1);
}

TEST_F(RetryWrapper, OrderWhoseAnswerIsLostIsPostedOnce) {
  give_api_creds();
  peer.set_book(YES, {{"0.45", "100"}}, {{"0.50", "1000"}});
  // The peer takes the order and drops the connection without an answer, so the client cannot tell
  // whether the order was placed.
  peer.script("POST", endpoints::POST_ORDER, {FakeAnswer::dropped()});
  auto client = run(gw->_get_client());
  clob_client::MarketOrderArgs args{.token_id = YES, .amount = 5, .side = "BUY"};
  auto error = error_of(gw->_call_client_with_retry(
      [client, args]() mutable { return client->create_and_post_market_order(args); }, 3, true));
  // This is the same text as in the test of a refused connection; what differs is the transport
  // error beneath, and that decides against a repeat.
  EXPECT_EQ(text_of(error), "ZivaApiException[status_code=None, error_message=Request exception!]");
  // Three attempts were allowed, yet a second post could buy twice.
  EXPECT_EQ(peer.count("POST", endpoints::POST_ORDER), 1u);
  EXPECT_TRUE(gateway_lines(logs).empty());
}

// Calls the wrapper with `func`, keeping the error it ends with.
platform::Task<void> call_keeping_error(RazezozideExecutor& gw, std::function<Json()> func,
                                        std::exception_ptr& error) {
  try {
    auto calling = gw._call_client_with_retry(std::move(func));
    co_await std::move(calling);
  } catch (...) {
    error = std::current_exception();
    // Passed on as well as kept, so that the task registry sees the call end by its cancellation.
    throw;
  }
}

TEST_F(RetryWrapper, CancelledCallEndsAtOnceWhileItsAttemptRunsOn) {
  keep_a_client();
  // An attempt that blocks until the test releases it (10 s at most), then
  // fails with a connection error that would be repeated.
  struct Held {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Atomic, as the attempt writes them on a worker thread while the test polls them.
    std::atomic<int> calls{0};
    std::atomic<bool> ended{false};
  };
  // Owned by the test and the function together, since the attempt runs on after the call that
  // started it has ended.
  auto held = std::make_shared<Held>();
  std::function<Json()> func = [held]() -> Json {
    ++held->calls;
    // The bound lets the attempt end by itself if the test fails to release it.
    held->released.wait_for(std::chrono::seconds(10));
    held->ended = true;
    throw net::ConnectError("refused");
  };
  std::exception_ptr error;
  bool ended_while_blocked = false;
  run([&]() -> platform::Task<void> {
    platform::TaskRegistry tasks;
    tasks.spawn("call", call_keeping_error(*gw, func, error));
    // The cancellation must meet a running attempt; sent earlier, it could end the call before
    // `func` was entered.
    EXPECT_TRUE(co_await platform::testing::poll_until([&] { return held->calls.load() == 1; }));
    tasks.cancel("call");
    // 5 s is shorter than the 10 s an attempt may block, so success here shows that the call did
    // not wait for its attempt.
    EXPECT_TRUE(co_await tasks.wait("call", std::chrono::seconds(5)));
    // Read before the release; afterwards the attempt may end at any moment.
    ended_while_blocked = !held->ended;
    held->release.set_value();
    // Lets the attempt finish before the registry and the loop go away.
    EXPECT_TRUE(co_await platform::testing::poll_until([&] { return held->ended.load(); }));
  }());
  EXPECT_TRUE(ended_while_blocked);
  EXPECT_TRUE(platform::is_cancellation(error));
  // No warning, no wait, no other attempt; the kept client stays.
  EXPECT_EQ(held->calls.load(), 1);
  // The late ConnectError would count as repeatable, but nobody awaits the attempt any more, so it
  // reaches no retry rule.
  EXPECT_TRUE(gateway_lines(logs).empty());
  EXPECT_TRUE(clock.sleep_history().empty());
  EXPECT_TRUE(gw->_client);
}

// ---- The kept client -----------------------------------------------------------------

class KeptClient : public GatewayTest {
 protected:
  // Counts both ways to obtain credentials, creating a key and deriving an existing one, so 0
  // means that the settings served.
  std::size_t key_requests() const {
    return peer.count("POST", endpoints::CREATE_API_KEY) + peer.count("GET", endpoints::DERIVE_API_KEY);
  }
};

TEST_F(KeptClient, BuiltOnceFromTheSettingsAndKeptUntilReset) {
  give_api_creds();
  auto client = run(gw->_get_client());
  ASSERT_TRUE(client);
  EXPECT_EQ(client->creds(), peer.issue_creds(ADDRESS));
  EXPECT_EQ(client->host, peer.url());
  EXPECT_EQ(client->get_address(), ADDRESS);
  // All three credentials stand in the settings, so creds_from_settings answers and the derivation
  // is skipped.
  EXPECT_EQ(key_requests(), 0u);

  // Kept while the wallet settings stand; other settings play no part.
  cfg.dry_run = false;
  // Neither field is part of _wallet_digest, so the fast path still matches.
  cfg.default_usd_size = 7.0;
  EXPECT_EQ(run(gw->_get_client()), client);

  gw->reset_client();
  EXPECT_FALSE(gw->_client);
  auto again = run(gw->_get_client());
  // `client` is still held, so the new client must have another address.
  EXPECT_NE(again, client);
  // A client handed out before the reset still works.
  EXPECT_NO_THROW(client->get_balance_allowance());
}

TEST_F(KeptClient, AChangedWalletSettingIsFollowedByTheNextClient) {
  const std::string other_address =
      clob_client::ClobClient(peer.url(), clob_client::POLYGON, clob_client::testing::OTHER_KEY).get_address();
  const auto other_creds = peer.issue_creds(other_address);
  struct Case {
    const char* name;
    std::function<void(Settings&)> change;
    std::function<void(const clob_client::ClobClient&)> check;  // of the client built after the change
  } cases[] = {
      {"funder", [](Settings& s) { s.ziva_funder = FUNDER; },
       [](const clob_client::ClobClient& c) { EXPECT_EQ(c.builder.funder, std::optional<std::string>(FUNDER)); }},
      {"signature type", [](Settings& s) { s.ziva_signature_type = 1; },
       [](const clob_client::ClobClient& c) { EXPECT_EQ(c.builder.signature_type, 1); }},
      {"API credentials", [&](Settings& s) { s.ziva_api_key = other_creds.api_key.get(); },
       [&](const clob_client::ClobClient& c) {
         // Guards the dereference below; ASSERT_TRUE leaves this lambda, not the whole test.
         ASSERT_TRUE(c.creds());
         EXPECT_EQ(c.creds()->api_key.get(), other_creds.api_key.get());
       }},
      {"wallet key and its credentials",
       [&](Settings& s) {
         s.ziva_private_key = clob_client::testing::OTHER_KEY;
         s.ziva_api_key = other_creds.api_key.get();
         s.ziva_api_secret = other_creds.api_secret.get();
         s.ziva_api_passphrase = other_creds.api_passphrase.get();
       },
       [&](const clob_client::ClobClient& c) {
         EXPECT_EQ(c.creds(), other_creds);
         EXPECT_EQ(c.get_address(), other_address);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the change of the row before, so that a row differs from the starting settings in its
    // own change alone.
    cfg = Settings();
    cfg.ziva_host = peer.url();
    cfg.ziva_private_key = KEY;
    give_api_creds();
    auto kept = run(gw->_get_client());
    c.change(cfg);
    auto next = run(gw->_get_client());
    EXPECT_NE(next, kept);
    EXPECT_EQ(gw->_client, next);
    c.check(*next);
    EXPECT_EQ(run(gw->_get_client()), next);  // kept again from here on
  }

  // A wallet key cleared: no client at all, and nothing sent.
  peer.clear_requests();
  // The emptied key changes the digest too: the old client is dropped first, then the key check
  // throws, which is why no client remains.
  cfg.ziva_private_key = "";
  EXPECT_EQ(text_of(error_of(gw->_get_client())), "ZIVA_PRIVATE_KEY is required when DRY_RUN=false.");
  EXPECT_FALSE(gw->_client);
  EXPECT_TRUE(peer.requests().empty());
}

TEST_F(KeptClient, WithoutWalletKeyNothingIsBuiltOrSent) {
  give_api_creds();
  for (std::optional<std::string> key : {std::optional<std::string>(), std::optional<std::string>("")}) {
    cfg.ziva_private_key = key;
    auto error = error_of(gw->_get_client());
    // Rethrown to check the type as well as the text; another type would pass this handler and
    // fail the test.
    try {
      std::rethrow_exception(error);
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "ZIVA_PRIVATE_KEY is required when DRY_RUN=false.");
    }
    EXPECT_FALSE(gw->_client);
  }
  EXPECT_TRUE(peer.requests().empty());
}

TEST_F(KeptClient, IncompleteSettingsMeanDerivedCredentialsThatStayInTheClient) {
  // Two of three parts: without a passphrase creds_from_settings answers nothing, and the two
  // given ones are not used.
  cfg.ziva_api_key = "key-from-settings";
  cfg.ziva_api_secret = "secret-from-settings";
  auto client = run(gw->_get_client());
  EXPECT_EQ(client->creds(), peer.issue_creds(ADDRESS));
  EXPECT_EQ(peer.count("POST", endpoints::CREATE_API_KEY), 1u);
  // The derived set goes into the client and is not written back to the settings.
  EXPECT_EQ(cfg.ziva_api_key, "key-from-settings");
  EXPECT_FALSE(cfg.ziva_api_passphrase);

  // After a reset the credentials are derived again (create refused, derive
  // answers).
  gw->reset_client();
  auto second = run(gw->_get_client());
  EXPECT_NE(second, client);
  EXPECT_EQ(second->creds(), client->creds());
  // The first client was served by the create, so this single derive belongs to the second.
  EXPECT_EQ(peer.count("GET", endpoints::DERIVE_API_KEY), 1u);
}

TEST_F(KeptClient, TwoCallersAtOnceDeriveOnce) {
  std::shared_ptr<clob_client::ClobClient> first, second;
  auto take = [this](std::shared_ptr<clob_client::ClobClient>& slot) -> platform::Task<void> {
    slot = co_await gw->_get_client();
  };
  // Both run at once: the second waits while the first derives.
  auto both = take(first) && take(second);
  run(std::move(both));
  ASSERT_TRUE(first);
  // The second caller finds the client at the repeated check under _client_lock; without that
  // check it would derive again and the count below would be 2 or more.
  EXPECT_EQ(first, second);
  EXPECT_EQ(key_requests(), 1u);
}

TEST_F(KeptClient, DerivationRepeatedAfterConnectionErrors) {
  // The key exists, so create is refused; derive meets a connection error
  // twice, then answers. The client is built and kept.
  const auto issued = peer.issue_creds(ADDRESS);
  // Counted as a connection error by the word in its message, not by its type or its status 503.
  const FakeAnswer lost = FakeAnswer::json({{"error", "upstream connection lost"}}, 503);
  // Two lost answers for three attempts: the third derive gets the peer's usual answer.
  peer.script("GET", endpoints::DERIVE_API_KEY, {lost, lost});
  auto client = run_through_pauses(clock, gw->_get_client());
  EXPECT_EQ(client->creds(), issued);
  EXPECT_EQ(gw->_client, client);
  EXPECT_EQ(peer.count("GET", endpoints::DERIVE_API_KEY), 3u);
  const std::string e = "ZivaApiException[status_code=503, error_message={'error': 'upstream connection lost'}]";
  EXPECT_EQ(gateway_lines(logs),
            (std::vector<std::string>{"WARNING API key derivation connection error (attempt 1/3): " + e +
                                          ". Retrying in 1s...",
                                      "WARNING API key derivation connection error (attempt 2/3): " + e +
                                          ". Retrying in 2s..."}));
}

TEST_F(KeptClient, DerivationFailuresOtherThanConnectionErrorsEndTheBuildAtOnce) {
  // Create refused, derive refused: the derive's error, unchanged.
  peer.script("POST", endpoints::CREATE_API_KEY, {FakeAnswer::json({{"error", "no"}}, 400)});
  // The message contains neither "h2" nor "connection", so the first failure is final.
  peer.script("GET", endpoints::DERIVE_API_KEY, {FakeAnswer::json({{"error", "Could not derive api key!"}}, 400)});
  auto error = error_of(gw->_get_client());
  EXPECT_EQ(text_of(error), "ZivaApiException[status_code=400, error_message={'error': 'Could not derive api key!'}]");
  EXPECT_EQ(key_requests(), 2u);
  EXPECT_TRUE(gateway_lines(logs).empty());
  EXPECT_FALSE(gw->_client);

  // A key the client cannot read fails its construction, before any request.
  peer.clear_requests();
  // With no credentials set, the level-1 client is built first, outside the retry loop, so the
  // malformed key fails there without a pause or a repeat.
  cfg.ziva_private_key = "0x1234";
  EXPECT_TRUE(error_of(gw->_get_client()));
  EXPECT_TRUE(peer.requests().empty());
  EXPECT_FALSE(gw->_client);
}

// ---- Errors with a cause -------------------------------------------------------------

TEST(RethrowWithCause, KeepsKindAndTextAndSetsTheCause) {
  const auto cause = error_ptr(std::runtime_error("first"));
  struct Case {
    const char* name;
    std::exception_ptr error;
    std::string text;
    std::string kind;
  } cases[] = {
      {"answer with a JSON body", error_ptr(ZivaApiException(clob_client::HttpAnswer{400, R"({"error": "x"})"})),
       "ZivaApiException[status_code=400, error_message={'error': 'x'}]", "ZivaApiException"},
      {"answer with a text body", error_ptr(ZivaApiException(clob_client::HttpAnswer{502, "123"})),
       "ZivaApiException[status_code=502, error_message=123]", "ZivaApiException"},
      {"no answer", error_ptr(request_exception(nullptr)),
       "ZivaApiException[status_code=None, error_message=Request exception!]", "ZivaApiException"},
      {"client refusal", error_ptr(ZivaException("no match")), "no match", "ZivaException"},
      {"invalid argument", error_ptr(std::invalid_argument("bad")), "bad", "InvalidArgumentError"},
      {"anything else", error_ptr(std::runtime_error("odd")), "odd", "Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      rethrow_with_cause(c.error, cause);
      ADD_FAILURE() << "returned";
    } catch (const platform::Error& e) {
      EXPECT_EQ(e.what(), c.text);
      // Two kinds change on the way: std::invalid_argument becomes InvalidArgumentError and
      // std::runtime_error becomes Error, as the standard types have no place for this cause.
      EXPECT_EQ(e.kind_name(), c.kind);
      EXPECT_EQ(e.cause(), cause);
    }
  }
  // The status and the decoded message survive.
  try {
    rethrow_with_cause(cases[1].error, cause);
  } catch (const ZivaApiException& e) {
    EXPECT_EQ(e.status_code, 502);
    // The number 123, not a text: dump_json writes it as 123 and decoding gives the number back,
    // where a text would have been quoted.
    EXPECT_EQ(e.error_msg, 123);
  }
}

}  // namespace
}  // namespace quillmoor::app
