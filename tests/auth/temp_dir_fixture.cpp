/*
 * Gives a test a scratch directory that lives as long as its TempDir object, plus whole-file
 * helpers that report no errors to the caller.
 */
#include "auth/temp_dir_fixture.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

namespace v6tunnel::testing {
namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string base = fs::temp_directory_path().string();
  for (char c : base)
    if (c >= 'A' && c <= 'Z') base = "/tmp";
  // Shared by every TempDir in the process, so names made here differ even when the random parts
  // match, as in "v6auth-234567-0" and "v6auth-234567-1".
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string p =
        base + "/v6auth-" + std::to_string(rd() % 1000000u) + "-" + std::to_string(counter++);
    std::error_code ec;
    // False for a directory that already exists, so an old one is never adopted; the next attempt
    // uses a new name.
    if (fs::create_directory(p, ec)) {
      path_ = p;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken away the owner's rights, which would stop remove_all from emptying the
  // directory.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives an empty string, just as an empty file does.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool Exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

}  // namespace v6tunnel::testing
