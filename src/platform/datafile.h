// Sequential data files and the steps of a safe file replacement: private creation, fsync,
// hard link, atomic rename over an existing name. Names holding a zero byte are refused.
#pragma once

#include <cstddef>
#include <string_view>

namespace v6tunnel::platform {

class DataFile {
 public:
  DataFile() = default;
  ~DataFile();
  DataFile(const DataFile&) = delete;
  DataFile& operator=(const DataFile&) = delete;

  bool OpenRead(std::string_view name);
  // Creates the file, or empties an existing one, for writing by its owner only (mode 0600).
  bool CreatePrivate(std::string_view name);
  // Bytes read (0 at the end), or -1 on failure.
  std::ptrdiff_t Read(char* buffer, std::size_t size);
  // Writes everything or fails.
  bool Write(const char* data, std::size_t size);
  bool Sync();
  bool Close();
  bool IsOpen() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A second name for an existing file; fails when `newName` exists.
bool LinkFile(std::string_view existing, std::string_view newName);
// Renames `from` to `to`, atomically replacing a file that `to` names.
bool ReplaceFile(std::string_view from, std::string_view to);
// Makes the directory's entries durable (after a rename).
bool SyncDirectory(std::string_view dir);
// True when `path` is a directory the process may enter.
bool DirectoryEnterable(std::string_view path);

}  // namespace v6tunnel::platform
