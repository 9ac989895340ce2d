#pragma once
// The common base of the relayer's EIP-712 messages.
#include <string>
#include <string_view>
#include <vector>

#include "platform/eth/eip712.hpp"
#include "relayer_client/json.hpp"

namespace quillmoor::relayer_client::model {

using platform::eth::Eip712Domain;
using platform::eth::Eip712Field;

class BaseEIP712Model {
 public:
  virtual ~BaseEIP712Model() = default;

  // The struct's type name ("SafeTx", "CreateProxy").
  virtual std::string_view type_name() const = 0;
  // The members with their EIP-712 types, in declaration order.
  virtual const std::vector<Eip712Field>& members() const = 0;

  // The full EIP-712 signing digest of this message under `domain` (not the
  // bare struct hash, despite the name): keccak256(0x19 ‖ 0x01 ‖ domain
  // separator ‖ hashStruct), as "0x" and 64 lower-case hex digits. Throws
  // std::invalid_argument for a member that does not encode.
  std::string generate_struct_hash(const Eip712Domain& domain) const;

 protected:
  // The member values in the form the EIP-712 encoder reads: addresses as
  // text, integers as decimal text, bytes as binary.
  virtual Json encodable() const = 0;

  // Value forms for encodable(): an address as its checksum text (the letter
  // case of the given text plays no part), an integer as decimal text, hex
  // text as binary (an odd digit count reads with a leading zero).
  static Json address_value(const std::string& text);
  static Json integer_value(const platform::eth::Uint256& v);
  static Json bytes_value(const std::string& hex);
  // An integer as dict() shows it: a JSON integer (a big integer past 64 bits).
  static Json integer_json(const platform::eth::Uint256& v);
};

}  // namespace quillmoor::relayer_client::model
