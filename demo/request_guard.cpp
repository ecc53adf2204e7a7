/*
 * Relays each client connection through a socketpair to the HTTP library, with all socket work
 * done by one epoll thread. acceptAll links a client socket to one pair end and gives the other
 * end to admit_. The library then takes the Link out of unclaimed_ with claim. Client bytes pass
 * through the Link's RequestFramer on their way to the library, and the library's answer is copied
 * back in pieces. Once the answer is out, linger half-closes the client and drains it before
 * closing. mu_ guards only what other threads touch (unclaimed_, cuts_ and the stop flags); links_
 * and the fields of each Link belong to the run thread.
 */
#include "request_guard.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>

namespace lvg::demo {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kPiece = 16 * 1024;  // read at a time, either way
// Set as SO_SNDBUF on both pair ends, which bounds what the kernel buffers between the relay and
// the library.
constexpr int kPairBuffer = 32 * 1024;
// After the last byte of the last answer: the client's own last bytes are read and dropped
// this long, so that closing does not reset the connection under an answer not yet read.
constexpr std::chrono::seconds kLinger{2};
// A lingering client that sends more than this is closed at once.
constexpr size_t kLingerBytes = 1024 * 1024;
// The epoll_wait timeout, the interval between sweeps, and the pause after accept runs short of
// descriptors or memory.
constexpr std::chrono::milliseconds kTick{100};

}  // namespace

// Links are owned by shared_ptrs in links_ and, until claimed, in unclaimed_. close moves the
// owner into closed_, which is cleared only after an event batch, so references taken during the
// batch stay valid.
struct RequestGuard::Link {
  explicit Link(size_t headLimit) : framer(headLimit) {}

  struct Side {
    Link* link;
    bool client;
  };
  // These are the data.ptr values given to epoll, so one event identifies both the Link and which
  // of its sockets is ready.
  Side clientSide{this, true};
  Side innerSide{this, false};
  int client = -1;
  int inner = -1;  // the relay's end of the pair; the library has the other
  // Atomic because cut sets it from another thread while pumpDown reads it on the run thread.
  std::atomic<bool> cut{false};
  bool closed = false;

  // Client to library.
  RequestFramer framer;
  // The framed output of the latest client piece, sent from toInnerAt onward. readClient reads
  // nothing more until it is empty, so at most one piece's output waits here.
  std::string toInner;
  size_t toInnerAt = 0;
  bool clientEnded = false;  // the client sent its last byte
  bool innerDeaf = false;    // the library reads no more

  // Library to client.
  std::string toClient;
  size_t toClientAt = 0;
  bool innerHup = false;    // the library closed its end: what it sent is read to the end
  bool innerEnded = false;  // everything the library sent has been read
  bool lingering = false;   // the answer is out; the client's last bytes are read and dropped
  size_t dropped = 0;
  // Used by sweep. It is set to flushLimit after the library's answer ends, moved later on each
  // send that makes progress, and set to kLinger while lingering.
  Clock::time_point closeBy{};

  // The events last registered with epoll, so update calls epoll_ctl only when they change.
  uint32_t clientMask = 0;
  uint32_t innerMask = 0;

  bool upPending() const { return toInnerAt < toInner.size(); }
  bool downPending() const { return toClientAt < toClient.size(); }
};

RequestGuard::RequestGuard(Options options, Admit admit)
    : options_(options), admit_(std::move(admit)) {}

RequestGuard::~RequestGuard() { stop(); }

// From here on stop closes listenFd. wake_ is registered with a null data.ptr, which run tells
// apart from &listen_ and from the Link sides.
bool RequestGuard::start(int listenFd) {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (epoll_ < 0 || wake_ < 0) {
    return false;
  }
  listen_ = listenFd;
  ::fcntl(listen_, F_SETFL, ::fcntl(listen_, F_GETFL) | O_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
  ev.data.ptr = &listen_;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, listen_, &ev) != 0) {
    return false;
  }
  accepting_ = true;
  thread_ = std::thread([this] { run(); });
  return true;
}

// Blocks until the run thread has closed the listener or stop has begun; returns at once if start
// never started the thread.
void RequestGuard::stopAccepting() {
  std::unique_lock lock(mu_);
  if (!thread_.joinable()) {
    return;
  }
  stopAccepting_ = true;
  const uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  changed_.wait(lock, [this] { return listenClosed_ || stopping_; });
}

