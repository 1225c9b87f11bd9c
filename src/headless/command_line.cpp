/*
 * Turns the arguments into one action plus the profile it applies to, or an error text. The loop
 * only collects flags and operands; which of them go together is judged afterwards, so their order
 * rarely matters. Nothing is opened or read here.
 */
#include "headless/command_line.h"

#include "headless/profile.h"

namespace v6tunnel {

std::string UsageText() {
  return "Usage: v6tunnel-up [-v] NAME       keep the tunnel of /etc/v6tunnel/profiles/NAME.conf "
         "up\n"
         "       v6tunnel-up -p FILE         the same with the profile FILE\n"
         "       v6tunnel-up --status NAME   (or --status -p FILE) show the tunnel's state\n"
         "       v6tunnel-up --scramble      read a password on standard input, print it\n"
         "                                   scrambled for the profile's \"password\" key\n"
         "       v6tunnel-up --help | --version\n"
         "  -v, --verbose   log debug lines too (every state of the session)\n"
         "\n"
         "Profile (mode 600), section [tunnel]: server, username, password or password-file;\n"
         "optional retry-min (1), retry-max (60), retry-reset (300), keepalive (10), in seconds;\n"
         "transport: auto (UDP when the server offers it and a NAT is between), udp or 6in4;\n"
         "datapath: auto (the kernel path where CAP_BPF allows it), kernel or user;\n"
         "tls: auto (TLS when the server offers it), required or off; tls-pin: the SHA-256\n"
         "of the server's key (then TLS is required unless tls says otherwise).\n"
         "SIGTERM or SIGINT removes the tunnel and ends; SIGHUP reads the profile again and\n"
         "reconnects.\n";
}

TCommandLine ParseCommandLine(const std::vector<std::string>& args) {
  TCommandLine c;
  bool status = false, scramble = false;
  std::string file, name;
  // Errors start from a fresh result, whose action is kUsageError by default, so nothing parsed so
  // far leaks into it.
  auto fail = [&](std::string why) {
    TCommandLine e;
    e.error = std::move(why);
    return e;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      c.action = TCommandLine::kHelp;
      // Returns at once: arguments after --help are not looked at, but a bad one before it has
      // already failed.
      return c;
    }
    if (a == "--version" || a == "-V") {
      c.action = TCommandLine::kVersion;
      return c;
    }
    if (a == "--status") {
      status = true;
    } else if (a == "-v" || a == "--verbose") {
      c.verbose = true;
    } else if (a == "--scramble") {
      scramble = true;
    } else if (a == "-p" || a == "--profile") {
      if (i + 1 >= args.size()) return fail(a + " needs a file");
      if (!file.empty()) return fail("only one profile");
      // The next argument is taken as it stands, even with a leading dash: "-p -v" names a file
      // called -v.
      file = args[++i];
      if (file.empty()) return fail(a + " needs a file");
    } else if (!a.empty() && a[0] == '-') {
      // Options are matched whole, so joined short ones such as "-vp" end up here, as does a lone
      // dash.
      return fail("unrecognized option '" + a + "'");
    } else {
      if (!name.empty()) return fail("only one profile name");
      name = a;
    }
  }
  // Comes before the profile checks, since --scramble needs no profile and would otherwise fail
  // for lack of one.
  if (scramble) {
    if (status || c.verbose || !file.empty() || !name.empty())
      return fail("--scramble takes nothing else");
    c.action = TCommandLine::kScramble;
    return c;
  }
  if (!file.empty() && !name.empty()) return fail("give a profile NAME or -p FILE, not both");
  if (file.empty() && name.empty()) return fail("no profile: give NAME or -p FILE");
  if (!name.empty()) {
    c.profilePath = ProfilePathForName(name);
    // An empty path is how ProfilePathForName rejects a name.
    if (c.profilePath.empty()) return fail("not a profile name: " + name);
    c.name = name;
  } else {
    c.profilePath = file;
    // With -p the name is derived from the path, so the state has a name in both forms.
    c.name = ProfileNameOfPath(file);
  }
  if (status && c.verbose) return fail("--status takes no -v");
  c.action = status ? TCommandLine::kStatus : TCommandLine::kRun;
  return c;
}

}  // namespace v6tunnel
