/*
 * Checks saving a chat to a text file: the file name, the exact bytes, the permissions, and the
 * refusals and failures. The fixture pins locale and time zone through the environment and gives
 * each test its own temporary folder, so the expected names and times are fixed. Tests put entries
 * into the shared call state, call save_chat_in with an explicit folder and time, then compare the
 * feedback line with what is on disk. The stamp and the folder label are checked directly, without
 * a save.
 */
#include "ui/chat_save.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <iterator>

#include "support/env_guard.hpp"
#include "support/locales.hpp"

using namespace telvano;
using namespace telvano::app;
namespace fs = std::filesystem;

namespace {

// 14 December 2026, 18:48 UTC, in Unix milliseconds.
constexpr std::uint64_t kAt1848 = 1'797'274'080'000;
constexpr std::uint64_t kMinute = 60'000;

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class ChatSave : public ::testing::Test {
protected:
    void SetUp() override {
        // With UTC as the zone kAt1848 prints as 18:48 on any machine; LOCPATH is where glibc
        // looks for locales, so pt_BR need not be installed on the system.
        env_.set("LOCPATH", test::built_locales().string()).set("TZ", "UTC0").set("LC_ALL", "pt_BR.UTF-8");
        state_ = call::new_state_without_devices(true);
    }
    void add(call::ChatKind kind, std::string text, std::uint64_t at) {
        // The lock ends with this function, so it is not held while a save runs.
        auto lock = call::lock_state(*state_);
        state_->chat.entries.push_back(call::ChatEntry{std::move(text), at, kind});
    }
    // Only the path is built here; tests that need the folder beforehand create it themselves, and
    // the others rely on the save to do so.
    fs::path folder() const { return dir_.path() / "Documentos" / "Velmora" / "Conversas"; }

    test::EnvGuard env_;
    test::TempDir dir_;
    std::shared_ptr<call::CallState> state_;
    host_ui::FeedbackLine feedback_;
};

TEST(ChatStamp, KeepsAsciiLettersAndDigitsOnly) {
    // Each replaced character gives one dash, not each byte: the two bytes of é become a single
    // dash, while the dot and space after "c" become two. The é literal is split because a hex
    // escape would otherwise swallow the following c as another digit.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"14/12/2026 18:48", "14-12-2026-18-48"},
        {"12/14/2026 06:48 PM", "12-14-2026-06-48-PM"},
        {"14 d\xC3\xA9"
         "c. 2026 18:48",
         "14-d-c--2026-18-48"},
        {"2026\xE5\xB9\xB4", "2026-"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(call_ui::chat_stamp(c.in), c.out) << c.in;
}

TEST_F(ChatSave, WritesTheRecordsWithAByteOrderMarkAndCrLf) {
    add(call::ChatKind::Own, "oi", kAt1848);
    // A line break inside a message must come out as CRLF plus four spaces, so a continuation line
    // cannot pass for a new record, which starts with a bracket.
    add(call::ChatKind::Peer, "primeira\nsegunda", kAt1848 + kMinute);
    add(call::ChatKind::Notice, "o suporte ligou o microfone", kAt1848 + 2 * kMinute);
    call_ui::save_chat_in(feedback_, *state_, "suporte", folder(), kAt1848);

    const fs::path file = folder() / "Conversa 14-12-2026-18-48.txt";
    EXPECT_TRUE(feedback_.ok) << feedback_.text;
    EXPECT_EQ(feedback_.text, "conversa salva em " + file.generic_string());
    EXPECT_EQ(read_all(file),
              "\xEF\xBB\xBF"
              "[14/12/2026 18:48] Você: oi\r\n"
              "[14/12/2026 18:49] suporte: primeira\r\n    segunda\r\n"
              "[14/12/2026 18:50] *: o suporte ligou o microfone\r\n");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The file is for its owner alone, and so is the chats folder, which this save had to create.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(folder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // The same minute again: the next free name, the first file untouched.
    call_ui::save_chat_in(feedback_, *state_, "suporte", folder(), kAt1848 + 30'000);
    EXPECT_TRUE(feedback_.ok) << feedback_.text;
    EXPECT_TRUE(fs::exists(folder() / "Conversa 14-12-2026-18-48 (2).txt"));
}

TEST_F(ChatSave, UsesTheRegionalFormatOfTheEnvironment) {
    // Changed after SetUp and still expected to take effect, so the format must follow the
    // environment at the time of the save. It shapes both the records and the file name.
    env_.set("LC_ALL", "en_US.UTF-8");
    add(call::ChatKind::Own, "hi", kAt1848);
    call_ui::save_chat_in(feedback_, *state_, "suporte", folder(), kAt1848);
    ASSERT_TRUE(feedback_.ok) << feedback_.text;
    EXPECT_EQ(read_all(folder() / "Conversa 12-14-2026-06-48-PM.txt"),
              "\xEF\xBB\xBF[12/14/2026 06:48 PM] Você: hi\r\n");
}

TEST_F(ChatSave, AnEmptyChatCreatesNothing) {
    call_ui::save_chat_in(feedback_, *state_, "suporte", folder(), kAt1848);
    EXPECT_FALSE(feedback_.ok);
    EXPECT_EQ(feedback_.text, "a conversa está vazia");
    // Checks the topmost folder, so not even the parents may be made for an empty chat.
    EXPECT_FALSE(fs::exists(dir_.path() / "Documentos"));
}

TEST_F(ChatSave, NeverFollowsALinkOrReplacesAFile) {
    add(call::ChatKind::Own, "oi", kAt1848);
    fs::create_directories(folder());
    const fs::path target = dir_.path() / "alvo";
    std::ofstream(target) << "intacto";
    // The first-choice name is a link to an existing file. Writing through it would alter the
    // target, so the name has to count as taken and the save moves on to (2).
    fs::create_symlink(target, folder() / "Conversa 14-12-2026-18-48.txt");
    call_ui::save_chat_in(feedback_, *state_, "suporte", folder(), kAt1848);
    EXPECT_TRUE(feedback_.ok) << feedback_.text;
    EXPECT_EQ(read_all(target), "intacto");
    EXPECT_TRUE(fs::exists(folder() / "Conversa 14-12-2026-18-48 (2).txt"));
}

TEST_F(ChatSave, OurFoldersMustBeRealFolders) {
    add(call::ChatKind::Own, "oi", kAt1848);
    // A link where the chats folder should be, pointing elsewhere.
    fs::create_directories(folder().parent_path());
    fs::create_directories(dir_.path() / "outro");
    fs::create_directory_symlink(dir_.path() / "outro", folder());
    call_ui::save_chat_in(feedback_, *state_, "suporte", folder(), kAt1848);
    EXPECT_FALSE(feedback_.ok);
    EXPECT_TRUE(feedback_.text.starts_with("não foi possível criar " + folder().generic_string() + ": "))
        << feedback_.text;
    EXPECT_TRUE(fs::is_empty(dir_.path() / "outro"));

    // A file where the folder should be.
    fs::remove(folder());
    std::ofstream(folder()) << "x";
    call_ui::save_chat_in(feedback_, *state_, "suporte", folder(), kAt1848);
    EXPECT_FALSE(feedback_.ok);
    EXPECT_TRUE(feedback_.text.starts_with("não foi possível criar ")) << feedback_.text;
}

TEST_F(ChatSave, AFailedWriteLeavesNoFile) {
    add(call::ChatKind::Own, std::string(4096, 'a'), kAt1848);
    fs::create_directories(folder());
    // Files of this process may not grow past 16 bytes for the save.
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // Passing the size limit raises SIGXFSZ, which by default ends the process; with it ignored,
    // the write fails with an error the save can report.
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    // Only the soft limit drops, so the process may raise it again afterwards. The 3-byte mark and
    // the opening "[14/12/2026 18:48" already take 20 bytes, so the write breaks off inside the
    // first record.
    small.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    call_ui::save_chat_in(feedback_, *state_, "suporte", folder(), kAt1848);
    ::setrlimit(RLIMIT_FSIZE, &old);
    // Limit and handler are process-wide, so both go back before the checks, which may themselves
    // write output.
    std::signal(SIGXFSZ, previous);
    EXPECT_FALSE(feedback_.ok);
    EXPECT_TRUE(feedback_.text.starts_with("não foi possível salvar: ")) << feedback_.text;
    // The folder existed before the save, so being empty means that neither a truncated chat nor a
    // temporary file stayed behind.
    EXPECT_TRUE(fs::is_empty(folder()));
}

// The tooltip names the folder the file really goes to, as the user dirs name it.
TEST_F(ChatSave, TheFolderLabelFollowsTheUserDirs) {
    const fs::path home = dir_.path() / "casa";
    const fs::path config = dir_.path() / "config";
    fs::create_directories(config);
    env_.set("HOME", home.string()).set("XDG_CONFIG_HOME", config.string());
    // With no user-dirs file yet, the label falls back to Documents under HOME, and the home part
    // is shortened to a tilde.
    EXPECT_EQ(call_ui::chats_dir_label(), "~/Documents/Velmora/Conversas");
    std::ofstream(config / "user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Documentos\"\n";
    EXPECT_EQ(call_ui::chats_dir_label(), "~/Documentos/Velmora/Conversas");
    // Opening the stream truncates the earlier entry, and the temporary closes at the end of the
    // statement, so the next call reads the complete new line. A folder outside HOME is shown in
    // full.
    std::ofstream(config / "user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"/srv/docs\"\n";
    EXPECT_EQ(call_ui::chats_dir_label(), "/srv/docs/Velmora/Conversas");
}

}  // namespace
