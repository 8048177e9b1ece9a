#include "support/test_support.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/text.h"

namespace Kestrane::Testing {

TempDir::TempDir() {
  std::string base = std::filesystem::temp_directory_path().string() + "/tavrel-test-XXXXXX";
  char* made = ::mkdtemp(base.data());
  if (!made) throw std::runtime_error("cannot make a temporary folder");
  path_ = made;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string BinDir() {
#ifdef TAVREL_BIN_DIR
  return TAVREL_BIN_DIR;
#else
  return std::filesystem::canonical("/proc/self/exe").parent_path().string();
#endif
}

TestMachine::TestMachine(const std::string& profile, Platform::ProcessKind kind,
                         const std::string& programName) {
  Platform::MachineProfile p;
  if (!Platform::Machine::BuiltinProfile(profile, &p)) throw std::runtime_error("unknown profile " + profile);
  Init(p, kind, programName);
}

TestMachine::TestMachine(const Platform::MachineProfile& profile, Platform::ProcessKind kind,
                         const std::string& programName) {
  Init(profile, kind, programName);
}

void TestMachine::Init(const Platform::MachineProfile& p, Platform::ProcessKind kind,
                       const std::string& programName) {
  folder_ = dir_.path() + "/machine";
  std::string error;
  machine_ = Platform::Machine::Create(folder_, p, &error);
  if (!machine_) throw std::runtime_error(error);
  platform_ = Platform::CreateEmulatedPlatform(machine_, kind, programName, &error);
  if (!platform_) throw std::runtime_error(error);
  Platform::DialogsOptions quiet;
  quiet.scriptedOnly = true;
  platform_->SetDialogs(Platform::CreateDialogs(quiet));
}

TestMachine::~TestMachine() {
  if (current_) Platform::Platform::SetCurrent(nullptr);
}

std::string TestMachine::HostPath(Platform::WStringView windowsPath) {
  std::string host;
  if (platform_->files().MapPath(windowsPath, &host) != 0) return std::string();
  return host;
}

void TestMachine::InstallPrograms() {
  std::string error;
  if (!machine_->InstallProgramLinks(BinDir(), &error)) throw std::runtime_error(error);
}

void TestMachine::MakeCurrent() {
  Platform::Platform::SetCurrent(platform_.get());
  current_ = true;
}

std::string ReadHostFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool WaitFor(const std::function<bool()>& pred, double seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace Kestrane::Testing
