// Throughput of the Ethereum primitives: Keccak-256, secp256k1 signing and
// recovery, and a whole EIP-712 digest.
#include <benchmark/benchmark.h>

#include "platform/eth/eip712.hpp"
#include "platform/eth/keccak.hpp"
#include "platform/eth/secp256k1.hpp"

namespace eth = quillmoor::platform::eth;

namespace {

// The argument is the input length in bytes. The buffer is filled once before the loop, so the
// timed part is the hash alone.
void BM_Keccak256(benchmark::State& state) {
  const eth::Bytes data(static_cast<std::size_t>(state.range(0)), 0x5a);
  for (auto _ : state) {
    benchmark::DoNotOptimize(eth::keccak256(data));
  }
  // Hashed bytes are iterations times input length, which gives a bytes-per-second rate that can
  // be compared across the sizes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
// Keccak-256 absorbs 136 bytes per permutation and always pads, so 32 and 66 bytes cost one
// permutation, 1024 bytes cost 8 and 64 KiB cost 482.
BENCHMARK(BM_Keccak256)->Arg(32)->Arg(66)->Arg(1024)->Arg(64 * 1024);

// The hex is parsed on the first call only; later calls, including those inside the timed loop of
// BM_Sign, return the same object.
const eth::PrivateKey& key() {
  static const eth::PrivateKey k =
      eth::PrivateKey::from_hex("0x41722a621b64a7d76e3b1e1648d6c78fd7457b50260fd9d158f37c8ffd9ebfb4");
  return k;
}

void BM_Sign(benchmark::State& state) {
  eth::Hash32 digest = eth::keccak256(std::string_view("quillmoor"));
  for (auto _ : state) {
    const eth::Signature sig = key().sign(digest);
    benchmark::DoNotOptimize(sig);
    // Feeding the signature back makes each round depend on the one before. Only byte 0 changes:
    // 0x12 with an s byte of 0x34 becomes 0x26.
    digest[0] ^= sig.s[31];  // a new digest each round
  }
}
BENCHMARK(BM_Sign);

void BM_Recover(benchmark::State& state) {
  const eth::Hash32 digest = eth::keccak256(std::string_view("quillmoor"));
  // Signed before the loop, so that only the recovery is timed, on the same digest and signature
  // each round.
  const eth::Signature sig = key().sign(digest);
  for (auto _ : state) {
    benchmark::DoNotOptimize(eth::recover_address(digest, sig));
  }
}
BENCHMARK(BM_Recover);

void BM_Eip712MailDigest(benchmark::State& state) {
  // Parsed once, outside the timing. Mail holds two Person members, so the digest also covers
  // nested struct hashing.
  const eth::Json doc = eth::Json::parse(R"({
    "types": {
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
  for (auto _ : state) {
    benchmark::DoNotOptimize(eth::typed_data_digest(doc));
  }
}
BENCHMARK(BM_Eip712MailDigest);

}  // namespace

BENCHMARK_MAIN();
