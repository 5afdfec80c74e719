// Folders and files of this user alone on Linux: ownership and modes are checked on the opened
// descriptor, never on a name that another user could swap between the check and the use.
#include "kelvaro/base/private_files.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "kelvaro/base/fd_linux.hpp"

namespace kelvaro::os {

void make_private_dir(const std::filesystem::path& dir) {
  const auto fail = [&dir](const std::string& why) {
    throw std::runtime_error("cannot make the private folder " + dir.string() + ": " + why);
  };
  if (dir.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec) fail(ec.message());
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) fail(errno_text(errno));

  struct stat link {};
  if (::lstat(dir.c_str(), &link) != 0) fail(errno_text(errno));
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  if (S_ISLNK(link.st_mode)) {
    // A link of the user's own (the folder moved to another disk) is the user's choice; a link
    // that someone else planted would lead our files into a folder of theirs.
    if (link.st_uid != ::geteuid()) {
      fail("a symbolic link of another user (uid " + std::to_string(link.st_uid) +
           ") stands in its place; remove it");
    }
  } else {
    flags |= O_NOFOLLOW;  // what was examined is what is opened
  }
  const int raw = ::open(dir.c_str(), flags);
  if (raw < 0) {
    fail(errno == ENOTDIR || errno == ELOOP ? "a file of that name is in the way"
                                            : errno_text(errno));
  }
  Fd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) fail(errno_text(errno));
  if (st.st_uid != ::geteuid()) {
    fail("it belongs to another user (uid " + std::to_string(st.st_uid) +
         "), who can read what is kept in it; remove it or choose another folder");
  }
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) fail(errno_text(errno));
}

Fd open_private_file(const std::filesystem::path& path, int access,
                     const std::string& failure_prefix) {
  const auto fail = [&](const std::string& why) {
    throw std::runtime_error(failure_prefix + path.string() + ": " + why);
  };
  // Not truncated on opening: what stands there is examined first. O_NONBLOCK: a FIFO in the
  // file's place must not hold the program until someone opens its other end.
  Fd fd(::open(path.c_str(), access | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    fail(errno == ELOOP ? "a symbolic link stands in its place and is not followed"
                        : errno_text(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) fail(errno_text(errno));
  if (!S_ISREG(st.st_mode)) fail("not a regular file");
  if (st.st_uid != ::geteuid()) {
    fail("it belongs to another user (uid " + std::to_string(st.st_uid) + ")");
  }
  if ((st.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0) fail(errno_text(errno));
  return fd;
}

void prepare_private_file(const std::filesystem::path& path) {
  open_private_file(path, O_RDONLY, "cannot use the file ");
}

std::optional<std::string> account_home() {
  const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(suggested > 0 ? static_cast<std::size_t>(suggested) : 4096);
  for (;;) {
    passwd pw{};
    passwd* found = nullptr;
    const int rc = ::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found);
    // Entries with long member lists outgrow the suggested size; grow within reason.
    if (rc == ERANGE && buf.size() < 1024 * 1024) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') {
      return std::nullopt;
    }
    return std::string(found->pw_dir);
  }
}

std::optional<std::string> read_private_file(const std::filesystem::path& path,
                                             std::uintmax_t max_bytes) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer that never comes.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  // The program never changes its user, and the cache is read on every status request.
  static const uid_t me = ::geteuid();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != me ||
      static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
    return std::nullopt;
  }
  // A regular file, on which O_NONBLOCK has no effect (open(2)): it stays set.

  // One byte more than fstat gave, to see a file that grew meanwhile: it is changing under us.
  std::string bytes(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got == bytes.size()) return std::nullopt;
  bytes.resize(got);
  return bytes;
}

void write_private_file(const std::filesystem::path& path, std::string_view bytes) {
  const auto fail = [&path](const std::string& why) {
    throw std::runtime_error("cannot write " + path.string() + ": " + why);
  };
  const Fd fd = open_private_file(path, O_WRONLY, "cannot write ");
  if (::ftruncate(fd.get(), 0) != 0) fail(errno_text(errno));
  if (!write_all(fd.get(), bytes.data(), bytes.size())) fail(errno_text(errno));
}

}  // namespace kelvaro::os
