// The host in a Brazilian Portuguese environment: a file it cannot send reaches the technician
// with the system's reason in Portuguese.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/env_guard.hpp"
#include "support/host_process.hpp"
#include "support/locales.hpp"
#include "support/rendezvous.hpp"
#include "support/technician.hpp"

namespace {

using namespace telvano;
using namespace std::chrono_literals;

// The request passes through three parties: the technician's script asks for a file, the host
// fails to open it, and the reason comes back in the technician's output.
TEST(LocaleE2e, AFailedGetGivesTheSystemsReasonInTheUsersLanguage) {
    test::TempDir tmp;
    test::Rendezvous server;
    test::HostProcess host(tmp.path(), server.address(), {"--fake-screen"},
                           test::locale_env("pt_BR.UTF-8"));
    // Nothing creates this file in the temporary directory, so opening it fails with ENOENT, which
    // is error 2 on Linux.
    const std::string missing = (tmp.path() / "naoexiste.txt").string();
    test::TechnicianProcess tech(
        test::TechnicianProcess::login_args(
            server.address(), host.credentials(),
            {"--script", "get:" + missing + ":" + (tmp.path() / "saida.txt").string() + ",sync,bye"}),
        tmp.path() / "tech.out");
    const auto out = tech.wait(60s);
    ASSERT_EQ(out.status, 0) << out.text() << host.text();
    EXPECT_NE(out.text().find("recebimento 1 cancelado pelo host: "), std::string::npos) << out.text();
    // The search starts at the file name because the directory before it differs from run to run.
    EXPECT_NE(out.text().find("naoexiste.txt: Arquivo ou diretório inexistente (os error 2)"),
              std::string::npos)
        << out.text();
}

}  // namespace
