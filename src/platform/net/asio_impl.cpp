// Asio, with its TLS layer, is compiled once here (separate compilation), so
// no other translation unit instantiates its implementation. Beast's is in
// beast_impl.cpp: each unit stays under half a minute.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
