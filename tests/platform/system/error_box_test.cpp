/*
 * Checks the order in which error_box tries its outlets: zenity, then xmessage, then standard
 * error. FakeDialogs stands in for both programs, taking zenity's outcome first and xmessage's
 * second, and records what each received.
 */
#include "telvano/platform/error_box.hpp"

#include <gtest/gtest.h>

#include "support/fake_dialog.hpp"

using telvano::platform::error_box;
using telvano::test::FakeDialogs;

namespace {

// Shell syntax, quotes and a leading dash must reach the dialog as plain text.
const std::string caption = "Telvano — não foi possível iniciar";
// If a shell ever expanded this, the touch would create the file whose absence the zenity test
// checks.
const std::string text =
    "-x $(touch /tmp/telvano-pwned) `id` \"q\" 'q'; rm -rf /\n\nDetalhes em: /tmp/a b.log";

std::string stderr_of(const std::function<void()>& f) {
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStderr();
}

}  // namespace

TEST(ErrorBox, ZenityGetsTheTextsAsArguments) {
    FakeDialogs dialogs(0, 0);
    EXPECT_EQ(stderr_of([] { error_box(caption, text); }), "");
    // Joining each text to its option with an equals sign keeps the leading dash of -x from being
    // read as another option.
    EXPECT_EQ(dialogs.args("zenity"),
              (std::vector<std::string>{"--error", "--no-markup", "--title=" + caption, "--text=" + text}));
    EXPECT_FALSE(dialogs.ran("xmessage"));
    EXPECT_FALSE(std::filesystem::exists("/tmp/telvano-pwned"));
}

TEST(ErrorBox, FallsBackToXmessageThenToStandardError) {
    {
        FakeDialogs dialogs(255, 0);  // zenity cannot open the display
        EXPECT_EQ(stderr_of([] { error_box(caption, text); }), "");
        // Must be an ASSERT: args.back() below is undefined on an empty list.
        ASSERT_TRUE(dialogs.ran("xmessage"));
        const auto args = dialogs.args("xmessage");
        EXPECT_EQ(args.back(), "-");
        EXPECT_NE(std::find(args.begin(), args.end(), caption), args.end());
        EXPECT_EQ(dialogs.input("xmessage"), text);
    }
    {
        // Both dialogs run and fail, so the message must still reach standard error.
        FakeDialogs dialogs(255, 1);
        EXPECT_EQ(stderr_of([] { error_box(caption, text); }), caption + "\n" + text + "\n");
    }
    {
        FakeDialogs dialogs(-1, -1);  // neither program installed
        EXPECT_EQ(stderr_of([] { error_box(caption, ""); }), caption + "\n\n");
    }
    {
        FakeDialogs dialogs(0, 0);
        // Both fakes would succeed here, so only the missing display can explain the fallback.
        dialogs.env().unset("DISPLAY");  // no display: no dialog is tried
        EXPECT_EQ(stderr_of([] { error_box(caption, text); }), caption + "\n" + text + "\n");
        EXPECT_FALSE(dialogs.ran("zenity"));
    }
}
