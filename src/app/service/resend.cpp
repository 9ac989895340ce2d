// AlertService: which failed order calls certainly placed nothing, so that their signal may be sent again.
#include <exception>

#include "app/razezozide/razezozide.hpp"
#include "app/service/internal.hpp"
#include "clob_client/exceptions.hpp"
#include "platform/error.hpp"
#include "platform/loop.hpp"
#include "platform/net/errors.hpp"

namespace quillmoor::app::service_internal {

namespace {

// A status with which the service refused the request. Any other (a 5xx of a
// gateway in front of the exchange) leaves open whether the order was taken.
bool refusal_status(int status) { return status >= 400 && status < 500; }

}  // namespace

bool order_error_placed_nothing(const std::exception_ptr& error) {
  if (!error || platform::is_cancellation(error)) return false;
  try {
    std::rethrow_exception(error);
  } catch (const OrderNotSent&) {
    return true;  // no post left
  } catch (const OrderOutcomeUnknown&) {
    return false;
  } catch (const clob_client::ZivaApiException& e) {
    if (e.status_code) return refusal_status(*e.status_code);
    // No answer: its own cause is the transport's failure, which tells
    // whether the request left. Any other cause (a fill-and-kill failure
    // carries the fill-or-kill one) leaves it open.
    const std::exception_ptr cause = e.cause();
    if (!cause) return false;
    try {
      std::rethrow_exception(cause);
    } catch (const platform::net::HTTPStatusError&) {
      return false;
    } catch (const platform::net::HttpError& transport) {
      return !transport.may_have_reached_server();
    } catch (...) {
      return false;
    }
  } catch (const platform::net::HTTPStatusError& e) {
    return refusal_status(e.status());
  } catch (const platform::net::HttpError& e) {
    return !e.may_have_reached_server();
  } catch (const platform::Error& e) {
    // An error of our own raised before any request, unless it wraps one
    // whose request may have been taken.
    return !e.cause() || order_error_placed_nothing(e.cause());
  } catch (const std::exception&) {
    // Raised before any request: a missing wallet key, a refused amount, a
    // signature that could not be made.
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace quillmoor::app::service_internal
