/*
 * Runs unattended_command against a sealed store in a temporary directory, with scripted password
 * answers and an in-memory output stream, and compares the texts exactly. The fixture folds both
 * outcomes into one string: the printed text on success, "error: " and the message on failure. The
 * store alone carries state from one run to the next, since each run gets a new script and
 * replaces the recorded prompts. Between runs the tests read the store through core::identity, or
 * plant values of a wrong size in it.
 */
#include "service/unattended.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "support/env_guard.hpp"
#include "telvano/core/crypto/crypto.hpp"
#include "telvano/core/crypto/identity.hpp"
#include "telvano/platform/vault.hpp"

namespace telvano::app {
namespace {

using cli::UnattendedAction;

// Answers the prompts from a script and records them; a missing answer is a console error.
struct ScriptedPrompt {
    std::deque<std::string> answers;
    std::vector<std::string> prompts;

    // The callable holds a pointer to this object, so the script must stay alive and in place
    // while the command runs.
    PasswordPrompt fn() {
        return [this](std::string_view prompt) -> std::expected<core::SecretBytes, core::IoError> {
            // Recorded before the check for an answer, so a prompt that fails is listed too.
            prompts.emplace_back(prompt);
            // ENXIO is 6 on Linux, hence "(os error 6)" in the expected texts below.
            if (answers.empty()) return std::unexpected(core::IoError::from_errno(ENXIO));
            std::string a = answers.front();
            answers.pop_front();
            return core::SecretBytes(a.begin(), a.end());
        };
    }
};

class UnattendedTest : public ::testing::Test {
protected:
    UnattendedTest() {
        auto s = platform::secrets::SealedFileStore::open(dir.path() / "vault");
        if (!s) std::abort();
        store = std::move(*s);
    }

    // Runs the action; returns its output, or the error's text after "error: ".
    std::string run(UnattendedAction action, std::deque<std::string> answers = {}) {
        ScriptedPrompt prompt{std::move(answers), {}};
        char* buf = nullptr;
        std::size_t size = 0;
        std::FILE* out = ::open_memstream(&buf, &size);
        auto r = unattended_command(action, *store, prompt.fn(), out);
        // The stream sets buf and size when it is flushed or closed, so closing comes before the
        // copy; the buffer is then ours to free.
        std::fclose(out);
        std::string text(buf, size);
        std::free(buf);
        prompts = std::move(prompt.prompts);
        // On failure whatever the command had printed is dropped.
        return r ? text : "error: " + r.error().text();
    }
    // Needs a store whose device key can be read: neither result is checked before use.
    std::string id() const {
        auto identity = core::identity::load_or_create_device_key(*store);
        return core::id::fmt_device_id((*identity)->device_id());
    }

    // Declared before store, so it is destroyed after it.
    test::TempDir dir;
    std::shared_ptr<platform::secrets::SealedFileStore> store;
    std::vector<std::string> prompts;
};

TEST_F(UnattendedTest, SetThenStatusThenOff) {
    EXPECT_EQ(run(UnattendedAction::Status), "ID " + id() + ": acesso não supervisionado desativado\n");
    EXPECT_EQ(run(UnattendedAction::Set, {"senha fixa boa", "senha fixa boa"}),
              "Acesso não supervisionado ATIVADO para o ID " + id() +
                  ".\nA senha não foi gravada; só o material derivado, no cofre.\n");
    // Checked before the next run replaces the list. Both prompts are 12 characters wide, which
    // lines up the typing.
    EXPECT_EQ(prompts, (std::vector<std::string>{"Senha fixa: ", "Confirme:   "}));
    auto key = core::identity::load_unattended(*store);
    // The outer test is for a failed read, the inner one for a value being there.
    ASSERT_TRUE(key && *key);
    auto expected = core::crypto::hash_password(
        "senha fixa boa", (*core::identity::load_or_create_device_key(*store))->device_id());
    EXPECT_TRUE(std::equal((*key)->view().begin(), (*key)->view().end(), expected->view().begin()));
    EXPECT_EQ(run(UnattendedAction::Status), "ID " + id() + ": acesso não supervisionado ATIVO\n");
    EXPECT_EQ(run(UnattendedAction::Off), "Acesso não supervisionado desativado.\n");
    EXPECT_EQ(run(UnattendedAction::Status), "ID " + id() + ": acesso não supervisionado desativado\n");
    EXPECT_EQ(run(UnattendedAction::Off), "Acesso não supervisionado desativado.\n");
}

TEST_F(UnattendedTest, ARefusedSetLeavesTheEarlierPasswordInForce) {
    // rfind from position 0 is a prefix test; a failed run would begin with "error: ".
    ASSERT_EQ(run(UnattendedAction::Set, {"primeira senha", "primeira senha"}).rfind("Acesso", 0), 0u);
    auto before = core::identity::load_unattended(*store);
    // "senha fixa " has 11 characters, so it passes the length rule and meets the one on spaces;
    // U+3000 shows that rule is not limited to the ASCII space. No answers fail the first prompt,
    // a single one fails the second.
    const struct {
        std::deque<std::string> answers;
        const char* error;
    } cases[] = {
        // The comparison comes before the password rules.
        {{"curta", "outra"}, "error: as senhas não conferem"},
        {{"senha fixa", "senha fixA"}, "error: as senhas não conferem"},
        {{"curta", "curta"}, "error: a senha fixa precisa ter pelo menos 8 caracteres"},
        {{"senha fixa ", "senha fixa "}, "error: a senha fixa não pode começar nem terminar com espaço"},
        {{"\u3000senha fixa", "\u3000senha fixa"},
         "error: a senha fixa não pode começar nem terminar com espaço"},
        {{}, "error: lendo a senha: No such device or address (os error 6)"},
        {{"senha fixa"}, "error: lendo a confirmação: No such device or address (os error 6)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run(UnattendedAction::Set, c.answers), c.error);
        auto after = core::identity::load_unattended(*store);
        ASSERT_TRUE(after && *after);
        EXPECT_TRUE(std::equal((*before)->view().begin(), (*before)->view().end(), (*after)->view().begin()));
    }
}

TEST_F(UnattendedTest, AStoredValueOfTheWrongSizeFailsStatusButOffRemovesIt) {
    const std::vector<std::uint8_t> sixteen(16, 1);
    ASSERT_TRUE(store->set(core::secrets::kUnattended, sixteen));
    EXPECT_EQ(run(UnattendedAction::Status), "error: material da senha fixa no cofre tem tamanho inválido");
    // Off works without a readable value, so it clears a state in which Status can only fail.
    EXPECT_EQ(run(UnattendedAction::Off), "Acesso não supervisionado desativado.\n");
    EXPECT_EQ(run(UnattendedAction::Status), "ID " + id() + ": acesso não supervisionado desativado\n");
}

TEST_F(UnattendedTest, TheIdentityComesFirstAndNoPromptIsShownWhenItFails) {
    // A device key of the wrong size cannot be read: every action stops before prompting.
    ASSERT_TRUE(store->set(core::secrets::kDeviceKey, std::vector<std::uint8_t>(5, 0)));
    for (auto action : {UnattendedAction::Set, UnattendedAction::Off, UnattendedAction::Status}) {
        EXPECT_EQ(run(action, {"senha fixa boa", "senha fixa boa"}),
                  "error: chave do dispositivo no cofre tem tamanho inválido");
        // For Set this is the real proof: two good answers were waiting and neither was asked for.
        EXPECT_TRUE(prompts.empty());
    }
}

}  // namespace
}  // namespace telvano::app
