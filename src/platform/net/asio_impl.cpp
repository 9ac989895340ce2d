// Asio and Beast are compiled once here (separate compilation), so no other
// translation unit instantiates their implementation.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
