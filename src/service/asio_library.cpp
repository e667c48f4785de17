// Asio's compiled parts, built once here (ASIO_SEPARATE_COMPILATION) rather than inline in every
// file that uses it. Being the one place where the reactor's code is compiled, it is also where
// the reactor's state of each socket gets a home of its own.
//
// The reactor keeps a state object (168 bytes) for every socket it has seen, in a pool that it
// reuses and never frees while it runs. Left to the heap, each sits among the memory of the
// connection that made it: after a flood of connections ends, every one of them holds a page
// that giving freed memory back (main/memory_return.h) cannot release, about 50 MiB for 8,000
// connections. Here they are made in blocks that hold nothing else.
#include <asio/detail/epoll_reactor.hpp>
#include <asio/detail/object_pool.hpp>
#include <asio/version.hpp>
#include <cstddef>
#include <mutex>
#include <new>

static_assert(ASIO_VERSION / 100 == 1022,
              "The reactor state blocks rely on the pool of Asio 1.22's epoll reactor; check "
              "it anew");

namespace {

using DescriptorState = asio::detail::epoll_reactor::descriptor_state;

// Places for state objects, taken from blocks of kPerBlock that are never given back; a
// destroyed object's place is reused. Objects are made only when a reactor's own pool has none
// free, so this lock is not on any busy path.
class StateBlocks {
 public:
  void* Take() {
    std::lock_guard lock(mutex_);
    if (free_) {
      Slot* slot = free_;
      free_ = slot->next;
      return slot;
    }
    if (used_ == kPerBlock) {
      // Reachable from here for leak checkers as well: the blocks are heap blocks.
      auto* block = static_cast<Block*>(::operator new(sizeof(Block)));
      block->previous = last_;
      last_ = block;
      used_ = 0;
    }
    return &last_->slots[used_++];
  }

  void Give(void* place) {
    std::lock_guard lock(mutex_);
    auto* slot = static_cast<Slot*>(place);
    slot->next = free_;
    free_ = slot;
  }

 private:
  static constexpr size_t kPerBlock = 256;
  union Slot {
    Slot* next;
    alignas(DescriptorState) std::byte state[sizeof(DescriptorState)];
  };
  struct Block {
    Block* previous;
    Slot slots[kPerBlock];
  };

  std::mutex mutex_;
  Block* last_ = nullptr;
  size_t used_ = kPerBlock;
  Slot* free_ = nullptr;
};

// Never destroyed: reactors may be torn down during the process's own exit.
StateBlocks& Blocks() {
  static auto* blocks = new StateBlocks;
  return *blocks;
}

}  // namespace

namespace asio::detail {

template <>
DescriptorState* object_pool_access::create<DescriptorState, bool>(bool locking) {
  void* place = Blocks().Take();
  try {
    return new (place) DescriptorState(locking);
  } catch (...) {
    Blocks().Give(place);
    throw;
  }
}

template <>
void object_pool_access::destroy<DescriptorState>(DescriptorState* state) {
  state->~DescriptorState();
  Blocks().Give(state);
}

}  // namespace asio::detail

#include <asio/impl/src.hpp>
