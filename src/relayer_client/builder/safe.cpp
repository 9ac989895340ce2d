/*
 * Turns one or more calls into a single signed Safe transaction request. The calls are folded into
 * one transaction, the Safe's address is derived, the transaction is hashed under that Safe's
 * domain, and the signed digest is repacked with a shifted v. The order matters, since the hash
 * needs both the folded call and the derived address. The request must then carry the same values
 * that were hashed.
 */
#include "relayer_client/builder/safe.hpp"

#include <fmt/format.h>

#include <stdexcept>

#include "platform/crypto/hex.hpp"
#include "platform/eth/abi.hpp"
#include "platform/eth/address.hpp"
#include "platform/eth/uint256.hpp"
#include "platform/value/json.hpp"
#include "relayer_client/builder/derive.hpp"
#include "relayer_client/constants/constants.hpp"
#include "relayer_client/encode/safe.hpp"
#include "relayer_client/model/safe_tx.hpp"
#include "platform/error.hpp"

namespace quillmoor::relayer_client::builder {

namespace crypto = platform::crypto;
namespace eth = platform::eth;

namespace {
eth::Uint256 decimal(std::string_view text) { return eth::parse_uint256(text, eth::IntText::decimal); }
}  // namespace

// A single transaction passes through unchanged and keeps its own target and operation. Any other
// count, zero included, goes to the multisend encoder.
SafeTransaction aggregate_transaction(const std::vector<SafeTransaction>& txns, std::string_view safe_multisend) {
  if (txns.size() == 1) return txns.front();
  return encode::create_safe_multisend_transaction(txns, safe_multisend);
}

// The domain holds only the chain id and the Safe's own address, with no name as in Safe creation,
// so a digest is bound to one Safe on one chain. The numbers must be decimal text and are parsed
// before the chain id is checked.
std::string create_struct_hash(std::int64_t chain_id, std::string_view safe, std::string_view to,
                               std::string_view value, std::string_view data, OperationType operation,
                               std::string_view safe_tx_gas, std::string_view base_gas, std::string_view gas_price,
                               std::string_view gas_token, std::string_view refund_receiver, std::string_view nonce) {
  model::SafeTx message;
  message.to = std::string(to);
  message.value = decimal(value);
  message.data = std::string(data);
  message.operation = static_cast<std::uint8_t>(value_of(operation));
  message.safeTxGas = decimal(safe_tx_gas);
  message.baseGas = decimal(base_gas);
  message.gasPrice = decimal(gas_price);
  message.gasToken = std::string(gas_token);
  message.refundReceiver = std::string(refund_receiver);
  message.nonce = decimal(nonce);

  if (chain_id < 0) throw std::invalid_argument("chain id must not be negative");
  eth::Eip712Domain domain;
  domain.chain_id = eth::Uint256(chain_id);
  domain.verifying_contract = eth::parse_address_any_case(safe);
  return message.generate_struct_hash(domain);
}

std::string create_safe_signature(const Signer& signer, std::string_view struct_hash) {
  return signer.sign_eip712_struct_hash(struct_hash);
}

SplitSig split_signature(std::string_view sig_hex) {
  // The decoded bytes are a temporary that lives until the inner call returns, which is long
  // enough for the view. An odd count of digits is padded here, so the length check in the other
  // overload decides.
  return split_signature(crypto::ByteView(crypto::hex_decode(sig_hex, /*pad_odd=*/true)));
}

SplitSig split_signature(crypto::ByteView sig) {
  // 32 bytes of r, 32 of s and one of v make 65. The reads below rely on this check.
  if (sig.size() != 65)
    throw platform::ValueError(fmt::format("Invalid signature length: expected 65 bytes, got {}", sig.size()));
  SplitSig out;
  out.r = eth::uint256_from_bytes(sig.subspan(0, 32));
  out.s = eth::uint256_from_bytes(sig.subspan(32, 32));
  const std::uint8_t v = sig[64];
  // Both common forms of v end up alike: 0 and 27 give 31, 1 and 28 give 32. Safe contracts take a
  // v above 30 to mean that the owner signed the digest with the Ethereum message prefix. A v
  // already shifted to 31 or 32 is refused, so a packed signature cannot go through twice.
  if (v == 0 || v == 1)
    out.v = static_cast<std::uint8_t>(v + 31);
  else if (v == 27 || v == 28)
    out.v = static_cast<std::uint8_t>(v + 4);
  else
    throw std::invalid_argument("Invalid signature 'v' (expected 0,1,27,28)");
  return out;
}

std::string split_and_pack_sig(std::string_view sig_hex) {
  const SplitSig split = split_signature(sig_hex);
  // Packed encoding keeps v to one byte, so the result is again 65 bytes, or "0x" and 130 digits.
  // Standard encoding would pad v to 32 bytes.
  const crypto::Bytes packed =
      eth::abi_encode_packed({"uint256", "uint256", "uint8"}, {split.r, split.s, static_cast<unsigned>(split.v)});
  return crypto::hex_encode(packed, /*prefix=*/true);
}

std::string nonce_text(const Json& nonce) {
  if (nonce.is_string()) return nonce.get<std::string>();
  // Must come before the next test, which also holds for unsigned values: a nonce above the signed
  // 64-bit maximum would come out wrong there.
  if (nonce.is_number_unsigned()) return std::to_string(nonce.get<std::uint64_t>());
  if (nonce.is_number_integer()) return std::to_string(nonce.get<std::int64_t>());
  // Integers too large for 64 bits are kept in a form of their own, which the tests above do not
  // cover.
  if (platform::value::is_bigint(nonce)) return platform::value::bigint_text(nonce);
  throw std::invalid_argument("the Safe nonce is neither decimal text nor an integer");
}

TransactionRequest build_safe_transaction_request(const Signer& signer, const SafeTransactionArgs& args,
                                                  const ContractConfig& config,
                                                  const std::optional<std::string>& metadata) {
  const SafeTransaction transaction = aggregate_transaction(args.transactions, config.safe_multisend);
  // Zero gas figures and zero addresses go into both the digest and the signature parameters.
  // Changing them in one place only would leave the signature covering other values than those
  // sent.
  const std::string zero = "0";
  const std::string_view zero_address = constants::ZERO_ADDRESS;

  std::string safe = derive(args.from_address, config.safe_factory);
  const std::string digest =
      create_struct_hash(args.chain_id, safe, transaction.to, transaction.value, transaction.data,
                         transaction.operation, zero, zero, zero, zero_address, zero_address, nonce_text(args.nonce));
  const std::string signature = create_safe_signature(signer, digest);

  SignatureParams params;
  params.gas_price = zero;
  // Sent as the decimal text of the same operation value that the digest holds as a number.
  params.operation = std::to_string(value_of(transaction.operation));
  params.safe_txn_gas = zero;
  params.base_gas = zero;
  params.gas_token = std::string(zero_address);
  params.refund_receiver = std::string(zero_address);

  TransactionRequest request;
  request.type = std::string(value_of(TransactionType::SAFE));
  request.from_address = args.from_address;
  request.to = transaction.to;
  request.proxy = std::move(safe);
  request.data = transaction.data;
  request.signature = split_and_pack_sig(signature);
  request.signature_params = std::move(params);
  request.value = transaction.value;
  // The nonce is passed on as the arguments hold it; only the digest needs it as decimal text.
  request.nonce = args.nonce;
  request.metadata = metadata.value_or("");
  return request;
}

}  // namespace quillmoor::relayer_client::builder
