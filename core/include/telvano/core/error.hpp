#pragma once
// The one error value of the protocol, session and platform code.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace telvano::core {

// An I/O failure as the layer below reported it: the system error code (0 when there is none)
// and its text. The makers below take the text as valid UTF-8, replacing any stray byte (a
// system message in another encoding, a file name), since error texts may reach the wire.
struct IoError {
    int code = 0;
    std::string text;

    static IoError from_errno(int err);
    static IoError from_error_code(const std::error_code& ec);
    static IoError other(std::string text);

    // "<message> (os error <code>)", or the message alone when there is no code.
    std::string display() const;
    // Diagnostic form: Os { code: 2, message: "..." } or Other("...").
    std::string debug() const;

    bool operator==(const IoError&) const = default;
};

class CoreError {
public:
    enum class Kind : std::uint8_t {
        Io,
        Malformed,
        FrameTooLarge,
        Crypto,
        BadPassword,
        Version,
        Closed,
        Server,
        ServerKeyMismatch,
        Unexpected,
        Capture,
        Input,
        P2p,
        Secrets,
        Files,
    };

    static CoreError io(IoError e);
    static CoreError io_errno(int err) { return io(IoError::from_errno(err)); }
    static CoreError io_code(const std::error_code& ec) { return io(IoError::from_error_code(ec)); }
    static CoreError malformed() { return CoreError(Kind::Malformed); }
    static CoreError frame_too_large(std::uint64_t n);
    static CoreError crypto() { return CoreError(Kind::Crypto); }
    static CoreError bad_password() { return CoreError(Kind::BadPassword); }
    static CoreError version(std::uint16_t local, std::uint16_t remote);
    static CoreError closed() { return CoreError(Kind::Closed); }
    static CoreError server(std::string text) { return with_text(Kind::Server, std::move(text)); }
    static CoreError server_key_mismatch() { return CoreError(Kind::ServerKeyMismatch); }
    static CoreError unexpected() { return CoreError(Kind::Unexpected); }
    static CoreError capture(std::string text) { return with_text(Kind::Capture, std::move(text)); }
    static CoreError input(std::string text) { return with_text(Kind::Input, std::move(text)); }
    static CoreError p2p(std::string text) { return with_text(Kind::P2p, std::move(text)); }
    static CoreError secrets(std::string text) { return with_text(Kind::Secrets, std::move(text)); }
    static CoreError files(std::string text) { return with_text(Kind::Files, std::move(text)); }

    Kind kind() const { return kind_; }
    bool is(Kind k) const { return kind_ == k; }

    // Payload accessors; meaningful only for the matching kind.
    const IoError& io_error() const { return io_; }
    const std::string& text() const { return text_; }
    std::uint64_t size() const { return number_; }
    std::uint16_t local_version() const { return local_; }
    std::uint16_t remote_version() const { return remote_; }

    // The Portuguese text people see.
    std::string message() const;
    // The cause in an error chain: the I/O error's text for Io, nothing otherwise.
    std::optional<std::string> cause() const;
    // Diagnostic rendering: variant name and payload.
    std::string debug() const;
    static std::string_view kind_name(Kind k);

    bool operator==(const CoreError&) const = default;

private:
    explicit CoreError(Kind k) : kind_(k) {}
    static CoreError with_text(Kind k, std::string text);

    Kind kind_;
    IoError io_;
    std::string text_;
    std::uint64_t number_ = 0;
    std::uint16_t local_ = 0;
    std::uint16_t remote_ = 0;
};

template <class T>
using Result = std::expected<T, CoreError>;
using Status = std::expected<void, CoreError>;

inline std::unexpected<CoreError> fail(CoreError e) { return std::unexpected<CoreError>(std::move(e)); }

}  // namespace telvano::core
