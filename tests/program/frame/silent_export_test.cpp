// The silent-install export over the simulated registry and service manager: the file read back by
// Python's INI reader and decrypted with the cryptography package, the values it leaves out, the
// passwords asked, and where the text goes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <boost/property_tree/ptree.hpp>

#include "../../support/log_capture.h"
#include "../../support/run_command.h"
#include "../../support/sim_host.h"
#include "constants/security_constants.h"
#include "program/frame/silent_export.h"
#include "settings/store/registry_source.h"
#include "settings/agent/windows_agent_configuration.h"
#include "win/error.h"
#include "win/file_system.h"
#include "win/registry.h"
#include "win/service_control.h"

namespace Velun {
namespace {

// Runs the silent-install export on seeded settings and checks the file or the console text it
// leaves. A test writes registry values, and a service account where passwords matter, then calls
// runExport with a ScriptedConsole that feeds the typed lines and records the output and the echo
// switches. The two round-trip tests then compare the values a Python script recovers with those
// seeded. The simulated host is shared state: the fixture resets it first, so seeding belongs
// between that reset and the export.
const std::string kLocalKey = "SOFTWARE\\Kovarent\\AuditService";

// Plays the administrator at the prompts. The lines are used up in order, and an empty queue
// stands for the end of the input, so a test that expects no prompt passes no lines and a stray
// prompt then fails to read.
class ScriptedConsole : public SilentExportConsole {
 public:
  explicit ScriptedConsole(std::deque<std::string> lines) : lines_(std::move(lines)) {}
  std::ostream& out() override { return out_; }
  // strncpy writes no NUL when the line fills the buffer, hence the explicit one in the last byte;
  // size must be at least 1 for that. The rest of a longer line is lost, because the whole line
  // leaves the queue.
  bool readLine(char* buffer, std::size_t size) override {
    if (lines_.empty()) return false;
    std::strncpy(buffer, lines_.front().c_str(), size - 1);
    buffer[size - 1] = '\0';
    lines_.pop_front();
    return true;
  }
  // Switching echo off and on again once gives "off on ", with the trailing space the tests
  // compare.
  void echo(bool on) override { echoes_ += on ? "on " : "off "; }
  std::string text() const { return out_.str(); }
  const std::string& echoes() const { return echoes_; }

