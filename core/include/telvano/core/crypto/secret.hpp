#pragma once
// Fixed-size secret values: wiped when dropped or moved from, never copied implicitly.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

namespace telvano::core {

// Overwrites n bytes with zeros in a way the compiler may not remove (sodium_memzero).
void secure_wipe(void* p, std::size_t n) noexcept;
// Wipes a string's whole buffer (also the part past its size) and empties it.
inline void wipe_string(std::string& s) noexcept {
    s.resize(s.capacity());
    secure_wipe(s.data(), s.size());
    s.clear();
}

template <std::size_t N>
class Secret {
public:
    Secret() noexcept = default;
    explicit Secret(std::span<const std::uint8_t, N> bytes) noexcept {
        std::memcpy(b_.data(), bytes.data(), N);
    }
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    Secret(Secret&& other) noexcept : b_(other.b_) { other.wipe(); }
    Secret& operator=(Secret&& other) noexcept {
        if (this != &other) {
            b_ = other.b_;
            other.wipe();
        }
        return *this;
    }
    ~Secret() { wipe(); }

    // The one way to copy a secret: explicit, and the copy is wiped like the original.
    Secret clone() const noexcept { return Secret(view()); }
    void wipe() noexcept { secure_wipe(b_.data(), N); }

    static constexpr std::size_t size() noexcept { return N; }
    std::uint8_t* data() noexcept { return b_.data(); }
    const std::uint8_t* data() const noexcept { return b_.data(); }
    std::span<std::uint8_t, N> span() noexcept { return std::span<std::uint8_t, N>(b_); }
    std::span<const std::uint8_t, N> view() const noexcept { return std::span<const std::uint8_t, N>(b_); }

private:
    std::array<std::uint8_t, N> b_{};
};

// The 32-byte Argon2id result of a password for one device; the only form in which a password
// is kept or used.
class PasswordKey : public Secret<32> {
public:
    PasswordKey() noexcept = default;
    explicit PasswordKey(std::span<const std::uint8_t, 32> bytes) noexcept : Secret<32>(bytes) {}
    PasswordKey clone() const noexcept { return PasswordKey(view()); }
};

}  // namespace telvano::core
