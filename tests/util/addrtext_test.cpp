/*
 * Pins down the conversions between addresses and text in both directions. Tables of cases fix the
 * exact output and what the lenient readers make of malformed input; the other tests run generated
 * input through the conversions, mostly with inet_pton and inet_ntop as the reference. AddressSet
 * supplies the same addresses to three of them, Spell turns an address into a random valid
 * spelling, and Parse and Show bring text and bytes into comparable form. The generators have
 * fixed seeds, so a failing case comes back on the next run.
 */
#include "util/addrtext.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace v6tunnel {
namespace {

using Bytes16 = std::array<std::uint8_t, 16>;

// Stores each group high byte first: 0x2001 becomes the bytes 0x20, 0x01, whatever the byte order
// of the machine.
Bytes16 Groups(std::array<std::uint16_t, 8> g) {
  Bytes16 a{};
  for (int i = 0; i < 8; ++i) {
    a[2 * i] = static_cast<std::uint8_t>(g[i] >> 8);
    a[2 * i + 1] = static_cast<std::uint8_t>(g[i]);
  }
  return a;
}

// Six groups and a dotted tail.
Bytes16 Tail(std::array<std::uint16_t, 6> g, std::array<std::uint8_t, 4> v4) {
  Bytes16 a = Groups({g[0], g[1], g[2], g[3], g[4], g[5], 0, 0});
  std::memcpy(a.data() + 12, v4.data(), 4);
  return a;
}

std::string Show(const Bytes16& a) {
  char buf[INET6_ADDRSTRLEN];
  return inet_ntop(AF_INET6, a.data(), buf, sizeof buf) ? buf : "?";
}

Bytes16 Parse(const ShortString& text) {
  Bytes16 a;
  // Prefilled so that a byte TextToIPv6 leaves unwritten shows up as 0xEE; the cases that expect
  // zeros depend on it.
  a.fill(0xEE);
  TextToIPv6(text, a.data());
  return a;
}

std::array<std::uint8_t, 4> V4Bytes(IPv4Value v) {
  std::array<std::uint8_t, 4> b;
  std::memcpy(b.data(), &v, 4);
  return b;
}

TEST(TextToIPv4, Cases) {
  // Numbers are kept modulo 256 (300 gives 44), missing ones are 0 and leading zeros stay decimal
  // (010 is 10). Reading stops at a foreign character and keeps what came before: 1.2x3.4 gives
  // 1.2.0.0. An empty part between dots counts as 0, but text starting with a dot gives 0.0.0.0.
  struct Case {
    const char* text;
    std::array<std::uint8_t, 4> bytes;
  } cases[] = {
      {"1.2.3.4", {1, 2, 3, 4}},
      {"10.1", {10, 1, 0, 0}},
      {"1.2.3.4.5", {1, 2, 3, 4}},
      {"300.0.0.1", {44, 0, 0, 1}},
      {"256.1.1.1", {0, 1, 1, 1}},
      {"99999999999999999999.1", {255, 1, 0, 0}},  // modulo 256 of a value past 64 bits
      {"1..3", {1, 0, 3, 0}},
      {"1.2.3.", {1, 2, 3, 0}},
      {"1.2.3.4x", {1, 2, 3, 4}},
      {"1.2x3.4", {1, 2, 0, 0}},
      {" 1.2.3.4", {0, 0, 0, 0}},
      {".1.2.3", {0, 0, 0, 0}},
      {"", {0, 0, 0, 0}},
      {"x", {0, 0, 0, 0}},
      {"192.168.001.010", {192, 168, 1, 10}},
      {"255.255.255.255", {255, 255, 255, 255}},
      {"127.0.0.1:80", {127, 0, 0, 1}},
      {"7", {7, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(V4Bytes(TextToIPv4(c.text)), c.bytes);
  }
}

TEST(IPv4ToText, ByteOrderAndNoLeadingZeros) {
  struct Case {
    std::array<std::uint8_t, 4> bytes;
    const char* text;
  } cases[] = {
      {{127, 0, 0, 1}, "127.0.0.1"},
      {{0, 0, 0, 0}, "0.0.0.0"},
      {{255, 255, 255, 255}, "255.255.255.255"},
      {{10, 1, 20, 100}, "10.1.20.100"},
  };
  for (const auto& c : cases) {
    IPv4Value v;
    std::memcpy(&v, c.bytes.data(), 4);
    EXPECT_EQ(IPv4ToText(v), c.text);
  }
  // The value matches the socket library's field for the same text.
  EXPECT_EQ(TextToIPv4("127.0.0.1"), inet_addr("127.0.0.1"));
}

TEST(IPv6ToText, Cases) {
  // The longest zero run is compressed, the first one on a tie (1::2:0:0:3:4), and a lone zero
  // group counts as a run. The dotted tail needs five zero groups followed by 0 or FFFF; ::1 and
  // ::FFFF:0:1 show low values that stay in hexadecimal, while 2 already gives ::0.0.0.2.
  struct Case {
    Bytes16 address;
    const char* text;
  } cases[] = {
      {Groups({0, 0, 0, 0, 0, 0, 0, 0}), "::"},
      {Groups({0, 0, 0, 0, 0, 0, 0, 1}), "::1"},
      {Groups({1, 0, 0, 0, 0, 0, 0, 0}), "1::"},
      {Groups({0xfe80, 0, 0, 0, 0, 0, 0, 1}), "FE80::1"},
      {Groups({1, 0, 0, 2, 0, 0, 3, 4}), "1::2:0:0:3:4"},
      {Groups({1, 0, 0, 2, 0, 0, 0, 4}), "1:0:0:2::4"},
      {Groups({1, 2, 0, 4, 5, 6, 7, 8}), "1:2::4:5:6:7:8"},
      {Groups({1, 2, 3, 4, 5, 6, 7, 0}), "1:2:3:4:5:6:7::"},
      {Groups({0, 2, 3, 4, 5, 6, 7, 8}), "::2:3:4:5:6:7:8"},
      {Groups({1, 2, 3, 4, 5, 6, 7, 8}), "1:2:3:4:5:6:7:8"},
      {Groups({0x2001, 0xdb8, 0xabcd, 0x10, 0, 0, 0xffff, 0xf00}), "2001:DB8:ABCD:10::FFFF:F00"},
      {Groups({0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff}),
       "FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF"},
      // Tail forms.
      {Tail({0, 0, 0, 0, 0, 0xffff}, {1, 2, 3, 4}), "::FFFF:1.2.3.4"},
      {Tail({0, 0, 0, 0, 0, 0}, {1, 2, 3, 4}), "::1.2.3.4"},
      {Groups({0, 0, 0, 0, 0, 0, 0, 2}), "::0.0.0.2"},
      {Tail({0, 0, 0, 0, 0, 0}, {0, 0, 1, 0}), "::0.0.1.0"},
      {Tail({0, 0, 0, 0, 0, 0}, {1, 0, 0, 0}), "::1.0.0.0"},
      {Tail({0, 0, 0, 0, 0, 0xffff}, {255, 255, 255, 255}), "::FFFF:255.255.255.255"},
      {Groups({0, 0, 0, 0, 0, 0xffff, 0, 1}), "::FFFF:0:1"},
      {Groups({0, 0, 0, 0, 0, 0xffff, 0, 0}), "::FFFF:0:0"},
      {Groups({1, 0, 0, 0, 0, 0, 0x102, 0x304}), "1::102:304"},
      {Groups({0, 0, 0, 0, 0, 2, 0x102, 0x304}), "::2:102:304"},
      {Groups({0, 0, 0, 0, 1, 0xffff, 0x102, 0x304}), "::1:FFFF:102:304"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IPv6ToText(c.address.data()), c.text);
  }
}

TEST(TextToIPv6, Cases) {
  struct Case {
    const char* text;
    Bytes16 address;
  } cases[] = {
      {"::", Groups({0, 0, 0, 0, 0, 0, 0, 0})},
      {"::1", Groups({0, 0, 0, 0, 0, 0, 0, 1})},
      {"1::", Groups({1, 0, 0, 0, 0, 0, 0, 0})},
      {"fe80::1", Groups({0xfe80, 0, 0, 0, 0, 0, 0, 1})},
      {"FE80::1", Groups({0xfe80, 0, 0, 0, 0, 0, 0, 1})},
      {"2001:DB8::1", Groups({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1})},
      {"2001:db8:aBcD::0001", Groups({0x2001, 0xdb8, 0xabcd, 0, 0, 0, 0, 1})},
      {"1::2:3", Groups({1, 0, 0, 0, 0, 0, 2, 3})},
      {"1:2:3:4:5:6:7:8", Groups({1, 2, 3, 4, 5, 6, 7, 8})},
      {"1:0:0:2::4", Groups({1, 0, 0, 2, 0, 0, 0, 4})},
      {"12345::", Groups({0x2345, 0, 0, 0, 0, 0, 0, 0})},
      {"1:2:3:4:5:6:7:8:9", Groups({1, 2, 3, 4, 5, 6, 7, 8})},
      {":1:2", Groups({1, 2, 0, 0, 0, 0, 0, 0})},
      {"1:2", Groups({1, 2, 0, 0, 0, 0, 0, 0})},
      {"", Groups({0, 0, 0, 0, 0, 0, 0, 0})},
      {" ::1", Groups({0, 0, 0, 0, 0, 0, 0, 0})},
      {"x::1", Groups({0, 0, 0, 0, 0, 0, 0, 0})},
      {":::1", Groups({0, 0, 0, 0, 0, 0, 0, 0})},
      {"1:2::3::4", Groups({1, 2, 0, 0, 0, 0, 0, 3})},
      {"1:2x:3", Groups({1, 2, 0, 0, 0, 0, 0, 0})},
      {"::1 trailing", Groups({0, 0, 0, 0, 0, 0, 0, 1})},
      // Dotted tails.
      {"::ffff:1.2.3.4", Tail({0, 0, 0, 0, 0, 0xffff}, {1, 2, 3, 4})},
      {"1:2:3:4:5:6:1.2.3.4", Tail({1, 2, 3, 4, 5, 6}, {1, 2, 3, 4})},
      {"1.2.3.4", Tail({0, 0, 0, 0, 0, 0}, {1, 2, 3, 4})},
      {"::1.2.3.4", Tail({0, 0, 0, 0, 0, 0}, {1, 2, 3, 4})},
      {"x1.2.3.4", Tail({0, 0, 0, 0, 0, 0}, {1, 2, 3, 4})},
      {"::1.2.3.4x", Tail({0, 0, 0, 0, 0, 0}, {1, 2, 3, 4})},  // the last byte joins the tail
      {"1:2:3:4:5:6:7:1.2.3.4", Tail({1, 2, 3, 4, 5, 6}, {1, 2, 3, 4})},
      // Any "." makes a tail, wherever it stands: the tail here is "3".
      {"1.2::3", Groups({1, 0, 0, 0, 0, 0, 0x300, 0})},
      // "::" standing for no zero group: the groups after it fill only what is left free,
      // further groups end the reading.
      {"1:2:3:4::5:6:7:8", Groups({1, 2, 3, 4, 5, 6, 7, 8})},
      {"1:2:3:4:5:6:7::8", Groups({1, 2, 3, 4, 5, 6, 7, 8})},
      {"::1:2:3:4:5:6:7:8", Groups({1, 2, 3, 4, 5, 6, 7, 8})},
      {"::1:2:3:4:5:6:7:8:9:a:b", Groups({1, 2, 3, 4, 5, 6, 7, 8})},
      {"1::2:3:4:5:6:7:8:9", Groups({1, 2, 3, 4, 5, 6, 7, 8})},
      {"1:2:3:4:5:6:7:8::9", Groups({1, 2, 3, 4, 5, 6, 7, 8})},
      {"1:2:3::4:5:6:1.2.3.4", Tail({1, 2, 3, 4, 5, 6}, {1, 2, 3, 4})},
      {"::1:2:3:4:5:6:7:1.2.3.4", Tail({1, 2, 3, 4, 5, 6}, {1, 2, 3, 4})},
      {"1:2:3:4:5:6::7:1.2.3.4", Tail({1, 2, 3, 4, 5, 6}, {1, 2, 3, 4})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Show(Parse(c.text)), Show(c.address));
  }
}

// Malformed text never writes outside the 16 bytes (ASan adds its own check in CI).
TEST(TextToIPv6, NeverWritesOutsideTheAddress) {
  std::mt19937 rng(7);
  // Repeating ":" and "." makes them 4 and 3 of the 31 characters, so random text often runs into
  // the "::" and tail handling.
  const std::string alphabet = "0123456789abcdefABCDEF::::...x ";
  // 32 guard bytes, the 16 address bytes, 32 guard bytes; the address starts at guarded + 32.
  std::uint8_t guarded[16 + 2 * 32];
  for (int round = 0; round < 20000; ++round) {
    std::string text(rng() % 256, ' ');
    for (char& ch : text) ch = alphabet[rng() % alphabet.size()];
    std::memset(guarded, 0xA5, sizeof guarded);
    TextToIPv6(ShortString(text), guarded + 32);
    for (int i = 0; i < 32; ++i) {
      ASSERT_EQ(guarded[i], 0xA5) << text;
      ASSERT_EQ(guarded[32 + 16 + i], 0xA5) << text;
    }
  }
}

// Addresses of every shape: random groups, zero runs at every position and length, the
// unspecified and loopback addresses and the tail forms.
std::vector<Bytes16> AddressSet() {
  std::vector<Bytes16> set;
  std::mt19937 rng(2024);
  // A quarter of the draws are single hex digits, a quarter 0xffff and half any 16-bit value; 0
  // can come up too, so a zero run may grow longer than planned.
  auto group = [&rng] {
    switch (rng() % 4) {
      case 0:
        return static_cast<std::uint16_t>(rng() % 16);
      case 1:
        return static_cast<std::uint16_t>(0xffff);
      default:
        return static_cast<std::uint16_t>(rng());
    }
  };
  // Covers the 44 pairs of start and length that fit in eight groups, 20 addresses each; length 0
  // forces no zero.
  for (int start = 0; start < 8; ++start)
    for (int len = 0; start + len <= 8; ++len)
      for (int k = 0; k < 20; ++k) {
        std::array<std::uint16_t, 8> g;
        for (int i = 0; i < 8; ++i) g[i] = (i >= start && i < start + len) ? 0 : group();
        set.push_back(Groups(g));
      }
  for (int k = 0; k < 20000; ++k) {
    std::array<std::uint16_t, 8> g;
    for (auto& x : g) x = rng() % 2 ? 0 : group();
    set.push_back(Groups(g));
  }
  // Around the tail rule: 0 and 0xffff in the sixth group allow a dotted tail, 1 must not. k == 0
  // takes the listed low value, the other two rounds take random ones.
  for (std::uint16_t g6 : {0, 0xffff, 1})
    for (std::uint32_t low : {0u, 1u, 2u, 0x100u, 0x1000000u, 0xffffffffu, 0x01020304u})
      for (int k = 0; k < 3; ++k) {
        std::uint32_t v = k == 0 ? low : static_cast<std::uint32_t>(rng());
        set.push_back(Groups({0, 0, 0, 0, 0, g6, static_cast<std::uint16_t>(v >> 16),
                              static_cast<std::uint16_t>(v)}));
      }
  return set;
}

TEST(IPv6Text, RoundTripOverEveryShape) {
  for (const Bytes16& a : AddressSet()) {
    ShortString text = IPv6ToText(a.data());
    // 39 is eight groups of four digits plus seven colons.
    ASSERT_LE(text.size(), 39u);
    for (char ch : text)
      ASSERT_NE(std::string_view("0123456789ABCDEF:.").find(ch), std::string_view::npos) << text;
    ASSERT_EQ(Show(Parse(text)), Show(a)) << text;
  }
}

std::string Lower(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// The longest run of zero groups among the first `groups`.
int LongestZeroRun(const Bytes16& a, int groups) {
  int best = 0;
  for (int i = 0, run = 0; i < groups; ++i) {
    run = (a[2 * i] | a[2 * i + 1]) ? 0 : run + 1;
    best = std::max(best, run);
  }
  return best;
}

// Our text is valid for the C library and means the same address; where the texts differ,
// only our own rules explain it: uppercase, a single zero group compressed, the tail rule.
TEST(IPv6Text, AgreesWithTheCLibrary) {
  for (const Bytes16& a : AddressSet()) {
    std::string ours = IPv6ToText(a.data()).str();
    Bytes16 back;
    // The round trip would miss an error shared by our writer and reader; the library's reader
    // does not.
    ASSERT_EQ(inet_pton(AF_INET6, ours.c_str(), back.data()), 1) << ours;
    ASSERT_EQ(back, a) << ours;

    std::string theirs = Show(a);
    EXPECT_EQ(Show(Parse(ShortString(theirs))), theirs);
    bool our_tail = ours.find('.') != std::string::npos;
    bool their_tail = theirs.find('.') != std::string::npos;
    // Tail rules differ between the two, so from here on addresses with a dotted text on either
    // side are left out.
    if (our_tail || their_tail) continue;
    // Ours writes 1:2::4:5:6:7:8 where the library keeps the lone 0, so just the presence of "::"
    // is checked.
    if (LongestZeroRun(a, 8) == 1) {
      EXPECT_NE(ours.find("::"), std::string::npos) << ours;
      continue;
    }
    EXPECT_EQ(Lower(ours), theirs);
  }
}

// Random valid spellings: padded and mixed-case groups, any zero run compressed, an optional
// dotted tail.
std::string Spell(const Bytes16& a, std::mt19937& rng) {
  bool tail = rng() % 3 == 0;
  // With a tail, the last two groups are written as four decimal numbers, so no zero run may reach
  // into them.
  int groups = tail ? 6 : 8;
  int zs = -1, zl = 0;
  if (rng() % 4 != 0) {
    std::vector<std::pair<int, int>> runs;
    // Lists each stretch of zero groups, parts of longer ones included: zeros at 2 and 3 give
    // {2,1}, {2,2} and {3,1}.
    for (int i = 0; i < groups; ++i)
      for (int j = i; j < groups && !(a[2 * j] | a[2 * j + 1]); ++j) runs.push_back({i, j - i + 1});
    if (!runs.empty()) std::tie(zs, zl) = runs[rng() % runs.size()];
  }
  std::string out;
  for (int i = 0; i < groups; ++i) {
    if (i == zs) {
      out += "::";
      i += zl - 1;
      continue;
    }
    // No colon before the first group or right after "::". Without a run, zs + zl is -1 and
    // matches no index.
    if (i != 0 && i != zs + zl) out += ':';
    char buf[8];
    std::snprintf(buf, sizeof buf, rng() % 2 ? "%x" : "%04X", (a[2 * i] << 8) | a[2 * i + 1]);
    out += buf;
  }
  if (tail) {
    // A "::" just before the tail already ends in the colon the tail needs.
    if (out.empty() || out.back() != ':') out += ':';
    char buf[16];
    std::snprintf(buf, sizeof buf, "%d.%d.%d.%d", a[12], a[13], a[14], a[15]);
    out += buf;
  }
  return out;
}

TEST(TextToIPv6, ReadsEveryValidSpelling) {
  std::mt19937 rng(99);
  for (const Bytes16& a : AddressSet()) {
    std::string text = Spell(a, rng);
    Bytes16 want;
    // Checks Spell itself first: a failure here or in the next line means a wrong spelling, not a
    // wrong reading by TextToIPv6.
    ASSERT_EQ(inet_pton(AF_INET6, text.c_str(), want.data()), 1) << text;
    ASSERT_EQ(want, a) << text;
    EXPECT_EQ(Show(Parse(ShortString(text))), Show(a)) << text;
  }
}

TEST(IPv4Text, AgreesWithTheCLibrary) {
  std::mt19937 rng(5);
  for (int k = 0; k < 5000; ++k) {
    IPv4Value v = static_cast<IPv4Value>(rng());
    char buf[INET_ADDRSTRLEN];
    ASSERT_NE(inet_ntop(AF_INET, &v, buf, sizeof buf), nullptr);
    EXPECT_EQ(IPv4ToText(v), buf);
    EXPECT_EQ(TextToIPv4(buf), v) << buf;
  }
}

}  // namespace
}  // namespace v6tunnel
