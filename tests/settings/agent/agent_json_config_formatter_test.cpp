// The configuration document, the buffer and tree sources it travels through, and jq reading it.
#include "settings/agent/agent_json_config_formatter.h"

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

#include <unistd.h>

#include <gtest/gtest.h>

#include "settings/store/buffer_source.h"
#include "settings/store/ptree_source.h"
#include "settings/store/settings.h"
#include "settings/validators/settings_schema_validator.h"
#include "../store/settings_test_support.h"

namespace Velun {
namespace {

using test::FakeSource;
using test::makeTree;
namespace pt = boost::property_tree;

// A store with an identity header and the agent's machine-specific lists.
class IdentifiedSettings : public Settings {
 public:
  // The validator is a local object and is gone when the constructor ends, so the registrations
  // have to live on in the store it was given. The tests below depend on that when State and
  // HostIP are left out.
  IdentifiedSettings() {
    SettingsSchemaValidator schema(*this);
    schema.addLocalSection("State");
    schema.addLocalConfigKey("HostIP");
  }
  void getIdentityHeader(Tree& header) const override {
    header.put("name", "Velun Agent");
    header.put("version", "5.8.1");
  }
};

// Runs jq over a text and gives its output.
std::string runJq(const std::string& filter, const std::string& input) {
  // mkstemp replaces the X characters in place, so this must be a writable array and not a pointer
  // to a literal. Afterwards it holds the real name of the file.
  char path[] = "/tmp/velun-jq-XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  // The descriptor served to create the file; the text is written through the name instead.
  close(fd);
  // The stream is a temporary and closes at the end of this statement, so the whole text is on
  // disk before jq starts.
  std::ofstream(path) << input;
  // The filter stands in single quotes, which keeps the shell away from its pipes and double
  // quotes; a filter must therefore hold no single quote. Errors of jq are joined to the output,
  // so a failed run shows up as a mismatch, and the timeout bounds a run that hangs.
  const std::string command = "timeout 10 jq -r '" + filter + "' " + path + " 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::string output;
  char buffer[4096];
  while (pipe && fgets(buffer, sizeof buffer, pipe.get()) != nullptr) output += buffer;
  // The loop above has read the pipe to its end, so the file is no longer needed. The pipe itself
  // is closed by its deleter when the function returns.
  std::remove(path);
  return output;
}

class ConfigDocumentTest : public ::testing::Test {
 protected:
  // The order of these members matters: the formatter takes the settings and the buffer takes the
  // formatter, so each must exist before the next is built, and they are destroyed in reverse.
  IdentifiedSettings settings;
  AgentJSONConfigFormatter formatter{settings};
  BufferSource buffer{formatter};
};

TEST_F(ConfigDocumentTest, WritesTheDocumentThatJqReads) {
  ASSERT_TRUE(buffer.write(makeTree({{"Network", "CacheSizeM", "10"},
                                     {"Config", "HostIP", "10.0.0.5"},
                                     {"Config", "Text", "quote \" back \\ tab\t nl\n é"},
                                     {"State", "AgentID", "machine"}})));
  const std::string text = buffer.str();
  // With -r jq prints a string without quotes and ends it with a newline, hence the "\n" in each
  // expected text.
  EXPECT_EQ(runJq(".APIVersion", text), "2\n");
  EXPECT_EQ(runJq(".Header.name", text), "Velun Agent\n");
  // The value stays a string and does not become a JSON number, since a property tree keeps its
  // values as text.
  EXPECT_EQ(runJq(".Configuration.Network.CacheSizeM | type", text), "string\n");
  EXPECT_EQ(runJq(".Configuration.Network.CacheSizeM", text), "10\n");
  EXPECT_EQ(runJq(".Configuration.Config.Text", text), "quote \" back \\ tab\t nl\n é\n");
  // HostIP was in the tree that was written but is registered as belonging to one machine, so the
  // document leaves it out; the whole State section goes the same way.
  EXPECT_EQ(runJq(".Configuration.Config | has(\"HostIP\")", text), "false\n");
  EXPECT_EQ(runJq(".Configuration | has(\"State\")", text), "false\n");
  // keys_unsorted gives the keys as they stand in the document, where plain keys would sort them
  // and hide a changed order.
  EXPECT_EQ(runJq("keys_unsorted | join(\",\")", text), "APIVersion,Header,Configuration\n");
}

TEST_F(ConfigDocumentTest, ReadsBackWhatItWrote) {
  // The tab must be escaped in JSON and turned back when read, so an equal tree also shows that
  // control characters survive the trip.
  const pt::ptree tree = makeTree({{"Network", "CacheSizeM", "10"}, {"Config", "Delimiter", "\t"}});
  ASSERT_TRUE(buffer.write(tree));
  pt::ptree back;
  ASSERT_TRUE(buffer.read(back, READ_ALL));
  EXPECT_EQ(back, tree);
  // The read consumed the buffer.
  EXPECT_THROW(buffer.read(back, READ_ALL), FormatterException);
}

TEST_F(ConfigDocumentTest, RefusesOtherVersionsAndMissingConfiguration) {
  struct Case {
    const char* document;
    const char* message;
  };
  const std::vector<Case> cases = {
      {R"({"APIVersion": "1", "Configuration": {}})", "Unsupported API version:1"},
      {R"({"APIVersion": "2"})", "No configuration provided"},
      {R"({"APIVersion": "2", )", "JSONFormatter: read: Failed to read json: "},
  };
  for (const auto& testCase : cases) {
    buffer.setText(testCase.document);
    // The tree holds an entry beforehand, so the check after the catch shows that a refused
    // document leaves the caller's tree as it was.
    pt::ptree tree = makeTree({{"Keep", "Me", "1"}});
    try {
      buffer.read(tree, READ_ALL);
      ADD_FAILURE() << testCase.document;
    } catch (const FormatterException& error) {
      // A search from position 0 backwards can match at the start alone, so this is a prefix test.
      // The rest of a parse error comes from the parser and is left open.
      EXPECT_EQ(std::string(error.what()).rfind(testCase.message, 0), 0u) << error.what();
    }
    EXPECT_EQ(tree.get<std::string>("Keep.Me"), "1");
  }
}

TEST_F(ConfigDocumentTest, ADocumentWithoutAVersionFailsWithTheTreesMissingPathError) {
  buffer.setText(R"({"Configuration": {"Config": {"A": "1"}}})");
  pt::ptree tree = makeTree({{"Keep", "Me", "1"}});
  try {
    buffer.read(tree, READ_ALL);
    ADD_FAILURE() << "a document without a version was read";
  } catch (const FormatterException& error) {
    // A missing version leaves the read as ptree_bad_path and not as a FormatterException, so a
    // caller that handles the second one has to handle the first as well.
    ADD_FAILURE() << "a formatter error instead of the missing path: " << error.what();
  } catch (const pt::ptree_bad_path& error) {
    EXPECT_NE(std::string(error.what()).find("APIVersion"), std::string::npos) << error.what();
  }
  EXPECT_EQ(tree.get<std::string>("Keep.Me"), "1");
}

TEST_F(ConfigDocumentTest, AcceptsANumericVersionAndDropsMachineSpecificEntries) {
  // The unquoted 2 is accepted because the tree holds it as the text "2", the same as the quoted
  // form. CheckTime arrives as "600" for the same reason.
  buffer.setText(R"({"APIVersion": 2, "Header": {"x": "y"}, "Configuration": {
      "Config": {"HostIP": "10.1.1.1", "CheckTime": 600},
      "State": {"AgentID": "other machine"}}})");
  pt::ptree tree;
  ASSERT_TRUE(buffer.read(tree, READ_ALL));
  // Equality of the whole tree also shows that the Header is not passed on and that no empty State
  // section is left behind.
  EXPECT_EQ(tree, makeTree({{"Config", "CheckTime", "600"}}));
}

