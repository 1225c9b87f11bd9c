// The manual pages list every option the programs' help names and every key their readers
// accept: a key added to a reader's table without its entry fails here.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <string>

#include "auth/radclnt.h"
#include "config/sys_log.h"
#include "headless/profile.h"
#include "program_fixture.h"
#include "server/server_config.h"

namespace v6tunnel::testing {
namespace {

struct ManPage {
  std::set<std::string> items;  // words of the item headers (the line after .TP)
  std::set<std::string> bold;   // words of .B lines
};

std::set<std::string> Words(const std::string& line) {
  std::set<std::string> words;
  const std::regex word("-{0,2}[A-Za-z0-9][A-Za-z0-9-]*");
  for (auto it = std::sregex_iterator(line.begin(), line.end(), word); it != std::sregex_iterator();
       ++it)
    words.insert(it->str());
  return words;
}

ManPage ReadPage(const std::string& name) {
  std::ifstream in(std::string(V6_MAN_DIR) + "/" + name);
  EXPECT_TRUE(in) << name;
  ManPage page;
  std::string line;
  bool item = false;
  while (std::getline(in, line)) {
    // Roff's escapes: "\-" is a minus, "\fI" and the like switch fonts.
    line = std::regex_replace(line, std::regex(R"(\\-)"), "-");
    line = std::regex_replace(line, std::regex(R"(\\f[A-Z])"), " ");
    const bool isBold = line.rfind(".B ", 0) == 0 || line.rfind(".BR ", 0) == 0;
    if (item) page.items.merge(Words(line.substr(line.find(' ') + 1)));
    if (isBold) page.bold.merge(Words(line.substr(line.find(' ') + 1)));
    item = line == ".TP";
  }
  return page;
}

// The options a program's --help names.
std::set<std::string> HelpOptions(const std::string& program) {
  const ProgramRun run = RunProgram({program, "--help"});
  EXPECT_EQ(run.status, 0);
  std::set<std::string> options;
  const std::regex option("(^|[ \\[(|])(--?[A-Za-z][A-Za-z-]*)");
  for (auto it = std::sregex_iterator(run.out.begin(), run.out.end(), option);
       it != std::sregex_iterator(); ++it)
    options.insert((*it)[2].str());
  EXPECT_FALSE(options.empty()) << run.out;
  return options;
}

void ExpectItems(const ManPage& page, const std::set<std::string>& want, const char* what) {
  for (const std::string& w : want) EXPECT_TRUE(page.items.count(w)) << what << " " << w;
}

TEST(ManPages, V6tunneldListsEveryOptionAndKey) {
  const ManPage page = ReadPage("v6tunneld.8");
  ExpectItems(page, HelpOptions(V6TUNNELD_PATH), "option");
  const auto keys = TunnelServerKeys();
  ExpectItems(page, std::set<std::string>(keys.begin(), keys.end()), "[tunnel-server] key");
  for (auto table : {RadiusKeys(), SyslogKeys()})
    for (const char* key : table) EXPECT_TRUE(page.bold.count(key)) << key;
}

TEST(ManPages, V6tunnelUpListsEveryOptionAndProfileKey) {
  const ManPage page = ReadPage("v6tunnel-up.1");
  ExpectItems(page, HelpOptions(V6TUNNEL_UP_PATH), "option");
  const auto keys = ProfileKeys();
  ExpectItems(page, std::set<std::string>(keys.begin(), keys.end()), "profile key");
}

}  // namespace
}  // namespace v6tunnel::testing
