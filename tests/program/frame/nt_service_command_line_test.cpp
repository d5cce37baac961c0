// The command line in the test process: argv, what HandleCommandLine answers, the exit code the
// process would end with, what it printed and what it changed on the host.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "../../support/log_capture.h"
#include "../../support/sim_host.h"
#include "../../support/sim_setup.h"
#include "constants/settings_names.h"
#include "events/rendering/debug_output.h"
#include "frame_double.h"
#include "base/logging.h"
#include "settings/store/registry_source.h"
#include "settings/agent/windows_agent_configuration.h"
#include "win/error.h"
#include "win/file_system.h"
#include "win/handle.h"
#include "win/registry.h"
#include "win/synch.h"
#include "win/sim/host/host_facts.h"

namespace Velun::test {
namespace {

// Feeds argument lists to the frame's command-line handling inside the test process and compares
// the answer, the exit code, the printed text and what changed on the simulated host. A test
// writes settings through the fixture, builds a FrameDouble over them and passes the arguments
// through run(), which returns the first three as one Outcome. The installed service, the console
// flag and the logging level outlive a single FrameDouble, so the fixture resets them around each
// test, and tests with several runs rely on their order.
const char* const kLocalKey = "SOFTWARE\\Kovarent\\AuditService";

class FrameCommandLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetSimHost();
    settings.addSource(4, &local, SOURCE_LR, 0);
  }
  void TearDown() override {
    // The console flag is static in CNTService, so a "-c" given in one test would otherwise still
    // hold in the next.
    CNTService::setConsole(false);
    // The "-d" tests change the level for the whole process; info is put back for the tests that
    // follow.
    setLoggingLevel("", Severity::info);
  }

  // The -1 defaults differ from both answers the tests expect, 0 and 1, so an Outcome that was
  // never filled in cannot pass for a real one.
  struct Outcome {
    int result = -1;
    int exitCode = -1;
    std::string out;
  };
  // Takes the arguments by value because it puts a program name in front and hands out writable
  // pointers into the strings.
  Outcome run(FrameDouble& service, std::vector<std::string> args) {
    args.insert(args.begin(), "velun");
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so args must not grow or be reassigned from here
    // until HandleCommandLine returns.
    for (auto& arg : args) argv.push_back(arg.data());
    // By the C convention argv ends with a null pointer that argc does not count: for {"-i"} argc
    // is 2 while the vector holds 3 entries.
    argv.push_back(nullptr);
    Outcome outcome;
    ::testing::internal::CaptureStdout();
    outcome.result = service.HandleCommandLine(static_cast<int>(args.size()), argv.data());
    outcome.out = withoutLogLines(::testing::internal::GetCapturedStdout());
    outcome.exitCode = service.exitCode();
    return outcome;
  }
  // Returns void because the ASSERT macros need that. A failed assertion leaves only this helper,
  // and the calling test goes on.
  static void setLocalValue(const std::string& section, const char* name, const std::string& value) {
    win::UniqueHkey key;
    ASSERT_EQ(win::ERROR_SUCCESS,
              win::RegCreateKeyExA(win::HKEY_LOCAL_MACHINE, (std::string(kLocalKey) + "\\" + section).c_str(), 0,
                                   nullptr, 0, win::KEY_ALL_ACCESS, nullptr, key.put(), nullptr));
    ASSERT_EQ(win::ERROR_SUCCESS, win::RegSetValueExA(key.get(), name, 0, win::REG_SZ,
                                                      reinterpret_cast<const win::BYTE*>(value.c_str()),
                                                      static_cast<win::DWORD>(value.size() + 1)));
  }

  // The settings are given a pointer to this source, so it is declared before them and destroyed
  // after them.
  RegistrySource local{kLocalKey};
  WindowsAgentConfiguration settings;
};

