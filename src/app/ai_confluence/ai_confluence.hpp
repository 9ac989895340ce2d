#pragma once
// The model vote's engine: the pieces of a review that work on their
// arguments alone, shared by the alert service's side of the vote (the
// review snapshot, the decision history, the dashboard's status).
//
// Today: the one-line exposure label of a proposed trade, the freshness grade
// of an event's context text, the trimmed copy of a review snapshot kept with
// every decision, the review clock, and the class names under which a failed
// request is reported.
//
// Logger: "app.ai_confluence". Nothing here keeps state or logs.
#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/value/json.hpp"

namespace quillmoor::app {

struct QuillmoorAlert;
struct ParsedMarket;

// The review snapshot of one proposed BUY: a nested JSON object, sent whole
// to every model.
using AIConfluenceSnapshot = platform::value::Json;

namespace ai_confluence {

using Json = platform::value::Json;

// "BUY YES on \"<question>\"", or for a named outcome other than yes/no
// "BUY YES on \"<name>\" (<question>)". The name is the market's outcome name,
// else the alert's (the first that is not empty, then trimmed); the question
// the market's, else the alert's, else the market's slug (likewise).
std::string build_exposure_label(const QuillmoorAlert& alert, const ParsedMarket& market);

// "missing" for no time stamp (none or ""), "unknown" for one that does not
// read as an ISO-8601 date or date and time ("Z" read as "+00:00", no offset
// read as UTC), "stale" when it lies more than max(0, max_age_hours) hours
// before now, else "fresh" (a time in the future is 0 s old). The
// regeneration flag does not change the grade.
std::string context_freshness(const std::optional<std::string>& updated_at, bool requires_regen,
                              double max_age_hours = 24.0);

// The trimmed copy of a review snapshot stored with each decision: twelve
// keys (exposure_label, source, market_slug, event_slug, event_id,
// context_freshness, context_requires_regen, trade, persona, market_read,
// market, event). Values are copied whole; a part of the snapshot that is no
// object reads as an empty one. The snapshot is not changed.
Json summarize_snapshot(const Json& snapshot);

// The review clock: whole seconds since the epoch, from the clock in force,
// the fraction dropped.
std::int64_t now_ts();

// A JSON answer of the right syntax but the wrong shape (a list where an
// object was expected); reported as "TypeError".
class WrongShapeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The class name under which a review reports a failed request: the HTTP
// layer's kind ("ReadTimeout", "ConnectError", ...), "JSONDecodeError" for a
// body that is no JSON, "TypeError" for JSON of the wrong shape, else the
// kind name of the error ("Exception" for errors from outside the platform).
std::string error_class_name(const std::exception_ptr& error);

}  // namespace ai_confluence
}  // namespace quillmoor::app
