// The one table from the system's error codes to the socket library's numbers.
#include "platform/socket_errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <set>

namespace v6tunnel::platform {
namespace {

using namespace wsa;

// 4095 is the highest error number the Linux kernel returns, so the loop covers real codes, gaps
// between them and 0. Codes missing from the table must also land at 10000 or above, clear of the
// range 102 to 105.
TEST(SocketErrorsTest, NoSystemCodeBecomesAStreamMisuseCode) {
  for (int e = 0; e < 4096; ++e) {
    const int n = WinsockError(e);
    EXPECT_GE(n, 10000) << "errno " << e;
    EXPECT_FALSE(n >= 102 && n <= 105) << "errno " << e;
  }
}

// Several system codes may share one number, as ECONNRESET and EPIPE do with 10054, so a number
// does not lead back to a single errno value.
TEST(SocketErrorsTest, CommonFailuresHaveTheLibrarysNumbers) {
  struct Case {
    int errnoValue, number;
  };
  const Case cases[] = {
      {ECONNRESET, 10054},   {EPIPE, 10054},         {ETIMEDOUT, 10060},   {ECONNREFUSED, 10061},
      {ECONNABORTED, 10053}, {EHOSTUNREACH, 10065},  {ENETUNREACH, 10051}, {ENETDOWN, 10050},
      {EADDRINUSE, 10048},   {EADDRNOTAVAIL, 10049}, {ENOTCONN, 10057},    {EAGAIN, 10035},
      {EINTR, 10004},        {EBADF, 10038},         {ENOTSOCK, 10038},    {EFAULT, 10014},
      {EINVAL, 10022},       {EMFILE, 10024},        {ENFILE, 10024},      {EACCES, 10013},
      {ENOBUFS, 10055},      {EAFNOSUPPORT, 10047},  {EMSGSIZE, 10040},    {EISCONN, 10056},
      {EINPROGRESS, 10036},  {EALREADY, 10037},      {ENOPROTOOPT, 10042}, {EHOSTDOWN, 10064},
      {ENETRESET, 10052},    {ESHUTDOWN, 10058},
  };
  for (const Case& c : cases) EXPECT_EQ(WinsockError(c.errnoValue), c.number) << c.errnoValue;
  // Pins the named constants to literal numbers, as the table above uses only literals.
  EXPECT_EQ(WSAECONNRESET, 10054);
  EXPECT_EQ(WSAETIMEDOUT, 10060);
  EXPECT_EQ(WSAECONNREFUSED, 10061);
}

// Every number the layer can report reads as the system's words: those of translated errno
// values, and those the layer's own calls return (the name look-up's, start-up's).
TEST(SocketErrorsTest, EveryNumberReadsAsTheSystemsWords) {
  // A set, because many errno values translate to the same number and each needs checking once.
  std::set<int> numbers;
  for (int e = 0; e < 4096; ++e) numbers.insert(WinsockError(e));
  for (int n : {WSAEFAULT, WSAEAFNOSUPPORT, WSAESOCKTNOSUPPORT, WSAENOPROTOOPT, WSAEINVAL,
                WSAETIMEDOUT, WSAVERNOTSUPPORTED, WSANOTINITIALISED, WSASYSNOTREADY,
                WSAHOST_NOT_FOUND, WSATRY_AGAIN, WSANO_RECOVERY, WSANO_DATA, WSAEPROCLIM})
    numbers.insert(n);
  for (const WinsockErrorRow& row : WinsockErrorRows()) numbers.insert(row.number);
  for (int n : numbers) {
    const char* text = WinsockErrorText(n);
    ASSERT_NE(text, nullptr) << n;
    // SystemErrorText takes both kinds of code: socket numbers here and plain errno values further
    // down.
    EXPECT_EQ(SystemErrorText(n), text);
    EXPECT_EQ(std::string(text).find("Unknown error"), std::string::npos) << n;
  }
  for (const WinsockErrorRow& row : WinsockErrorRows()) {
    // An errno value of 0 marks a row with no system code behind it; strerror(0) describes success
    // and could not match its text.
    if (row.errnoValue == 0) continue;
    EXPECT_STREQ(row.text, std::strerror(row.errnoValue)) << row.number;
    EXPECT_EQ(SystemErrorText(row.errnoValue), row.text) << row.number;
  }
  struct Case {
    int number;
    const char* text;
  } cases[] = {
      {10048, "Address already in use"},
      {10049, "Cannot assign requested address"},
      {10013, "Permission denied"},
      {11001, "Unknown host"},
  };
  for (const Case& c : cases) EXPECT_EQ(SystemErrorText(c.number), c.text);
  // For a number outside the table the two functions differ: one returns null, which callers must
  // check, and the other builds a text that contains the number.
  EXPECT_EQ(WinsockErrorText(10999), nullptr);
  EXPECT_EQ(SystemErrorText(10999), "socket error 10999");
}

}  // namespace
}  // namespace v6tunnel::platform
