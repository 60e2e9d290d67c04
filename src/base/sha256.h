#pragma once
// SHA-256 and HMAC-SHA256, small and portable (the Windows build has no crypto library of ours).
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zelnor {

class Sha256 {
public:
    static constexpr std::size_t kDigestBytes = 32;
    static constexpr std::size_t kBlockBytes = 64;
    using Digest = std::array<std::uint8_t, kDigestBytes>;

    Sha256();
    void update(std::string_view bytes);
    Digest finish();  // the object is spent afterwards

private:
    void block(const std::uint8_t* p);

    std::array<std::uint32_t, 8> state_;
    std::array<std::uint8_t, kBlockBytes> buffer_{};
    std::size_t buffered_ = 0;
    std::uint64_t totalBytes_ = 0;
};

Sha256::Digest sha256(std::string_view bytes);
Sha256::Digest hmacSha256(std::string_view key, std::string_view message);

// Lower-case hexadecimal.
std::string toHex(const Sha256::Digest& digest);

// Equal texts, compared in a time that does not depend on where they first differ.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace zelnor
