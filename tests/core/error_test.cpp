/*
 * Pins the texts of CoreError and IoError: the sentence shown to people, the debug form that names
 * the variant, and the cause that a chain of errors appends. The later tests cover how system
 * error codes turn into an IoError and how foreign text is made valid UTF-8 on the way in.
 */
#include "telvano/core/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <future>

using telvano::core::CoreError;
using telvano::core::IoError;

namespace {

TEST(CoreErrorText, EveryVariant) {
    const IoError io{2, "No such file or directory"};
    // The debug form quotes its text and escapes quotes and line breaks, while the plain text
    // carries them raw; the secrets case holds both to show the difference. Numbers are taken at
    // the ends of their ranges, such as UINT64_MAX and 65535.
    struct Case {
        CoreError error;
        std::string text;
        std::string debug;
    };
    const Case cases[] = {
        {CoreError::io(io), "erro de E/S: No such file or directory (os error 2)",
         "Io(Os { code: 2, message: \"No such file or directory\" })"},
        {CoreError::io(IoError::other("fim inesperado")), "erro de E/S: fim inesperado",
         "Io(Other(\"fim inesperado\"))"},
        {CoreError::malformed(), "mensagem inválida ou corrompida", "Malformed"},
        {CoreError::frame_too_large(4194305), "quadro excede o tamanho máximo permitido (4194305 bytes)",
         "FrameTooLarge(4194305)"},
        {CoreError::frame_too_large(UINT64_MAX),
         "quadro excede o tamanho máximo permitido (18446744073709551615 bytes)",
         "FrameTooLarge(18446744073709551615)"},
        {CoreError::crypto(), "falha na verificação criptográfica", "Crypto"},
        {CoreError::bad_password(), "senha incorreta", "BadPassword"},
        {CoreError::version(1, 2), "versão de protocolo incompatível (local 1, remoto 2)",
         "Version { local: 1, remote: 2 }"},
        {CoreError::version(65535, 0), "versão de protocolo incompatível (local 65535, remoto 0)",
         "Version { local: 65535, remote: 0 }"},
        {CoreError::closed(), "conexão encerrada pelo outro lado", "Closed"},
        {CoreError::server("violação de protocolo"), "servidor recusou: violação de protocolo",
         "Server(\"violação de protocolo\")"},
        {CoreError::server_key_mismatch(),
         "a chave do servidor não confere com a chave fixada (possível servidor falso)", "ServerKeyMismatch"},
        {CoreError::unexpected(), "mensagem inesperada nesta etapa do protocolo", "Unexpected"},
        {CoreError::capture("sem câmera neste modo"), "captura de tela: sem câmera neste modo",
         "Capture(\"sem câmera neste modo\")"},
        {CoreError::input("falhou"), "injeção de entrada: falhou", "Input(\"falhou\")"},
        {CoreError::p2p("tempo esgotado"), "conexão direta: tempo esgotado", "P2p(\"tempo esgotado\")"},
        {CoreError::secrets("a \"b\"\n"), "cofre de segredos: a \"b\"\n", "Secrets(\"a \\\"b\\\"\\n\")"},
        {CoreError::files("caminho longo demais"), "caminho longo demais", "Files(\"caminho longo demais\")"},
        {CoreError::files(""), "", "Files(\"\")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.message(), c.text) << c.debug;
        EXPECT_EQ(c.error.debug(), c.debug);
        // Only Io has a cause, so a chain ends at any other CoreError.
        if (c.error.is(CoreError::Kind::Io)) {
            // The cause repeats the I/O text without the "erro de E/S: " prefix that message()
            // puts before it.
            EXPECT_EQ(c.error.cause(), c.error.io_error().display());
        } else {
            EXPECT_EQ(c.error.cause(), std::nullopt) << c.debug;
        }
    }
}

TEST(CoreErrorText, IoChainShowsTheSystemTextTwice) {
    // Built from errno rather than from a fixed text, so the wording is the system's own, with the
    // number added by display().
    const CoreError e = CoreError::io_errno(ENOENT);
    const std::string io_text = IoError::from_errno(ENOENT).display();
    EXPECT_EQ(io_text, std::string(std::strerror(ENOENT)) + " (os error 2)");
    // The chain's text form: context, then the error's own text, then its cause.
    const std::string chain = "lendo /x: " + e.message() + ": " + *e.cause();
    EXPECT_EQ(chain, "lendo /x: erro de E/S: " + io_text + ": " + io_text);
}

TEST(CoreErrorText, FromErrorCodes) {
    EXPECT_EQ(CoreError::io_code(std::make_error_code(std::errc::connection_refused)).io_error().code,
              ECONNREFUSED);
    // A future error belongs to a category of its own and has no errno value, so the code stays 0
    // and display() leaves out the number.
    const auto other = IoError::from_error_code(std::make_error_code(std::future_errc::broken_promise));
    EXPECT_EQ(other.code, 0);
    EXPECT_EQ(other.display(), other.text);  // no "(os error 0)"
}

// Texts of other layers may reach the technician: every maker leaves valid UTF-8, whatever it
// was given.
TEST(CoreErrorText, TextsFromOtherLayersBecomeUtf8) {
    // Two invalid bytes in a row give two replacement characters, one for each, and the valid text
    // around them is kept.
    const std::string odd = "arquivo \xff\xfe.txt";
    const std::string shown = "arquivo \uFFFD\uFFFD.txt";
    EXPECT_EQ(IoError::other(odd).text, shown);
    EXPECT_EQ(CoreError::files(odd).message(), shown);
    EXPECT_EQ(CoreError::capture(odd).message(), "captura de tela: " + shown);
    EXPECT_EQ(CoreError::server("já é UTF-8").message(), "servidor recusou: já é UTF-8");
}

}  // namespace
