#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "kelvaro/base/fd_linux.hpp"
#include "kelvaro/base/os.hpp"
#include "kelvaro/base/private_files.hpp"
#include "kelvaro/shell/single_instance.hpp"

namespace kelvaro::shell {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view PRESENT_REQUEST = "present\n";
constexpr std::string_view PRESENT_ANSWER = "ok\n";
// A peer of our own user that connects and then says nothing must not hold the first program's
// listener: a request is one short line, sent at once.
constexpr std::chrono::milliseconds REQUEST_WAIT = std::chrono::seconds(2);
// How often a second start tries again while the first has its lock but no socket yet.
constexpr std::chrono::milliseconds RETRY_PAUSE = std::chrono::milliseconds(50);
constexpr const char* RUNTIME_FOLDER = "kelvaro";

// The folder under which the login manager keeps each user's runtime folder, named by the uid.
// Tests point it elsewhere.
std::filesystem::path runtime_root = "/run/user";

// `kelvaro` in this user's runtime folder when the system made one that is this user's and that
// nobody else can enter or write; nothing otherwise. Found from the uid, never from
// XDG_RUNTIME_DIR: a start from a terminal or a launcher without that variable must find the
// same folder as a start from the desktop, or it takes the port as another program's.
std::optional<std::filesystem::path> runtime_dir() {
  const std::filesystem::path user = runtime_root / std::to_string(::geteuid());
  struct stat st {};
  if (::lstat(user.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0) {
    return std::nullopt;
  }
  return user / RUNTIME_FOLDER;
}

std::filesystem::path instance_dir(const std::filesystem::path& private_dir) {
  if (const auto runtime = runtime_dir()) {
    try {
      os::make_private_dir(*runtime);
      return *runtime;
    } catch (const std::exception&) {
      // Something of ours is in the way there; the app-data folder does as well.
    }
  }
  os::make_private_dir(private_dir);
  return private_dir;
}

[[noreturn]] void fail(const std::filesystem::path& path, const std::string& why) {
  throw std::runtime_error("cannot check whether the program already runs (" + path.string() +
                           "): " + why);
}

os::Fd open_lock_file(const std::filesystem::path& path) {
  os::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    fail(path, errno == ELOOP ? "a symbolic link stands in its place" : os::errno_text(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) fail(path, os::errno_text(errno));
  if (!S_ISREG(st.st_mode)) fail(path, "not a regular file");
  if (st.st_uid != ::geteuid()) {
    fail(path, "it belongs to another user (uid " + std::to_string(st.st_uid) + ")");
  }
  return fd;
}

// The socket's address; a path too long for sun_path is reached through the folder's open
// descriptor (/proc/self/fd/N/name), which also pins the folder that was checked.
struct SocketAddress {
  sockaddr_un address{};
  os::Fd folder;
};

SocketAddress socket_address(const std::filesystem::path& path) {
  SocketAddress a;
  a.address.sun_family = AF_UNIX;
  std::string text = path.string();
  if (text.size() >= sizeof a.address.sun_path) {
    a.folder = os::Fd(::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (a.folder.get() < 0) fail(path, os::errno_text(errno));
    text = "/proc/self/fd/" + std::to_string(a.folder.get()) + "/" + path.filename().string();
    if (text.size() >= sizeof a.address.sun_path) fail(path, "the folder's name is too long");
  }
  std::memcpy(a.address.sun_path, text.c_str(), text.size() + 1);
  return a;
}

bool same_user(int fd) {
  ucred peer{};
  socklen_t len = sizeof peer;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.uid == ::geteuid();
}

// Reads until a line end, `wait` passes or the peer ends; what came, possibly nothing.
std::string read_line(int fd, std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  std::string got;
  char buf[32];
  while (got.find('\n') == std::string::npos && got.size() < 64) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

bool send_text(int fd, std::string_view text) {
  return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

class LinuxGuard final : public InstanceGuard {
 public:
  LinuxGuard(os::Fd lock, os::Fd listener)
      : _lock(std::move(lock)), _listener(std::move(listener)) {}

  // No installer asks a Linux program to end (the package manager does not), so `close` is
  // never called here.
  void serve(std::function<void()> present, std::function<void()>) override {
    // The thread owns the listener and lives until the process ends, like the lock.
    std::thread([listener = std::move(_listener), present = std::move(present)] {
      os::name_this_thread("vumo-instance");
      for (;;) {
        const os::Fd peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (peer.get() < 0) {
          if (errno == EINTR || errno == ECONNABORTED) continue;
          std::this_thread::sleep_for(RETRY_PAUSE);  // out of descriptors: try again later
          continue;
        }
        if (!same_user(peer.get())) continue;
        if (read_line(peer.get(), REQUEST_WAIT) != PRESENT_REQUEST) continue;
        present();
        send_text(peer.get(), PRESENT_ANSWER);
      }
    }).detach();
  }

 private:
  os::Fd _lock;
  os::Fd _listener;
};

os::Fd listen_at(const std::filesystem::path& path) {
  // Holding the lock, no running program owns a socket here: one that stands is a crashed
  // run's (or, refused below, not ours).
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (st.st_uid != ::geteuid()) {
      fail(path, "it belongs to another user (uid " + std::to_string(st.st_uid) + ")");
    }
    if (::unlink(path.c_str()) != 0) fail(path, os::errno_text(errno));
  }
  os::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) fail(path, os::errno_text(errno));
  const SocketAddress a = socket_address(path);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a.address), sizeof a.address) != 0 ||
      ::listen(fd.get(), 8) != 0) {
    fail(path, os::errno_text(errno));
  }
  // The folder already keeps others out; the socket says the same of itself.
  ::chmod(a.address.sun_path, 0600);
  return fd;
}

// Connects `fd` (non-blocking) to `a` unless `deadline` passes first; false with errno set
// otherwise. A first program whose backlog is full would hold a blocking connect until it
// accepts, which a hung one never does.
bool connect_by(int fd, const SocketAddress& a, Clock::time_point deadline) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a.address), sizeof a.address) == 0) {
    return true;
  }
  if (errno != EINPROGRESS) return false;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  pollfd p{fd, POLLOUT, 0};
  if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
    errno = ETIMEDOUT;
    return false;
  }
  int error = 0;
  socklen_t len = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return false;
  errno = error;
  return error == 0;
}

