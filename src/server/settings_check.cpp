/*
 * Judges the settings and sign-in data and puts the outcome into words, for the start-up log and
 * for --check. The settings file is reviewed first, into a TSettingsFile that the caller passes on
 * to RunCheck. RunCheck then prints what would be served, while problems from the file review, the
 * access rights, the certificate and the user data gather in one list that is printed near the end
 * and helps decide the exit status. DescribeAuth serves both the normal start and the check, so
 * both describe the users alike.
 */
#include "server/settings_check.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "auth/authtext.h"
#include "auth/radclnt.h"
#include "config/plinmisc.h"
#include "config/sys_log.h"
#include "config/windosex.h"
#include "platform/privileges.h"
#include "platform/profile_check.h"
#include "server/server_tls.h"
#include "server/startup_checks.h"

namespace v6tunnel {
namespace {

std::string UsersText(std::size_t users, std::size_t realms) {
  return std::to_string(users) + (users == 1 ? " user, " : " users, ") + std::to_string(realms) +
         (realms == 1 ? " realm" : " realms");
}

// The directory must end with a separator, as the name is simply appended.
std::string AccessPath() { return std::string(ProgramDirectory().view()) + "access.inf"; }

// Root judges the files as the account the server will run as; false with the account's
// name when there is none to judge as (not root, or user = root).
bool JudgingAccount(const TServerConfig& config, platform::Account& account) {
  // The tests run left to right, so the account is looked up only for root with another user
  // configured. The uid test also rules out an account that is root under a different name.
  return platform::RunningAsRoot() && config.runAs != "root" &&
         platform::FindAccount(ServiceAccountName(config), account) && account.uid != 0;
}

std::string ReadableHint(const std::string& path, const std::string& group) {
  return "chgrp " + group + " " + path + "; chmod g+r " + path;
}

}  // namespace

// Works on text already read; the path only labels the findings, as in "<path>:12: ...".
std::vector<std::string> ReviewSettingsText(std::string_view text, const std::string& path) {
  const platform::ProfileSectionKeys known[] = {
      {"tunnel-server", TunnelServerKeys()},
      {"radius", RadiusKeys()},
      {"syslog", SyslogKeys()},
  };
  std::vector<std::string> out;
  for (const auto& f : platform::CheckProfileText(text, known))
    out.push_back(path + ":" + std::to_string(f.line) + ": " + f.text);
  return out;
}

// At most one outcome is set: missing, an error number, or findings. A missing file is kept apart
// from an error because the server can run on its defaults.
TSettingsFile ReviewSettingsFile(const std::string& path) {
  TSettingsFile file;
  std::string text;
  const int e = platform::ReadProfileText(path, text);
  if (e == ENOENT) {
    file.missing = true;
  } else if (e != 0) {
    file.error = e;
  } else {
    file.findings = ReviewSettingsText(text, path);
  }
  return file;
}

// Expects a positive errno. Someone running the check without root is told to repeat it as root;
// otherwise the hint names the process's own effective group, the one that needs the read right.
std::string SettingsReadError(const std::string& path, int error, bool check) {
  return "cannot read " + path + " (" + platform::ErrorText(error) + ") as user " +
         platform::CurrentAccountName() +
         (check && !platform::RunningAsRoot()
              ? ": run v6tunneld --check as root, which judges the files as the server's account"
              : ": the server's account must be able to read it (" +
                    ReadableHint(path, platform::GroupName(getegid())) + ")");
}

// True means the data for signing in is there: at least one user in the access file, or a RADIUS
// server and a secret. It does not mean that a RADIUS server has answered. The text is set in
// either case; findings may be null and is filled only for the text method.
bool DescribeAuth(const TServerConfig& config, std::string& text,
                  std::vector<std::string>* findings) {
  if (config.auth == TAuthMethod::Text) {
    const std::string path = AccessPath();
    TAccessReview review;
    if (!TAuthText::Review(review)) {
      text = "users: " + path + " cannot be read";
      return false;
    }
    text = "users: " + path + ": " + UsersText(review.users, review.realms);
    if (findings)
      for (const auto& f : review.findings)
        findings->push_back(path + ":" + std::to_string(f.line) + ": " + f.text);
    // A file that can be read but holds no user still counts as a failure, with "0 users" in the
    // text.
    return review.users > 0;
  }
  LoadRadiusServers();
  std::string servers;
  // Empty slots are skipped, so slots 1 and 3 alone give two addresses with one space between
  // them.
  for (int slot = 1; slot <= 4; ++slot)
    if (IPv4Value server = RadiusServer(slot))
      servers += (servers.empty() ? "" : " ") + std::string(IPv4ToText(server).view());
  text = "users: RADIUS servers " + (servers.empty() ? std::string("(none)") : servers);
  if (servers.empty()) return false;
  if (RadiusSecret().empty()) {
    text += ", but [radius] has no secret";
    return false;
  }
  return true;
}

int RunCheck(const TCheckInput& in) {
  const TServerConfig& config = in.config;
  const std::string path = ConfigPath().str();
  // Starts as a copy of the file's findings; the later steps append to it.
  std::vector<std::string> problems = in.settings.findings;
  std::printf("settings: %s%s\n", path.c_str(),
              in.settings.missing ? " (missing: every value is its default)" : "");
  platform::Account account;
  // Without such an account this whole test of access rights is skipped.
  if (JudgingAccount(config, account)) {
    std::printf("files judged as user %s, the account the server runs as\n", account.name.c_str());
    std::vector<std::string> files;
    if (!in.settings.missing) files.push_back(path);
    if (config.auth == TAuthMethod::Text) files.push_back(AccessPath());
    // A file that does not exist is not a matter of rights, so ENOENT adds nothing here. For
    // "nobody" the advice is a separate account rather than a chgrp, since other programs may run
    // as nobody and would gain the same access.
    for (const std::string& file : files)
      if (int e = platform::OpenableErrorAs(file, account); e != 0 && e != ENOENT)
        problems.push_back("user " + account.name + " cannot read " + file + " (" +
                           platform::ErrorText(e) + "): " +
                           (account.name == "nobody"
                                ? "give the server an account of its own (adduser --system "
                                  "--group v6tunnel) that may read it"
                                : ReadableHint(file, platform::GroupName(account.gid))));
  }
  // The keep-alive is held in milliseconds and cut to whole seconds: 2500 prints as 2.
  std::printf("listen: %s:%u, at most %d sessions, keep-alive %u s\n",
              IPv4ToText(config.listenAddress).c_str(), config.listenPort, config.maxSessions,
              config.keepAliveMs / 1000);
  // UDP port 0 means the same number as the listening port; only when both are 0 does the kernel
  // choose.
  if (!config.udp)
    std::printf("udp: off\n");
  else if (config.udpPort == 0 && config.listenPort == 0)
    std::printf("udp: on, a port of the kernel's choice\n");
  else
    std::printf("udp: on, port %u\n", config.udpPort ? config.udpPort : config.listenPort);
  std::printf("pool: %s/%d\n", IPv6ToText(config.poolPrefix.bytes).c_str(), config.poolLength);
  if (config.prefixPoolLength > 0)
    std::printf("prefix pool: %s/%d, a /%d routed to each user that asks\n",
                IPv6ToText(config.prefixPool.bytes).c_str(), config.prefixPoolLength,
                config.prefixLength);
  // "linux" and "shared" both reach the last text; RunServer has refused unknown names before this
  // point.
  const char* what = in.stackName == "per-session" ? "a kernel interface per tunnel"
                     : in.stackName == "simulated" ? "no interfaces, for load tests"
                                                   : "every tunnel in one shared engine";
  std::printf("stack: %s (%s)\n", in.stackName.c_str(), what);
  std::printf("datapath: %s\n", in.datapathName.c_str());
  std::printf("syslog: %s:%u\n", IPv4ToText(SyslogHost()).c_str(), SyslogPort);
  // Really loads the files, with the rights of whoever runs the check, just as the server reads
  // them before it gives up root.
  const TServerTls tls = LoadServerTls(config, ProgramDirectory().str());
  if (!tls.error.empty())
    std::printf("tls: %s\n", tls.error.c_str());
  else
    std::printf("tls: %s\n", tls.context
                                 ? DescribeServerTls(*tls.context, std::time(nullptr)).c_str()
                                 : "off (no tls-certificate): the dialogue runs in clear");
  problems.insert(problems.end(), tls.warnings.begin(), tls.warnings.end());
  std::string auth;
  // The result is kept apart from the problems, because having no usable sign-in data is not
  // itself added to that list.
  const bool ok = DescribeAuth(config, auth, &problems);
  std::printf("%s\n", auth.c_str());
  for (const std::string& p : problems) std::printf("warning: %s\n", p.c_str());
  // The first match wins, so the gravest outcome is the one printed: no sign-in, then an unusable
  // certificate, then mere findings.
  if (!ok)
    std::printf("no user can sign in\n");
  else if (!tls.error.empty())
    std::printf("the server would not start: its TLS certificate cannot be used\n");
  else if (!problems.empty())
    std::printf("%zu %s to mend\n", problems.size(), problems.size() == 1 ? "finding" : "findings");
  else
    std::printf("settings are sound\n");
  // A single warning is enough for status 1. The TLS error is tested by itself because only the
  // certificate's warnings were added to the problems.
  return ok && problems.empty() && tls.error.empty() ? 0 : 1;
}

}  // namespace v6tunnel