// Can be called more than once. run closes every link before it returns, and the remaining
// descriptors are closed here after the join.
void RequestGuard::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    changed_.notify_all();
  }
  if (thread_.joinable()) {
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    thread_.join();
  }
  for (int* fd : {&epoll_, &wake_, &listen_}) {
    if (*fd >= 0) {
      ::close(*fd);
      *fd = -1;
    }
  }
}

unsigned RequestGuard::connections() const { return open_.load(); }

// A pair end's Link can be claimed only once; a second claim, or an unknown fd, gives nullptr.
std::shared_ptr<RequestGuard::Link> RequestGuard::claim(int libraryFd) {
  std::lock_guard lock(mu_);
  auto it = unclaimed_.find(libraryFd);
  if (it == unclaimed_.end()) {
    return nullptr;
  }
  auto link = std::move(it->second);
  unclaimed_.erase(it);
  return link;
}

// Called from other threads. The link is queued and the loop is woken, and run closes it at the
// top of its next iteration. pumpDown may see the flag first, and then closes instead of
// lingering.
void RequestGuard::cut(const std::shared_ptr<Link>& link) {
  link->cut = true;
  std::lock_guard lock(mu_);
  cuts_.push_back(link);
  const uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
}

void RequestGuard::run() {
  epoll_event events[64];
  auto lastSweep = Clock::now();
  for (;;) {
    std::vector<std::shared_ptr<Link>> cuts;
    {
      std::lock_guard lock(mu_);
      if (stopping_) {
        break;
      }
      if (stopAccepting_ && listen_ >= 0) {
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, listen_, nullptr);
        ::close(listen_);
        listen_ = -1;
        listenClosed_ = true;
        changed_.notify_all();
      }
      // The queue is taken under the lock, but the links are closed after the lock is released.
      cuts.swap(cuts_);
    }
    for (auto& l : cuts) {
      close(*l);
    }
    const int n = ::epoll_wait(epoll_, events, 64, static_cast<int>(kTick.count()));
    for (int i = 0; i < n; ++i) {
      const epoll_event& e = events[i];
      // Reading wake_ resets the eventfd counter, so the level-triggered event stops firing.
      if (e.data.ptr == nullptr) {
        uint64_t count;
        (void)!::read(wake_, &count, sizeof count);
        continue;
      }
      if (e.data.ptr == &listen_) {
        acceptAll();
        continue;
      }
      const auto* side = static_cast<Link::Side*>(e.data.ptr);
      Link& l = *side->link;
      // An earlier event in this batch may have closed the link; its memory stays alive in closed_
      // until the batch ends.
      if (l.closed) {
        continue;
      }
      if (side->client) {
        if (e.events & (EPOLLHUP | EPOLLERR)) {
          close(l);  // reset, or the end of a lingering close
          continue;
        }
        if (e.events & EPOLLIN) {
          readClient(l);
        }
        if (!l.closed && (e.events & EPOLLOUT)) {
          pumpDown(l);
        }
      } else {
        // Data still waiting to go to the library is dropped, and the inner socket is taken out of
        // epoll. innerHup keeps update from registering it again and makes pumpDown read until the
        // end or until the client blocks.
        if (e.events & (EPOLLHUP | EPOLLERR)) {
          // The library closed its end: what it sent before is still to be read.
          l.innerHup = true;
          ::epoll_ctl(epoll_, EPOLL_CTL_DEL, l.inner, nullptr);
          l.innerDeaf = true;
          l.toInner.clear();
          l.toInnerAt = 0;
          pumpDown(l);
        } else {
          if (e.events & EPOLLOUT) {
            writeInner(l);
          }
          if (!l.closed && (e.events & EPOLLIN)) {
            pumpDown(l);
          }
        }
      }
      if (!l.closed) {
        update(l);
      }
    }
    // Releases the links closed during this batch, after no remaining event can point into them.
    closed_.clear();
    if (Clock::now() - lastSweep >= kTick) {
      lastSweep = Clock::now();
      sweep();
      closed_.clear();
    }
  }
  // close erases each link from links_, so this loop ends.
  while (!links_.empty()) {
    close(*links_.begin()->second);
  }
  closed_.clear();
  std::lock_guard lock(mu_);
  unclaimed_.clear();
  cuts_.clear();
  if (listen_ >= 0) {
    ::close(listen_);
    listen_ = -1;
  }
  listenClosed_ = true;
  changed_.notify_all();
}

void RequestGuard::setAccepting(bool on) {
  if (listen_ < 0 || on == accepting_) {
    return;
  }
  epoll_event ev{};
  ev.events = on ? uint32_t{EPOLLIN} : uint32_t{0};
  ev.data.ptr = &listen_;
  ::epoll_ctl(epoll_, EPOLL_CTL_MOD, listen_, &ev);
  accepting_ = on;
}

