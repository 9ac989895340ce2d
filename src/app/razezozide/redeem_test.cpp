// The gateway's redemption and merging against the shared fake relayer on
// loopback: call data, the checks before any attempt, the attempt loop and
// what the transaction's wait ends in.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/config.hpp"
#include "app/log_capture_test_util.hpp"
#include "app/razezozide/razezozide.hpp"
#include "app/razezozide/test_util.hpp"
#include "platform/loop.hpp"
#include "platform/testing/fake_http_server.hpp"
#include "platform/tasks.hpp"
#include "platform/testing/manual_clock.hpp"
#include "platform/value/json.hpp"
#include "relayer_client/exceptions.hpp"
#include "relayer_client/response.hpp"
#include "relayer_client/testing/fake_relayer.hpp"

using namespace quillmoor::app;
namespace testing_ = quillmoor::platform::testing;
namespace relayer = quillmoor::relayer_client;
using quillmoor::platform::run_until_complete;
using quillmoor::platform::Task;
using quillmoor::platform::value::parse_json;
using relayer::testing::FakeRelayer;
using relayer::testing::FakeResponse;
using relayer::testing::TEST_BUILDER;
using relayer::testing::TEST_WALLET;
using Texts = std::vector<std::string>;

using namespace quillmoor::app::gateway_testing;

namespace {

// A condition id given in upper case: the call data carries it in lower case.
const std::string CID = "0x0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
// The same 32 bytes as CID without the prefix and in lower case, since the gateway decodes the id
// to bytes and encodes them again. Messages and descriptions keep the caller's spelling, so the
// tests use CID for those.
const std::string CID_WORD = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The words of the call data, written out by hand from the argument layout.
const std::string PUSD_WORD = "000000000000000000000000c011a7e12a19f7b1f670d46f03b03f3342e82dfb";
// The 32 zero bytes that call_data passes as its second argument. The parentheses matter: braces
// would pick the initializer list and make a string of two characters.
const std::string ZERO_WORD(64, '0');
// Pads on the left to one 32-byte word, so word("80") is 62 zeros followed by 80. The argument
// must have at most 64 digits: a longer one wraps the unsigned subtraction and the string
// constructor throws.
std::string word(const std::string& hex) { return std::string(64 - hex.size(), '0') + hex; }

// Four head words, then the array. The fourth head word is the array's offset, counted from after
// the selector: 4 * 32 = 128 = 0x80. At that offset come the length 2 and the elements 1 and 2.
// These constants are built in the order they are defined, so the words used here must stay above.
const std::string REDEEM_DATA =
    "0x01b7037c" + PUSD_WORD + ZERO_WORD + CID_WORD + word("80") + word("2") + word("1") + word("2");
// The amount is a fifth head word, so the array starts at 5 * 32 = 160 = 0xa0. The amount sits
// after that offset and before the array's length, and it is given in hexadecimal without a
// prefix.
std::string merge_data(const std::string& amount_hex) {
  return "0x9e7212ad" + PUSD_WORD + ZERO_WORD + CID_WORD + word("a0") + word(amount_hex) + word("2") + word("1") +
         word("2");
}

// The record a successful call is expected to answer: confirm hands on the transaction from the
// wait unchanged.
const Json MINED = parse_json(R"({"transactionID": "tx-1", "transactionHash": "0xfeed", "state": "STATE_MINED"})");
// The same record as the success message shows it, with single quotes, so it can't be compared
// with JSON text.
const std::string MINED_TEXT = "{'transactionID': 'tx-1', 'transactionHash': '0xfeed', 'state': 'STATE_MINED'}";

// Tests change cfg after the gateway has been built and expect the next call to follow the change,
// because redeem reads its settings when it runs. A gateway that kept its own copy of the settings
// would break them.
class Relaying : public GatewayFixture {
 protected:
  void SetUp() override {
    live_settings();
    build_gateway();
  }
  // Live mode, the wallet key and builder credentials the fake relayer knows.
  void live_settings() {
    cfg.dry_run = false;
    cfg.ziva_private_key = TEST_WALLET.key;
    cfg.ziva_api_key = TEST_BUILDER.key;
    cfg.ziva_api_secret = TEST_BUILDER.secret;
    cfg.ziva_api_passphrase = TEST_BUILDER.passphrase;
    cfg.ziva_relayer_host = relayer.url();
  }

