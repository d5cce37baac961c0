// Asio's non-template functions, which every unit including Asio compiled inline before
// BOOST_ASIO_SEPARATE_COMPILATION moved them here.
#include <boost/asio/impl/src.hpp>
