/*
 * Runs Crypto++'s Keccak_256 over one buffer or several in turn, with Final writing the 32-byte
 * digest straight into the returned array.
 */
#include "platform/eth/keccak.hpp"

#include <cryptopp/keccak.h>

namespace quillmoor::platform::eth {

Hash32 keccak256(ByteView data) {
  CryptoPP::Keccak_256 h;
  h.Update(data.data(), data.size());
  Hash32 out;
  h.Final(out.data());
  return out;
}

Hash32 keccak256_concat(std::initializer_list<ByteView> parts) {
  CryptoPP::Keccak_256 h;
  for (ByteView p : parts) h.Update(p.data(), p.size());
  Hash32 out;
  h.Final(out.data());
  return out;
}

}  // namespace quillmoor::platform::eth
