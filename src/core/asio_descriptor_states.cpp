// The reactor's descriptor states, made in and given back to one slab shared by every event loop.
#include "core/asio_descriptor_states.h"

#include <new>

namespace tolvane {

#if defined(BOOST_ASIO_HAS_EPOLL)
SlotSlab* asioDescriptorSlab() {
  using State = boost::asio::detail::epoll_reactor::descriptor_state;
  // Never destroyed: reactors of static objects may give their states back during exit.
  static SlotSlab* slab = new SlotSlab(sizeof(State), alignof(State));
  return slab;
}
#else
SlotSlab* asioDescriptorSlab() { return nullptr; }
#endif

}  // namespace tolvane

#if defined(BOOST_ASIO_HAS_EPOLL)
namespace boost::asio::detail {

template <>
epoll_reactor::descriptor_state* object_pool_access::create<epoll_reactor::descriptor_state, bool>(bool locking) {
  tolvane::SlotSlab& slab = *tolvane::asioDescriptorSlab();
  void* slot = slab.take();
  try {
    return new (slot) epoll_reactor::descriptor_state(locking);
  } catch (...) {
    slab.give(slot);
    throw;
  }
}

template <>
void object_pool_access::destroy<epoll_reactor::descriptor_state>(epoll_reactor::descriptor_state* state) {
  state->~descriptor_state();
  tolvane::asioDescriptorSlab()->give(state);
}

}  // namespace boost::asio::detail
#endif