  // googletest makes a new fixture for each test, so counts start at zero there. Cases looped over
  // inside one test share this relayer, which is why those loops compare with a count taken before
  // the call.
  FakeRelayer relayer;
};

// --- Call data ---------------------------------------------------------------------

TEST_F(Relaying, RedeemSubmitsTheCallOfTheCondition) {
  relayer.expect_call({CTF_ADDRESS, REDEEM_DATA, "Redeem " + CID});
  // The prefix and selector take 10 characters and the seven words 7 * 64 = 448, together 458.
  // This checks the constant written by hand, not the gateway.
  EXPECT_EQ(REDEEM_DATA.size(), 458u);
  EXPECT_EQ(run(gw->redeem(CID)), MINED);
  EXPECT_EQ(relayer.submissions(), 1u);
  EXPECT_EQ(relayer.problems(), Texts{});
  EXPECT_EQ(messages(INFO), (Texts{"Attempting gasless redemption for market " + CID,
                                        "Redemption successful for " + CID + ": " + MINED_TEXT}));
  EXPECT_EQ(messages(WARNING).size() + messages(ERROR).size(), 0u);
}

// An amount is scaled by 1,000,000 and cut off toward zero. Rounding would turn 0.000489 into 489
// units instead of 488, and rounding down would turn -0.0000009 into -1 instead of 0. That tiny
// negative amount is therefore sent as zero, while -1.0 is refused in the test of malformed input.
TEST_F(Relaying, MergeSendsTheAmountInTruncatedBaseUnits) {
  struct Case {
    double amount;
    std::string text;  // as the messages show it
    std::string units_hex;
  } cases[] = {
      {1.5, "1.5", "16e360"},         // 1,500,000
      {0.000489, "0.000489", "1e8"},  // the product lies just under 489: 488
      {0.0000009, "9e-07", "0"},      // below one base unit
      {0.0, "0.0", "0"},              // zero is sent
      {-0.0000009, "-9e-07", "0"},    // truncated toward zero, not below it
      {2.0, "2.0", "1e8480"},         // 2,000,000
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    logs.clear();
    relayer.expect_call({CTF_ADDRESS, merge_data(c.units_hex), "Merge " + CID});
    // The count carries over from earlier cases, so only the difference shows that this case
    // submitted exactly once.
    const std::size_t before = relayer.submissions();
    EXPECT_EQ(run(gw->merge(CID, c.amount)), MINED);
    EXPECT_EQ(relayer.submissions(), before + 1);
    EXPECT_EQ(messages(INFO), (Texts{"Attempting gasless merge for market " + CID + ", amount: " + c.text,
                                          "Merge successful for " + CID + ": " + MINED_TEXT}));
  }
  // One word more than the redemption: 10 + 8 * 64 = 522.
  EXPECT_EQ(merge_data("0").size(), 522u);
  EXPECT_EQ(relayer.problems(), Texts{});
}

// --- Checks before any attempt ------------------------------------------------------------

TEST_F(Relaying, MalformedConditionOrAmountSendsNothing) {
  // The cases built from these digits each break one rule. Replacing the first digit by a final g
  // keeps the length at 64, so only the digit check can refuse it. The prefix 1x is not stripped
  // and leaves 66 characters.
  const std::string digits = CID.substr(2);
  const std::string no_hex = "condition_id must be 64 hexadecimal digits after 0x: ";
  struct Case {
    std::string name;
    std::string condition_id;
    std::optional<double> merge_amount;  // none: redeem
    std::string error;                   // empty: only the kind is checked
  } cases[] = {
      {"63 digits", "0x" + digits.substr(1), std::nullopt, no_hex + "0x" + digits.substr(1)},
      {"65 digits", "0x" + digits + "0", std::nullopt, no_hex + "0x" + digits + "0"},
      {"not hexadecimal", "0x" + digits.substr(1) + "g", std::nullopt, no_hex + "0x" + digits.substr(1) + "g"},
      {"another prefix", "1x" + digits, std::nullopt, no_hex + "1x" + digits},
      {"merge, short", "0x12", 1.0, no_hex + "0x12"},
      {"negative amount", CID, -1.0, "amount must not be negative: -1.0"},
      {"NaN amount", CID, std::nan(""), "amount must be a finite number: nan"},
      {"infinite amount", CID, std::numeric_limits<double>::infinity(), "amount must be a finite number: inf"},
      {"beyond 256 bits", CID, 1e80, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    // An amount of 0.0 would still select merge, because the test is whether the optional holds a
    // value, not whether that value is zero.
    auto error = error_of(c.merge_amount ? gw->merge(c.condition_id, *c.merge_amount) : gw->redeem(c.condition_id));
    ASSERT_TRUE(is<std::invalid_argument>(error));
    // The amount 1e80 exceeds 2^256, about 1.16e77, even before scaling. Its message is left open
    // and only the exception's type is fixed.
    if (!c.error.empty()) {
      EXPECT_EQ(text_of(error), c.error);
    }
    // redeem logs its start after the key and empty-id checks but before call_data decodes the id.
    // A malformed id therefore leaves that one line and never enters the attempt loop, which would
    // have added warnings and an error.
    EXPECT_EQ(messages(INFO).size(), 1u);  // the start message only
    EXPECT_EQ(messages(WARNING).size() + messages(ERROR).size(), 0u);
  }
  EXPECT_TRUE(relayer.requests().empty());

  // The prefix is optional: 64 digits alone name the same condition.
  relayer.expect_call({CTF_ADDRESS, REDEEM_DATA, "Redeem " + digits});
  // The description repeats the id as the caller gave it, here without 0x, although the call data
  // is the same as for CID.
  EXPECT_EQ(run(gw->redeem(digits)), MINED);
  EXPECT_EQ(relayer.problems(), Texts{});
}

// The key is checked before the condition: the case with both empty must report the key. A missing
// key and an empty one count as the same.
TEST_F(Relaying, LiveCallsNeedWalletKeyAndCondition) {
  struct Case {
    std::string name;
    std::optional<std::string> key;
    std::string condition_id;
    std::string redeem_error, merge_error;
  } cases[] = {
      {"no key", std::nullopt, CID, "Private key not configured for redemption.",
       "Private key not configured for merge."},
      {"empty key", std::string(), "", "Private key not configured for redemption.",
       "Private key not configured for merge."},
      {"no condition", TEST_WALLET.key, "", "condition_id is required for redemption.",
       "condition_id is required for merge."},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    cfg.ziva_private_key = c.key;
    auto redeem_error = error_of(gw->redeem(c.condition_id));
    ASSERT_TRUE(is<std::invalid_argument>(redeem_error));
    EXPECT_EQ(text_of(redeem_error), c.redeem_error);
    auto merge_error = error_of(gw->merge(c.condition_id, 1.0));
    ASSERT_TRUE(is<std::invalid_argument>(merge_error));
    EXPECT_EQ(text_of(merge_error), c.merge_error);
  }
  // These checks come before the start message, so not even that line is logged, unlike for a
  // malformed id.
  EXPECT_TRUE(gateway_lines(logs).empty());
  EXPECT_TRUE(relayer.requests().empty());
}

// Dry run answers before any check, so a missing key, an empty id and a malformed id all pass.
// Moving the checks ahead of the dry-run branch would break this.
TEST_F(Relaying, DryRunOnlyLogs) {
  cfg.dry_run = true;
  cfg.ziva_private_key.reset();
  EXPECT_EQ(run(gw->redeem("")), parse_json(R"({"status": "dry_run", "condition_id": ""})"));
  EXPECT_EQ(run(gw->merge("not-a-condition", 2.5)),
            parse_json(R"({"status": "dry_run", "condition_id": "not-a-condition", "amount": 2.5})"));
  // Only the messages of these two calls matter: a whole amount keeps its .0 and a small one
  // appears in exponent form.
  run(gw->merge(CID, 2.0));
  run(gw->merge(CID, 0.00001));
  EXPECT_EQ(messages(INFO), (Texts{"[DRY RUN] Would redeem resolved position for market ",
                                        "[DRY RUN] Would merge pairs for market not-a-condition, amount: 2.5",
                                        "[DRY RUN] Would merge pairs for market " + CID + ", amount: 2.0",
                                        "[DRY RUN] Would merge pairs for market " + CID + ", amount: 1e-05"}));
  EXPECT_TRUE(relayer.requests().empty());
}

// --- The attempt loop ----------------------------------------------------------------------------

TEST_F(Relaying, FailureBeforeTheSubmissionIsTriedAgain) {
  // The Safe is not deployed at the first attempt: nothing was submitted,
  // so the second attempt, a second later, submits.
  relayer.server().route("GET", "/deployed",
                         std::vector<FakeResponse>{FakeResponse::json(R"({"deployed": false})"),
                                                   FakeResponse::json(R"({"deployed": true})")});
  relayer.expect_call({CTF_ADDRESS, REDEEM_DATA, "Redeem " + CID});
  EXPECT_EQ(run_through_pauses(clock, gw->redeem(CID)), MINED);
  // The deployment check comes before the post, so the failed first attempt adds nothing to the
  // count. That is also why the loop may try again.
  EXPECT_EQ(relayer.submissions(), 1u);
  EXPECT_EQ(messages(WARNING), Texts{"Redemption attempt 1/3 failed for " + CID + ": expected safe " +
                                     TEST_WALLET.safe + " is not deployed. Retrying in 1s..."});
  EXPECT_EQ(messages(INFO).back(), "Redemption successful for " + CID + ": " + MINED_TEXT);
  EXPECT_EQ(messages(ERROR), Texts{});
  EXPECT_EQ(relayer.problems(), Texts{});
}

// The pause after attempt n is 1 << (n - 1) seconds: 1 after the first and 2 after the second. The
// third failure has no pause, so it gives no warning, only the closing error, and the last
// exception is raised as it was.
TEST_F(Relaying, ThreeFailuresBeforeAnySubmissionRaiseTheLast) {
  struct Case {
    std::string name;
    std::function<void(Settings&)> setup;
    std::string error;
  } cases[] = {
      // The builder configuration refuses an empty passphrase and stays absent.
      {"builder credentials refused", [](Settings& s) { s.ziva_api_passphrase = ""; },
       "builder credentials are required for this endpoint"},
      {"no builder secret", [](Settings& s) { s.ziva_api_secret.reset(); },
       "builder credentials are required for this endpoint"},
      {"relayer refusing connections",
       [](Settings& s) { s.ziva_relayer_host = "http://127.0.0.1:" + std::to_string(testing_::closed_port()); },
       "RelayerApiException[status_code=None, error_message=Request exception!]"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores what the previous case changed. Otherwise the removed secret would carry over and
    // the refused connection would never be tried.
    live_settings();
    logs.clear();
    c.setup(cfg);
    auto error = error_through_pauses(clock, gw->merge(CID, 1.0));
    ASSERT_TRUE(is<relayer::RelayerClientException>(error)) << text_of(error);
    EXPECT_EQ(text_of(error), c.error);
    EXPECT_EQ(messages(WARNING),
              (Texts{"Merge attempt 1/3 failed for " + CID + ": " + c.error + ". Retrying in 1s...",
                     "Merge attempt 2/3 failed for " + CID + ": " + c.error + ". Retrying in 2s..."}));
    EXPECT_EQ(messages(ERROR), Texts{"Merge failed for " + CID + " after 3 attempts: " + c.error});
  }
  // Holds over all three cases together, nine attempts in all.
  EXPECT_EQ(relayer.submissions(), 0u);
}

// --- Submissions that may have reached the relayer ---------------------------------------------

// The answer ends the wait at once: the error is the relayer's own, not the
// 30 s bound's (no clock is moved here), and nothing is submitted again.
TEST_F(Relaying, SubmissionThatMayHaveReachedTheRelayerIsNotRepeated) {
  // The dropped connection gives the same error text as the refused one in the test above, yet
  // must not be retried. The decision rests on the exception's may_have_reached_server, not on its
  // text.
  struct Case {
    std::string name;
    FakeResponse answer;
    std::string error;
  } cases[] = {
      {"a status answer", FakeResponse::json(R"({"error": "nonce too low"})", 400),
       "RelayerApiException[status_code=400, error_message={'error': 'nonce too low'}]"},
      {"a connection dropped after the body", FakeRelayer::dropped_after_body(),
       "RelayerApiException[status_code=None, error_message=Request exception!]"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    // The second answer is there for a mistaken repeat: it would be accepted and the redemption
    // would go through, so the checks below would fail clearly.
    relayer.set_submit_answers({c.answer, FakeRelayer::accepted()});
    const std::size_t before = relayer.submissions();
    auto error = error_of(gw->redeem(CID));
    ASSERT_TRUE(is<relayer::RelayerApiException>(error));
    EXPECT_EQ(text_of(error), c.error);
    EXPECT_EQ(relayer.submissions(), before + 1);
    // Without an answer to follow, confirm is never entered and no state is asked for.
    EXPECT_EQ(relayer.polls(), 0u);
    EXPECT_EQ(messages(WARNING), Texts{});
    EXPECT_EQ(messages(ERROR), Texts{"Redemption failed for " + CID + ": submission outcome unknown: " + c.error});
  }
  EXPECT_EQ(relayer.problems(), Texts{});
}

TEST_F(Relaying, TransactionStillPendingAfterThePollsRaises) {
  relayer.set_transaction_states(30);  // pending for every one of the 30 polls
  // The polls are outside the 30 s bound, which covers only the submission. Their pauses add up to
  // far more than that, and the call must still end as pending rather than with the bound's
  // timeout.
  auto error = error_through_pauses(clock, gw->redeem(CID));
  ASSERT_TRUE(is<std::runtime_error>(error)) << text_of(error);
  EXPECT_EQ(text_of(error), "transaction tx-1 still pending");
  EXPECT_EQ(relayer.submissions(), 1u);
  EXPECT_EQ(relayer.polls(), 30u);
  EXPECT_EQ(messages(ERROR), Texts{"Redemption failed for " + CID + ": transaction tx-1 still pending"});
}

TEST_F(Relaying, TransactionThatDidNotLandRaisesWithoutResubmitting) {
  // The case without an id is paired with a state that would count as success, so its failure can
  // come only from the missing id.
  struct Case {
    std::string name;
    FakeResponse submit_answer;
    std::string final_state;
    std::string failure;
  } cases[] = {
      {"failed on chain", FakeRelayer::accepted("tx-9"), "STATE_FAILED", "transaction tx-9 failed on chain"},
      {"no transaction id", FakeRelayer::accepted_without_id(), "STATE_MINED",
       "submission outcome unknown: no transaction id"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    relayer.set_submit_answers({c.submit_answer});
    // With zero pending polls the final state is there at the first poll, so no clock has to be
    // moved.
    relayer.set_transaction_states(0, c.final_state);
    const std::size_t before = relayer.submissions();
    auto error = error_of(gw->merge(CID, 1.0));
    ASSERT_TRUE(is<std::runtime_error>(error));
    EXPECT_EQ(text_of(error), c.failure);
    EXPECT_EQ(relayer.submissions(), before + 1);
    EXPECT_EQ(messages(ERROR), Texts{"Merge failed for " + CID + ": " + c.failure});
    EXPECT_EQ(messages(WARNING), Texts{});
  }
}

// --- The 30 s bound ------------------------------------------------------------------------------

Task<void> redeem_keeping_error(RazezozideExecutor& gw, std::string condition_id, std::exception_ptr& error) {
  // Keeps the exception for the test to inspect after the task has ended. The gateway and the
  // error slot are held by reference and must outlive the task; the id is a copy of its own.
  try {
    auto redeeming = gw.redeem(std::move(condition_id));
    co_await std::move(redeeming);
  } catch (...) {
    error = std::current_exception();
  }
}

// A submission the relayer never answers: the attempt ends when the clock
// passes the 30 s bound while the post goes on in the pool. The post may have
// reached the relayer, so nothing is submitted again.
TEST_F(Relaying, SubmissionUnansweredForThirtySecondsEndsAtTheBound) {
  namespace platform = quillmoor::platform;
  relayer.set_submit_answers({FakeRelayer::stalled()});
  std::exception_ptr error;
  run([&]() -> Task<void> {
    platform::TaskRegistry tasks;
    tasks.spawn("redeem", redeem_keeping_error(*gw, CID, error));
    // Waits in real time, for about ten seconds at least, until the post has arrived and the
    // bound's sleep is registered. Advancing the clock before that sleep exists would leave it a
    // full 30 s still to run, and advancing before the post arrives would not test an unanswered
    // submission. If the loop gives up, the checks below fail.
    for (int i = 0; i < 10000 && !(relayer.submissions() == 1 && clock.pending_sleeps() == 1); ++i)
      co_await platform::real_sleep_for(std::chrono::milliseconds(1));
    // The bound is the only sleep so far: no retry pause has been taken.
    EXPECT_EQ(clock.sleep_history(), std::vector<double>{30.0});
    clock.advance(30);
    EXPECT_TRUE(co_await tasks.wait("redeem", std::chrono::seconds(5)));
  }());
  ASSERT_TRUE(is<RelayerSubmissionTimeout>(error)) << text_of(error);
  EXPECT_EQ(relayer.submissions(), 1u);
  EXPECT_EQ(logs.messages(WARNING), Texts{});
  EXPECT_EQ(logs.messages(ERROR),
            Texts{"Redemption failed for " + CID + ": submission outcome unknown: " + text_of(error)});
}

}  // namespace
