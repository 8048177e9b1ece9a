// scripts/run as a user runs it, on the programs this build made and without
// a display: the demo bank started and the machine pointed at it, the
// assistant's page announced, and everything ended with the script.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "tools/background_program.h"

namespace Kestrane::Tools {
namespace {

using json = nlohmann::json;

const std::string kRun = std::string(TAVREL_SOURCE_DIR) + "/scripts/run";

// The port of an "http://127.0.0.1:PORT..." address in `line`; 0 when none.
int PortIn(const std::string& line) {
  const std::string prefix = "http://127.0.0.1:";
  const size_t at = line.find(prefix);
  return at == std::string::npos ? 0 : std::atoi(line.c_str() + at + prefix.size());
}

bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

class RunScriptTest : public ::testing::Test {
 protected:
  Testing::TempDir dir_;
  std::string pc_ = dir_.path() + "/pc";
};

TEST_F(RunScriptTest, HeadlessRunServesThePageAgainstTheDemoBankAndEndsItAll) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    Testing::BackgroundProgram run({kRun, "--bin", Testing::BinDir()},
                                   {"TAVREL_MACHINE=" + pc_, "TAVREL_BROWSER=none"});
    const std::string bankLine = run.WaitForLine("  demo bank at ", 120);
    ASSERT_FALSE(bankLine.empty()) << run.output();
    const int bankPort = PortIn(bankLine);
    ASSERT_GT(bankPort, 0) << bankLine;
    const std::string pageLine = run.WaitForLine("tavrel_assistant: page at ", 120);
    ASSERT_FALSE(pageLine.empty()) << run.output();
    EXPECT_NE(run.output().find("run: starting the demo bank"), std::string::npos);
    EXPECT_EQ(run.output().find("run: building"), std::string::npos) << "--bin builds nothing:\n"
                                                                     << run.output();

    // The page is served, and the machine it runs on loads the demo's document.
    httplib::Client page("127.0.0.1", PortIn(pageLine));
    page.set_connection_timeout(5);
    page.set_read_timeout(20);
    auto res = page.Get(pageLine.substr(pageLine.find("/", pageLine.find("127.0.0.1"))));
    ASSERT_TRUE(res) << pageLine;
    // The announced address hands the browser its session cookie on the way.
    if (res->status == 303) {
      const std::string cookie = res->get_header_value("Set-Cookie");
      res = page.Get(res->get_header_value("Location"),
                     {{"Cookie", cookie.substr(0, cookie.find(';'))}});
      ASSERT_TRUE(res);
    }
    EXPECT_EQ(res->status, 200);
    auto session = Testing::RunProgram(
        {Testing::BinDir() + "/tavrelctl", "--machine", pc_, "call", "get_internet_state"});
    EXPECT_NE(session.out.find("{\"vt\":3,\"v\":2}"), std::string::npos) << session.out;

    EXPECT_EQ(run.Stop(signal, 60), signal == SIGTERM ? 143 : 130) << run.output();
    EXPECT_NE(run.output().find("run: stopping the demo bank"), std::string::npos) << run.output();
    EXPECT_FALSE(Accepts(bankPort)) << "the demo bank still answers";
    EXPECT_FALSE(Accepts(PortIn(pageLine))) << "the assistant still serves its page";
  }
}

TEST_F(RunScriptTest, TheAssistantsEndEndsTheDemoBank) {
  // Paths relative to where the command is typed, as a user gives them.
  const std::string bin =
      std::filesystem::relative(Testing::BinDir(), dir_.path()).generic_string();
  Testing::BackgroundProgram run({kRun, "--bin", bin}, {"TAVREL_MACHINE=pc", "TAVREL_BROWSER=none"},
                                 dir_.path());
  const std::string bankLine = run.WaitForLine("  demo bank at ", 120);
  ASSERT_FALSE(bankLine.empty()) << run.output();
  ASSERT_FALSE(run.WaitForLine("tavrel_assistant: page at ", 120).empty()) << run.output();
  // The assistant ends on its own, as when its window closes: here by the
  // stop request it takes from the system. ("tavrel_assistan": the kernel
  // keeps 15 characters of a program's name.)
  auto list = Testing::RunProgram(
      {"/usr/bin/pgrep", "-P", std::to_string(run.pid()), "-x", "tavrel_assistan"});
  ASSERT_EQ(list.exitCode, 0) << "no assistant in the script's group:\n" << run.output();
  const pid_t assistant = std::atoi(list.out.c_str());
  ASSERT_GT(assistant, 0) << list.out;
  ASSERT_EQ(::kill(assistant, SIGTERM), 0);
  ASSERT_TRUE(Testing::WaitFor([&] { return !Accepts(PortIn(bankLine)); }, 60))
      << "the demo bank outlived the assistant:\n"
      << run.output();
  EXPECT_EQ(run.Stop(0, 30), 0) << run.output();
  EXPECT_TRUE(std::filesystem::exists(pc_ + "/machine.json")) << "the machine is not in " << pc_;
}

TEST_F(RunScriptTest, BadOptionsAreRefusedBeforeAnythingStarts) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{kRun, "--update", "sometimes"},
        std::vector<std::string>{kRun, "--bin"}}) {
    auto r = Testing::RunProgram(args, "", {"TAVREL_MACHINE=" + pc_});
    EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
    EXPECT_EQ(r.out.find("run: "), std::string::npos) << r.out;
  }
}

}  // namespace
}  // namespace Kestrane::Tools