 private:
  std::deque<std::string> lines_;
  std::ostringstream out_;
  std::string echoes_;
};

// Creates the key when it is missing and stores exactly the bytes given, so the caller decides
// whether a text carries its NUL. A failed ASSERT leaves only this helper and not the test that
// called it, though the test is still marked as failed.
void setValue(const std::string& key, const std::string& name, win::DWORD type, const void* data, std::size_t size) {
  win::UniqueHkey handle;
  ASSERT_EQ(win::RegCreateKeyExA(win::HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, win::KEY_ALL_ACCESS, nullptr,
                                 handle.put(), nullptr),
            win::ERROR_SUCCESS);
  ASSERT_EQ(win::RegSetValueExA(handle.get(), name.c_str(), 0, type, static_cast<const win::BYTE*>(data),
                                static_cast<win::DWORD>(size)),
            win::ERROR_SUCCESS);
}
// The extra byte stores the terminating NUL along with the text.
void setText(const std::string& section, const std::string& name, const std::string& text) {
  setValue(kLocalKey + "\\" + section, name, win::REG_SZ, text.c_str(), text.size() + 1);
}
void setNumber(const std::string& section, const std::string& name, win::DWORD number) {
  setValue(kLocalKey + "\\" + section, name, win::REG_DWORD, &number, sizeof(number));
}

// Settings as an administrator leaves them: a destination with a token key (stored encrypted
// under the agent key once the agent has saved), machine values, and values the file cannot hold.
void seedSettings() {
  setText("Network", "Destination1Host", "collector.example");
  setNumber("Network", "Destination1SocketType", 3);
  setText("Network", "Destination1TLSAuthKey", "firstKey1");
  {
    // The load and save have to follow the token key, since the save is what replaces its plain
    // text in the registry.
    WindowsAgentConfiguration settings;
    RegistrySource local(kLocalKey, 1);
    settings.addSource(4, &local, "LR", 0);
    ASSERT_TRUE(settings.load());
    ASSERT_TRUE(settings.save());
  }
  // These values go in after the save, so the agent has not rewritten them and the export meets
  // them as they stand here.
  setText("Config", "HostGUID", "{1234}");
  setText("Config", "Clientname", "HOST1");
  setNumber("Config", "Installed", 1);
  setText("Config", "A", "plain");
  setText("Config", "A2", "digit");
  // Copied as it is, this value would end its line at the CR LF, open a section [Injected] and,
  // with the closing quote of the file, leave a complete Evil="1" in it. The export has to leave
  // the whole value out.
  setText("Config", "Broken", "x\"\r\n[Injected]\nEvil=\"1");
  setText("Config", "Quoted", "say \"hi\"");
  // The literal adds its own NUL, so the 9 bytes are one, NUL, two, NUL, NUL: the double NUL that
  // ends a list of strings.
  const char multi[] = "one\0two\0";
  setValue(kLocalKey + "\\Config", "Multi", win::REG_MULTI_SZ, multi, sizeof(multi));
  setValue(kLocalKey + "\\Config", "Blob", win::REG_BINARY, "\x01\x02", 2);
  // Unlike Broken, this value stays in the file with its line breaks taken out, so the two lines
  // run together.
  setText("AdvObjective", "AdvObjective1", "first line\r\nsecond line\n");
}

// The account decides whether the export has a password to ask for. The password set here differs
// from the one a test types later, so the one found in the file can only come from the prompt.
void installService(const char* account) {
  const win::SC_HANDLE manager = win::OpenSCManagerA(nullptr, nullptr, win::SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(manager, nullptr);
  const win::SC_HANDLE service =
      win::CreateServiceA(manager, "VELUN", "Velun", win::SERVICE_ALL_ACCESS, win::SERVICE_WIN32_OWN_PROCESS,
                          win::SERVICE_AUTO_START, win::SERVICE_ERROR_NORMAL, "\"C:\\Program Files\\Velun\\velun.exe\"",
                          nullptr, nullptr, nullptr, account, "secret");
  ASSERT_NE(service, nullptr) << win::GetLastError();
  win::CloseServiceHandle(service);
  win::CloseServiceHandle(manager);
}

// The arguments are taken by value because argv needs writable text. Its pointers reach into these
// strings, which therefore have to stay unchanged until the export returns.
bool runExport(std::vector<std::string> args, ScriptedConsole& console) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  return runSilentInstallExport(static_cast<int>(argv.size()), argv.data(), 1, console);
}

// Takes the text from the end of the label to the end of its line. With the 26-character label at
// 0 and the newline at 29, the key has 29 - 0 - 26 = 3 characters. Without the label the result is
// empty.
std::string installationKeyOf(const std::string& console) {
  const std::string label = "Your Installation Key is: ";
  const auto at = console.find(label);
  if (at == std::string::npos) return {};
  return console.substr(at + label.size(), console.find('\n', at) - at - label.size());
}

// The export writes real files below the native path of C:\export, so the folder is made anew for
// each test and removed with its content afterwards.
class SilentExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::resetSimHost();
    std::filesystem::create_directories(win::toNativePath("C:\\export"));
  }
  void TearDown() override { std::filesystem::remove_all(win::toNativePath("C:\\export")); }

  // The agent key the local settings hold now.
  static std::string liveAgentKey() {
    WindowsAgentConfiguration settings;
    RegistrySource local(kLocalKey, 1);
    settings.addSource(4, &local, "LR", 0);
    if (!settings.load()) {
      // ASSERT macros return nothing and so cannot be used in a function with a result; the
      // failure is recorded and an empty key returned.
      ADD_FAILURE() << "the local settings did not load";
      return {};
    }
    return settings.getString("Config", "AgentKey");
  }
};

