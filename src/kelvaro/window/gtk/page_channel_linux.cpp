#include "kelvaro/window/gtk/page_channel.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "kelvaro/window/gtk/page_channel_frames.hpp"

namespace kelvaro::window {
namespace {

// Fences name their channel in the upper bits and a count of its frames in the lower ones.
constexpr int COUNT_BITS = 40;
constexpr std::uint64_t COUNT_MASK = (std::uint64_t{1} << COUNT_BITS) - 1;

// How long one wait for room lasts before the sender looks whether the channel was closed.
constexpr int ROOM_POLL_MS = 200;

// What the socket buffers between the program and a page that does not read: about what the
// evaluation queue holds (EVAL_QUEUE_MAX_BYTES), and so is a stalled page's backlog.
constexpr int SEND_BUFFER_BYTES = 64 * 1024;

}  // namespace

struct PageChannel::Link {
  explicit Link(int f, std::uint64_t g) : fd(f), generation(g) {}
  ~Link() { ::close(fd); }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  const int fd;
  const std::uint64_t generation;
  std::atomic<bool> closed{false};
  std::atomic<std::uint64_t> begun{0};  // frames whose send began
  std::uint64_t taken = 0;              // the extension's newest count (GUI thread)
  unsigned char partial[sizeof(std::uint64_t)] = {};
  std::size_t partial_size = 0;
};

PageChannel::~PageChannel() { close(); }

std::pair<int, int> PageChannel::make_pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    throw std::system_error(errno, std::generic_category(), "socketpair");
  }
  ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &SEND_BUFFER_BYTES, sizeof SEND_BUFFER_BYTES);
  ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  return {fds[0], fds[1]};
}

std::shared_ptr<PageChannel::Link> PageChannel::current() const {
  std::lock_guard lock(_state_mutex);
  return _link;
}

bool PageChannel::is_open() const {
  const std::shared_ptr<Link> link = current();
  return link && !link->closed.load(std::memory_order_relaxed);
}

void PageChannel::end(Link& link) {
  link.closed = true;
  // Wakes a sender waiting for room; the descriptor stays until the last user lets go.
  ::shutdown(link.fd, SHUT_RDWR);
}

bool PageChannel::send(std::string_view function, std::string_view literal) {
  if (function.size() > page_channel::MAX_FUNCTION_BYTES ||
      literal.size() > page_channel::MAX_LITERAL_BYTES) {
    return false;
  }
  std::lock_guard writing(_write_mutex);
  const std::shared_ptr<Link> link = current();
  if (!link || link->closed) return false;
  link->begun.fetch_add(1);
  const page_channel::Head head{static_cast<std::uint32_t>(function.size()),
                                static_cast<std::uint32_t>(literal.size())};
  iovec parts[3] = {{const_cast<page_channel::Head*>(&head), sizeof head},
                    {const_cast<char*>(function.data()), function.size()},
                    {const_cast<char*>(literal.data()), literal.size()}};
  iovec* next = parts;
  int left = 3;
  msghdr message{};
  while (left > 0) {
    message.msg_iov = next;
    message.msg_iovlen = static_cast<std::size_t>(left);
    const ssize_t sent = ::sendmsg(link->fd, &message, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        end(*link);
        return false;
      }
      // The page takes nothing now: wait for room, looking now and then whether the channel
      // was closed meanwhile.
      pollfd p{link->fd, POLLOUT, 0};
      while (!link->closed) {
        const int ready = ::poll(&p, 1, ROOM_POLL_MS);
        if (ready > 0 || (ready < 0 && errno != EINTR)) break;
      }
      if (link->closed) return false;
      continue;
    }
    auto done = static_cast<std::size_t>(sent);
    while (left > 0 && done >= next->iov_len) {
      done -= next->iov_len;
      ++next;
      --left;
    }
    if (left > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + done;
      next->iov_len -= done;
    }
  }
  return true;
}

std::uint64_t PageChannel::fence() const {
  const std::shared_ptr<Link> link = current();
  if (!link || link->closed) return 0;
  const std::uint64_t begun = link->begun.load();
  if (begun == 0) return 0;
  return (link->generation << COUNT_BITS) | (begun & COUNT_MASK);
}

void PageChannel::open(int fd) {
  std::shared_ptr<Link> before;
  {
    std::lock_guard lock(_state_mutex);
    before = std::move(_link);
    _link = std::make_shared<Link>(fd, ++_generation);
  }
  if (before) end(*before);
}

void PageChannel::close() {
  std::shared_ptr<Link> before;
  {
    std::lock_guard lock(_state_mutex);
    before = std::move(_link);
  }
  if (before) end(*before);
}

bool PageChannel::passed(std::uint64_t fence) {
  const std::shared_ptr<Link> link = current();
  // Sent by a channel that is gone: nothing will come of it.
  if (!link || link->generation != fence >> COUNT_BITS) return true;
  const std::uint64_t wanted = fence & COUNT_MASK;
  while (!link->closed && link->taken < wanted) {
    // Counts piled up while nobody waited for one; only the newest matters.
    unsigned char buffer[4096];
    std::memcpy(buffer, link->partial, link->partial_size);
    const ssize_t got = ::recv(link->fd, buffer + link->partial_size,
                               sizeof buffer - link->partial_size, MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    if (got <= 0) {
      end(*link);  // the web process went away
      break;
    }
    const std::size_t have = link->partial_size + static_cast<std::size_t>(got);
    const std::size_t whole = have / sizeof(std::uint64_t) * sizeof(std::uint64_t);
    if (whole > 0) {
      std::uint64_t count = 0;
      std::memcpy(&count, buffer + whole - sizeof count, sizeof count);
      if (count > link->taken) link->taken = count;
    }
    link->partial_size = have - whole;
    std::memcpy(link->partial, buffer + whole, link->partial_size);
  }
  return true;
}

int PageChannel::watch_fd() const {
  const std::shared_ptr<Link> link = current();
  return link && !link->closed ? link->fd : -1;
}

}  // namespace kelvaro::window
