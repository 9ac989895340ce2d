/*
 * Pins the exact text of the client's exceptions, which callers search for words and status codes.
 * Answers are given as status and raw body, so decoding and rendering are tested together. The
 * remaining cases cover construction without an answer and catching through the base class.
 */
#include "clob_client/exceptions.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace quillmoor::clob_client {
namespace {

TEST(ZivaException, TextIsTheMessage) {
  ZivaException e("abc");
  EXPECT_STREQ(e.what(), "abc");
  EXPECT_EQ(e.msg, "abc");
}

TEST(ZivaApiException, TextFormOfAnswers) {
  struct Case {
    int status;
    std::string body;
    std::string text;
  };
  // An empty body is not JSON and leaves nothing after "error_message=". The body "null" does
  // decode and is written as None, and a JSON string loses its quotes.
  const Case cases[] = {
      {400, R"({"error": "abc"})", "ZivaApiException[status_code=400, error_message={'error': 'abc'}]"},
      {502, "", "ZivaApiException[status_code=502, error_message=]"},
      {500, "Bad Gateway", "ZivaApiException[status_code=500, error_message=Bad Gateway]"},
      {401, "123", "ZivaApiException[status_code=401, error_message=123]"},
      {404, "null", "ZivaApiException[status_code=404, error_message=None]"},
      {400, R"("h2 stream reset")", "ZivaApiException[status_code=400, error_message=h2 stream reset]"},
      // The service's words stay findable; a text holding an apostrophe is
      // written in double quotes.
      {400, R"({"error":"order couldn't be fully filled. FOK orders are fully filled or killed."})",
       "ZivaApiException[status_code=400, error_message={'error': \"order couldn't be fully filled. FOK orders "
       "are fully filled or killed.\"}]"},
      {201, R"({"a": [1, 2.5, true, null, 1e-05, 1e16], "b": {"c": "x\u00e9\n"}, "d": "say \"hi\" it's"})",
       "ZivaApiException[status_code=201, error_message={'a': [1, 2.5, True, None, 1e-05, 1e+16], "
       "'b': {'c': 'x\xC3\xA9\\n'}, 'd': 'say \"hi\" it\\'s'}]"},
  };
  for (const auto& c : cases) {
    ZivaApiException e(HttpAnswer{c.status, c.body});
    EXPECT_EQ(std::string(e.what()), c.text) << c.body;
    EXPECT_EQ(e.status_code, c.status);
    // The base constructor used for rendered text leaves `msg` empty; the content is in what() and
    // error_msg.
    EXPECT_EQ(e.msg, "");
  }
  ZivaApiException number(HttpAnswer{400, "123"});
  // The body decodes to a number, not to the text "123", although both would render alike.
  EXPECT_EQ(number.error_msg, Json(123));
  ZivaApiException text(HttpAnswer{400, "{not json"});
  // A body that only starts like JSON is kept whole as text.
  EXPECT_EQ(text.error_msg, Json("{not json"));
}

TEST(ZivaApiException, WithoutAnswer) {
  ZivaApiException e("Request exception!");
  EXPECT_STREQ(e.what(), "ZivaApiException[status_code=None, error_message=Request exception!]");
  EXPECT_FALSE(e.status_code.has_value());

  // The answer wins over a message given with it; neither is refused.
  ZivaApiException both(HttpAnswer{503, R"({"error":"busy"})"}, std::string("ignored"));
  EXPECT_STREQ(both.what(), "ZivaApiException[status_code=503, error_message={'error': 'busy'}]");
  // With neither an answer nor a message there is nothing to report, which counts as a programming
  // error and not as a failed call.
  EXPECT_THROW(ZivaApiException(std::nullopt, std::nullopt), std::logic_error);

  try {
    throw ZivaApiException(HttpAnswer{401, R"({"error":"Unauthorized/Invalid api key"})"});
  } catch (const ZivaException& base) {
    // The catch is by reference, so the derived exception is not sliced and the status is still
    // found in the text.
    EXPECT_NE(std::string(base.what()).find("401"), std::string::npos);
  }
}

}  // namespace
}  // namespace quillmoor::clob_client
