// Files end to end: the real host with telvano-technician on both transports. Listings,
// transfers both ways with their SHA-256, every file operation, the faults a host must survive
// (a bad hash, a technician that vanishes mid-put, a FIFO, a burst), and the host's own end
// midway through a put or a get.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/endless_transfer.hpp"
#include "support/env_guard.hpp"
#include "support/host_process.hpp"
#include "support/process.hpp"
#include "support/rendezvous.hpp"
#include "support/technician.hpp"

namespace {

using namespace telvano;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::HostProcess;
using test::Rendezvous;
using test::TechnicianProcess;

std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen());
    return s;
}

void write_file(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Compared without printing: the contents are binary.
bool holds(const fs::path& p, const std::string& bytes) {
    return read_file(p) == bytes;
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

std::string sha256_of(const TechnicianProcess::Outcome& out, const std::regex& re) {
    for (const auto& l : out.lines) {
        std::smatch m;
        if (std::regex_match(l, m, re)) return m[1].str();
    }
    return {};
}

// Escapes a path for the technician's script.
std::string esc(const fs::path& p) {
    std::string out;
    for (const char c : p.string()) {
        if (c == ',' || c == ':' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

class FilesE2e : public ::testing::TestWithParam<std::string> {
protected:
    // One session on the transport under test; the technician's outcome.
    TechnicianProcess::Outcome session(const std::string& script, std::vector<std::string> more = {}) {
        std::vector<std::string> args = {"--transport", GetParam(), "--script", script};
        args.insert(args.end(), more.begin(), more.end());
        const std::size_t nth = ++sessions_;
        TechnicianProcess tech(TechnicianProcess::login_args(server_.address(), host_.credentials(nth), args),
                               tmp_.path() / ("tech" + std::to_string(nth) + ".out"));
        return tech.wait(60s);
    }

    test::TempDir tmp_;
    Rendezvous server_;
    fs::path home_ = [this] {
        fs::create_directories(tmp_.path() / "home" / "Downloads");
        return tmp_.path() / "home";
    }();
    // A vanished direct technician is noticed by the QUIC idle timeout: 7.5 s at this scale.
    HostProcess host_{tmp_.path(), server_.address(), {"--fake-screen"}, {"TELVANO_TEST_TIME_SCALE=0.25"}};
    std::size_t sessions_ = 0;
};

TEST_P(FilesE2e, PutThenGetBringsTheSameBytesBackAndLsShowsThem) {
    // A folder whose name needs the script's escapes.
    const fs::path dest = tmp_.path() / "recebidos, 1:a";
    fs::create_directories(dest);
    const std::string bytes = random_bytes(1'048'576 + 12'345, 7);
    write_file(tmp_.path() / "dados.bin", bytes);
    const auto put = session("put:" + esc(tmp_.path() / "dados.bin") + ":" + esc(dest) + ",sync,bye");
    ASSERT_EQ(put.status, 0) << put.text() << host_.text();
    // The host gives the file its name once it has checked it, after the last acknowledgement.
    ASSERT_TRUE(host_.await_line(std::regex("arquivo recebido"))) << host_.text();
    const auto out = session("ls:" + esc(dest) + ",get:" + esc(dest / "dados.bin") + ":" +
                             esc(tmp_.path() / "de volta.bin") + ",sync,bye");
    ASSERT_EQ(out.status, 0) << out.text() << host_.text();
    const std::string sent = sha256_of(put, std::regex(R"(enviado 1: 1060921 bytes sha256=([0-9a-f]{64}))"));
    const std::string got =
        sha256_of(out, std::regex(R"(recebido 1: 1060921 bytes sha256=([0-9a-f]{64}) confere)"));
    EXPECT_FALSE(sent.empty()) << put.text();
    EXPECT_EQ(sent, got) << out.text();
    EXPECT_TRUE(holds(dest / "dados.bin", bytes));
    EXPECT_TRUE(holds(tmp_.path() / "de volta.bin", bytes));
    EXPECT_EQ(names_in(dest), std::vector<std::string>{"dados.bin"});
    EXPECT_TRUE(out.has("  arquivo dados.bin 1060921")) << out.text();
    EXPECT_TRUE(host_.await_line(std::regex("arquivo enviado.*bytes=1060921"))) << host_.text();
}

TEST_P(FilesE2e, ANameOfInvalidBytesReachesTheTechnicianAsUtf8) {
    // Linux names are bytes: one that is not UTF-8 is listed with U+FFFD and the session goes on.
    const fs::path dir = tmp_.path() / "nomes";
    fs::create_directories(dir);
    write_file(dir / "ruim\xff.txt", "x");
    const auto out = session("ls:" + esc(dir) + ",ls:" + esc(dir) + ",sync,bye");
    ASSERT_EQ(out.status, 0) << out.text() << host_.text();
    std::size_t listed = 0;
    for (const auto& l : out.lines) listed += l == "  arquivo ruim\xEF\xBF\xBD.txt 1";
    EXPECT_EQ(listed, 2u) << out.text();
}

TEST_P(FilesE2e, WithoutAFolderAFileGoesToDownloadsVelmora) {
    write_file(tmp_.path() / "nota.txt", "olá");
    const auto out = session("put:" + esc(tmp_.path() / "nota.txt") + ",sync,bye");
    ASSERT_EQ(out.status, 0) << out.text() << host_.text();
    ASSERT_TRUE(host_.await_line(std::regex("arquivo recebido"))) << host_.text();
    EXPECT_TRUE(holds(home_ / "Downloads" / "Velmora" / "nota.txt", "olá"));
}

TEST_P(FilesE2e, NoFileIsWrittenThroughALinkedLeftoverOrFolder) {
    const fs::path dest = tmp_.path() / "dest";
    const fs::path elsewhere = tmp_.path() / "alhures";
    fs::create_directories(dest);
    fs::create_directories(elsewhere);
    write_file(dest / "g.txt", "GGG");
    fs::create_hard_link(dest / "g.txt", dest / "hl.txt.part");
    fs::create_directory_symlink(elsewhere, tmp_.path() / "ligada");
    write_file(tmp_.path() / "hl.txt", "novo");
    write_file(tmp_.path() / "nota.txt", "olá");
    const auto out = session("put:" + esc(tmp_.path() / "hl.txt") + ":" + esc(dest) + ",sync,put:" +
                             esc(tmp_.path() / "nota.txt") + ":" + esc(tmp_.path() / "ligada") + ",sync,bye");
    ASSERT_EQ(out.status, 0) << out.text() << host_.text();
    ASSERT_TRUE(host_.await_line(std::regex(R"(arquivo recebido.*hl \(2\)\.txt.*)"))) << host_.text();
    ASSERT_TRUE(host_.await_line(std::regex(R"(arquivo recebido.*Velmora/nota\.txt.*)"))) << host_.text();
    EXPECT_TRUE(holds(dest / "g.txt", "GGG"));
    EXPECT_TRUE(holds(dest / "hl (2).txt", "novo"));
    EXPECT_TRUE(holds(home_ / "Downloads" / "Velmora" / "nota.txt", "olá"));
    EXPECT_TRUE(names_in(elsewhere).empty());
}

TEST_P(FilesE2e, EveryOperationActsOnTheDisk) {
    const fs::path root = tmp_.path() / "ops";
    fs::create_directories(root / "dest");
    write_file(root / "a.txt", "a");
    write_file(root / "b.txt", "b");
    write_file(root / "c.txt", "c");
    const auto out =
        session("mkdir:" + esc(root) + ":Nova pasta,sync,rename:" + esc(root / "a.txt") +
                ":renomeado.txt,sync,cp:" + esc(root / "b.txt") + ":" + esc(root / "dest") + ",sync,mv:" +
                esc(root / "c.txt") + ":" + esc(root / "dest") + ",sync,rm:" + esc(root / "b.txt") +
                ":permanent,sync,rm:" + esc(root / "nada.txt") + ":permanent,sync,ls:" + esc(root / "falta") +
                ",sync,rm:" + esc(root / "dest" / "c.txt") + ",sync,bye");
    ASSERT_EQ(out.status, 0) << out.text() << host_.text();
    for (int id = 1; id <= 5; ++id)
        EXPECT_TRUE(out.has("operação " + std::to_string(id) + ": ok")) << out.text();
    EXPECT_TRUE(fs::is_directory(root / "Nova pasta"));
    EXPECT_TRUE(holds(root / "renomeado.txt", "a"));
    EXPECT_FALSE(fs::exists(root / "a.txt"));
    EXPECT_TRUE(holds(root / "dest" / "b.txt", "b"));
    EXPECT_FALSE(fs::exists(root / "b.txt"));
    EXPECT_FALSE(fs::exists(root / "c.txt"));  // moved into dest, then trashed below
    EXPECT_TRUE(out.has("operação 6 falhou: " + (root / "nada.txt").string() + " não existe")) << out.text();
    // A missing folder is an error, not an empty listing; the session goes on.
    EXPECT_TRUE(std::any_of(out.lines.begin(), out.lines.end(), [](const std::string& l) {
        return l.starts_with("listagem 7 falhou: ");
    })) << out.text();
    EXPECT_TRUE(host_.has_line_containing("operação de arquivo recusada")) << host_.text();
    // To the trash of the user's volume, as desktop file managers list it.
    EXPECT_TRUE(out.has("operação 8: ok")) << out.text() << host_.text();
    EXPECT_FALSE(fs::exists(root / "dest" / "c.txt"));
    EXPECT_TRUE(holds(tmp_.path() / "data" / "Trash" / "files" / "c.txt", "c"));
    EXPECT_TRUE(fs::exists(tmp_.path() / "data" / "Trash" / "info" / "c.txt.trashinfo"));
}

TEST_P(FilesE2e, ABadHashLeavesNoFileBehind) {
    const fs::path dest = tmp_.path() / "dest";
    fs::create_directories(dest);
    write_file(tmp_.path() / "x.bin", random_bytes(200'000, 3));
    const auto out =
        session("fault:bad-hash,put:" + esc(tmp_.path() / "x.bin") + ":" + esc(dest) + ",sync,bye");
    ASSERT_EQ(out.status, 0) << out.text() << host_.text();
    EXPECT_TRUE(host_.await_line(
        std::regex("arquivo recusado no fim: o arquivo chegou corrompido \\(hash não confere\\)")))
        << host_.text();
    // Refused, not sent.
    EXPECT_TRUE(out.has("envio 1 cancelado: pelo host: o arquivo chegou corrompido (hash não confere)"))
        << out.text();
    EXPECT_FALSE(std::any_of(out.lines.begin(), out.lines.end(), [](const std::string& l) {
        return l.starts_with("enviado 1");
    })) << out.text();
    EXPECT_TRUE(names_in(dest).empty());
}

TEST_P(FilesE2e, ASenderThatBreaksTheRulesIsRefusedAndAReceiverThatStopsAckingHoldsTheWindow) {
    const fs::path dest = tmp_.path() / "dest";
    fs::create_directories(dest);
    for (const char* n : {"grande.bin", "mais.bin", "curto.bin"})
        write_file(tmp_.path() / n, random_bytes(100'000, 4));
    write_file(tmp_.path() / "mega.bin", random_bytes(4'000'000, 6));
    const auto put = [&](const char* fault, const char* name) {
        return std::string("fault:") + fault + ",put:" + esc(tmp_.path() / name) + ":" + esc(dest) + ",sync,";
    };
    const auto out =
        session(put("oversize-chunk", "grande.bin") + put("extra-bytes", "mais.bin") +
                put("short-file", "curto.bin") + "fault:no-acks,get:" + esc(tmp_.path() / "mega.bin") + ":" +
                esc(tmp_.path() / "meio.bin") + ",wait:500,bye");
    ASSERT_EQ(out.status, 0) << out.text() << host_.text();
    EXPECT_TRUE(out.has("envio 1 cancelado: pelo host: pedaço acima do limite")) << out.text();
    EXPECT_TRUE(out.has("envio 2 cancelado: pelo host: o remetente mandou mais bytes do que anunciou"))
        << out.text();
    EXPECT_TRUE(host_.await_line(std::regex("arquivo recusado no fim: recebido 100000 de 100010 bytes")))
        << host_.text();
    EXPECT_TRUE(out.has("envio 3 cancelado: pelo host: recebido 100000 de 100010 bytes")) << out.text();
    // Never more than the window without an acknowledgement.
    const std::regex partial(R"(recebimento 4 incompleto: (\d+) bytes)");
    std::uint64_t got = 0;
    for (const auto& l : out.lines) {
        std::smatch m;
        if (std::regex_match(l, m, partial)) got = std::stoull(m[1].str());
    }
    EXPECT_GT(got, 0u) << out.text();
    EXPECT_LE(got, 524'288u) << out.text();
    // The oversized chunk's transfer is discarded by its task, which says so once done.
    EXPECT_TRUE(host_.await_line(std::regex("transferência cancelada: pedaço acima do limite")))
        << host_.text();
    // Only the short file keeps its temporary file; nothing has a final name.
    EXPECT_EQ(names_in(dest), std::vector<std::string>{"curto.bin.part"});
}

TEST_P(FilesE2e, ATechnicianThatVanishesMidPutLeavesNothing) {
    const fs::path dest = tmp_.path() / "dest";
    fs::create_directories(dest);
    write_file(tmp_.path() / "big.bin", random_bytes(2'000'000, 5));
    const auto out = session("fault:stall,put:" + esc(tmp_.path() / "big.bin") + ":" + esc(dest) + ",sync",
                             {"--fault", "vanish"});
    EXPECT_TRUE(out.has("envio 1 parado após 65536 bytes")) << out.text();
    ASSERT_TRUE(host_.await_line(std::regex("sessão encerrada"))) << host_.text();
    // The receive task removes its temporary file once its queue has ended.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!names_in(dest).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(names_in(dest).empty());
}

TEST_P(FilesE2e, AFifoIsRefusedAndTheSessionGoesOn) {
    const fs::path fifo = tmp_.path() / "cano";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    write_file(tmp_.path() / "ok.txt", "ok");
    const auto out = session("get:" + esc(fifo) + ":" + esc(tmp_.path() / "saida") + ",sync,get:" +
                             esc(tmp_.path() / "ok.txt") + ":" + esc(tmp_.path() / "ok2.txt") + ",sync,bye");
    ASSERT_EQ(out.status, 0) << out.text() << host_.text();
    EXPECT_TRUE(out.has("recebimento 1 cancelado pelo host: não é um arquivo comum")) << out.text();
    EXPECT_TRUE(holds(tmp_.path() / "ok2.txt", "ok"));
}

TEST_P(FilesE2e, ABurstOfPutsAdmitsFour) {
    const fs::path dest = tmp_.path() / "dest";
    fs::create_directories(dest);
    const std::string bytes = random_bytes(300'000, 9);
    write_file(tmp_.path() / "a.bin", bytes);
    std::string script;
    for (int i = 0; i < 5; ++i) script += "put:" + esc(tmp_.path() / "a.bin") + ":" + esc(dest) + ",";
    const auto out = session(script + "sync,bye");
    ASSERT_EQ(out.status, 0) << out.text() << host_.text();
    EXPECT_TRUE(out.has("envio 5 cancelado: pelo host: transferências demais ao mesmo tempo"))
        << out.text() << host_.text();
    ASSERT_TRUE(host_.await_line(std::regex("arquivo recebido"), 4)) << host_.text();
    // Four at once under one name: each took its own free name and its own temporary file.
    EXPECT_EQ(names_in(dest), (std::vector<std::string>{"a (2).bin", "a (3).bin", "a (4).bin", "a.bin"}))
        << host_.text();
    for (const auto& n : names_in(dest)) EXPECT_TRUE(holds(dest / n, bytes)) << n;
}

TEST_P(FilesE2e, APathNearTheFrameLimitIsAnsweredInEveryRequestAndTheSessionGoesOn) {
    // Near 4 MiB: the request itself still fits a frame, an answer repeating it whole would not.
    const std::string n = "4193001";
    const fs::path dir = tmp_.path() / "depois";
    fs::create_directories(dir);
    const auto out =
        session("long:ls:" + n + ",long:get:" + n + ",long:mkdir:" + n + ",long:cp:" + n + ",long:mv:" + n +
                ",long:rename:" + n + ",long:rm:" + n + ",sync,ls:" + esc(dir) + ",sync,bye");
    ASSERT_EQ(out.status, 0) << host_.text();
    const auto line_of = [&](const std::string& start) -> std::string {
        for (const auto& l : out.lines) {
            if (l.starts_with(start)) return l;
        }
        return {};
    };
    EXPECT_EQ(line_of("listagem 1 "), "listagem 1 falhou: caminho longo demais");
    // The repeated path loses its middle; the sentence around it stays.
    const struct {
        std::string start, end;
    } echoed[] = {
        {"recebimento 1 cancelado pelo host: /ç", ""},
        {"operação 2 falhou: /ç", "ç não é uma pasta"},
        {"operação 3 falhou: /ç", "ç não é uma pasta"},
        {"operação 4 falhou: /ç", "ç não é uma pasta"},
    };
    for (const auto& e : echoed) {
        const std::string l = line_of(e.start);
        EXPECT_TRUE(l.ends_with(e.end)) << e.start << " ... " << l.substr(l.size() > 80 ? l.size() - 80 : 0);
        EXPECT_NE(l.find("ç…ç"), std::string::npos) << e.start;
        EXPECT_NE(l.find(e.end.empty() ? "ç: " : "ç não"), std::string::npos) << e.start;
        EXPECT_LT(l.size(), 9'000u) << e.start;
    }
    EXPECT_EQ(line_of("operação 5 "), "operação 5 falhou: caminho longo demais");
    EXPECT_EQ(line_of("operação 6 "), "operação 6 falhou: caminho longo demais");
    EXPECT_TRUE(
        out.has("listagem 7: caminho=" + dir.string() + " pai=" + tmp_.path().string() + " entradas=0"))
        << line_of("listagem 7") << host_.text();
}

// Resident memory of a process as /proc reports it, in bytes.
std::size_t proc_status_bytes(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1)) * 1024;
    }
    return 0;
}

TEST_P(FilesE2e, ABurstOfListingsWaitsForItsRepliesInsteadOfGrowingTheHost) {
    const fs::path dir = tmp_.path() / "lista";
    fs::create_directories(dir);
    write_file(dir / "um.txt", "1");
    // Each request names the folder with a path near the 4 KiB limit, so that requests the host
    // took in without bound would show in its memory.
    std::string padded = tmp_.path().string();
    while (padded.size() + 2 + 6 <= 4'000) padded += "/.";
    padded += "/lista";
    ASSERT_TRUE(fs::is_directory(padded));
    // The first session brings the host's session machinery in; the burst is measured after it.
    const auto warm = session("ls:" + esc(dir) + ",sync,bye");
    ASSERT_EQ(warm.status, 0) << warm.text() << host_.text();
    ASSERT_TRUE(host_.await_line(std::regex("sessão encerrada"))) << host_.text();
    {
        std::ofstream clear("/proc/" + std::to_string(host_.pid()) + "/clear_refs");
        clear << "5";  // the peak resident size starts again from here
    }
    const std::size_t start = proc_status_bytes(host_.pid(), "VmRSS");
    ASSERT_GT(start, 0u);

    // While the technician reads nothing, the host's replies back up behind it.
    const auto out = session("hold:3000,ls-burst:10000:" + esc(padded) + ",sync:60000,bye");
    ASSERT_EQ(out.status, 0) << host_.text();
    const std::size_t peak = proc_status_bytes(host_.pid(), "VmHWM");
    std::size_t answered = 0;
    for (const auto& l : out.lines) answered += l.starts_with("listagem ") && l.ends_with(" entradas=1");
    EXPECT_EQ(answered, 10'000u);
    // A session that holds nothing back grows the host by some 10 MB (relay) to 20 MB (QUIC);
    // the 10,000 requests of 4 KB taken in without bound add 50 MB more. A sanitized host's
    // resident size is no measure of what it holds (freed blocks held back, red zones, shadow
    // memory), so the bound is checked in the plain build only.
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(peak - std::min(peak, start), 36u << 20) << "início " << start << ", pico " << peak;
#else
    (void)peak;
    (void)start;
#endif

    const auto after = session("ls:" + esc(dir) + ",sync,bye");
    ASSERT_EQ(after.status, 0) << host_.text();
    EXPECT_TRUE(after.has("  arquivo um.txt 1")) << after.text();
}

INSTANTIATE_TEST_SUITE_P(Transports, FilesE2e, ::testing::Values("relay", "direct"));

TEST(HostShutdown, TheHostEndingMidTransferEndsTheTechniciansSessionAndItsSyncAtOnce) {
    using Way = test::EndlessTransfer::Way;
    for (const Way way : {Way::Put, Way::Get})
        for (const std::string transport : {"relay", "direct"}) {
            SCOPED_TRACE(transport + (way == Way::Get ? " get" : " put"));
            test::TempDir tmp;
            Rendezvous server;
            // The host's waits as they are: its QUIC idle timeout among them.
            HostProcess host(tmp.path(), server.address(), {"--fake-screen"});
            const test::EndlessTransfer transfer(tmp.path(), way);
            TechnicianProcess tech(
                TechnicianProcess::login_args(server.address(), host.credentials(),
                                              {"--transport", transport, "--script", transfer.script()}),
                tmp.path() / "tech.out");
            ASSERT_TRUE(transfer.midway()) << host.text();
            host.signal(SIGTERM);
            const auto signalled = std::chrono::steady_clock::now();
            EXPECT_EQ(host.wait_exit(), 0) << host.text();
            const auto out = tech.wait(60s);
            test::expect_ended_at_once(out, transport, std::chrono::steady_clock::now() - signalled);
            if (way == Way::Get) {
                const std::regex partial(R"(recebimento 1 incompleto: \d+ bytes)");
                EXPECT_TRUE(std::any_of(out.lines.begin(), out.lines.end(), [&](const std::string& l) {
                    return std::regex_match(l, partial);
                })) << out.text();
            }
        }
}

}  // namespace