void RequestGuard::acceptAll() {
  for (int i = 0; i < 64; ++i) {
    // Lingering links do not count toward connectionLimit. At the limit the listener is disarmed,
    // and sweep arms it again once there is room.
    if (links_.size() - lingering_ >= options_.connectionLimit) {
      setAccepting(false);  // further connections wait in the backlog
      return;
    }
    sockaddr_storage addr{};
    socklen_t addrLength = sizeof addr;
    const int fd = ::accept4(listen_, reinterpret_cast<sockaddr*>(&addr), &addrLength,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // Accepting is paused for a tick because the level-triggered listener would otherwise wake
      // epoll again at once.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        setAccepting(false);
        acceptPause_ = Clock::now() + kTick;
      }
      return;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
      ::close(fd);
      setAccepting(false);
      acceptPause_ = Clock::now() + kTick;
      return;
    }
    for (int end : pair) {
      ::setsockopt(end, SOL_SOCKET, SO_SNDBUF, &kPairBuffer, sizeof kPairBuffer);
    }
    auto link = std::make_shared<Link>(options_.headLimit);
    link->client = fd;
    link->inner = pair[0];
    {
      std::lock_guard lock(mu_);
      // Registered before admit_ runs so that the library can claim the link during admit_ or
      // right after. On refusal the entry is removed only if it still holds this link.
      unclaimed_[pair[1]] = link;
    }
    if (!admit_(pair[1], reinterpret_cast<sockaddr*>(&addr), addrLength)) {
      {
        std::lock_guard lock(mu_);
        auto it = unclaimed_.find(pair[1]);
        if (it != unclaimed_.end() && it->second == link) {
          unclaimed_.erase(it);
        }
      }
      ::close(fd);
      ::close(pair[0]);
      continue;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &link->clientSide;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
    ev.data.ptr = &link->innerSide;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, link->inner, &ev);
    link->clientMask = EPOLLIN;
    link->innerMask = EPOLLIN;
    links_.emplace(link.get(), link);
    ++open_;
  }
}

void RequestGuard::readClient(Link& l) {
  char buf[kPiece];
  // Back-pressure: a new piece is read only after the previous one has been fully delivered. A
  // lingering client is always read, and its bytes are dropped.
  if (!l.lingering && (l.clientEnded || l.innerDeaf || l.upPending())) {
    return;  // the library has not taken the last piece yet, or takes no more
  }
  const ssize_t n = ::recv(l.client, buf, sizeof buf, 0);
  if (n > 0) {
    if (l.lingering) {
      l.dropped += static_cast<size_t>(n);
      if (l.dropped > kLingerBytes) {
        close(l);
      }
      return;
    }
    // The buffer is replaced rather than appended to; it is already empty because of the check
    // above.
    l.toInner.clear();
    l.toInnerAt = 0;
    l.framer.feed(std::string_view(buf, static_cast<size_t>(n)), l.toInner);
    writeInner(l);
    return;
  }
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
    return;
  }
  if (n < 0 || l.lingering) {
    close(l);
    return;
  }
  // The client reached its end. The write side toward the library is shut now if nothing is
  // pending; otherwise writeInner shuts it after the last byte.
  l.clientEnded = true;
  if (!l.upPending()) {
    ::shutdown(l.inner, SHUT_WR);
  }
}

void RequestGuard::writeInner(Link& l) {
  while (l.upPending()) {
    const ssize_t n = ::send(l.inner, l.toInner.data() + l.toInnerAt,
                             l.toInner.size() - l.toInnerAt, MSG_NOSIGNAL);
    if (n > 0) {
      l.toInnerAt += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      return;
    } else {
      // Any other failure means the library reads no more, and the rest of the piece is discarded
      // below.
      l.innerDeaf = true;
      break;
    }
  }
  l.toInner.clear();
  l.toInnerAt = 0;
  if (l.clientEnded) {
    ::shutdown(l.inner, SHUT_WR);
  }
}