// The installer's forms: the service password under the key made from the encryption password
// with the default IV, the encryption password from the printed key, the settings' secrets under
// the fresh agent key that the file carries, which is why the file is its owner's alone.
TEST_F(SilentExportTest, TheInstallerRecoversEverySecretFromTheFileAndTheInstallationKey) {
  seedSettings();
  // Read before the export, to be compared with the key the file carries.
  const std::string liveKey = liveAgentKey();
  installService("CORP\\svc-velun");
  const std::string folder = "D:\\Apps\\Velun\\";
  setValue("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Velun_is1", "InstallLocation", win::REG_SZ,
           folder.c_str(), folder.size() + 1);
  // The 43 bytes have to come back whole, so a password cut at 32 bytes would show up in the
  // comparison below.
  const std::string password = "An encryption password longer than 32 bytes";
  // An empty encryption password would seal the secrets under a key anyone can make: asked again.
  ScriptedConsole console({"\n", "\r\n", "first try\n", "second try\n", password + "\n", password + "\r\n",
                           "S3rvice pass\n", "S3rvice pass\n"});
  test::LogCapture log;
  ASSERT_TRUE(runExport({"velun", "-x", "C:\\export\\out.ini"}, console));

  const std::filesystem::path file = win::toNativePath("C:\\export\\out.ini");
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const std::string printed = console.text();
  // "first try" and "second try" cause this message. The last pair differs only in its line
  // ending, LF against CR LF, and has to count as equal.
  EXPECT_NE(printed.find("Passwords did not match"), std::string::npos);
  EXPECT_NE(printed.find("The password may not be empty"), std::string::npos);
  EXPECT_NE(printed.find("Please enter the Service Account password for CORP\\svc-velun: "), std::string::npos);
  // Echo goes off once before the first prompt and on once after the last, however many times a
  // password is asked again.
  EXPECT_EQ(console.echoes(), "off on ");
  std::ifstream in(file);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find(password), std::string::npos);
  EXPECT_EQ(text.find("S3rvice pass"), std::string::npos);
  EXPECT_EQ(text.find("firstKey1"), std::string::npos);
  // A2 comes first, which is the order of the whole lines: '2' (0x32) sorts below '=' (0x3D).
  // Sorting by name alone would put A first.
  EXPECT_NE(text.find("A2=\"digit\"\nA=\"plain\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("AdvObjective1=\"first linesecond line\"\n"), std::string::npos) << text;

  // The script takes its arguments by position. 2>&1 brings a Python error into the same text,
  // where it fails to parse as JSON and is printed by the FAIL below.
  const std::string json = test::runCommand(
      "/usr/bin/python3 " VELUN_TEST_SOURCE_DIR "/tests/program/frame/silent_install_read.py " + file.string() + " " +
      installationKeyOf(printed) + " " + TEXT_SILENT_EXPORT_KEY_CONSTANT + " " + TEXT_SILENT_INSTALLATION_KEY_CONSTANT +
      " " + TEXT_KEY_DERIVATION_CONSTANT + " " + TEXT_AES_ASSOCIATED_DATA + " " + TEXT_AES_DEFAULT_IV + " 2>&1");
  boost::json::object read;
  try {
    read = boost::json::parse(json).as_object();
  } catch (const std::exception&) {
    FAIL() << json;
  }
  EXPECT_EQ(read["encryption_password"].as_string(), password);
  EXPECT_EQ(read["service_password"].as_string(), "S3rvice pass");
  EXPECT_EQ(read["tls_auth_key"].as_string(), "firstKey1");
  EXPECT_EQ(read["agent_key"].as_string().size(), 64u);
  EXPECT_NE(read["agent_key"].as_string(), liveKey) << "never the live key";
  EXPECT_EQ(read["account"].as_string(), "CORP\\svc-velun");
  EXPECT_EQ(read["dir"].as_string(), "D:\\Apps\\Velun\\");
  // The sections in the file's order; a value's text never opened one of its own.
  std::vector<std::string> sections;
  for (const auto& name : read["sections"].as_array()) sections.emplace_back(name.as_string());
  // Only the first five sections have a fixed order here; more may follow them.
  EXPECT_EQ(std::vector<std::string>(sections.begin(), sections.begin() + 5),
            (std::vector<std::string>{"Setup", "Service", "Config", "Network", "AdvObjective"}));
  EXPECT_EQ(std::find(sections.begin(), sections.end(), "Injected"), sections.end()) << json;
  auto& config = read["config"].as_object();
  // Seeded as 1, but the file has to say 0.
  EXPECT_EQ(config["Installed"].as_string(), "0");
  // The outer quotes are those of the file, the inner ones belong to the value and are not
  // escaped.
  EXPECT_EQ(config["Quoted"].as_string(), "\"say \"hi\"\"");
  // Two machine values, one with a harmful line break, two of types the file cannot hold, and the
  // name that Broken would have brought in.
  for (const char* absent : {"HostGUID", "Clientname", "Broken", "Multi", "Blob", "Evil"}) {
    EXPECT_FALSE(config.contains(absent)) << absent;
  }
  EXPECT_TRUE(log.contains("Config] Broken left out"));
  EXPECT_TRUE(log.contains("Config] Multi left out: values of type 7"));
  EXPECT_TRUE(log.contains("Export complete."));
}

