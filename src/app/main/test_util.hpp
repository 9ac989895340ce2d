#pragma once
// Test support shared by the tests of the entry and the assembly.

namespace quillmoor::app::main_test_util {

// A wallet key and its address (EIP-55).
inline constexpr char WALLET_KEY[] = "0xac0974bec39a17e36ba4a6b4d238ff944bacb478cbed5efcae784d7bf4f2ff80";
inline constexpr char WALLET_ADDRESS[] = "0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266";

}  // namespace quillmoor::app::main_test_util
