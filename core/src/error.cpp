/*
 * Builds the error values of the core and renders them as text. Factories set a kind plus the
 * payload that belongs to it, and message() and debug() later switch on that kind to pick the same
 * payload again. message() gives the Portuguese sentence for people, debug() a structured form for
 * diagnosis. System errors travel as an IoError, in which code 0 means that there is no errno and
 * the text stands alone. Text from outside is made valid UTF-8 on the way in, so the renderers
 * need not check it.
 */
#include "telvano/core/error.hpp"

#include <fmt/format.h>

#include <cstring>

#include "telvano/core/text/debug_text.hpp"
#include "telvano/core/text/unicode.hpp"

namespace telvano::core {

IoError IoError::from_errno(int err) {
    char buf[256];
    // GNU strerror_r returns the message, which may or may not be in buf.
    const char* msg = strerror_r(err, buf, sizeof buf);
    return IoError{err, unicode::lossy_utf8(msg)};
}

IoError IoError::other(std::string text) {
    return IoError{0, unicode::lossy_utf8(text)};
}

IoError IoError::from_error_code(const std::error_code& ec) {
    // On POSIX both categories number their errors by errno, so the code can be kept. Other
    // categories have their own numbering, and printing such a value as an os error would mislead;
    // they keep just their text.
    if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
        return from_errno(ec.value());
    }
    return IoError{0, unicode::lossy_utf8(ec.message())};
}

std::string IoError::display() const {
    if (code == 0) return text;
    // In the C locale, errno 2 reads "No such file or directory (os error 2)".
    return fmt::format("{} (os error {})", text, code);
}

std::string IoError::debug() const {
    if (code == 0) return "Other(" + debug::quoted(text) + ")";
    return fmt::format("Os {{ code: {}, message: {} }}", code, debug::quoted(text));
}

CoreError CoreError::io(IoError e) {
    // A new kind with a payload needs its field set in a factory and read back in both message()
    // and debug().
    CoreError c(Kind::Io);
    c.io_ = std::move(e);
    return c;
}

CoreError CoreError::frame_too_large(std::uint64_t n) {
    CoreError c(Kind::FrameTooLarge);
    c.number_ = n;
    return c;
}

CoreError CoreError::version(std::uint16_t local, std::uint16_t remote) {
    CoreError c(Kind::Version);
    c.local_ = local;
    c.remote_ = remote;
    return c;
}

CoreError CoreError::with_text(Kind k, std::string text) {
    CoreError c(k);
    // Texts of other layers (strerror, library messages, file names) may be in any encoding.
    c.text_ = unicode::lossy_utf8(text);
    return c;
}

std::string CoreError::message() const {
    // There is no default label, so a compiler's switch warning can point at a new Kind that has
    // no text yet.
    switch (kind_) {
        case Kind::Io: return "erro de E/S: " + io_.display();
        case Kind::Malformed: return "mensagem inválida ou corrompida";
        case Kind::FrameTooLarge:
            return fmt::format("quadro excede o tamanho máximo permitido ({} bytes)", number_);
        case Kind::Crypto: return "falha na verificação criptográfica";
        case Kind::BadPassword: return "senha incorreta";
        case Kind::Version:
            return fmt::format("versão de protocolo incompatível (local {}, remoto {})", local_, remote_);
        case Kind::Closed: return "conexão encerrada pelo outro lado";
        case Kind::Server: return "servidor recusou: " + text_;
        case Kind::ServerKeyMismatch:
            return "a chave do servidor não confere com a chave fixada (possível servidor falso)";
        case Kind::Unexpected: return "mensagem inesperada nesta etapa do protocolo";
        case Kind::Capture: return "captura de tela: " + text_;
        case Kind::Input: return "injeção de entrada: " + text_;
        case Kind::P2p: return "conexão direta: " + text_;
        case Kind::Secrets: return "cofre de segredos: " + text_;
        // Files texts get no prefix: callers in the files module already put the path or the
        // operation into the sentence.
        case Kind::Files: return text_;
    }
    // Reached only when kind_ holds a value outside the cases above.
    return {};
}

std::optional<std::string> CoreError::cause() const {
    // The same text as in message(), without its prefix; the other kinds wrap no underlying error.
    if (kind_ == Kind::Io) return io_.display();
    return std::nullopt;
}

std::string_view CoreError::kind_name(Kind k) {
    switch (k) {
        case Kind::Io: return "Io";
        case Kind::Malformed: return "Malformed";
        case Kind::FrameTooLarge: return "FrameTooLarge";
        case Kind::Crypto: return "Crypto";
        case Kind::BadPassword: return "BadPassword";
        case Kind::Version: return "Version";
        case Kind::Closed: return "Closed";
        case Kind::Server: return "Server";
        case Kind::ServerKeyMismatch: return "ServerKeyMismatch";
        case Kind::Unexpected: return "Unexpected";
        case Kind::Capture: return "Capture";
        case Kind::Input: return "Input";
        case Kind::P2p: return "P2p";
        case Kind::Secrets: return "Secrets";
        case Kind::Files: return "Files";
    }
    return "?";
}

std::string CoreError::debug() const {
    std::string out(kind_name(kind_));
    switch (kind_) {
        case Kind::Io: out += "(" + io_.debug() + ")"; break;
        case Kind::FrameTooLarge: out += fmt::format("({})", number_); break;
        // Doubled braces are fmt's escape for literal ones: local 1 and remote 2 give "Version {
        // local: 1, remote: 2 }".
        case Kind::Version: out += fmt::format(" {{ local: {}, remote: {} }}", local_, remote_); break;
        case Kind::Server:
        case Kind::Capture:
        case Kind::Input:
        case Kind::P2p:
        case Kind::Secrets:
        case Kind::Files: out += "(" + debug::quoted(text_) + ")"; break;
        // Kinds without a payload print as the bare name, such as "Closed".
        default: break;
    }
    return out;
}

}  // namespace telvano::core
