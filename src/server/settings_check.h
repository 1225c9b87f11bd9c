// What v6tunneld says of its files before it serves, at start-up and for --check: lines of
// plindor.ini its sections cannot use, files it cannot read (as the account it runs as), and
// access.inf's users that let anyone in or are not what they look like.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server/server_config.h"

namespace v6tunnel {

// Findings of the server's sections ([tunnel-server], [radius], [syslog]) in plindor.ini's
// text, each "path:line: what".
std::vector<std::string> ReviewSettingsText(std::string_view text, const std::string& path);

struct TSettingsFile {
  bool missing = false;  // no file: every value is its default
  int error = 0;         // errno of reading a file that is there
  std::vector<std::string> findings;
};
TSettingsFile ReviewSettingsFile(const std::string& path);

// "cannot read PATH (reason) as user X" with what mends it: for the server itself, the
// group's read right; for --check (`check`) by a user other than root, a run as root.
std::string SettingsReadError(const std::string& path, int error, bool check);

// The users line ("users: PATH: 2 users, 1 realm" or the RADIUS servers) and access.inf's
// findings ("path:line: what"); false when no one can sign in.
bool DescribeAuth(const TServerConfig& config, std::string& text,
                  std::vector<std::string>* findings = nullptr);

struct TCheckInput {
  TServerConfig config;
  std::string stackName, datapathName;
  TSettingsFile settings;
};
// --check: prints what the server would serve and every finding; 0 when all is sound.
int RunCheck(const TCheckInput& input);

}  // namespace v6tunnel
