// SHA-256 and HMAC-SHA-256 (FIPS 180-4, RFC 2104), small and without any
// system provider: the change journal authenticates its records with them on
// every system the installer runs on, in the same bytes everywhere.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace nq {

class Sha256 {
public:
    using Digest = std::array<uint8_t, 32>;

    Sha256();
    void Update(const void* data, size_t size);
    void Update(const std::string& bytes) { Update(bytes.data(), bytes.size()); }
    Digest Final();

    static Digest Of(const void* data, size_t size);

private:
    void Block(const uint8_t* block);

    uint32_t state_[8];
    uint8_t buffer_[64];
    size_t buffered_ = 0;
    uint64_t length_ = 0;
};

// HMAC-SHA-256 of `message` under `key` (any length).
Sha256::Digest HmacSha256(const void* key, size_t keySize, const void* message, size_t size);

// Lower-case hexadecimal digits of `size` bytes.
std::string HexDigits(const uint8_t* data, size_t size);

// Compares two byte strings in a time that does not depend on where they
// differ.
bool SameBytes(const void* a, const void* b, size_t size);

}  // namespace nq