// The rows share one simulated host and build on each other, so their order matters: "-I"
// installs, "-i" then finds the service there, "-u" removes it and "-U" finds nothing. The answer
// 0 lets the program go on to start, and 1 means that the command line has settled the run.
TEST_F(FrameCommandLineTest, SwitchesAnswerPrintAndChangeTheHostInTurn) {
  const std::string version = "VELUN Version 5\\.8\\.1-[0-9a-f]{9}\n";
  struct Case {
    std::vector<std::string> args;
    int result;
    // Only tells zero from non-zero; the exact exit code is not compared in this table.
    bool failed;
    std::string out;  // a regular expression
    // Checked on the host or the process after the run; nullptr in a row skips the check.
    std::function<bool(FrameDouble&)> after;
  };
  const auto installed = [](FrameDouble& s) { return s.QueryInstalled(); };
  const auto notInstalled = [](FrameDouble& s) { return !s.QueryInstalled(); };
  const auto console = [](FrameDouble&) { return CNTService::isConsole(); };
  const auto noConsole = [](FrameDouble&) { return !CNTService::isConsole(); };
  // The result is used as a regular expression, so an argument passed here must hold no special
  // characters. A hyphen outside brackets stands for itself.
  const auto unrecognised = [](const std::string& arg) { return "ERROR: Unrecognised option '" + arg + "'\n"; };
  const std::string debugError = "ERROR: The debug option \\(-d\\) requires and argument\n";
  // In the row "-c -v -i" the "-v" ends the handling, so the "-i" behind it must not install
  // anything. The rows also pin down letter case: "-I", "-V", "-U" and "-D" are taken, while "-C",
  // "-E", "-X" and "-J" are refused.
  const std::vector<Case> cases = {
      {{}, 0, false, "", noConsole},
      {{"-c"}, 0, false, "", console},
      {{"-C"}, 1, true, unrecognised("-C"), noConsole},
      {{"help"}, 1, true, unrecognised("help"), nullptr},
      {{"-E"}, 1, true, unrecognised("-E"), nullptr},
      {{"-X"}, 1, true, unrecognised("-X"), nullptr},
      {{"-J"}, 1, true, unrecognised("-J"), nullptr},
      {{"-c", "-v", "-i"}, 1, false, version + "The service is not installed\n", notInstalled},
      {{"-I"}, 1, false, "VELUN installed\n", installed},
      {{"-i"}, 1, true, "VELUN is already installed\n", installed},
      {{"-V"}, 1, false, version + "The service is currently installed\n", installed},
      {{"-u"}, 1, false, "VELUN removed\\.\n", notInstalled},
      {{"-U"}, 1, true, "VELUN is not installed\n", notInstalled},
      {{"-d"}, 1, true, debugError, nullptr},
      {{"-d", "-c"}, 1, true, debugError, noConsole},
      {{"-d", "nosuchlevel"}, 1, true, "", nullptr},
      {{"-c", "-D", "8"}, 0, false, "", console},
      {{"-d8", "-c"}, 0, false, "", console},
      {{"-j"}, 1, true, "", nullptr},
      {{"-c", "-j", "out.json"}, 1, true, "", nullptr},
      {{"-jout.json", "x"}, 1, true, "", nullptr},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const auto& arg : c.args) line += arg + " ";
    SCOPED_TRACE(line);
    // Without this reset the console flag of a "-c" row would leak into the following rows that
    // expect noConsole.
    CNTService::setConsole(false);
    // A new service for each row keeps an earlier row's exit code out of the result, while the
    // installation stays in the simulated host.
    FrameDouble service(settings);
    const Outcome outcome = run(service, c.args);
    EXPECT_EQ(c.result, outcome.result);
    EXPECT_EQ(c.failed, outcome.exitCode != 0) << outcome.exitCode;
    // regex_match needs the whole output to fit, so an empty pattern demands that nothing was
    // printed.
    EXPECT_TRUE(std::regex_match(outcome.out, std::regex(c.out))) << outcome.out;
    if (c.after) {
      EXPECT_TRUE(c.after(service));
    }
  }
  // Two rows name out.json, one with "-c" in front and one with an extra argument behind. Both are
  // refused, and neither may have created the file.
  EXPECT_FALSE(std::filesystem::exists("out.json"));
}

