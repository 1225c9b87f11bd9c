// The one table from the system's error codes to the socket library's numbers.
#include "platform/socket_errors.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace v6tunnel::platform {
namespace {

using namespace wsa;

TEST(SocketErrorsTest, NoSystemCodeBecomesAStreamMisuseCode) {
  for (int e = 0; e < 4096; ++e) {
    const int n = WinsockError(e);
    EXPECT_GE(n, 10000) << "errno " << e;
    EXPECT_FALSE(n >= 102 && n <= 105) << "errno " << e;
  }
}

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
  EXPECT_EQ(WSAECONNRESET, 10054);
  EXPECT_EQ(WSAETIMEDOUT, 10060);
  EXPECT_EQ(WSAECONNREFUSED, 10061);
}

}  // namespace
}  // namespace v6tunnel::platform
