// Asio and Beast are header-only by default; compiling their implementation once
// here keeps every other translation unit small.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