// Asks the program that holds the lock to present its window; whether it said it would, within
// `wait` whatever the first does.
bool ask_to_present(const std::filesystem::path& path, std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  const SocketAddress a = socket_address(path);
  while (Clock::now() < deadline) {
    os::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) return false;
    if (connect_by(fd.get(), a, deadline)) {
      if (!same_user(fd.get()) || !send_text(fd.get(), PRESENT_REQUEST)) return false;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      return read_line(fd.get(), left) == PRESENT_ANSWER;
    }
    // Not there yet (ENOENT), not listening yet (ECONNREFUSED) or its backlog is full (EAGAIN):
    // the first is starting or busy.
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) break;
    std::this_thread::sleep_for(std::min<Clock::duration>(RETRY_PAUSE, left));
  }
  return false;
}

}  // namespace

void set_runtime_root_for_testing(const std::filesystem::path& root) { runtime_root = root; }

InstanceClaim claim_instance(int port, const std::filesystem::path& private_dir,
                             std::chrono::milliseconds handover_wait) {
  const std::filesystem::path dir = instance_dir(private_dir);
  const std::string name = "instance-" + std::to_string(port);
  const std::filesystem::path lock_path = dir / (name + ".lock");
  const std::filesystem::path socket_path = dir / (name + ".sock");

  os::Fd lock = open_lock_file(lock_path);
  InstanceClaim claim;
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
    os::Fd listener = listen_at(socket_path);
    claim.guard = std::make_unique<LinuxGuard>(std::move(lock), std::move(listener));
    return claim;
  }
  if (errno != EWOULDBLOCK) fail(lock_path, os::errno_text(errno));
  claim.presented = ask_to_present(socket_path, handover_wait);
  return claim;
}

}  // namespace kelvaro::shell
