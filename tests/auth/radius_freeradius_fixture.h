// A real FreeRADIUS for interoperability tests and the benchmark: a copy of the stock
// configuration in a temporary directory, changed to listen on 127.0.0.1 port 1645 only, with
// no proxying, no reject delay, a generated client secret, our vendor's dictionary entry and
// the caller's users file; run in the foreground as the calling user.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "auth/radobj.h"
#include "platform/temp_dir.h"

extern char** environ;

namespace v6tunnel::testing {

class FreeRadius {
 public:
  static constexpr const char* kStockConfig = "/etc/freeradius/3.0";
  static constexpr const char* kVendorName = "Zarvoke";
  static constexpr const char* kExtraInfo = "Zarvoke-Extra-Info";

  // Why no server can be started here (empty when one can).
  static std::string Unavailable() {
    if (Binary().empty()) return "freeradius is not installed (Debian package freeradius)";
    if (!std::ifstream(std::string(kStockConfig) + "/radiusd.conf"))
      return std::string("the stock configuration ") + kStockConfig +
             " is not readable (it is freerad's; run as root)";
    return "";
  }
  static std::string Binary() {
    for (const char* p : {"/usr/sbin/freeradius", "/usr/local/sbin/freeradius"})
      if (access(p, X_OK) == 0) return p;
    return "";
  }

  FreeRadius() : secret_(RandomSecret()) {}
  ~FreeRadius() { Stop(); }
  FreeRadius(const FreeRadius&) = delete;
  FreeRadius& operator=(const FreeRadius&) = delete;

  const std::string& secret() const { return secret_; }
  std::string raddb() const { return dir_ / "raddb"; }
  // The server's output (its debug log when started with debug).
  std::string Log() const { return TempDir::Read(dir_ / "server.log"); }

  // Writes the configuration with these users-file lines and starts the server; empty when it
  // is ready, else what went wrong.
  std::string Start(const std::vector<std::string>& users, bool debug) {
    namespace fs = std::filesystem;
    if (dir_.path().empty()) return "no temporary directory";
    std::error_code ec;
    fs::copy(kStockConfig, raddb(), fs::copy_options::recursive | fs::copy_options::copy_symlinks,
             ec);
    if (ec) return "copying the stock configuration: " + ec.message();
    fs::create_directories(dir_ / "log");
    fs::create_directories(dir_ / "run");

    std::string conf = TempDir::Read(raddb() + "/radiusd.conf");
    const std::pair<const char*, std::string> edits[] = {
        {R"(\nraddbdir = [^\n]*)", "\nraddbdir = " + raddb()},
        {R"(\nlogdir = [^\n]*)", "\nlogdir = " + (dir_ / "log")},
        {R"(\nrun_dir = [^\n]*)", "\nrun_dir = " + (dir_ / "run")},
        {R"(\n(\s*)(user|group) = freerad)", "\n$1#$2 = freerad"},  // stay the calling user
        {R"(\n(\s*)reject_delay = \d+)", "\n$1reject_delay = 0"},
        {R"(\nproxy_requests\s*=\s*yes)", "\nproxy_requests = no"},
    };
    for (const auto& [pattern, replacement] : edits) {
      std::string changed = std::regex_replace(conf, std::regex(pattern), replacement);
      if (changed == conf) return std::string("radiusd.conf: no match for ") + pattern;
      conf = changed;
    }
    Write("radiusd.conf", conf);

    // One virtual server of our own: the stock one refuses user names with blanks (such as
    // the pseudo-users "#exists bob") and runs EAP, which needs the system's certificates.
    for (const auto& e : fs::directory_iterator(raddb() + "/sites-enabled")) fs::remove(e.path());
    fs::remove(raddb() + "/mods-enabled/eap");
    Write("sites-enabled/v6test",
          "server v6test {\n"
          "  listen {\n    type = auth\n    ipaddr = 127.0.0.1\n    port = 1645\n  }\n"
          "  authorize {\n    chap\n    files\n    pap\n  }\n"
          "  authenticate {\n    Auth-Type PAP {\n      pap\n    }\n"
          "    Auth-Type CHAP {\n      chap\n    }\n  }\n"
          "  post-auth {\n    Post-Auth-Type REJECT {\n      ok\n    }\n  }\n"
          "}\n");
    Write("clients.conf", "client v6test {\n  ipaddr = 127.0.0.1\n  secret = \"" + secret_ +
                              "\"\n  require_message_authenticator = no\n}\n");
    Write("dictionary", TempDir::Read(raddb() + "/dictionary") + "\nVENDOR " + kVendorName + " " +
                            std::to_string(VendorNumber) + "\nBEGIN-VENDOR " + kVendorName +
                            "\nATTRIBUTE " + kExtraInfo + " 1 string\nEND-VENDOR " + kVendorName +
                            "\n");
    std::string usersFile;
    for (const auto& line : users) usersFile += line + "\n";
    Write("mods-config/files/authorize", usersFile);

    const std::string binary = Binary(), dirArg = raddb(), log = dir_ / "server.log";
    std::vector<std::string> args = {binary, "-f", "-d", dirArg};
    if (debug) {
      args.push_back("-X");
    } else {
      args.insert(args.end(), {"-l", "stdout"});
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    int rc = posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = -1;
      return "cannot start " + binary;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (Log().find("Ready to process requests") != std::string::npos) return "";
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return "freeradius exited:\n" + Tail(Log());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Stop();
    return "freeradius did not become ready:\n" + Tail(Log());
  }

  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 500; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  static std::string RandomSecret() {
    std::random_device rd;
    std::string s;
    for (int i = 0; i < 24; ++i) s += "0123456789abcdefghijklmnopqrstuvwxyz"[rd() % 36];
    return s;
  }
  static std::string Tail(const std::string& text) {
    return text.size() > 3000 ? text.substr(text.size() - 3000) : text;
  }
  void Write(const std::string& name, const std::string& content) {
    const std::string path = raddb() + "/" + name;
    std::filesystem::remove(path);  // a link in the copy must not write through
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  }

  TempDir dir_;
  std::string secret_;
  pid_t pid_ = -1;
};

}  // namespace v6tunnel::testing
