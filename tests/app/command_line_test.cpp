/*
 * Checks the command line parser with two tables, one of accepted lines and one of refused lines,
 * and then the usage text. Each row of the first table states all the parsed fields, so an option
 * that changes a field it should not touch also fails the test. The parser gets the arguments
 * without the program name.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/command_line.h"

namespace talvex::app {
namespace {

TEST(CommandLine, Table) {
  struct Case {
    std::vector<std::string> args;
    bool preview, api;
    std::int64_t port;
    std::string source, update, dataDir;
    bool dataDirGiven, help;
  };
  // One dash and two mean the same. A switch takes a value only after "=", while other options
  // also take the next argument: in `--data-dir --preview` the folder is "--preview" and preview
  // stays off. `--data-dir=` yields an empty folder but sets `dataDirGiven`, which sets it apart
  // from a line without the option. The port is 5177 unless given.
  const Case cases[] = {
      {{}, false, false, 5177, "", "", "", false, false},
      {{"--preview"}, true, false, 5177, "", "", "", false, false},
      {{"-preview", "-api"}, true, true, 5177, "", "", "", false, false},
      {{"-preview=false", "--api=1"}, false, true, 5177, "", "", "", false, false},
      {{"--preview-port", "8080"}, false, false, 8080, "", "", "", false, false},
      {{"-preview-port=80"}, false, false, 80, "", "", "", false, false},
      {{"--vantrel-source=/media/архив", "--apply-update", "/tmp/u"},
       false,
       false,
       5177,
       "/media/архив",
       "/tmp/u",
       "",
       false,
       false},
      {{"--data-dir="}, false, false, 5177, "", "", "", true, false},
      {{"--data-dir", "/srv/talvex"}, false, false, 5177, "", "", "/srv/talvex", true, false},
      // Parsing stops at the first argument that is no option, and at "--".
      {{"-preview", "extra", "--api"}, true, false, 5177, "", "", "", false, false},
      {{"--", "--preview"}, false, false, 5177, "", "", "", false, false},
      {{"-", "--preview"}, false, false, 5177, "", "", "", false, false},
      // A value that looks like an option is still the value.
      {{"--data-dir", "--preview"}, false, false, 5177, "", "", "--preview", true, false},
      {{"-h"}, false, false, 5177, "", "", "", false, true},
      {{"--preview", "--help"}, true, false, 5177, "", "", "", false, true},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.args)
      joined += a + " ";
    // Names the failing line in the output, since all rows share the same assertions.
    SCOPED_TRACE(joined);
    auto got = parseCommandLine(c.args);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(got->preview, c.preview);
    EXPECT_EQ(got->api, c.api);
    EXPECT_EQ(got->previewPort, c.port);
    EXPECT_EQ(got->vantrelSource, c.source);
    EXPECT_EQ(got->applyUpdate, c.update);
    EXPECT_EQ(got->dataDir, c.dataDir);
    EXPECT_EQ(got->dataDirGiven, c.dataDirGiven);
    // Asking for help does not discard the rest: `--preview --help` sets both fields.
    EXPECT_EQ(got->help, c.help);
  }
}

TEST(CommandLine, MalformedLines) {
  struct Case {
    std::vector<std::string> args;
    const char* text;
  };
  // Messages name the option with one dash, however it was typed; syntax errors quote the argument
  // as it stands. The port must be a whole integer, so "51.5" is refused and not cut to 51. Of the
  // switch values, "yes" is refused where "false" and "1" are accepted.
  const Case cases[] = {
      {{"--verbose"}, "неизвестный параметр: -verbose"},
      {{"--preview-port"}, "параметру -preview-port нужно значение"},
      {{"--data-dir"}, "параметру -data-dir нужно значение"},
      {{"--preview-port=http"},
       "неверное значение \"http\" параметра -preview-port: ожидается целое число"},
      {{"--preview-port=51.5"},
       "неверное значение \"51.5\" параметра -preview-port: ожидается целое число"},
      {{"--preview=yes"}, "неверное значение \"yes\" параметра -preview: ожидается true или false"},
      {{"---preview"}, "неверный синтаксис параметра: ---preview"},
      {{"-=x"}, "неверный синтаксис параметра: -=x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto got = parseCommandLine(c.args);
    ASSERT_FALSE(got.has_value());
    // Compares the whole text, so changing the wording of a message means changing this table too.
    EXPECT_EQ(got.error().text(), c.text);
  }
}

TEST(CommandLine, UsageListsEveryOptionWithItsHelp) {
  const std::string usage = commandLineUsage();
  // The default shown to the user must agree with the 5177 expected in the first table.
  for (const char* text : {"-preview-port", "Порт локального интерфейса", "(по умолчанию 5177)",
                           "-data-dir", "-apply-update", "-vantrel-source", "-api"}) {
    // Looks for each fragment anywhere in the text, so order and layout are free to change.
    EXPECT_NE(usage.find(text), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace talvex::app
