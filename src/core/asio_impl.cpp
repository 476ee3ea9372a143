// The one translation unit that compiles Boost.Asio and Boost.Beast (separate compilation).
// The reactor's descriptor states come from a slab of their own: declared before Asio's sources.
#include "core/asio_descriptor_states.h"

#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
