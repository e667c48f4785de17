#include "service/lookups.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

struct LookupJob {
  std::string host, port;
  bool passive = false;
  std::mutex mutex;
  EventLoop* deliverTo = nullptr;  // guarded by mutex: cleared when the waiter gives up
  LookupAnswer answer;             // written before the post, read on deliverTo's thread
  // Touched only on deliverTo's thread.
  std::function<void(LookupAnswer)> done;
  bool abandoned = false;
};

struct LookupPool::State {
  explicit State(size_t max) : maxThreads(max == 0 ? 1 : max) {}
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::shared_ptr<LookupJob>> queue;
  size_t maxThreads;
  size_t threads = 0;
  size_t idle = 0;
  bool stopping = false;
};

namespace {

// An idle thread ends after this, giving back its stack and what its arena holds.
constexpr auto kIdleEnd = std::chrono::seconds(20);

// The lookup threads of the service: enough for many slow names at once, few enough that a
// flood of them cannot take the process's threads.
constexpr size_t kSharedThreads = 32;

// getaddrinfo's failures in the words the messages have always used for them.
LookupAnswer Failure(int rc, int savedErrno) {
  LookupAnswer answer;
  switch (rc) {
    case EAI_AGAIN:
      answer.error = "Host not found (non-authoritative), try again later";
      answer.notFound = true;
      break;
    case EAI_NONAME:
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
#endif
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
      answer.error = "Host not found (authoritative)";
      answer.notFound = true;
      break;
    case EAI_FAIL:
      answer.error = "A non-recoverable error occurred during database lookup";
      break;
    case EAI_MEMORY:
      answer.error = ErrnoText(ENOMEM);
      break;
    case EAI_SYSTEM:
      answer.error = ErrnoText(savedErrno ? savedErrno : EIO);
      break;
    default:
      answer.error = ::gai_strerror(rc);
      break;
  }
  return answer;
}

LookupAnswer Resolve(const std::string& host, const std::string& port, bool passive) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  addrinfo* list = nullptr;
  errno = 0;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) return Failure(rc, errno);
  LookupAnswer answer;
  for (const addrinfo* a = list; a; a = a->ai_next) {
    SocketAddress address;
    if (SocketAddress::FromSockaddr(a->ai_addr, a->ai_addrlen, address))
      answer.addresses.push_back(address);
  }
  ::freeaddrinfo(list);
  return answer;
}

void Answer(const std::shared_ptr<LookupJob>& job) {
  {
    std::lock_guard lock(job->mutex);
    if (!job->deliverTo) return;  // given up while queued: nobody waits for it
  }
  LookupAnswer answer = Resolve(job->host, job->port, job->passive);
  std::lock_guard lock(job->mutex);
  if (!job->deliverTo) return;  // the waiter gave up while the resolver ran: dropped
  job->answer = std::move(answer);
  // Handed over on the waiter's own thread, if it still waits by then.
  job->deliverTo->Post([job] {
    if (job->abandoned || !job->done) return;
    auto done = std::move(job->done);
    job->done = nullptr;
    done(std::move(job->answer));
  });
}

void ServeLookups(std::shared_ptr<LookupPool::State> state) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    if (state->queue.empty()) {
      if (state->stopping) break;
      ++state->idle;
      bool woken = state->ready.wait_for(lock, kIdleEnd,
                                         [&] { return !state->queue.empty() || state->stopping; });
      --state->idle;
      if (!woken) break;
      continue;
    }
    std::shared_ptr<LookupJob> job = std::move(state->queue.front());
    state->queue.pop_front();
    lock.unlock();
    Answer(job);
    job.reset();
    lock.lock();
  }
  --state->threads;
}

}  // namespace

LookupPool::LookupPool(size_t maxThreads) : state_(std::make_shared<State>(maxThreads)) {}

LookupPool::~LookupPool() {
  std::lock_guard lock(state_->mutex);
  state_->stopping = true;
  state_->ready.notify_all();
}

bool LookupPool::Submit(std::shared_ptr<LookupJob> job) {
  std::lock_guard lock(state_->mutex);
  if (state_->stopping) return false;
  state_->queue.push_back(std::move(job));
  if (state_->queue.size() <= state_->idle || state_->threads >= state_->maxThreads) {
    state_->ready.notify_one();
    return true;
  }
  try {
    std::thread(ServeLookups, state_).detach();
    ++state_->threads;
  } catch (const std::system_error&) {
    // With a thread running, the lookup waits for it; with none, nothing would ever answer.
    if (state_->threads == 0) {
      state_->queue.pop_back();
      return false;
    }
  }
  return true;
}

LookupPool& LookupPool::Shared() {
  static LookupPool* shared = new LookupPool(kSharedThreads);
  return *shared;
}

bool Lookup::Start(EventLoop& loop, LookupPool& pool, std::string host, std::string port,
                   bool passive, std::function<void(LookupAnswer)> done) {
  Abandon();
  auto job = std::make_shared<LookupJob>();
  job->host = std::move(host);
  job->port = std::move(port);
  job->passive = passive;
  job->deliverTo = &loop;
  job->done = std::move(done);
  if (!pool.Submit(job)) return false;
  job_ = std::move(job);
  return true;
}

void Lookup::Abandon() {
  if (!job_) return;
  {
    std::lock_guard lock(job_->mutex);
    job_->deliverTo = nullptr;
  }
  job_->abandoned = true;
  job_->done = nullptr;
  job_.reset();
}

LookupAnswer LookupNow(const std::string& host, const std::string& port, bool passive) {
  return Resolve(host, port, passive);
}