TEST_F(FrameCommandLineTest, AnInstallationWhoseEventSourceCannotBeRegisteredIsTakenBack) {
  FrameDouble service(settings);
  // Makes the registry call for the event source fail with error 5. The second installation below
  // succeeds without the fault being cleared, so it hits the first attempt only.
  injectFault("RegCreateKeyExW", win::ERROR_ACCESS_DENIED);
  const Outcome failed = run(service, {"-i"});
  EXPECT_EQ(1, failed.result);
  EXPECT_EQ("VELUN failed to install. Error 5\n", failed.out);
  // The Windows error itself becomes the exit code: 5, the number that the printed line also
  // shows.
  EXPECT_EQ(static_cast<int>(win::ERROR_ACCESS_DENIED), failed.exitCode);
  EXPECT_FALSE(service.QueryInstalled());
  // Nothing half-done is left: the next try installs.
  FrameDouble again(settings);
  EXPECT_EQ("VELUN installed\n", run(again, {"-i"}).out);
  EXPECT_TRUE(again.QueryInstalled());
}

// The service is installed before the account changes, so that there is something to see and to
// try to remove.
TEST_F(FrameCommandLineTest, AnAccountThatIsNoAdministratorSeesTheServiceButCannotChangeIt) {
  FrameDouble admin(settings);
  ASSERT_EQ("VELUN installed\n", run(admin, {"-i"}).out);
  // S-1-5-20 is the well-known identifier of the Network Service account, which is not an
  // administrator.
  win::sim::setHostFact("ProcessAccount", "S-1-5-20");
  FrameDouble service(settings);
  // Searches instead of comparing because "-v" prints the version line first.
  EXPECT_NE(std::string::npos, run(service, {"-v"}).out.find("The service is currently installed\n"));
  const Outcome removal = run(service, {"-u"});
  EXPECT_EQ("Could not remove VELUN. Error 5\n", removal.out);
  EXPECT_NE(0, removal.exitCode);
  EXPECT_TRUE(service.QueryInstalled());
  win::sim::setHostFact("ProcessAccount", "");
}

TEST_F(FrameCommandLineTest, DebugLevelsApplyAtOnce) {
  LogCapture log(true);
  FrameDouble service(settings);
  // The flag is global to the process; it is cleared so that the check after the run shows that
  // "-d" itself has set it.
  debugOutputEnabled = false;
  ASSERT_EQ(0, run(service, {"-d", "9"}).result);
  EXPECT_TRUE(debugOutputEnabled) << "the rendered lines of the JSON-bodied formats are logged too";
  debugOutputEnabled = false;
  // Logged between the two runs, so this line meets the level set by "-d 9" and the error line
  // below meets the one set by "-d0".
  VELUN_LOG("Service", trace) << "seen at trace";
  // The level may also be attached to the switch. At 0 only fatal lines pass, so even an error is
  // dropped.
  ASSERT_EQ(0, run(service, {"-d0"}).result);
  VELUN_LOG("Service", error) << "hidden below fatal";
  EXPECT_TRUE(log.contains("seen at trace"));
  EXPECT_FALSE(log.contains("hidden below fatal"));
}

