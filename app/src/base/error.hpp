#pragma once
// The error value of the program's own steps: a chain of messages, outermost first, each a
// context sentence over the error it wraps, ending in a CoreError or another library's error.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "telvano/core/error.hpp"
#include "telvano/core/crypto/identity.hpp"

namespace telvano::app {

class Error {
public:
    // A whole message with no further cause.
    static Error message(std::string text);
    // An error of another library, by its text (an I/O error, a parser's message).
    static Error foreign(std::string text) { return message(std::move(text)); }
    static Error io(const core::IoError& e) { return message(e.display()); }
    // A CoreError: its text, then its cause (the I/O error's text for Io).
    Error(core::CoreError e);  // NOLINT(google-explicit-constructor): wrapping is the common case
    // A failed identity step: its sentence over its CoreError.
    Error(core::identity::Error e);  // NOLINT(google-explicit-constructor)

    // Puts a context sentence in front of the chain.
    Error context(std::string sentence) &&;
    Error context(std::string sentence) const&;

    // The messages, outermost first.
    const std::vector<std::string>& chain() const { return messages_; }
    // The messages joined by ": ".
    std::string text() const;
    // The CoreError at the end of the chain, when there is one.
    const std::optional<core::CoreError>& core() const { return core_; }

private:
    Error() = default;
    std::vector<std::string> messages_;
    std::optional<core::CoreError> core_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) {
    return std::unexpected<Error>(std::move(e));
}

// Adds a context sentence to the error of a result, whatever its error type (CoreError or
// Error); a success passes through unchanged. Given as a callable, the sentence is made only
// on failure.
template <class T, class E, class F>
requires std::is_invocable_r_v<std::string, F> Result<T> with_context(std::expected<T, E> r, F&& sentence) {
    if (r) {
        if constexpr (std::is_void_v<T>) {
            return {};
        } else {
            return std::move(*r);
        }
    }
    return fail(Error(std::move(r.error())).context(std::forward<F>(sentence)()));
}

template <class T, class E>
Result<T> with_context(std::expected<T, E> r, std::string_view sentence) {
    return with_context(std::move(r), [sentence] { return std::string(sentence); });
}

}  // namespace telvano::app
