#pragma once
// Shared pieces of the credentials module's tests.

namespace quillmoor::app::credentials_testing {

// A well-known development key, its address, and a funder address.
inline constexpr char KEY[] = "0xac0974bec39a17e36ba4a6b4d238ff944bacb478cbed5efcae784d7bf4f2ff80";
inline constexpr char ADDRESS[] = "0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266";
inline constexpr char FUNDER[] = "0x1111111111111111111111111111111111111111";

}  // namespace quillmoor::app::credentials_testing
