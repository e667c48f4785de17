#include "service/lookups.h"

#include <netdb.h>
#include <sys/socket.h>

#include <asio/post.hpp>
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
  // Guarded by mutex: where the answer goes, cleared when the waiter gives up; and the answer.
  std::optional<Executor> deliverTo;
  LookupAnswer answer;
  // Touched only on deliverTo's thread.
  Timer* waiter = nullptr;
  bool delivered = false;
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

// getaddrinfo's failures as the error codes Asio's resolver gives for them, so that messages
// read the same.
std::error_code LookupError(int rc, int savedErrno) {
  switch (rc) {
    case EAI_AGAIN:
      return asio::error::host_not_found_try_again;
    case EAI_BADFLAGS:
      return asio::error::invalid_argument;
    case EAI_FAIL:
      return asio::error::no_recovery;
    case EAI_FAMILY:
      return asio::error::address_family_not_supported;
    case EAI_MEMORY:
      return asio::error::no_memory;
    case EAI_NONAME:
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
#endif
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
      return asio::error::host_not_found;
    case EAI_SERVICE:
      return asio::error::service_not_found;
    case EAI_SOCKTYPE:
      return asio::error::socket_type_not_supported;
    default:
      return std::error_code(savedErrno ? savedErrno : EIO, asio::error::get_system_category());
  }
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
  LookupAnswer answer;
  if (rc != 0) {
    answer.error = LookupError(rc, errno);
    return answer;
  }
  for (const addrinfo* a = list; a; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    asio::ip::tcp::endpoint endpoint;
    if (a->ai_addrlen > endpoint.capacity()) continue;
    std::memcpy(endpoint.data(), a->ai_addr, a->ai_addrlen);
    endpoint.resize(a->ai_addrlen);
    answer.addresses.push_back(endpoint);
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
  // Woken on the waiter's own thread, if it still waits by then.
  asio::post(*job->deliverTo, [job] {
    job->delivered = true;
    if (job->waiter) job->waiter->cancel();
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

Lookup::Lookup(const Executor& executor) : answered_(executor, Timer::time_point::max()) {}

Lookup::~Lookup() {
  Abandon();
}

void Lookup::Abandon() {
  if (!job_) return;
  {
    std::lock_guard lock(job_->mutex);
    job_->deliverTo.reset();
  }
  job_->waiter = nullptr;
  job_.reset();
  answered_.cancel();
}

Task<LookupAnswer> Lookup::Run(LookupPool& pool, std::string host, std::string port, bool passive) {
  Abandon();
  auto job = std::make_shared<LookupJob>();
  job->host = std::move(host);
  job->port = std::move(port);
  job->passive = passive;
  job->deliverTo = answered_.get_executor();
  job->waiter = &answered_;
  answered_.expires_at(Timer::time_point::max());
  if (!pool.Submit(job))
    co_return LookupAnswer{std::make_error_code(std::errc::resource_unavailable_try_again), {}};
  job_ = job;
  co_await answered_.async_wait(useTuple);  // ends by the answer or by Abandon
  if (!job->delivered || job_ != job) co_return LookupAnswer{asio::error::operation_aborted, {}};
  job_.reset();
  job->waiter = nullptr;
  std::lock_guard lock(job->mutex);
  co_return std::move(job->answer);
}

LookupAnswer LookupNow(const std::string& host, const std::string& port, bool passive) {
  return Resolve(host, port, passive);
}