TEST_F(FrameCommandLineTest, CacheDeletionRemovesOnlyTheAgentsOwnFilesAndNotUnderARunningAgent) {
  setLocalValue(SECTION_CONFIG, "CachePath", "C:\\VelunCache");
  const std::filesystem::path directory = win::toNativePath("C:\\VelunCache");
  // A folder whose name fits the pattern of the cache files; it must survive because only regular
  // files are deleted.
  std::filesystem::create_directories(directory / "Windows_folder.cache");
  // A file goes only if its name both starts with "Windows_" and ends with ".cache". Each name in
  // the list below misses one of the two: "Other_Windows_1.cache" has the prefix in the wrong
  // place, "Windows_notes.txt" the wrong ending, and "report.cache" no prefix.
  const std::vector<std::string> agents = {"Windows_0a1b2c.cache", "Windows_Event.cache"};
  const std::vector<std::string> others = {"Other_Windows_1.cache", "Windows_notes.txt", "report.cache"};
  const auto createAll = [&] {
    for (const auto& name : agents) std::ofstream(directory / name) << "x";
    for (const auto& name : others) std::ofstream(directory / name) << "x";
  };
  createAll();
  // The link's own name fits the pattern while its target's does not. Both must still be there
  // after the deletion.
  std::filesystem::create_symlink(directory / "report.cache", directory / "Windows_link.cache");

  // An agent holds its instance mutex: its files are live and stay.
  {
    // The mutex only has to exist, so it is created without being owned. The end of this block
    // closes the handle, and without that the deletions below would be refused too.
    win::UniqueHandle agent(win::CreateMutexA(nullptr, win::FALSE, CNTService::INSTANCE_MUTEX_NAME));
    ASSERT_TRUE(agent);
    FrameDouble service(settings);
    const Outcome refused = run(service, {"-e"});
    // The answer is 1 for a refusal and for a deletion alike; only the exit code and the text tell
    // them apart.
    EXPECT_EQ(1, refused.result);
    EXPECT_NE(0, refused.exitCode);
    EXPECT_NE(std::string::npos, refused.out.find("stop it before deleting"));
    for (const auto& name : agents) EXPECT_TRUE(std::filesystem::exists(directory / name)) << name;
  }

  // Text attached to "-e" is ignored, so both forms must do the same.
  for (const char* form : {"-e", "-efoo"}) {
    SCOPED_TRACE(form);
    // The round before has deleted the agent's files, so they are written again; otherwise the
    // second form would pass without deleting anything.
    createAll();
    FrameDouble service(settings);
    const Outcome deleted = run(service, {form});
    EXPECT_EQ(1, deleted.result);
    EXPECT_EQ(0, deleted.exitCode);
    EXPECT_EQ("Welcome to disk cache file deletion for 5.8.1\n", deleted.out);
    for (const auto& name : agents) EXPECT_FALSE(std::filesystem::exists(directory / name)) << name;
    for (const auto& name : others) EXPECT_TRUE(std::filesystem::exists(directory / name)) << name;
    EXPECT_TRUE(std::filesystem::is_directory(directory / "Windows_folder.cache"));
    EXPECT_TRUE(std::filesystem::is_symlink(directory / "Windows_link.cache"));
  }
}

TEST_F(FrameCommandLineTest, SettingsExportWritesAnOwnerOnlyDocumentWithoutSecrets) {
  setLocalValue(SECTION_NETWORK, "Destination1Host", "127.0.0.1");
  const std::filesystem::path file = simHostRoot() / "export.json";
  // A link planted at the name is replaced, not followed; what it pointed to stays as it was.
  const std::filesystem::path victim = simHostRoot() / "victim.txt";
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // export runs.
  std::ofstream(victim) << "old text";
  // With every permission granted, a write through the link would succeed and show up as changed
  // text. The mode 0777 also differs from the 0600 expected of the export.
  std::filesystem::permissions(victim, std::filesystem::perms::all);
  std::filesystem::create_symlink(victim, file);
  FrameDouble service(settings);
  const Outcome outcome = run(service, {"-j", win::toWindowsPath(file)});
  EXPECT_EQ(1, outcome.result);
  EXPECT_EQ(0, outcome.exitCode);
  EXPECT_EQ("", outcome.out);
  struct stat info {};
  // lstat looks at the name itself. stat would follow a link that was left in place and report a
  // regular file.
  ASSERT_EQ(0, ::lstat(file.c_str(), &info));
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(0600u, info.st_mode & 0777);
  std::ifstream old(victim);
  EXPECT_EQ("old text", std::string(std::istreambuf_iterator<char>(old), {}));

  boost::property_tree::ptree document;
  std::ifstream in(file);
  ASSERT_NO_THROW(boost::property_tree::read_json(in, document));
  const auto configuration = document.get_child_optional("Configuration");
  ASSERT_TRUE(configuration) << "no configuration in the document";
  // The dot separates levels in a property tree path: the key Destination1Host within the object
  // Network.
  EXPECT_EQ("127.0.0.1", configuration->get<std::string>("Network.Destination1Host", ""));
  // The agent's key is set (by default) but stays out, like every secret.
  ASSERT_FALSE(settings.getString(SECTION_CONFIG, "AgentKey").empty());
  EXPECT_FALSE(configuration->get_optional<std::string>("Config.AgentKey"));
  // Walks the document as sections holding keys and asks the settings about each exported pair, so
  // a secret under any section is noticed, not just the agent's key.
  for (const auto& [section, keys] : *configuration) {
    for (const auto& [key, value] : keys) {
      EXPECT_FALSE(settings.isEncryptedKey(section, key) || settings.isSecretKey(section, key)) << section << "." << key;
    }
  }
}

}  // namespace
}  // namespace Velun::test
