/*
 * Wraps file descriptors for whole-file reading, writing and locking, and adds the directory
 * operations that a safe replacement needs. Such a replacement writes a new file, calls Sync and
 * Close, renames it with ReplaceFile, and then calls SyncDirectory on its directory. Syncing the
 * data before the rename keeps a crash from leaving the final name on incomplete contents. An
 * object holds one descriptor at a time, and opening again without closing fails.
 */
#include "platform/datafile.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace v6tunnel::platform {
namespace {

bool CName(std::string_view name, std::string& out) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return false;
  out.assign(name);
  return true;
}

}  // namespace

DataFile::~DataFile() { Close(); }

bool DataFile::OpenRead(std::string_view name) {
  std::string c;
  if (fd_ >= 0 || !CName(name, c)) return false;
  fd_ = open(c.c_str(), O_RDONLY | O_CLOEXEC);
  return fd_ >= 0;
}

bool DataFile::CreatePrivate(std::string_view name) {
  std::string c;
  if (fd_ >= 0 || !CName(name, c)) return false;
  // O_NOFOLLOW refuses a symbolic link as the last component, so a link's target is not emptied.
  fd_ = open(c.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) return false;
  if (fchmod(fd_, 0600) != 0) {  // an existing file keeps its mode otherwise
    Close();
    return false;
  }
  return true;
}

bool DataFile::CreateNew(std::string_view name) {
  std::string c;
  if (fd_ >= 0 || !CName(name, c)) return false;
  // O_EXCL makes the existence test and the creation one step, so of two processes racing for a
  // name only one succeeds.
  fd_ = open(c.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  return fd_ >= 0;
}

std::ptrdiff_t DataFile::Read(char* buffer, std::size_t size) {
  if (fd_ < 0) return -1;
  for (;;) {
    ssize_t n = read(fd_, buffer, size);
    if (n >= 0) return n;
    if (errno != EINTR) return -1;
  }
}

bool DataFile::Write(const char* data, std::size_t size) {
  if (fd_ < 0) return false;
  while (size > 0) {
    // write may take only part of the data, so the loop goes on from where it stopped.
    ssize_t n = write(fd_, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool DataFile::Sync() { return fd_ >= 0 && fsync(fd_) == 0; }

bool DataFile::Close() {
  if (fd_ < 0) return false;
  int rc = close(fd_);
  // Forgotten even when close reports an error: the number may already belong to another file, so
  // closing must not be retried. A second Close returns false.
  fd_ = -1;
  return rc == 0;
}

bool FileLock::Acquire(std::string_view name) {
  std::string c;
  // Refusing a second Acquire on the same object also avoids waiting for a lock that it holds
  // itself.
  if (fd_ >= 0 || !CName(name, c)) return false;
  fd_ = open(c.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) return false;
  // flock belongs to the open file: a second open in the same process waits as well.
  int rc;
  do {
    rc = flock(fd_, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) Release();
  return rc == 0;
}

void FileLock::Release() {
  if (fd_ < 0) return;
  // The lock file stays on disk, so later holders open and lock the same file.
  close(fd_);  // releases the lock
  fd_ = -1;
}

bool LinkFile(std::string_view existing, std::string_view newName) {
  std::string a, b;
  return CName(existing, a) && CName(newName, b) && link(a.c_str(), b.c_str()) == 0;
}

bool ReplaceFile(std::string_view from, std::string_view to) {
  std::string a, b;
  return CName(from, a) && CName(to, b) && rename(a.c_str(), b.c_str()) == 0;
}

bool SyncDirectory(std::string_view dir) {
  std::string c;
  if (!CName(dir, c)) return false;
  int fd = open(c.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

bool DirectoryEnterable(std::string_view path) {
  std::string c;
  struct stat st;
  // access judges by the real user and group ids, not the effective ones.
  return CName(path, c) && stat(c.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         access(c.c_str(), X_OK) == 0;
}

}  // namespace v6tunnel::platform
