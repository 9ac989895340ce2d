/*
 * Supplies the CreateProxy member table and two JSON forms of the message: encodable, converted
 * for the base class to hash, and dict, with the addresses as held.
 */
#include "relayer_client/model/create_proxy.hpp"

#include "platform/value/json.hpp"

namespace quillmoor::relayer_client::model {
const std::vector<Eip712Field>& CreateProxy::members() const {
  // The order here fixes the type string, and so the digest.
  static const std::vector<Eip712Field> m{
      {"paymentToken", "address"}, {"payment", "uint256"}, {"paymentReceiver", "address"}};
  return m;
}

Json CreateProxy::encodable() const {
  Json v = Json::object();
  v["paymentToken"] = address_value(paymentToken);
  v["payment"] = integer_value(payment);
  v["paymentReceiver"] = address_value(paymentReceiver);
  return v;
}

Json CreateProxy::dict() const {
  Json v = Json::object();
  v["paymentToken"] = paymentToken;
  v["payment"] = integer_json(payment);
  v["paymentReceiver"] = paymentReceiver;
  return v;
}

}  // namespace quillmoor::relayer_client::model
