// A real FreeRADIUS for interoperability tests and the benchmark: a copy of the stock
// configuration in a temporary directory, changed to listen on port 1645 (the client's fixed
// port) of a loopback address of its own, so that runs side by side never meet, with no
// proxying, no reject delay, a generated client secret, our vendor's dictionary entry and the
// caller's users file; run in the foreground as the calling user, and killed with the thread
// that started it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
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

  FreeRadius() : secret_(RandomSecret()), address_(RandomLoopback()) {}
  ~FreeRadius() { Stop(); }
  FreeRadius(const FreeRadius&) = delete;
  FreeRadius& operator=(const FreeRadius&) = delete;

  const std::string& secret() const { return secret_; }
  // The loopback address the server listens on (port 1645).
  const std::string& address() const { return address_; }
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
          "  listen {\n    type = auth\n    ipaddr = " +
              address_ +
              "\n    port = 1645\n  }\n"
              "  authorize {\n    chap\n    files\n    pap\n  }\n"
              "  authenticate {\n    Auth-Type PAP {\n      pap\n    }\n"
              "    Auth-Type CHAP {\n      chap\n    }\n  }\n"
              "  post-auth {\n    Post-Auth-Type REJECT {\n      ok\n    }\n  }\n"
              "}\n");
    Write("clients.conf", "client v6test {\n  ipaddr = 127.0.0.0/8\n  secret = \"" + secret_ +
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
    // Everything the child needs is made before the fork: it only opens, dups and execs.
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);  // no server outlives a killed test
      if (getppid() != parent) _exit(127);
      const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (out < 0 || in < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(127);
      execve(binary.c_str(), argv.data(), environ);
      _exit(127);
    }
    if (pid_ < 0) {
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
  // 127.100.0.1 to 127.199.254.254: the chance that two runs pick the same is tiny.
  static std::string RandomLoopback() {
    std::random_device rd;
    return "127." + std::to_string(100 + rd() % 100) + "." + std::to_string(rd() % 255) + "." +
           std::to_string(1 + rd() % 254);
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
  std::string address_;
  pid_t pid_ = -1;
};

}  // namespace v6tunnel::testing
