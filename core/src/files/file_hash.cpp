/*
 * Computes SHA-256 digests through an OpenSSL context, either piecewise with update and finish or
 * in one call with sha256.
 */
#include "telvano/core/files/file_hash.hpp"

#include <openssl/evp.h>

#include <new>
#include <utility>

namespace telvano::core::files {

namespace {

EVP_MD_CTX* as_ctx(void* p) {
    return static_cast<EVP_MD_CTX*>(p);
}

void start(EVP_MD_CTX* ctx) {
    // Every failed start is reported as lack of memory.
    if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
}

}  // namespace

FileHasher::FileHasher() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_) throw std::bad_alloc();
    start(as_ctx(ctx_));
}

FileHasher::~FileHasher() {
    if (ctx_) EVP_MD_CTX_free(as_ctx(ctx_));
}

// The source is left without a context and must be assigned a new one before it hashes again.
FileHasher::FileHasher(FileHasher&& o) noexcept : ctx_(std::exchange(o.ctx_, nullptr)) {}

FileHasher& FileHasher::operator=(FileHasher&& o) noexcept {
    if (this != &o) {
        if (ctx_) EVP_MD_CTX_free(as_ctx(ctx_));
        ctx_ = std::exchange(o.ctx_, nullptr);
    }
    return *this;
}

void FileHasher::update(std::span<const std::uint8_t> data) {
    // An empty span may carry a null pointer, and skipping it leaves the digest unchanged.
    if (!data.empty()) EVP_DigestUpdate(as_ctx(ctx_), data.data(), data.size());
}

Digest FileHasher::finish() {
    Digest d{};
    unsigned int n = 0;
    EVP_DigestFinal_ex(as_ctx(ctx_), d.data(), &n);
    // Starts afresh, so the same object can hash the next input.
    start(as_ctx(ctx_));
    return d;
}

Digest sha256(std::span<const std::uint8_t> data) {
    FileHasher h;
    h.update(data);
    return h.finish();
}

}  // namespace telvano::core::files
