// What the emulated PC's file system refuses: read-only files, files held by
// running programs, C:\Windows for a user without administrator rights.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "platform/emulated/backends.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "support/test_support.h"

namespace Kestrane::Platform {
namespace {

namespace fs = std::filesystem;
using Testing::RunProgram;
using Testing::RunResult;
using Testing::TestMachine;

// Writes a host file behind the platform's back, as a file the machine came with.
void Plant(TestMachine& m, WStringView path, const std::string& bytes) {
  // Writes straight into the host folder that backs the emulated path, creating parent folders as
  // needed, and bypasses Files, so any attribute or hold must be staged afterwards.
  const std::string host = m.HostPath(path);
  fs::create_directories(fs::path(host).parent_path());
  std::ofstream(host, std::ios::binary | std::ios::trunc) << bytes;
}

// Everything in a host folder, names and bytes, to see that a refusal
// changed nothing (no temporary file left, nothing moved).
std::map<std::string, std::string> Snapshot(const std::string& folder) {
  // Folders map to "/" and files to their bytes, keyed by full host path; a failed iteration
  // leaves its error in ec and returns what was gathered so far.
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(folder, ec))
    out[e.path().string()] = e.is_regular_file() ? Testing::ReadHostFile(e.path().string()) : "/";
  return out;
}

// Conditions the table is checked in; the last one stages nothing and relies on a profile whose
// user lacks administrator rights.
enum class State { ReadOnly, Open, Exclusive, WindowsFolderWithoutRights };

// Label used in SCOPED_TRACE.
const char* Name(State s) {
  switch (s) {
    case State::ReadOnly:
      return "read-only";
    case State::Open:
      return "held open";
    case State::Exclusive:
      return "held exclusively";
    case State::WindowsFolderWithoutRights:
      return "below %windir% without rights";
  }
  return "";
}

// Each value maps to one Files call in Perform.
enum class Op {
  Read,
  Write,
  CheckWrite,
  Delete,
  RenameAway,
  ReplaceOnto,
  MoveInto,
  CreateFolderBeside,
  DeleteFolder,
  RenameFolder,
  Version,
  SetAttributes,
};

// Every operation on the file (or its folder) in every state, with what the
// platform answers. Success columns show what a state leaves alone.
struct Expectation {
  Op op;
  const char* name;
  // Expected return codes, one per State in the order of the enum; Expected picks the column.
  int32_t readOnly, open, exclusive, windows;
};
// Short aliases keep the table aligned; NO_VERSION is what reading the version of this plain text
// file gives, so it is not counted as a refusal below.
constexpr int32_t OK = ERROR_SUCCESS, DENIED = ERROR_ACCESS_DENIED,
                  SHARING = ERROR_SHARING_VIOLATION, NO_VERSION = ERROR_RESOURCE_TYPE_NOT_FOUND;
// Read: a read-only or merely open file reads, an exclusive hold gives SHARING. Renaming the file
// itself works when it is read-only or open, but replacing it is DENIED in all four states. Holds
// reach the parent folder: deleting the folder of an open file is DENIED, of a read-only file OK.
constexpr Expectation kTable[] = {
    {Op::Read, "read", OK, OK, SHARING, OK},
    {Op::Write, "write", DENIED, SHARING, SHARING, DENIED},
    {Op::CheckWrite, "check write access", DENIED, SHARING, SHARING, DENIED},
    {Op::Delete, "delete", DENIED, DENIED, SHARING, DENIED},
    {Op::RenameAway, "rename", OK, OK, SHARING, DENIED},
    {Op::ReplaceOnto, "replace", DENIED, DENIED, DENIED, DENIED},
    {Op::MoveInto, "move a file into its folder", OK, OK, OK, DENIED},
    {Op::CreateFolderBeside, "create a folder beside", OK, OK, OK, DENIED},
    {Op::DeleteFolder, "delete its folder", OK, DENIED, SHARING, DENIED},
    {Op::RenameFolder, "rename its folder", OK, DENIED, DENIED, DENIED},
    {Op::Version, "read its version", NO_VERSION, NO_VERSION, SHARING, NO_VERSION},
    {Op::SetAttributes, "set its attributes", OK, OK, OK, DENIED},
};

int32_t Expected(const Expectation& e, State s) {
  switch (s) {
    case State::ReadOnly:
      return e.readOnly;
    case State::Open:
      return e.open;
    case State::Exclusive:
      return e.exclusive;
    case State::WindowsFolderWithoutRights:
      return e.windows;
  }
  return -1;
}

// The source for the replace and move-in rows is planted fresh for each row; the bytes and version
// are thrown away and only the return code counts.
int32_t Perform(Files& files, Op op, const WString& folder, const WString& file) {
  std::string bytes;
  FileVersion version;
  switch (op) {
    case Op::Read:
      return files.ReadFile(file, &bytes);
    case Op::Write:
      return files.WriteFile(file, "changed");
    case Op::CheckWrite:
      return files.CheckWriteAccess(file);
    case Op::Delete:
      return files.DeleteFile(file);
    case Op::RenameAway:
      // The target is a sibling name, so only the file's own state matters here.
      return files.MoveFile(file, folder + u"\\renamed.txt", 0);
    case Op::ReplaceOnto:
      return files.MoveFile(u"C:\\Users\\Public\\new.txt", file, MOVEFILE_REPLACE_EXISTING);
    case Op::MoveInto:
      return files.MoveFile(u"C:\\Users\\Public\\new.txt", folder + u"\\moved.txt", 0);
    case Op::CreateFolderBeside:
      return files.CreateDirectory(folder + u"\\Sub\\Deeper");
    case Op::DeleteFolder:
      return files.DeleteTree(folder);
    case Op::RenameFolder:
      // Appending Renamed yields a sibling folder such as C:\DataRenamed, which the next row
      // removes on the host.
      return files.MoveFile(folder, folder + u"Renamed", 0);
    case Op::Version:
      return files.GetFileVersion(file, &version);
    case Op::SetAttributes:
      return files.SetAttributes(file, FILE_ATTRIBUTE_HIDDEN);
  }
  return -1;
}

// Each state gets its own machine; the last column uses a user profile and a folder below
// C:\Windows, the others C:\Data with full rights. For every row the folder is rebuilt from host
// files and the state staged through Files; after the call, any refusal must leave the C: drive
// and the file's attributes exactly as they were.
TEST(FileRefusals, EveryOperationInEveryStateAnswersAsThePlatformAndChangesNothingWhenRefused) {
  for (State state :
       {State::ReadOnly, State::Open, State::Exclusive, State::WindowsFolderWithoutRights}) {
    const bool windows = state == State::WindowsFolderWithoutRights;
    TestMachine m(windows ? "win10-x64-user" : "win10-x64");
    Files& files = m.platform().files();
    const WString folder = windows ? u"C:\\Windows\\Vendor" : u"C:\\Data";
    const WString file = folder + u"\\target.txt";
    for (const auto& row : kTable) {
      SCOPED_TRACE(std::string(Name(state)) + ": " + row.name);
      // A fresh file and folder for each operation.
      fs::remove_all(m.HostPath(folder));
      // Also clears away a folder left by a successful RenameFolder row.
      fs::remove_all(m.HostPath(folder + u"Renamed"));
      Plant(m, file, "original");
      Plant(m, u"C:\\Users\\Public\\new.txt", "replacement");
      int32_t staged = ERROR_SUCCESS;
      switch (state) {
        case State::ReadOnly:
          staged = StageFileAttributes(files, file, FILE_ATTRIBUTE_READONLY, 0);
          break;
        case State::Open:
          staged = StageFileLock(files, file, FileLock::Open);
          break;
        case State::Exclusive:
          staged = StageFileLock(files, file, FileLock::Exclusive);
          break;
        case State::WindowsFolderWithoutRights:
          break;
      }
      // A staging failure ends the test, since later rows would be judged against the wrong state.
      ASSERT_EQ(staged, ERROR_SUCCESS);
      // Taken after staging, so the staged state is part of the baseline.
      const auto before = Snapshot(m.machine()->drivePath('C'));
      const uint32_t attributesBefore = files.GetAttributes(file);

      const int32_t expected = Expected(row, state);
      const int32_t got = Perform(files, row.op, folder, file);
      EXPECT_EQ(got, expected);
      // Successful calls may change the drive, and the version lookup is no refusal, so only real
      // refusals face the unchanged-drive check.
      if (expected != ERROR_SUCCESS && expected != NO_VERSION) {
        EXPECT_EQ(Snapshot(m.machine()->drivePath('C')), before) << "a refusal changed the drive";
        EXPECT_EQ(files.GetAttributes(file), attributesBefore);
      }
      FileDescription d;
      // DescribeFile must succeed even after a delete or rename moved the file away; when the file
      // is still there, its hold must have survived the call.
      ASSERT_EQ(DescribeFile(files, file, &d), ERROR_SUCCESS);
      if (d.exists && state == State::Open) {
        EXPECT_EQ(d.lock, FileLock::Open);
      } else if (d.exists && state == State::Exclusive) {
        EXPECT_EQ(d.lock, FileLock::Exclusive);
      }
      // Drop the hold so the next row starts clean.
      StageFileLock(files, file, FileLock::None);
      // A successful rename carries the hold and attribute to renamed.txt, as the next test shows,
      // so they are dropped there too.
      StageFileLock(files, folder + u"\\renamed.txt", FileLock::None);
      StageFileAttributes(files, folder + u"\\renamed.txt", 0, 0xFF);
    }
  }
}

// Attributes belong to the file rather than its name: they match without regard to case and
// through .., go along with renames, and leave with a deleted or replaced file, so a new file at
// the old name starts plain.
TEST(FileRefusals, StateFollowsTheFileAndLeavesWithIt) {
  TestMachine m;
  Files& files = m.platform().files();
  ASSERT_EQ(files.CreateDirectory(u"C:\\Data"), ERROR_SUCCESS);
  ASSERT_EQ(files.WriteFile(u"C:\\Data\\a.txt", "a"), ERROR_SUCCESS);
  // Names match as the platform matches them.
  ASSERT_EQ(files.SetAttributes(u"c:\\DATA\\A.TXT", FILE_ATTRIBUTE_READONLY), ERROR_SUCCESS);
  // Resolves to the same file as c:\DATA\A.TXT.
  EXPECT_EQ(files.GetAttributes(u"C:\\data\\..\\Data\\a.txt"), FILE_ATTRIBUTE_READONLY);

  // Renaming a read-only file is allowed; the attribute goes along.
  ASSERT_EQ(files.MoveFile(u"C:\\Data\\a.txt", u"C:\\Data\\b.txt", 0), ERROR_SUCCESS);
  EXPECT_EQ(files.GetAttributes(u"C:\\Data\\b.txt"), FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(files.DeleteFile(u"C:\\Data\\b.txt"), ERROR_ACCESS_DENIED);
  // A new file where the read-only one was is an ordinary file.
  ASSERT_EQ(files.WriteFile(u"C:\\Data\\a.txt", "new"), ERROR_SUCCESS);
  // The write after the rename makes a new file, and FILE_ATTRIBUTE_NORMAL is what a file with no
  // attributes reports.
  EXPECT_EQ(files.GetAttributes(u"C:\\Data\\a.txt"), FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(files.CheckWriteAccess(u"C:\\Data\\a.txt"), ERROR_SUCCESS);

  // A folder moves with its files' states.
  ASSERT_EQ(files.MoveFile(u"C:\\Data", u"C:\\Moved", 0), ERROR_SUCCESS);
  EXPECT_EQ(files.GetAttributes(u"C:\\Moved\\b.txt"), FILE_ATTRIBUTE_READONLY);
  // Recreating C:\Data\b.txt shows that the read-only state left with the moved folder.
  ASSERT_EQ(files.CreateDirectory(u"C:\\Data"), ERROR_SUCCESS);
  ASSERT_EQ(files.WriteFile(u"C:\\Data\\b.txt", "b"), ERROR_SUCCESS);
  EXPECT_EQ(files.GetAttributes(u"C:\\Data\\b.txt"), FILE_ATTRIBUTE_NORMAL);

  // Clearing the attribute lets it go; a replaced file's state goes with it.
  ASSERT_EQ(files.SetAttributes(u"C:\\Moved\\b.txt", FILE_ATTRIBUTE_NORMAL), ERROR_SUCCESS);
  ASSERT_EQ(files.SetAttributes(u"C:\\Moved\\b.txt", FILE_ATTRIBUTE_HIDDEN), ERROR_SUCCESS);
  // At this point the destination is hidden and the source plain; the result reports the source's
  // attributes.
  ASSERT_EQ(files.MoveFile(u"C:\\Data\\b.txt", u"C:\\Moved\\b.txt", MOVEFILE_REPLACE_EXISTING),
            ERROR_SUCCESS);
  EXPECT_EQ(files.GetAttributes(u"C:\\Moved\\b.txt"), FILE_ATTRIBUTE_NORMAL);
  ASSERT_EQ(files.SetAttributes(u"C:\\Moved\\b.txt", FILE_ATTRIBUTE_HIDDEN), ERROR_SUCCESS);
  // A hidden file can be deleted, and the file written in its place starts with no attributes.
  ASSERT_EQ(files.DeleteFile(u"C:\\Moved\\b.txt"), ERROR_SUCCESS);
  ASSERT_EQ(files.WriteFile(u"C:\\Moved\\b.txt", "again"), ERROR_SUCCESS);
  EXPECT_EQ(files.GetAttributes(u"C:\\Moved\\b.txt"), FILE_ATTRIBUTE_NORMAL);

  // A running program's image keeps its hold when renamed.
  ASSERT_EQ(StageFileLock(files, u"C:\\Moved\\b.txt", FileLock::Open), ERROR_SUCCESS);
  // After the rename the hold sits at c.txt: deleting c.txt is refused while a new b.txt can be
  // written and deleted.
  ASSERT_EQ(files.MoveFile(u"C:\\Moved\\b.txt", u"C:\\Moved\\c.txt", 0), ERROR_SUCCESS);
  EXPECT_EQ(files.DeleteFile(u"C:\\Moved\\c.txt"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(files.WriteFile(u"C:\\Moved\\b.txt", "free"), ERROR_SUCCESS);
  EXPECT_EQ(files.DeleteFile(u"C:\\Moved\\b.txt"), ERROR_SUCCESS);
  // Folders report their attributes beside the folder bit.
  ASSERT_EQ(files.SetAttributes(u"C:\\Moved", FILE_ATTRIBUTE_HIDDEN), ERROR_SUCCESS);
  // A folder's attributes come back ORed with FILE_ATTRIBUTE_DIRECTORY.
  EXPECT_EQ(files.GetAttributes(u"C:\\Moved"), FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN);
}

TEST(FileRefusals, TheStateIsKeptWhereTheFileIsNotWhereItsNameLeads) {
  // The assistant (32-bit) and a native tool name the same file differently.
  TestMachine m;
  Files& files = m.platform().files();
  std::string error;
  // A second platform on the same machine, created as a native process.
  auto native = CreateEmulatedPlatform(m.machine(), ProcessKind::Native, "tavrelctl", &error);
  ASSERT_TRUE(native) << error;
  ASSERT_EQ(native->files().WriteFile(u"C:\\Windows\\SysWOW64\\x.dll", "x"), ERROR_SUCCESS);
  ASSERT_EQ(native->files().SetAttributes(u"C:\\Windows\\SysWOW64\\x.dll", FILE_ATTRIBUTE_READONLY),
            ERROR_SUCCESS);
  // The native process wrote through SysWOW64 and this one reads through System32, yet both see
  // the attribute, so state is found by where the file lies.
  EXPECT_EQ(files.GetAttributes(u"C:\\Windows\\System32\\x.dll"), FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(files.CheckWriteAccess(u"C:\\Windows\\System32\\x.dll"), ERROR_ACCESS_DENIED);
}

// A missing file in an existing folder gives FILE_NOT_FOUND, a missing folder PATH_NOT_FOUND, a
// folder itself is refused and | is an invalid name. A user without rights may read the hosts file
// but not write it, may not write into the Public folder itself, yet may write a file it created
// there.
TEST(FileRefusals, CheckWriteAccessNamesWhatIsMissing) {
  TestMachine m;
  Files& files = m.platform().files();
  EXPECT_EQ(files.CheckWriteAccess(u"C:\\Windows\\none.txt"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(files.CheckWriteAccess(u"C:\\NoFolder\\none.txt"), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(files.CheckWriteAccess(u"C:\\Windows"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(files.CheckWriteAccess(u"C:\\Windows\\System32\\drivers\\etc\\hosts"), ERROR_SUCCESS);
  EXPECT_EQ(files.CheckWriteAccess(u"C:\\bad|name"), ERROR_INVALID_NAME);
  // Reads below %windir% stay open to every user.
  TestMachine user("win10-x64-user");
  std::string bytes;
  EXPECT_EQ(user.platform().files().ReadFile(u"C:\\Windows\\System32\\drivers\\etc\\hosts", &bytes),
            ERROR_SUCCESS);
  EXPECT_EQ(user.platform().files().CheckWriteAccess(u"C:\\Windows\\System32\\drivers\\etc\\hosts"),
            ERROR_ACCESS_DENIED);
  EXPECT_EQ(user.platform().files().CheckWriteAccess(u"C:\\Users\\Public"), ERROR_ACCESS_DENIED);
  ASSERT_EQ(user.platform().files().WriteFile(u"C:\\Users\\Public\\a.txt", "a"), ERROR_SUCCESS);
  EXPECT_EQ(user.platform().files().CheckWriteAccess(u"C:\\Users\\Public\\a.txt"), ERROR_SUCCESS);
}

// Prepends the control program and --machine folder, so the child works on this machine; a wrong
// exit code fails with the child's stderr, and stdout is returned either way.
std::string Ctl(TestMachine& m, std::vector<std::string> args, int expectedExit = 0) {
  args.insert(args.begin(), {Testing::BinDir() + "/tavrelctl", "--machine", m.folder()});
  RunResult r = RunProgram(args);
  EXPECT_EQ(r.exitCode, expectedExit) << r.err;
  return r.out;
}

// Holds and attributes set by another process are seen here, though this platform was created
// before any were set. An open hold refuses delete with DENIED and the write check with SHARING
// but allows reads; --exclusive refuses reads too.
TEST(FileRefusals, AHoldTakenInAnotherProcessIsSeenHereUntilLetGo) {
  TestMachine m;  // opened before the other process sets anything
  Files& files = m.platform().files();
  ASSERT_EQ(files.WriteFile(u"C:\\Users\\Public\\app.exe", "image"), ERROR_SUCCESS);

  Ctl(m, {"file", "lock", "C:\\Users\\Public\\app.exe"});
  EXPECT_EQ(files.DeleteFile(u"C:\\Users\\Public\\app.exe"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(files.CheckWriteAccess(u"C:\\Users\\Public\\app.exe"), ERROR_SHARING_VIOLATION);
  std::string bytes;
  EXPECT_EQ(files.ReadFile(u"C:\\Users\\Public\\app.exe", &bytes), ERROR_SUCCESS);

  Ctl(m, {"file", "lock", "--exclusive", "C:\\Users\\Public\\app.exe"});
  EXPECT_EQ(files.ReadFile(u"C:\\Users\\Public\\app.exe", &bytes), ERROR_SHARING_VIOLATION);

  Ctl(m, {"file", "attrib", "+R", "C:\\Users\\Public\\app.exe"});
  EXPECT_EQ(files.GetAttributes(u"C:\\Users\\Public\\app.exe"), FILE_ATTRIBUTE_READONLY);

  // Both the hold and the read-only bit must be cleared before the delete succeeds, and the bytes
  // are unchanged.
  Ctl(m, {"file", "unlock", "C:\\Users\\Public\\app.exe"});
  Ctl(m, {"file", "attrib", "-R", "C:\\Users\\Public\\app.exe"});
  EXPECT_EQ(files.ReadFile(u"C:\\Users\\Public\\app.exe", &bytes), ERROR_SUCCESS);
  EXPECT_EQ(bytes, "image");
  EXPECT_EQ(files.DeleteFile(u"C:\\Users\\Public\\app.exe"), ERROR_SUCCESS);
}

// Four processes lock different files at once while no store exists yet, so each may be the one to
// create it; every lock must still be seen afterwards.
TEST(FileRefusals, ProcessesMakingTheStoreAtOnceLoseNothing) {
  TestMachine m;
  Files& files = m.platform().files();
  constexpr int kFiles = 4;
  auto name = [](int i) { return "C:\\Users\\Public\\f" + std::to_string(i) + ".txt"; };
  for (int i = 0; i < kFiles; ++i)
    ASSERT_EQ(files.WriteFile(Utf8ToWide(name(i)), "x"), ERROR_SUCCESS);
  // Plain writes made no store, so the race starts from none.
  ASSERT_FALSE(fs::exists(m.machine()->statePath("files.db")));
  std::vector<RunResult> results(kFiles);
  std::vector<std::thread> children;
  for (int i = 0; i < kFiles; ++i)
    children.emplace_back([&, i] {
      // results is sized beforehand and each thread writes only its own slot.
      results[i] = RunProgram(
          {Testing::BinDir() + "/tavrelctl", "--machine", m.folder(), "file", "lock", name(i)});
    });
  for (auto& t : children) t.join();
  for (int i = 0; i < kFiles; ++i) {
    EXPECT_EQ(results[i].exitCode, 0) << results[i].err;
    EXPECT_EQ(files.DeleteFile(Utf8ToWide(name(i))), ERROR_ACCESS_DENIED) << name(i);
  }
}

// A reboot ends every hold and then performs the pending move: app.exe gets the new bytes and
// data.bin can be read again.
TEST(FileRefusals, TheRestartEndsEveryHoldBeforeThePendingMoves) {
  TestMachine m;
  Files& files = m.platform().files();
  ASSERT_EQ(files.WriteFile(u"C:\\Users\\Public\\app.exe", "old"), ERROR_SUCCESS);
  ASSERT_EQ(files.WriteFile(u"C:\\Users\\Public\\app.new", "new"), ERROR_SUCCESS);
  ASSERT_EQ(files.WriteFile(u"C:\\Users\\Public\\data.bin", "held"), ERROR_SUCCESS);
  ASSERT_EQ(StageFileLock(files, u"C:\\Users\\Public\\app.exe", FileLock::Open), ERROR_SUCCESS);
  ASSERT_EQ(StageFileLock(files, u"C:\\Users\\Public\\data.bin", FileLock::Exclusive),
            ERROR_SUCCESS);
  // The running program cannot be replaced now; the installer asks for the restart.
  EXPECT_EQ(files.MoveFile(u"C:\\Users\\Public\\app.new", u"C:\\Users\\Public\\app.exe",
                           MOVEFILE_REPLACE_EXISTING),
            ERROR_ACCESS_DENIED);
  // With MOVEFILE_DELAY_UNTIL_REBOOT the same move is recorded for the restart instead of refused.
  ASSERT_EQ(files.MoveFile(u"C:\\Users\\Public\\app.new", u"C:\\Users\\Public\\app.exe",
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_DELAY_UNTIL_REBOOT),
            ERROR_SUCCESS);

  const std::string log = Ctl(m, {"machine", "reboot"});
  // The reboot output must report no failed step.
  EXPECT_EQ(log.find("failed"), std::string::npos) << log;
  std::string bytes;
  ASSERT_EQ(files.ReadFile(u"C:\\Users\\Public\\app.exe", &bytes), ERROR_SUCCESS);
  EXPECT_EQ(bytes, "new");
  ASSERT_EQ(files.ReadFile(u"C:\\Users\\Public\\data.bin", &bytes), ERROR_SUCCESS)
      << "nothing holds a file after the restart";
  EXPECT_EQ(files.DeleteFile(u"C:\\Users\\Public\\app.exe"), ERROR_SUCCESS);
}

// A move recorded by an administrator still runs at reboot after machine.json is edited into a
// profile without administrator rights.
TEST(FileRefusals, TheRestartMovesFilesBelowWindowsForAUserWithoutRights) {
  // An administrator scheduled it; the restart runs as the system.
  MachineProfile p;
  Machine::BuiltinProfile("win10-x64", &p);
  TestMachine admin(p);
  ASSERT_EQ(admin.platform().files().WriteFile(u"C:\\Windows\\drv.new", "new"), ERROR_SUCCESS);
  ASSERT_EQ(admin.platform().files().MoveFile(u"C:\\Windows\\drv.new", u"C:\\Windows\\drv.sys",
                                              MOVEFILE_DELAY_UNTIL_REBOOT),
            ERROR_SUCCESS);
  // The same folder, now the profile of a user without rights.
  std::string json = Testing::ReadHostFile(admin.folder() + "/machine.json");
  const std::string from = "\"admin\": true";
  ASSERT_NE(json.find(from), std::string::npos);
  // The replacement needs this exact text in machine.json, which the ASSERT above checks.
  json.replace(json.find(from), from.size(), "\"admin\": false");
  std::ofstream(admin.folder() + "/machine.json", std::ios::trunc) << json;
  const std::string log = Ctl(admin, {"machine", "reboot"});
  EXPECT_EQ(log.find("failed"), std::string::npos) << log;
  EXPECT_EQ(Testing::ReadHostFile(admin.HostPath(u"C:\\Windows\\drv.sys")), "new");
}

// A store is made only when state is first recorded, so a machine folder without one keeps working
// and treats every file as plain until then.
TEST(FileRefusals, AFolderMadeBeforeTheStoreWorksAndGetsOneOnFirstUse) {
  TestMachine m;
  const std::string store = m.machine()->statePath("files.db");
  Files& files = m.platform().files();
  // Ordinary work makes no store: an older build's folder stays as it was.
  ASSERT_EQ(files.WriteFile(u"C:\\Users\\Public\\a.txt", "a"), ERROR_SUCCESS);
  ASSERT_EQ(files.MoveFile(u"C:\\Users\\Public\\a.txt", u"C:\\Users\\Public\\b.txt", 0),
            ERROR_SUCCESS);
  EXPECT_EQ(files.GetAttributes(u"C:\\Users\\Public\\b.txt"), FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(files.CheckWriteAccess(u"C:\\Users\\Public\\b.txt"), ERROR_SUCCESS);
  ASSERT_EQ(files.DeleteFile(u"C:\\Users\\Public\\b.txt"), ERROR_SUCCESS);
  EXPECT_FALSE(fs::exists(store));

  ASSERT_EQ(files.WriteFile(u"C:\\Users\\Public\\c.txt", "c"), ERROR_SUCCESS);
  ASSERT_EQ(files.SetAttributes(u"C:\\Users\\Public\\c.txt", FILE_ATTRIBUTE_READONLY),
            ERROR_SUCCESS);
  // Setting read-only is the first use that needs the store.
  EXPECT_TRUE(fs::exists(store));
  EXPECT_EQ(files.WriteFile(u"C:\\Users\\Public\\c.txt", "x"), ERROR_ACCESS_DENIED);
}

TEST(FileRefusals, ADamagedStoreRefusesRatherThanLettingEverythingThrough) {
  TestMachine m;
  Files& files = m.platform().files();
  ASSERT_EQ(files.WriteFile(u"C:\\Users\\Public\\a.txt", "a"), ERROR_SUCCESS);
  // Overwrites the store with 4096 identical bytes; a newly created platform then refuses writes
  // and deletes with ERROR_IO_DEVICE and leaves the host file untouched.
  std::ofstream(m.machine()->statePath("files.db"), std::ios::binary) << std::string(4096, '\x5a');
  std::string error;
  auto other = CreateEmulatedPlatform(m.machine(), ProcessKind::Native, "tavrelctl", &error);
  ASSERT_TRUE(other) << error;
  EXPECT_EQ(other->files().WriteFile(u"C:\\Users\\Public\\a.txt", "b"), ERROR_IO_DEVICE);
  EXPECT_EQ(other->files().DeleteFile(u"C:\\Users\\Public\\a.txt"), ERROR_IO_DEVICE);
  EXPECT_EQ(Testing::ReadHostFile(m.HostPath(u"C:\\Users\\Public\\a.txt")), "a");
}

// Paths outside the emulated drives keep host rules: read-only is set by clearing write bits in
// the file mode, and holds are not supported there.
TEST(FileRefusals, HostPathsKeepTheHostsOwnRules) {
  Testing::TempDir dir;
  TestMachine m;
  Files& files = m.platform().files();
  const std::string host = dir.path() + "/plain.txt";
  std::ofstream(host) << "x";
  const WString path = Utf8ToWide(host);
  EXPECT_EQ(files.GetAttributes(path), FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(files.CheckWriteAccess(path), ERROR_SUCCESS);
  EXPECT_EQ(files.CheckWriteAccess(Utf8ToWide(dir.path() + "/none.txt")), ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(files.SetAttributes(path, FILE_ATTRIBUTE_READONLY), ERROR_SUCCESS);
  EXPECT_EQ(files.GetAttributes(path), FILE_ATTRIBUTE_READONLY);
  struct stat st;
  ASSERT_EQ(::stat(host.c_str(), &st), 0);
  // 0222 covers the owner, group and other write bits, all of which must be cleared.
  EXPECT_EQ(st.st_mode & 0222, 0u);
  EXPECT_EQ(StageFileLock(files, path, FileLock::Open), ERROR_NOT_SUPPORTED);
}

}  // namespace
}  // namespace Kestrane::Platform