// LocalSystem has no password to carry: nothing is asked, so a scripted export runs through, and
// the file (its owner's alone, as for any account) carries the fresh agent key under which its
// secrets are encrypted.
TEST_F(SilentExportTest, LocalSystemAsksNothingAndTheInstallerStillRecoversItsSecrets) {
  seedSettings();
  setText("Log", "LogFileToBeMonitored1", "C:\\logs\\app.log");
  const std::string liveKey = liveAgentKey();
  ScriptedConsole console({});  // a prompt would meet the end of the input and fail the export
  test::LogCapture log;
  ASSERT_TRUE(runExport({"velun", "-x", "C:\\export\\local.ini"}, console));
  const std::string printed = console.text();
  EXPECT_EQ(printed.find("Please enter"), std::string::npos);
  EXPECT_EQ(printed.find("Installation Key"), std::string::npos);
  EXPECT_EQ(console.echoes(), "");

  const std::filesystem::path file = win::toNativePath("C:\\export\\local.ini");
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::ifstream in(file);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // No service is installed in this test, and the export then falls back to LocalSystem with an
  // empty password.
  EXPECT_NE(text.find("[Service]\nAccount=\"LocalSystem\"\nPassword=\"\"\n"), std::string::npos) << text;
  // The backslash before the closing quote is part of the folder and escapes nothing.
  EXPECT_NE(text.find("Dir=\"C:\\Program Files\\Velun\\\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[Log]\nLogFileToBeMonitored1=\"C:\\logs\\app.log\"\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("firstKey1"), std::string::npos);
  // Checked first so that the search below looks for a full key: an empty one would be found in
  // any text.
  ASSERT_EQ(liveKey.size(), 64u);
  EXPECT_EQ(text.find(liveKey), std::string::npos) << "never the live key";
  // Both lookups fail on this host and are logged, yet the export succeeds with its default folder
  // and account.
  EXPECT_TRUE(log.contains("Unable to query the Install Location"));
  EXPECT_TRUE(log.contains("Unable to connect to Service: Velun"));

  // With no installation key printed, "-" fills its place and keeps the constants after it in
  // position.
  const std::string json = test::runCommand(
      "/usr/bin/python3 " VELUN_TEST_SOURCE_DIR "/tests/program/frame/silent_install_read.py " + file.string() + " - " +
      TEXT_SILENT_EXPORT_KEY_CONSTANT + " " + TEXT_SILENT_INSTALLATION_KEY_CONSTANT + " " +
      TEXT_KEY_DERIVATION_CONSTANT + " " + TEXT_AES_ASSOCIATED_DATA + " " + TEXT_AES_DEFAULT_IV + " 2>&1");
  boost::json::object read;
  try {
    read = boost::json::parse(json).as_object();
  } catch (const std::exception&) {
    FAIL() << json;
  }
  EXPECT_EQ(read["tls_auth_key"].as_string(), "firstKey1");
  EXPECT_EQ(read["service_password"].as_string(), "");
}

// Both ways of naming a file work, joined to the switch or as the next argument. A following
// switch is not taken for a file name, and a file that cannot be created sends the text to the
// console; the export succeeds in all four cases.
TEST_F(SilentExportTest, WhereTheTextGoes) {
  struct Case {
    std::vector<std::string> args;
    std::string file;  // empty: the console
  };
  const Case cases[] = {
      {{"velun", "-xC:\\export\\joined.ini"}, "C:\\export\\joined.ini"},
      {{"velun", "-x", "C:\\export\\next.ini"}, "C:\\export\\next.ini"},
      {{"velun", "-x", "-d"}, ""},
      {{"velun", "-x", "C:\\no such folder\\out.ini"}, ""},
  };
  for (const Case& c : cases) {
    ScriptedConsole console({});
    ASSERT_TRUE(runExport(c.args, console)) << c.args[1];
    // The opening lines of the export serve as the sign that the text went to the console.
    const bool onConsole = console.text().find("[Setup]\nLang=default\n") != std::string::npos;
    EXPECT_EQ(onConsole, c.file.empty()) << c.args.back();
    if (!c.file.empty()) {
      EXPECT_TRUE(std::filesystem::exists(win::toNativePath(c.file))) << c.file;
    }
  }
}

// Feeds raw registry bytes as the install location. The folder is used when it is a text of one
// line, with or without its NUL; a number, an overlong text or one with a line break gives the
// default folder as a whole, never a shortened value.
TEST_F(SilentExportTest, TheInstallFolderComesFromAReadableUninstallRecordOnly) {
  const std::string record = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Velun_is1";
  const std::string fallback = "Dir=\"C:\\Program Files\\Velun\\\"\n";
  // The length is given because the constructor would otherwise stop at the first NUL and keep one
  // byte of the four.
  const std::string number("\x07\0\0\0", 4);
  struct Case {
    const char* what;
    win::DWORD type;
    std::string data;  // the value's bytes as stored
    std::string dir;
  };
  const Case cases[] = {
      {"a folder", win::REG_SZ, std::string("E:\\Velun\0", 9), "Dir=\"E:\\Velun\"\n"},
      {"a folder without its NUL", win::REG_SZ, "E:\\Velun", "Dir=\"E:\\Velun\"\n"},
      {"a number", win::REG_DWORD, number, fallback},
      {"a text longer than the buffer", win::REG_SZ, std::string(1100, 'x'), fallback},
      {"a text with a line break", win::REG_SZ, std::string("E:\\V\r\n[X]\0", 10), fallback},
  };
  for (const Case& c : cases) {
    // Takes away the record of the case before. With no service installed nothing is asked, so the
    // empty script is enough.
    test::resetSimHost();
    setValue(record, "InstallLocation", c.type, c.data.data(), c.data.size());
    ScriptedConsole console({});
    ASSERT_TRUE(runExport({"velun", "-x"}, console)) << c.what;
    EXPECT_NE(console.text().find(c.dir), std::string::npos) << c.what << "\n" << console.text();
  }
}

// The first password is read, and the request to repeat it meets the end of the input. The export
// has to fail, switch echo back on and leave no file behind, not even an empty one.
TEST_F(SilentExportTest, InputEndingBeforeThePasswordsWritesNothing) {
  installService("CORP\\svc-velun");
  ScriptedConsole console({"only once\n"});
  EXPECT_FALSE(runExport({"velun", "-x", "C:\\export\\out.ini"}, console));
  EXPECT_EQ(console.echoes(), "off on ");
  EXPECT_TRUE(std::filesystem::is_empty(win::toNativePath("C:\\export")));
}

}  // namespace
}  // namespace Velun
