// The headless client's parsers of outside input: a profile text, a state file and a datagram
// of rtnetlink messages never crash; a parsed state formats and parses back to itself.
// deps: v6_headless
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "headless/profile.h"
#include "headless/state_file.h"
#include "platform/netlink_watch.h"

using namespace v6tunnel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  THeadlessProfile profile;
  std::string error;
  ParseProfile(text, profile, error);

  TTunnelState state;
  if (ParseState(text, state)) {
    const std::string once = FormatState(state);
    TTunnelState again;
    if (!ParseState(once, again) || FormatState(again) != once) std::abort();
  }

  // The kernel's messages are aligned: parse from an aligned copy.
  std::vector<std::uint32_t> aligned((size + 3) / 4);
  if (size) std::memcpy(aligned.data(), data, size);
  std::map<int, bool> running;
  std::vector<platform::NetEvent> events;
  platform::ParseNetEvents(aligned.data(), size, running, events);
  return 0;
}