// Machine-specific entries spelled in another case are the same entries to the registry.
TEST_F(ConfigDocumentTest, MachineSpecificEntriesAreDroppedInAnyCase) {
  buffer.setText(R"({"APIVersion": "2", "Configuration": {
      "config": {"hostip": "10.1.1.1", "CheckTime": "600"}, "STATE": {"AgentID": "other machine"}}})");
  pt::ptree tree;
  ASSERT_TRUE(buffer.read(tree, READ_ALL));
  // Dropping ignores case, but what remains keeps the document's spelling: the section is still
  // "config" here.
  EXPECT_EQ(tree, makeTree({{"config", "CheckTime", "600"}}));
}

TEST_F(ConfigDocumentTest, HeaderTextIsTheIdentityAlone) {
  // The header is produced by the formatter directly, without a tree to write and without passing
  // through the buffer.
  const std::string text = formatter.headerText();
  EXPECT_EQ(runJq(".version", text), "5.8.1\n");
  EXPECT_EQ(runJq("has(\"Configuration\")", text), "false\n");
}

TEST_F(ConfigDocumentTest, ExportAndImportTravelThroughTheDocument) {
  FakeSource local(makeTree({{"Config", "X", "exported"}, {"Config", "HostIP", "10.0.0.5"}}), 1);
  settings.addSource(4, &local, "LR", 0);
  ASSERT_TRUE(settings.load());
  ASSERT_TRUE(settings.exportTo(buffer));
  EXPECT_EQ(runJq(".Configuration.Config.X", buffer.str()), "exported\n");
  // jq prints null for a key that is absent, so this means HostIP was left out of the export.
  EXPECT_EQ(runJq(".Configuration.Config.HostIP", buffer.str()), "null\n");

  // A second store stands for the receiving agent. Its X starts as "before", so "exported" at the
  // end can have come from the document alone.
  IdentifiedSettings other;
  FakeSource otherLocal(makeTree({{"Config", "X", "before"}}), 1);
  other.addSource(4, &otherLocal, "LR", 0);
  ASSERT_TRUE(other.load());
  BufferSource incoming(formatter);
  // str() hands out the text without using it up, unlike read, so the buffer can be checked above
  // and still be copied here.
  incoming.setText(buffer.str());
  ASSERT_TRUE(other.importFrom(incoming, true, false));
  // The value is saved and loaded again before the check, so it is shown to have gone through the
  // second store's source and not just through memory.
  ASSERT_TRUE(other.save());
  ASSERT_TRUE(other.load());
  EXPECT_EQ(other.getString("Config", "X"), "exported");
}

