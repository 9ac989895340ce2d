/*
 * Pins the exact text of both error types and the rule for when a submission may have arrived. The
 * second test builds unmarked errors and then compares them with their marked copies, so the same
 * cause is seen on both sides of the rule.
 */
#include "relayer_client/exceptions.hpp"

#include <gtest/gtest.h>

#include "platform/net/errors.hpp"

namespace quillmoor::relayer_client {
namespace {

TEST(RelayerErrors, TextForms) {
  EXPECT_STREQ(RelayerClientException("signer is required for this endpoint").what(),
               "signer is required for this endpoint");

  const RelayerApiException from_message(std::nullopt, Json("Request exception!"));
  EXPECT_STREQ(from_message.what(), "RelayerApiException[status_code=None, error_message=Request exception!]");
  EXPECT_FALSE(from_message.status_code());

  const RelayerApiException from_json(RelayerResponse{400, R"({"error": "bad nonce", "code": 7})"});
  // The decoded body is printed with single quotes, not as the JSON text that came in, so this
  // string also fixes the rendering of nested values.
  EXPECT_STREQ(from_json.what(),
               "RelayerApiException[status_code=400, error_message={'error': 'bad nonce', 'code': 7}]");
  EXPECT_EQ(from_json.error_msg().at("code"), 7);

  const RelayerApiException from_html(RelayerResponse{500, "<html>oops</html>"});
  // This body does not parse as JSON and appears unchanged.
  EXPECT_STREQ(from_html.what(), "RelayerApiException[status_code=500, error_message=<html>oops</html>]");

  // A message given with an answer wins and clears the status.
  const RelayerApiException both(RelayerResponse{502, "x"}, Json("mine"));
  EXPECT_FALSE(both.status_code());
  EXPECT_EQ(both.error_msg(), "mine");

  try {
    // Both arguments default to nothing, so the constructor throws before an object exists.
    RelayerApiException neither;
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "invalid resp or error msg");
  }
}

TEST(RelayerErrors, OnlyASubmissionThatMayHaveArrivedCountsAsReached) {
  // Taking the error by its own type keeps that type in the exception pointer, which the arrival
  // check depends on.
  const auto cause = [](auto error) { return std::make_exception_ptr(error); };
  const RelayerApiException refused(std::nullopt, Json("Request exception!"),
                                    cause(platform::net::ConnectError("refused")));
  const RelayerApiException read_timeout(std::nullopt, Json("Request exception!"),
                                         cause(platform::net::ReadTimeout("slow")));
  // Has no cause, so only its status can show that the relayer answered.
  const RelayerApiException answered(RelayerResponse{500, "{}"});

  // Before the submission nothing was posted, whatever the cause.
  EXPECT_FALSE(read_timeout.at_submission());
  EXPECT_FALSE(read_timeout.may_have_reached_server());
  EXPECT_FALSE(RelayerClientException("invalid nonce payload received").may_have_reached_server());

  EXPECT_TRUE(refused.as_submission_failure().at_submission());
  // A refused connection carried no request, so even a marked error reports that nothing arrived.
  EXPECT_FALSE(refused.as_submission_failure().may_have_reached_server());
  // A read timeout comes after connecting, when the request may already have been delivered.
  EXPECT_TRUE(read_timeout.as_submission_failure().may_have_reached_server());
  EXPECT_TRUE(answered.as_submission_failure().may_have_reached_server());
  EXPECT_STREQ(answered.as_submission_failure().what(), answered.what());
}

}  // namespace
}  // namespace quillmoor::relayer_client