// Relays what the library sent to the client while the client takes it.
void RequestGuard::pumpDown(Link& l) {
  char buf[kPiece];
  // At most 8 read-and-send rounds per call, so one busy connection cannot hold the loop. After
  // the library hung up, no further inner events will come, so the loop runs until the answer is
  // done or the client blocks.
  for (int round = 0; l.innerHup || round < 8; ++round) {
    while (l.downPending()) {
      const ssize_t n = ::send(l.client, l.toClient.data() + l.toClientAt,
                               l.toClient.size() - l.toClientAt, MSG_NOSIGNAL);
      if (n > 0) {
        l.toClientAt += static_cast<size_t>(n);
        // Progress after the answer's end pushes the deadline back, so sweep closes only a client
        // that has stopped reading for flushLimit.
        if (l.innerEnded) {
          l.closeBy = Clock::now() + options_.flushLimit;
        }
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && errno == EAGAIN) {
        return;
      } else {
        close(l);
        return;
      }
    }
    l.toClient.clear();
    l.toClientAt = 0;
    // Everything the library sent has now reached the client.
    if (l.innerEnded) {
      if (l.cut) {
        close(l);
      } else if (!l.lingering) {
        linger(l);
      }
      return;
    }
    const ssize_t n = ::recv(l.inner, buf, sizeof buf, 0);
    if (n > 0) {
      l.toClient.assign(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      return;
    } else {
      // Both end-of-stream (n == 0) and a read error end the answer.
      l.innerEnded = true;
      l.closeBy = Clock::now() + options_.flushLimit;
    }
  }
}

// The answer is out. Closing while the client still sends would reset the connection, and a
// reset can destroy the answer before the client reads it: so the client's last bytes are read
// and dropped for a while (up to its end, 2 s or 1 MiB) behind a shut sending side. The
// library's end is closed now, and a lingering connection no longer counts as open.
void RequestGuard::linger(Link& l) {
  // At most connectionLimit connections linger at once; any more are closed immediately.
  if (lingering_ >= options_.connectionLimit) {
    close(l);
    return;
  }
  ::shutdown(l.client, SHUT_WR);
  ::close(l.inner);
  l.inner = -1;
  l.lingering = true;
  l.closeBy = Clock::now() + kLinger;
  ++lingering_;
  --open_;
}

void RequestGuard::update(Link& l) {
  uint32_t clientMask = 0;
  // Mirrors the check in readClient, so epoll reports client input only when readClient would act
  // on it.
  if (l.lingering || (!l.clientEnded && !l.innerDeaf && !l.upPending())) {
    clientMask |= EPOLLIN;
  }
  if (l.downPending()) {
    clientMask |= EPOLLOUT;
  }
  if (clientMask != l.clientMask) {
    epoll_event ev{};
    ev.events = clientMask;
    ev.data.ptr = &l.clientSide;
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, l.client, &ev);
    l.clientMask = clientMask;
  }
  // The inner socket is no longer registered after a hang-up, or after linger has closed it.
  if (l.innerHup || l.inner < 0) {
    return;
  }
  uint32_t innerMask = 0;
  // The library is read only when toClient is empty, which passes the client's pace back to the
  // library.
  if (!l.innerEnded && !l.downPending()) {
    innerMask |= EPOLLIN;
  }
  if (l.upPending() && !l.innerDeaf) {
    innerMask |= EPOLLOUT;
  }
  if (innerMask != l.innerMask) {
    epoll_event ev{};
    ev.events = innerMask;
    ev.data.ptr = &l.innerSide;
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, l.inner, &ev);
    l.innerMask = innerMask;
  }
}

// Does nothing when called a second time. The Link moves into closed_ instead of being freed,
// because later events in the same batch may still point into it, and it is removed from
// lingering_ or open_ according to how it was counted.
void RequestGuard::close(Link& l) {
  if (l.closed) {
    return;
  }
  l.closed = true;
  ::close(l.client);
  if (l.inner >= 0) {
    ::close(l.inner);
  }
  auto it = links_.find(&l);
  if (it != links_.end()) {
    closed_.push_back(std::move(it->second));
    links_.erase(it);
    if (l.lingering) {
      --lingering_;
    } else {
      --open_;
    }
  }
}

// Ends answers the client does not take and lingering closes; accepts again when there is room.
void RequestGuard::sweep() {
  const auto now = Clock::now();
  std::vector<Link*> late;
  for (auto& [key, link] : links_) {
    // Closes answers the client has not taken within flushLimit and lingers that have passed
    // kLinger.
    if ((link->innerEnded || link->lingering) && now >= link->closeBy) {
      late.push_back(key);
    }
  }
  for (Link* l : late) {
    close(*l);
  }
  // Accepting resumes only when there is room and any pause after a failed accept has passed.
  if (!accepting_ && links_.size() - lingering_ < options_.connectionLimit && now >= acceptPause_) {
    setAccepting(true);
  }
}

}  // namespace lvg::demo
