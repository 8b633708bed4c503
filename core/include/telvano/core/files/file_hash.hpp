#pragma once
// SHA-256 of a whole file, fed chunk by chunk as it is written or read.

#include <array>
#include <cstdint>
#include <span>

namespace telvano::core::files {

using Digest = std::array<std::uint8_t, 32>;

class FileHasher {
public:
    FileHasher();
    ~FileHasher();
    FileHasher(FileHasher&& o) noexcept;
    FileHasher& operator=(FileHasher&& o) noexcept;
    FileHasher(const FileHasher&) = delete;
    FileHasher& operator=(const FileHasher&) = delete;

    void update(std::span<const std::uint8_t> data);
    // The digest of everything fed so far; the hasher starts over afterwards.
    Digest finish();

private:
    void* ctx_;  // EVP_MD_CTX
};

Digest sha256(std::span<const std::uint8_t> data);

}  // namespace telvano::core::files
