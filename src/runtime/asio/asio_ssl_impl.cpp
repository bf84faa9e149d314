// Asio's TLS layer on its own: a program that never speaks TLS does not pull
// it, nor OpenSSL, out of the library.

#include <boost/asio/ssl/impl/src.hpp>
