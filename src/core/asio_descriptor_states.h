// Where Asio's reactor keeps the state of each registered descriptor: a slab of its own (see slot_slab.h).
//
// The epoll reactor allocates one state per descriptor it has ever had open at once and keeps
// them all for reuse until it is destroyed (a state is never freed while the reactor lives,
// since an event already taken from the kernel may still point at it). Made one by one with
// new, they lie among the sessions, buffers and relays of the burst that opened them, and after
// the burst each of them pins a page of the heap: thousands of sockets at once left megabytes
// resident that malloc_trim cannot give back. Included by the one translation unit that
// compiles Asio, before Asio's sources: the explicit specialisations below replace the pool's
// plain new and delete for this type alone.
#pragma once

#include "core/slot_slab.h"

#include <boost/asio/detail/config.hpp>

#if defined(BOOST_ASIO_HAS_EPOLL)
#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/asio/detail/object_pool.hpp>

namespace boost::asio::detail {

template <>
epoll_reactor::descriptor_state* object_pool_access::create<epoll_reactor::descriptor_state, bool>(bool locking);
template <>
void object_pool_access::destroy<epoll_reactor::descriptor_state>(epoll_reactor::descriptor_state* state);

}  // namespace boost::asio::detail
#endif

namespace tolvane {

// The slab of the reactors' descriptor states (every event loop's); null where the platform's
// reactor keeps no such states (no epoll).
SlotSlab* asioDescriptorSlab();

}  // namespace tolvane
