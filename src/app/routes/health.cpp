#include "app/routes/health.hpp"

#include "platform/clock.hpp"

namespace quillmoor::app::routes::health {

namespace net = platform::net;

platform::Task<net::Response> healthz(net::Request&) {
  net::Json body = net::Json::object();
  body["status"] = "ok";
  co_return net::Response::json(body);
}

platform::Task<net::Response> ping(net::Request&) {
  net::Json body = net::Json::object();
  body["ok"] = true;
  body["time"] = platform::now();
  co_return net::Response::json(body);
}

net::Router router() {
  net::Router r;
  r.get("/healthz", &healthz);
  r.get("/ping", &ping);
  return r;
}

}  // namespace quillmoor::app::routes::health
