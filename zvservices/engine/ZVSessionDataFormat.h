#pragma once
// The layout of a session's encrypted data file, "session_data.enc": the one place that says how
// large a whole file is. The data file writer (ZVEncryptor) writes it; the local store
// (ZVSessionFileRepository) and everything that asks whether a session's data is stored read the
// size from here.
//
//   offset 0    256 bytes          the wrapped key block (RSA-2048 of the AES key and IV)
//   offset 256  512 × N + 16 bytes the cipher text of N pages of 512 bytes (AES-256-CBC with
//                                  PKCS#7: whole pages are whole blocks, so padding adds one)

#include <cstddef>
#include <cstdint>
#include <optional>

namespace zvservices::ZVSessionDataFormat {

/// The wrapped key block at the start of the file (a 2048-bit RSA modulus).
inline constexpr std::size_t kWrappedKeySize = 256;
/// A page of the module's card.
inline constexpr std::size_t kPageSize = 512;
/// The cipher's block, which the padding of whole pages adds once.
inline constexpr std::size_t kCipherBlock = 16;

/// The size of the whole file of `pageCount` pages: 256 + 512 × pageCount + 16 bytes. Nothing
/// when it would not fit 63 bits.
constexpr std::optional<int64_t> fileSizeForPages(uint64_t pageCount) {
    constexpr uint64_t kFixed = kWrappedKeySize + kCipherBlock;
    if (pageCount > (uint64_t(INT64_MAX) - kFixed) / kPageSize)
        return std::nullopt;
    return int64_t(kFixed + pageCount * kPageSize);
}

}  // namespace zvservices::ZVSessionDataFormat
