/*
 * Pins typed-data hashing to fixed digests, using two JSON documents that the tests parse, alter
 * and hash again. The mail document goes through each stage in turn, from type string to struct
 * hash, digest and signature, so the first failing check shows which stage changed. The richer
 * document covers arrays, nested structs and several spellings of the same value. Refusal tests
 * start from that valid document and spoil one thing at a time, which ties each exception to a
 * single cause.
 */
#include "platform/eth/eip712.hpp"

#include <gtest/gtest.h>

#include "platform/crypto/hex.hpp"
#include "platform/eth/address.hpp"
#include "platform/eth/keccak.hpp"
#include "platform/eth/secp256k1.hpp"

namespace quillmoor::platform::eth {
namespace {

using crypto::hex_encode;

// The "Mail" example published with EIP-712.
Json mail_document() {
  return Json::parse(R"({
    "types": {
      "EIP712Domain": [
        {"name": "name", "type": "string"}, {"name": "version", "type": "string"},
        {"name": "chainId", "type": "uint256"}, {"name": "verifyingContract", "type": "address"}],
      "Person": [{"name": "name", "type": "string"}, {"name": "wallet", "type": "address"}],
      "Mail": [{"name": "from", "type": "Person"}, {"name": "to", "type": "Person"},
               {"name": "contents", "type": "string"}]
    },
    "primaryType": "Mail",
    "domain": {"name": "Ether Mail", "version": "1", "chainId": 1,
               "verifyingContract": "0xCcCCccccCCCCcCCCCCCcCcCccCcCCCcCcccccccC"},
    "message": {
      "from": {"name": "Cow", "wallet": "0xCD2a3d9F938E13CD947Ec05AbC7FE734Df8DD826"},
      "to": {"name": "Bob", "wallet": "0xbBbBBBBbbBBBbbbBbbBbbbbBBbBbbbbBbBbbBBbB"},
      "contents": "Hello, Bob!"
    }
  })");
}

TEST(Eip712, MailExample) {
  const Json doc = mail_document();
  const Eip712Types types = eip712_types_from_json(doc["types"]);
  // Person is the type of two members, yet its definition follows the primary type once.
  EXPECT_EQ(encode_type(types, "Mail"), "Mail(Person from,Person to,string contents)Person(string name,address wallet)");
  EXPECT_EQ(hex_encode(hash_struct(types, "Mail", doc["message"])),
            "c52c0ee5d84264471806290a3f2c4cecfc5490626bf912d01f240d7a274b371e");
  // The domain is hashed as an ordinary struct here, which works because this document lists
  // EIP712Domain among its types.
  EXPECT_EQ(hex_encode(hash_struct(types, "EIP712Domain", doc["domain"])),
            "f2cee375fa42b42143804025fc449deafd50cc031ca257e0b194a650a912090f");
  const Hash32 digest = typed_data_digest(doc);
  EXPECT_EQ(hex_encode(digest), "be609aee343fb3c4b28e1df9e632fca64fcfaede20f02e86244efddf30957bd2");

  // The direct helpers give the same domain separator and digest.
  const Eip712Domain domain{.name = "Ether Mail",
                            .version = "1",
                            .chain_id = Uint256(1),
                            .verifying_contract = parse_address("0xCcCCccccCCCCcCCCCCCcCcCccCcCCCcCcccccccC")};
  EXPECT_EQ(domain_type_string(domain),
            "EIP712Domain(string name,string version,uint256 chainId,address verifyingContract)");
  EXPECT_EQ(domain_separator(domain), hash_struct(types, "EIP712Domain", doc["domain"]));
  // Building the digest from its two halves must agree with the digest of the whole document, so
  // callers may use either route.
  EXPECT_EQ(eip712_digest(domain_separator(domain), hash_struct(types, "Mail", doc["message"])), digest);

  // The published signature, by the key keccak256("cow").
  const PrivateKey cow = PrivateKey::from_bytes(keccak256(std::string_view("cow")));
  // The address derived from the key is the wallet of the "from" person in the message, so the
  // signature below is the sender's own.
  EXPECT_EQ(to_checksum_address(cow.address()), "0xCD2a3d9F938E13CD947Ec05AbC7FE734Df8DD826");
  const Signature sig = cow.sign(digest);
  EXPECT_EQ(hex_encode(sig.r), "4355c47d63924e8a72e509b65029052eb6c299d53a04e167c5775fd466751c9d");
  EXPECT_EQ(hex_encode(sig.s), "07299936d304c153f6443dfa05f40ff007d72911b6f72307f996231605b91562");
  // Byte 64 is v, the default base 27 plus the recovery id, so 28 means recovery id 1.
  EXPECT_EQ(sig.to_bytes()[64], 28);
}

// Absent fields drop out of the type string as well as the data, so each subset of fields has its
// own type hash. A field left out is therefore not the same as one that is present but empty.
TEST(Eip712, DomainSubsets) {
  // Computed independently.
  EXPECT_EQ(hex_encode(domain_separator(
                {.chain_id = Uint256(137),
                 .verifying_contract = parse_address("0x766b6851A199BF91Ae3fa13B1cfaC5187355118f")})),
            "c6621a81736e6ca5ca08f8993784805c60abcbd95a517f1911b6694d084a5aa9");
  EXPECT_EQ(hex_encode(domain_separator({.version = "2"})),
            "fda352d47d373e05fcd88f28af3341b8f3626a16caecf64fc98c221e2ac9da61");
  Bytes32 salt;
  salt.fill(0xab);
  // The version and the contract are skipped while the others keep the standard order. Name, chain
  // id and salt match the domain of the rich document below.
  EXPECT_EQ(domain_type_string({.name = "Q", .chain_id = Uint256(137), .salt = salt}),
            "EIP712Domain(string name,uint256 chainId,bytes32 salt)");
  EXPECT_EQ(hex_encode(domain_separator({.name = "Q", .chain_id = Uint256(137), .salt = salt})),
            "719a958cfbe78be6a4e39ee3b48007edb3b320f843dcb3f050481aa80be2d9d0");
}

// Arrays of atomic, dynamic and struct types, a fixed-length array, nested
// structs sorted by name, negative integers, bytes, integers as text and hex,
// a domain without "EIP712Domain" in "types". Computed independently.
Json rich_document() {
  // The second amount is 2^256 - 1, given as text because it is far beyond the 64-bit integers the
  // JSON library holds exactly. The owner is all lower case, so no checksum applies to it, and 255
  // is the largest uint8. The second item has an empty tag list, which must still hash.
  return Json::parse(R"({
    "types": {
      "Item": [{"name": "id", "type": "uint256"}, {"name": "tags", "type": "string[]"}],
      "Order": [{"name": "owner", "type": "address"}, {"name": "items", "type": "Item[]"},
                {"name": "amounts", "type": "uint256[]"}, {"name": "delta", "type": "int256"},
                {"name": "flag", "type": "bool"}, {"name": "blob", "type": "bytes"},
                {"name": "ref", "type": "bytes32"}, {"name": "small", "type": "uint8"},
                {"name": "pair", "type": "uint16[2]"}, {"name": "z", "type": "Zeta"}],
      "Zeta": [{"name": "note", "type": "string"}]
    },
    "primaryType": "Order",
    "domain": {"name": "Q", "chainId": 137,
               "salt": "0xabababababababababababababababababababababababababababababababab"},
    "message": {
      "owner": "0x7e5f4552091a69125d5dfcb7b8c2659029395bdf",
      "items": [{"id": 1, "tags": ["a", "bc"]}, {"id": "0xff", "tags": []}],
      "amounts": [0, "115792089237316195423570985008687907853269984665640564039457584007913129639935"],
      "delta": -5, "flag": true, "blob": "0xdeadbeef",
      "ref": "0x1111111111111111111111111111111111111111111111111111111111111111",
      "small": 255, "pair": [1, 2], "z": {"note": "\u00fcn\u00efcode"}
    }
  })");
}

