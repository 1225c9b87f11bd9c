/*
 * Reads a connection profile into a THeadlessProfile and refuses it with a reason at the first
 * thing wrong. LoadProfile reads the file with its ownership and mode checks, has ParseProfile
 * check the text and fill the fields, and then fetches the password from its own file if the
 * profile names one. Keys left out keep the defaults of the struct, so parsing must start from a
 * fresh one. The last two functions map between a profile's name and its path.
 */
#include "headless/profile.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "client/routed_prefix.h"
#include "client/tls_policy.h"
#include "crypto/encrypt.h"
#include "platform/private_file.h"
#include "platform/profile.h"
#include "platform/profile_check.h"
#include "platform/service.h"
#include "util/strstuff.h"

namespace v6tunnel {
namespace {

constexpr char kSection[] = "tunnel";
// ParseProfile checks the section against this list, so a key it reads must also stand here or
// profiles that use it are refused.
constexpr const char* kProfileKeys[] = {
    "server",      "username",  "password",  "password-file", "retry-min", "retry-max",
    "retry-reset", "keepalive", "transport", "datapath",      "lan",       "lan-dns",
    "tls",         "tls-pin",
};
constexpr std::size_t kFileMax = 64 * 1024;

// An absent key is no error and leaves value as it was, which is how the defaults stay in force.
bool ReadNumber(std::string_view text, const char* key, double low, double high, double& value,
                std::string& error) {
  auto found = platform::ProfileLookup(text, kSection, key);
  if (!found) return true;
  const std::string& s = *found;
  char* end = nullptr;
  errno = 0;
  double v = s.empty() ? 0 : std::strtod(s.c_str(), &end);
  // The empty text is tested first because end is then still null. *end refuses trailing
  // characters, as in "5s", and errno a number out of double's range. The range is tested in the
  // negated form so that "nan", which strtod accepts, fails too.
  if (s.empty() || errno != 0 || *end != '\0' || !(v >= low && v <= high)) {
    error = std::string("\"") + key + "\" must be a number of seconds from " +
            std::to_string(static_cast<int>(low * 1000)) + " ms to " +
            std::to_string(static_cast<long>(high)) + " s, not \"" + s + "\"";
    return false;
  }
  value = v;
  return true;
}

// The mask drops the file type and keeps the permission bits with set-uid, set-gid and sticky: a
// regular file open to reading prints as "0644".
std::string ModeText(unsigned mode) {
  char m[16];
  std::snprintf(m, sizeof m, "%04o", mode & 07777u);
  return m;
}

// Reads a profile or password file, which must be the private file of root or of the user
// running the program.
bool ReadSmallFile(const std::string& path, std::string& text, std::string& error) {
  using R = platform::PrivateFileRead;
  const R r = platform::ReadPrivateFile(path, kFileMax, &text);
  const std::string owners = "root or the user running the program (uid " +
                             std::to_string(platform::EffectiveUser()) + ")";
  // Every kind but kOk sets the error and leaves the switch for the common false below.
  switch (r.kind) {
    case R::kOk:
      return true;
    case R::kSystem:
      error = path + ": " + std::strerror(r.error);
      break;
    case R::kNotRegular:
      error = path + ": not a regular file";
      break;
    case R::kOwner:
      error = path + ": owned by user " + std::to_string(r.owner) + ", not by " + owners;
      break;
    case R::kMode:
      error = path + ": readable or writable by other users (mode " + ModeText(r.mode) +
              "); allow its owner only: chmod 600 " + path;
      break;
    case R::kDirOwner:
      error = path + ": the directory " + r.path + " above it is owned by user " +
              std::to_string(r.owner) + ", not by " + owners;
      break;
    case R::kDirMode:
      error = path + ": the directory " + r.path + " above it is writable by other users (mode " +
              ModeText(r.mode) + "); chmod go-w " + r.path;
      break;
    case R::kTooLarge:
      error = path + ": too large";
      break;
  }
  return false;
}

// "lan": an interface name; "lan-dns": up to 8 unicast IPv6 addresses, blank-separated, and
// only beside "lan".
bool ReadLan(const std::optional<std::string>& lan, const std::optional<std::string>& dns,
             THeadlessProfile& p, std::string& error) {
  if (lan) {
    // Linux interface names have at most 15 bytes, as their buffer of 16 includes the final zero.
    // "." and ".." are refused along with "/", which matters because interface names also serve as
    // directory names under /proc/sys.
    bool ok = !lan->empty() && lan->size() < 16 && *lan != "." && *lan != "..";
    for (char c : *lan) ok = ok && c > ' ' && c < 0x7F && c != '/' && c != ':';
    if (!ok) {
      error = "\"lan\" must be an interface name, not \"" + *lan + "\"";
      return false;
    }
    p.lan = *lan;
  }
  if (!dns) return true;
  if (!lan) {
    error = "\"lan-dns\" needs \"lan\", the interface to announce it on";
    return false;
  }
  ShortString rest(*dns), word;
  for (TakeWord(rest, word); !word.empty(); TakeWord(rest, word)) {
    IPv6Address a;
    // A first byte of 0xFF marks a multicast address, and the all-zero address is the unspecified
    // one. The size is tested before the push, so the ninth address is the one refused.
    if (!ParseIPv6Text(word.view(), a) || a.bytes[0] == 0xFF || a == IPv6Address{} ||
        p.lanDns.size() == 8) {
      error = "\"lan-dns\" must be up to 8 unicast IPv6 addresses, not \"" + word.str() + "\"";
      return false;
    }
    p.lanDns.push_back(a);
  }
  return true;
}

}  // namespace

std::span<const char* const> ProfileKeys() noexcept { return kProfileKeys; }

// Writes into p as it goes, so p may be half filled after a failure, and DNS servers are appended
// to those it already holds.
bool ParseProfile(std::string_view text, THeadlessProfile& p, std::string& error) {
  const platform::ProfileSectionKeys known[] = {{kSection, kProfileKeys}};
  if (auto found = platform::CheckProfileText(text, known); !found.empty()) {
    error = "line " + std::to_string(found[0].line) + ": " + found[0].text;
    return false;
  }
  auto get = [&](const char* key) { return platform::ProfileLookup(text, kSection, key); };
  auto server = get("server");
  auto username = get("username");
  // The server must not be empty, while an empty username is accepted as long as the key is there.
  if (!server || server->empty()) {
    error = "section [tunnel] needs \"server\"";
    return false;
  }
  if (!username) {
    error = "section [tunnel] needs \"username\"";
    return false;
  }
  p.server = *server;
  p.username = *username;
  auto scrambled = get("password");
  auto file = get("password-file");
  if (scrambled && file) {
    error = "section [tunnel] has both \"password\" and \"password-file\": keep one";
    return false;
  }
  // An empty "password-file" counts as missing; LoadProfile relies on this when it looks at the
  // path's first character.
  if (!scrambled && (!file || file->empty())) {
    error =
        "section [tunnel] needs \"password\" (from v6tunnel-up --scramble) or \"password-file\"";
    return false;
  }
  // Tested before Unscramble, so that a password typed in clear is reported here instead of being
  // turned into a wrong one.
  if (scrambled && !LooksScrambled(ShortString(*scrambled))) {
    error =
        "section [tunnel]: \"password\" is not the output of v6tunnel-up --scramble (a password "
        "in clear?): store what --scramble prints, or use \"password-file\"";
    return false;
  }
  p.hasPassword = scrambled.has_value();
  p.password = scrambled ? std::string(Unscramble(ShortString(*scrambled)).view()) : std::string();
  p.passwordFile = file ? *file : std::string();
  // Stops at the first bad number, so the error names that key.
  if (!ReadNumber(text, "retry-min", 0.01, 3600, p.retryMin, error) ||
      !ReadNumber(text, "retry-max", 0.01, 86400, p.retryMax, error) ||
      !ReadNumber(text, "retry-reset", 0.01, 86400, p.retryReset, error) ||
      !ReadNumber(text, "keepalive", 0.1, 3600, p.keepalive, error))
    return false;
  if (auto transport = get("transport")) p.transport = *transport;
  if (auto datapath = get("datapath")) {
    // Compared and stored in lower case, so "Kernel" is accepted as "kernel".
    std::string lower;
    for (char c : *datapath)
      lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower != "auto" && lower != "kernel" && lower != "user") {
      error = "\"datapath\" must be auto, kernel or user";
      return false;
    }
    p.datapath = lower;
  }
  if (!ReadLan(get("lan"), get("lan-dns"), p, error)) return false;
  if (auto tls = get("tls")) p.tls = *tls;
  if (auto pin = get("tls-pin")) p.tlsPin = *pin;
  // The policy is worked out here only to check the two values together; the profile keeps them as
  // text.
  const TTlsPolicy policy = ParseTlsPolicy(p.tls, p.tlsPin);
  if (!policy.known) {
    error = "\"tls\" must be auto, required or off";
    return false;
  }
  if (policy.badPin) {
    error = "\"tls-pin\" must be the SHA-256 of the server's key: 64 hexadecimal digits";
    return false;
  }
  // The defaults take part: a profile that sets only "retry-min" to 100 is refused, since
  // "retry-max" is then 60.
  if (p.retryMax < p.retryMin) {
    error = "\"retry-max\" must not be below \"retry-min\"";
    return false;
  }
  return true;
}

