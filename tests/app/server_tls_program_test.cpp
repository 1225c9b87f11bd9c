// v6tunneld's TLS settings as the program reads them: --check describes the certificate,
// unusable settings stop the start, SIGHUP reads the files again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "app/program_fixture.h"
#include "net/tls_certs_fixture.h"

namespace v6tunnel::testing {
namespace {

const std::string kServer = V6TUNNELD_PATH;

// Each test has its own directory, which holds the settings and the certificate files and is
// handed to the program with -c.
class ServerTlsProgramTest : public ::testing::Test {
 protected:
  // The tls text lands in the middle of the [tunnel-server] section, so each line in it must bring
  // its own CR LF. Port 0 lets the system pick a free port, so a running server does not clash
  // with another one.
  void Settings(const std::string& tls) {
    // As root the server would give root up and could no longer read the test's files.
    const std::string keepRoot = geteuid() == 0 ? "user=root\r\n" : "";
    dir_.Write("plindor.ini", "[tunnel-server]\r\n" + tls + keepRoot +
                                  "listen=127.0.0.1:0\r\nstack=simulated\r\nstatus=none\r\n"
                                  "[syslog]\r\nhost=127.0.0.1\r\n");
    dir_.Write("access.inf", "alice pw\r\n");
  }
  TempDir dir_;
};

TEST_F(ServerTlsProgramTest, CheckDescribesTheCertificateOrWhyItCannotServe) {
  TestAuthority ca(dir_.path(), "ca");
  const TestCertificate good = ca.Issue("good", {"tunnel.example", "127.0.0.2"}, -60, 90 * 86400);
  // The extra hour keeps the count of whole days at 5: with exactly 5 * 86400 seconds, the moment
  // that passes before the check would leave 4 whole days and some hours.
  const TestCertificate soon = ca.Issue("soon", {"tunnel.example"}, -60, 5 * 86400 + 3600);
  // Valid from two hours ago until one hour ago, so it has already expired. The case below still
  // expects status 0: expiry is reported but is no error.
  const TestCertificate old = ca.Issue("old", {"tunnel.example"}, -7200, -3600);
  struct Case {
    const char* what;
    std::string tls;
    int status;
    // Each of these texts must appear somewhere in standard output and standard error taken
    // together.
    std::vector<std::string> said;
  } cases[] = {
      {"none", "", 0, {"tls: off (no tls-certificate)"}},
      // Relative names are beside plindor.ini.
      {"good",
       "tls-certificate=good.pem\r\ntls-key=" + good.keyFile + "\r\n",
       0,
       {"tls: certificate for tunnel.example, 127.0.0.2; valid until ",
        "; pin " + TlsPinText(good.pin) + "\n", "settings are sound"}},
      {"expiring", "tls-certificate=soon.pem\r\ntls-key=soon.key\r\n", 0, {"(expires in 5 days)"}},
      {"expired", "tls-certificate=old.pem\r\ntls-key=old.key\r\n", 0, {"(EXPIRED"}},
      {"missing file",
       "tls-certificate=gone.pem\r\ntls-key=good.key\r\n",
       1,
       {"tls: cannot read the certificate " + dir_.path() + "/gone.pem",
        "its TLS certificate cannot be used"}},
      {"key of another certificate",
       "tls-certificate=good.pem\r\ntls-key=old.key\r\n",
       1,
       {"does not belong to the certificate"}},
      {"one of the two", "tls-certificate=good.pem\r\n", 1, {"go together"}},
      {"a key others may read",
       "tls-certificate=good.pem\r\ntls-key=open.key\r\n",
       1,
       {"open.key is readable by every user"}},
  };
  // The key is the right one for good.pem, so only the added read permission can make this case
  // fail.
  std::filesystem::copy_file(good.keyFile, dir_ / "open.key");
  std::filesystem::permissions(dir_ / "open.key", std::filesystem::perms::others_read,
                               std::filesystem::perm_options::add);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Settings(c.tls);
    ProgramRun run = RunProgram({kServer, "--check", "-c", dir_.path()});
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    for (const std::string& s : c.said)
      EXPECT_NE((run.out + run.err).find(s), std::string::npos) << s << "\n" << run.out << run.err;
  }
  // A server whose certificate cannot be used does not start without it.
  Settings("tls-certificate=gone.pem\r\ntls-key=good.key\r\n");
  // A server that did start would run into RunProgram's deadline and give -1, so status 1 means
  // that it ended by itself.
  ProgramRun run = RunProgram({kServer, "--foreground", "-c", dir_.path()});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find("TLS: cannot read the certificate"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("listening on"), std::string::npos) << run.err;
}

TEST_F(ServerTlsProgramTest, SighupReadsTheCertificateAgainAndKeepsItWhenTheNewOneFails) {
  TestAuthority ca(dir_.path(), "ca");
  const TestCertificate first = ca.Issue("first", {"tunnel.example"});
  const TestCertificate second = ca.Issue("second", {"tunnel.example"});
  // The settings name these copies, so a renewal can replace the contents under unchanged paths.
  std::filesystem::copy_file(first.certificateFile, dir_ / "server.pem");
  std::filesystem::copy_file(first.keyFile, dir_ / "server.key");
  Settings("tls-certificate=server.pem\r\ntls-key=server.key\r\n");
  RunningProgram server({kServer, "--foreground", "-c", dir_.path()});
  // The next check reads the error file without waiting, so it relies on the TLS line being
  // written before the listening line.
  ASSERT_TRUE(server.WaitForErr("listening on")) << server.Err();
  EXPECT_NE(server.Err().find("TLS offered: certificate for tunnel.example; valid until"),
            std::string::npos)
      << server.Err();

  // A renewal: new files, then SIGHUP.
  const auto replace = std::filesystem::copy_options::overwrite_existing;
  // Between the two copies the certificate and the key on disk do not match. The signal therefore
  // follows the second copy.
  std::filesystem::copy_file(second.certificateFile, dir_ / "server.pem", replace);
  std::filesystem::copy_file(second.keyFile, dir_ / "server.key", replace);
  server.Signal(SIGHUP);
  // The error file keeps everything since the start, so the "SIGHUP:" prefix is needed to tell
  // this line from the one written at start-up.
  ASSERT_TRUE(server.WaitForErr("SIGHUP: TLS offered:")) << server.Err();
  // Both certificates carry the same name; the pin shows that the second one was read.
  EXPECT_NE(server.Err().find(TlsPinText(second.pin)), std::string::npos) << server.Err();

  // A key that does not match: the server goes on with the certificate it has.
  std::filesystem::copy_file(first.keyFile, dir_ / "server.key", replace);
  // On disk are now the second certificate and the first key, a pair that cannot be used together.
  server.Signal(SIGHUP);
  ASSERT_TRUE(server.WaitForErr("the TLS certificate stays as it was")) << server.Err();
  // Status 0 needs a server that was still running and ended by itself on SIGTERM. Stop gives -1
  // if WaitForErr had already seen it exit, or if it had to be killed.
  EXPECT_EQ(server.Stop(), 0) << server.Err();
}

}  // namespace
}  // namespace v6tunnel::testing