TEST(Eip712, GenericTypedData) {
  const Json doc = rich_document();
  const Eip712Types types = eip712_types_from_json(doc["types"]);
  // The primary type comes first whatever its name, then Item and Zeta by name. Item is reached
  // only through the member type "Item[]", so the array suffix must be taken off before the
  // lookup.
  EXPECT_EQ(encode_type(types, "Order"),
            "Order(address owner,Item[] items,uint256[] amounts,int256 delta,bool flag,bytes blob,bytes32 ref,"
            "uint8 small,uint16[2] pair,Zeta z)Item(uint256 id,string[] tags)Zeta(string note)");
  EXPECT_EQ(hex_encode(hash_struct(types, "Order", doc["message"])),
            "ec7a8b5aea9aa343c2863d134328891254f14c7a79f6d0a6abe5a69c5371393e");
  EXPECT_EQ(hex_encode(typed_data_digest(doc)), "2154c8d7ddf7a5d85c0c537e07dce8e080d3ae64d696b65d68e00bc42493313c");

  // Bytes as JSON binary equal bytes as hex text; a decimal text equals a number.
  Json alt = doc;
  // These four bytes are the ones written as "0xdeadbeef" in the original document.
  alt["message"]["blob"] = Json::binary({0xde, 0xad, 0xbe, 0xef});
  alt["message"]["small"] = "255";
  alt["message"]["delta"] = "-5";
  EXPECT_EQ(typed_data_digest(alt), typed_data_digest(doc));
  // Extra keys are ignored.
  alt["message"]["unused"] = 1;
  EXPECT_EQ(typed_data_digest(alt), typed_data_digest(doc));
}

