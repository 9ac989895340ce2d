#pragma once
// The request-for-quote client of the order-book service.
//
// Placeholder: only its construction exists so far. The request-for-quote
// operations are not built yet; until they are, this object holds its parent
// and offers nothing else.
namespace quillmoor::clob_client {
class ClobClient;
}

namespace quillmoor::clob_client::rfq {

class RfqClient {
 public:
  // Keeps a reference to the order-book client that owns this object; sends
  // nothing.
  explicit RfqClient(ClobClient& parent) : _parent(parent) {}
  RfqClient(const RfqClient&) = delete;
  RfqClient& operator=(const RfqClient&) = delete;

  ClobClient& _parent;
};

}  // namespace quillmoor::clob_client::rfq
