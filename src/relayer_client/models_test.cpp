/*
 * Pins the wire texts of the enumerations and the JSON bodies built from the request records. Most
 * bodies are compared as serialized text through json_body_text, which covers key order, spacing
 * and the quoting of numbers in one check. The cases run from a full Safe body to one with no
 * optional field set, then to creation parameters and a numeric nonce.
 */
#include "relayer_client/models.hpp"

#include <gtest/gtest.h>

#include "relayer_client/http_helpers/helpers.hpp"

namespace quillmoor::relayer_client {
namespace {

using http_helpers::json_body_text;

TEST(RelayerModels, EnumerationValuesTravelAsTheirTexts) {
  EXPECT_EQ(value_of(OperationType::Call), 0);
  EXPECT_EQ(value_of(OperationType::DelegateCall), 1);
  EXPECT_EQ(value_of(TransactionType::SAFE), "SAFE");
  EXPECT_EQ(value_of(TransactionType::SAFE_CREATE), "SAFE-CREATE");
  const std::pair<RelayerTransactionState, const char*> states[] = {
      {RelayerTransactionState::STATE_NEW, "STATE_NEW"},
      {RelayerTransactionState::STATE_EXECUTED, "STATE_EXECUTED"},
      {RelayerTransactionState::STATE_MINED, "STATE_MINED"},
      {RelayerTransactionState::STATE_INVALID, "STATE_INVALID"},
      {RelayerTransactionState::STATE_CONFIRMED, "STATE_CONFIRMED"},
      {RelayerTransactionState::STATE_FAILED, "STATE_FAILED"},
  };
  for (const auto& [state, text] : states) EXPECT_EQ(value_of(state), text);
}

TEST(RelayerModels, FullSafeBodyHasAllTenKeysInOrderAndItsWireText) {
  TransactionRequest req;
  req.type = "SAFE";
  req.from_address = "0xF";
  req.to = "0xT";
  req.proxy = "0xP";
  req.data = "0xdata";
  req.signature = "0xsig";
  // Only the Safe fields are named, so the three payment fields stay without a value and must be
  // missing from the text below.
  req.signature_params = SignatureParams{.gas_price = "0",
                                         .operation = "0",
                                         .safe_txn_gas = "0",
                                         .base_gas = "0",
                                         .gas_token = "0xZ",
                                         .refund_receiver = "0xZ"};
  req.value = "0";
  req.nonce = Json("5");
  // An empty text is still a value, so "metadata" has to appear in the body.
  req.metadata = "";
  EXPECT_EQ(json_body_text(req.to_dict()),
            R"({"type": "SAFE", "from": "0xF", "to": "0xT", "proxyWallet": "0xP", "data": "0xdata", )"
            R"("signature": "0xsig", "value": "0", "signatureParams": {"gasPrice": "0", "operation": "0", )"
            R"("safeTxnGas": "0", "baseGas": "0", "gasToken": "0xZ", "refundReceiver": "0xZ"}, "nonce": "5", )"
            R"("metadata": ""})");
}

TEST(RelayerModels, MinimalBodyKeepsSixKeysAndAnEmptySignatureParams) {
  // All six plain texts are empty here and still get their keys, while value, nonce and metadata
  // are unset and get none.
  TransactionRequest req{.type = "", .from_address = "", .to = "", .proxy = "", .data = "", .signature = ""};
  const Json body = req.to_dict();
  std::vector<std::string> keys;
  for (const auto& [k, v] : body.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"type", "from", "to", "proxyWallet", "data", "signature", "signatureParams"}));
  EXPECT_EQ(
      json_body_text(body),
      R"({"type": "", "from": "", "to": "", "proxyWallet": "", "data": "", "signature": "", "signatureParams": {}})");
}

TEST(RelayerModels, CreateParamsAndNumericNonceKeepTheirForms) {
  // The other half of the parameters: with just the payment fields set, none of the gas keys may
  // appear.
  SignatureParams params{.payment_token = "0x0", .payment = "0", .payment_receiver = "0x0"};
  EXPECT_EQ(json_body_text(params.to_dict()), R"({"paymentToken": "0x0", "payment": "0", "paymentReceiver": "0x0"})");

  // A nonce that came as a number goes back as a number.
  TransactionRequest req{.type = "SAFE", .from_address = "a", .to = "b", .proxy = "c", .data = "d", .signature = "e"};
  req.nonce = Json(7);
  EXPECT_EQ(req.to_dict().at("nonce"), Json(7));
  // Checks the kind too, since a nonce of 7 sent as "7" would not be the form the relayer gave.
  EXPECT_TRUE(req.to_dict().at("nonce").is_number_integer());
}

}  // namespace
}  // namespace quillmoor::relayer_client
