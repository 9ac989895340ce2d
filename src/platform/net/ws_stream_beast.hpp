#pragma once
// BeastWsStream: WsStream over Beast's websocket stream on AnyStream.
// ws_stream.cpp holds its operations (where the stream's reading, writing
// and closing templates are instantiated, once); ws_connect.cpp and
// ws_accept.cpp the opening handshakes of the client and of the server.
// Internal to platform/net.
#include <boost/beast/websocket/stream.hpp>
#include <memory>

#include "platform/net/any_stream.hpp"
#include "platform/net/ws_stream.hpp"

namespace quillmoor::platform::net::detail {

class BeastWsStream final : public WsStream {
 public:
  using Ws = boost::beast::websocket::stream<AnyStream>;

  static std::unique_ptr<BeastWsStream> make(AnyStream stream);
  ~BeastWsStream() override;
  Ws& ws() { return ws_; }

  Task<Status> read(std::string& out, bool& binary) override;
  Task<Status> write(const std::string& data, bool binary) override;
  Task<Status> ping(std::string payload) override;
  Task<Status> close(int code, const std::string& reason) override;
  int close_code() const override;
  std::string close_reason() const override;
  void on_control(std::function<void(Control)> callback) override;
  void drop() override;

 private:
  explicit BeastWsStream(AnyStream stream);
  Ws ws_;
};

}  // namespace quillmoor::platform::net::detail
