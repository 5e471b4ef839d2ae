// The one translation unit that compiles Asio, Asio SSL and Beast; every other file
// includes only their declarations (separate compilation keeps builds fast).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
#include <boost/url/src.hpp>
