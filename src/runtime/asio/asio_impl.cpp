// Asio's and Beast's own implementation, compiled here once instead of in
// every unit that uses them (BOOST_ASIO_SEPARATE_COMPILATION and
// BOOST_BEAST_SEPARATE_COMPILATION, set for the whole tree by zt_options).

#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
