// access.inf as hand-edited outside input: the line reader reads any bytes the same at any
// block size, lookups never crash, and a rewrite of any file makes the stored user findable
// and a deletion makes it go; its review reads the same at any block size.
// deps: v6_auth
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "auth/authtext.h"
#include "config/windosex.h"

using namespace v6tunnel;

namespace {

class Source : public access_lines::ByteSource {
 public:
  Source(std::string_view data, std::size_t chunk) : data_(data), chunk_(chunk) {}
  std::ptrdiff_t Read(char* buffer, std::size_t size) override {
    std::size_t n = std::min({size, chunk_, data_.size() - pos_});
    data_.copy(buffer, n, pos_);
    pos_ += n;
    return static_cast<std::ptrdiff_t>(n);
  }

 private:
  std::string_view data_;
  std::size_t chunk_, pos_ = 0;
};

std::vector<std::string> Lines(std::string_view data, std::size_t chunk) {
  Source source(data, chunk);
  access_lines::LineReader reader(source);
  std::vector<std::string> out;
  std::string whole;
  while (!reader.AtEnd()) {
    std::string_view line = reader.Next(&whole);
    if (line.size() > 255 || whole.substr(0, line.size()) != line) std::abort();
    out.emplace_back(whole);
  }
  return out;
}

// A program directory of our own (in memory where possible). libFuzzer ends the process
// without running destructors, so each run first removes those of runs that have ended.
struct ProgramDir {
  ProgramDir() {
    const std::string base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
    const std::string prefix = "v6auth-fuzz-";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(base, ec)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(prefix, 0) != 0) continue;
      const long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
      if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
        std::filesystem::remove_all(entry.path(), ec);
    }
    path = base + "/" + prefix + std::to_string(::getpid());
    std::filesystem::create_directories(path);
    windosex_testing::SetProgramPath(ShortString(path + "/v6tunnel"));
  }
  ~ProgramDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

const std::string& Dir() {
  static const ProgramDir dir;
  return dir.path;
}

}  // namespace

static std::vector<std::string> Review(std::string_view data, std::size_t chunk) {
  Source source(data, chunk);
  access_lines::LineReader reader(source);
  const TAccessReview review = access_lines::ReviewLines(reader);
  std::vector<std::string> out{std::to_string(review.users), std::to_string(review.realms)};
  for (const auto& f : review.findings) out.push_back(std::to_string(f.line) + f.text);
  return out;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (Lines(bytes, 1) != Lines(bytes, 1 << 16)) std::abort();
  if (Review(bytes, 1) != Review(bytes, 1 << 16)) std::abort();

  {
    std::ofstream out(Dir() + "/access.inf", std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  TAuthText auth;
  bool decided = false;
  TStringList list;
  const ShortString word(bytes.substr(0, std::min<std::size_t>(bytes.size(), 12)));
  (void)auth.ListUsers("", list);
  (void)auth.ListRealms(list);
  (void)auth.GetUser(word, "", list);
  (void)auth.HasPassword(word, "", "", decided);
  (void)auth.RealmExists(word, decided);
  (void)auth.CheckChallenge(word, "", "", "challenge", word, 1, decided);

  TStringList fields;
  fields.Add("username=fuzzuser");
  fields.Add("password=pw");
  fields.Add("directories=");
  if (!auth.PutUser("FuzzUser", "", fields)) std::abort();
  if (TAuthText::FindUserLine("fuzzuser", "") != "fuzzuser pw ") std::abort();
  if (!auth.DeleteUser("fuzzuser", "")) std::abort();
  if (!TAuthText::FindUserLine("fuzzuser", "").empty()) std::abort();
  return 0;
}