TEST(PTreeSourceTest, DescribesItselfAndReplacesTheReadTree) {
  EXPECT_EQ(PTreeSource().describe(), "PTreeSource");
  EXPECT_EQ(PTreeSource(pt::ptree(), "Remote", 0).describe(), "PTreeSource:Remote (ReadOnly)");
  PTreeSource source(makeTree({{"A", "x", "1"}}), "named");
  EXPECT_TRUE(source.getMode());
  pt::ptree tree = makeTree({{"B", "y", "2"}});
  ASSERT_TRUE(source.read(tree, READ_ALL));
  // The B section that the tree held before is gone: this source replaces the tree and does not
  // merge into it.
  EXPECT_EQ(tree, makeTree({{"A", "x", "1"}}));
}

TEST(SettingsSourceTest, BaseWriteRefuses) {
  // The three overrides leave write as the base class has it. A kind of source that does not
  // define write refuses it, even though getMode reports it as writable.
  struct ReadOnlyKind : SettingsSource {
    bool exists() override { return true; }
    bool read(pt::ptree&, int) override { return true; }
    std::string describe() const override { return "kind"; }
  } source;
  EXPECT_TRUE(source.getMode());
  EXPECT_FALSE(source.write(makeTree({{"A", "b", "c"}})));
}

TEST(JSONFormatterTest, TreeThatJsonCannotHoldIsRefused) {
  JSONFormatter formatter;
  pt::ptree tree;
  // A now has a text and, after the next line, a child as well. A JSON value is either a string or
  // an object, so the tree cannot be written, and the failure has to arrive as a
  // FormatterException.
  tree.put("A", "value");
  tree.put("A.B", "child");
  std::ostringstream out;
  EXPECT_THROW(formatter.write(tree, out), FormatterException);
}