// Works on a local profile and moves it out at the very end, so a failure leaves the caller's as
// it was.
bool LoadProfile(const std::string& path, THeadlessProfile& profile, std::string& error) {
  std::string text;
  if (!ReadSmallFile(path, text, error)) return false;
  THeadlessProfile p;
  if (!ParseProfile(text, p, error)) {
    error = path + ": " + error;
    return false;
  }
  if (!p.hasPassword) {
    std::string file = p.passwordFile;
    if (file[0] != '/') {
      // Relative to the profile's own directory.
      auto slash = path.rfind('/');
      // With the profile /etc/v6tunnel/profiles/a.conf, "a.pw" becomes
      // /etc/v6tunnel/profiles/a.pw; with a bare "a.conf" it becomes "./a.pw", in the working
      // directory.
      file = (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) + "/" + file;
    }
    std::string secret;
    if (!ReadSmallFile(file, secret, error)) return false;
    // The password is the first line, without its line end.
    secret = secret.substr(0, secret.find_first_of("\r\n"));
    p.password = std::move(secret);
    // From here on the field holds the path that was actually read.
    p.passwordFile = file;
  }
  profile = std::move(p);
  return true;
}

// With no "/" allowed and no leading ".", the name cannot lead out of the profiles directory. The
// ranges are spelled out so that the locale has no say in what a letter is.
std::string ProfilePathForName(std::string_view name) {
  if (name.empty() || name[0] == '.' || name.size() > 200) return {};
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '@' || c == '.';
    if (!ok) return {};
  }
  return "/etc/v6tunnel/profiles/" + std::string(name) + ".conf";
}

std::string ProfileNameOfPath(std::string_view path) {
  auto slash = path.rfind('/');
  std::string base(slash == std::string_view::npos ? path : path.substr(slash + 1));
  constexpr std::string_view kExt = ".conf";
  // The extension is cut only when something stands before it. "/x/home.conf" gives "home", while
  // a file called just ".conf" keeps its name and becomes "profile.conf" below.
  if (base.size() > kExt.size() && base.compare(base.size() - kExt.size(), kExt.size(), kExt) == 0)
    base.resize(base.size() - kExt.size());
  // The result is never empty or hidden: "/x/.test.conf" gives "profile.test", and a path ending
  // in "/" gives "profile".
  if (base.empty() || base[0] == '.') base = "profile" + base;
  return base;
}

}  // namespace v6tunnel
