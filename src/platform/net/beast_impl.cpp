// Beast is compiled once here (separate compilation), so no other
// translation unit instantiates its implementation. Asio's is in asio_impl.cpp.
#include <boost/beast/src.hpp>