// Each case replaces one member of a valid message, so the exception can only come from that
// member.
TEST(Eip712, RefusesBadValuesAndTypes) {
  const Json doc = rich_document();
  struct Case {
    const char* member;
    Json value;
  };
  // Several cases sit just past a limit: 256 for uint8, 2^256 for uint256, 66 digits or 33 bytes
  // for bytes32, and three elements for uint16[2]. "1111" lacks the "0x" prefix and "0xabc" has an
  // odd number of digits. The number 1 is no substitute for true.
  const Case cases[] = {
      {"small", 256},
      {"small", -1},
      {"small", 1.5},
      {"small", "12x"},
      {"amounts", Json::array({"115792089237316195423570985008687907853269984665640564039457584007913129639936"})},
      {"owner", "0x7E5F4552091A69125d5DfCb7b8C2659029395BDF"},  // mixed case, wrong checksum
      {"owner", "0x1234"},
      {"owner", 5},
      {"flag", 1},
      {"ref", "0x" + std::string(66, '1')},
      {"ref", "1111"},
      {"blob", "0xabc"},
      {"pair", Json::array({1, 2, 3})},
      {"pair", 1},
      {"items", Json::array({Json::object({{"id", 1}})})},  // member "tags" missing
      {"z", "text"},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case keeps one bad value from hiding the effect of the next.
    Json bad = doc;
    bad["message"][c.member] = c.value;
    EXPECT_THROW(typed_data_digest(bad), std::invalid_argument) << c.member << " = " << c.value.dump();
  }
  Json missing = doc;
  missing["message"].erase("flag");
  try {
    typed_data_digest(missing);
    FAIL();
  } catch (const std::invalid_argument& e) {
    // The message must hold the member's name in quotes, so that a user can find the gap in a
    // large document.
    EXPECT_NE(std::string(e.what()).find("\"flag\""), std::string::npos) << e.what();
  }
  Json unknown = doc;
  // Index 0 is the "note" member. Its new type is neither atomic nor a struct listed in the types,
  // and it is reached only through the nested member "z" of Order.
  unknown["types"]["Zeta"][0]["type"] = "Nothing";
  EXPECT_THROW(typed_data_digest(unknown), std::invalid_argument);
  // Starting again from the valid document leaves the primary type as the only thing wrong.
  unknown = doc;
  unknown["primaryType"] = "Nothing";
  EXPECT_THROW(typed_data_digest(unknown), std::invalid_argument);
  EXPECT_THROW(typed_data_digest(Json::object()), std::invalid_argument);
}

}  // namespace
}  // namespace quillmoor::platform::eth