// A document from outside is bounded before a tree is built: the parser and every copy and dump
// of a tree descend once per level, so a deep document would end the process on its stack.
TEST_F(ConfigDocumentTest, DocumentsBeyondTheirShapeOrSizeAreRefusedBeforeParsing) {
  // The brackets open inside the root object, which is a level itself. So nested(4) is five levels
  // deep, the smallest depth that is refused.
  auto nested = [](std::size_t depth) {
    std::string text = R"({"APIVersion": "2", "Configuration": {"Config": {"A": "1"}}, "Deep": )";
    text += std::string(depth, '[') + std::string(depth, ']') + "}";
    return text;
  };
  // One byte over the limit: 65537 characters. The cases use it as a value and as a name; the
  // unquoted one drops a character and adds a "1", which keeps the length at 65537.
  const std::string longValue(JSONFormatter::MAX_TEXT_BYTES + 1, 'v');
  // Spaces mean nothing to JSON, but they count towards the size, so a small document followed by
  // this padding is too large.
  const std::string padding(JSONFormatter::MAX_DOCUMENT_BYTES, ' ');
  struct Case {
    std::string document;
    const char* reason;
  };
  // The first case never closes its brackets. It must still be refused for its depth, which shows
  // that the depth check comes before the parser's complaint about syntax.
  const std::vector<Case> cases = {
      {std::string(75 * 1024, '['), "nested deeper than 4 levels"},
      {nested(40000), "nested deeper than 4 levels"},
      {nested(4), "nested deeper than 4 levels"},
      {R"({"APIVersion": "2", "Configuration": {"Config": {"A": ")" + longValue + R"("}}})", "longer than 65536 bytes"},
      {R"({"APIVersion": "2", "Configuration": {"Config": {")" + longValue + R"(": "1"}}})", "longer than 65536 bytes"},
      {R"({"APIVersion": "2", "Configuration": {"Config": {"A": )" + longValue.substr(1) + "1}}}", "longer than 65536 bytes"},
      {R"({"APIVersion": "2", "Configuration": {"Config": {"A": "1"}}})" + padding, "larger than 1048576 bytes"},
  };
  for (const auto& testCase : cases) {
    buffer.setText(testCase.document);
    pt::ptree tree;
    try {
      buffer.read(tree, READ_ALL);
      ADD_FAILURE() << testCase.document.substr(0, 80);
    } catch (const FormatterException& error) {
      EXPECT_NE(std::string(error.what()).find(testCase.reason), std::string::npos) << error.what();
    }
    EXPECT_TRUE(tree.empty());
  }
  // The deepest part of a real document, the header's version ranges, still passes; brackets and
  // braces inside texts are no nesting.
  buffer.setText(R"({"APIVersion": "2", "Header": {"SupportedVersions": [["5.0.0", "5.9.9"]]},
      "Configuration": {"Config": {"A": "[[[[[{{{{{\"]]"}}})");
  pt::ptree tree;
  ASSERT_TRUE(buffer.read(tree, READ_ALL));
  EXPECT_EQ(tree.get<std::string>("Config.A"), "[[[[[{{{{{\"]]");
}

// Names that the registry or the checks would take for another name are not imported: the whole
// document is refused and the writable source keeps what it held.
TEST_F(ConfigDocumentTest, ImportRefusesNamesThatStandForOthers) {
  // The cases cover one name in two spellings (a key and a section), names with a NUL, a carriage
  // return or a dot, empty names, and sections that are a list, a plain text or hold a further
  // level.
  const std::vector<std::string> documents = {
      R"({"APIVersion": "2", "Configuration": {"Config": {"AgentKey": "1234", "agentkey": "0000"}}})",
      R"({"APIVersion": "2", "Configuration": {"Config": {"AgentKey\u0000": "0000"}}})",
      R"({"APIVersion": "2", "Configuration": {"Config": {"Agent\rKey": "0000"}}})",
      R"({"APIVersion": "2", "Configuration": {"Config": {"Config.AgentKey": "0000"}}})",
      R"({"APIVersion": "2", "Configuration": {"Config": {"": "0000"}}})",
      R"({"APIVersion": "2", "Configuration": {"Config": ["0000", "1"]}})",
      R"({"APIVersion": "2", "Configuration": {"Config": {"A": {"B": "1"}}}})",
      R"({"APIVersion": "2", "Configuration": {"Config": {"A": "1"}, "CONFIG": {"B": "2"}}})",
      R"({"APIVersion": "2", "Configuration": {"": {"A": "1"}}})",
      R"({"APIVersion": "2", "Configuration": {"Config": "flat"}})",
  };
  FakeSource local(makeTree({{"Config", "AgentKey", "1234"}}), 1);
  settings.addSource(4, &local, "LR", 0);
  ASSERT_TRUE(settings.load());
  for (const auto& document : documents) {
    BufferSource incoming(formatter);
    incoming.setText(document);
    // A refused document is reported by the return value; no exception reaches the caller of
    // importFrom.
    EXPECT_FALSE(settings.importFrom(incoming, false, false)) << document;
    EXPECT_FALSE(settings.isImportPending());
    // The save would write whatever a refused import had left pending, so the comparison after it
    // proves more than the return value. The same store goes on to the next document.
    ASSERT_TRUE(settings.save());
    EXPECT_EQ(local.tree(), makeTree({{"Config", "AgentKey", "1234"}})) << document;
  }
}

}  // namespace
}  // namespace Velun
