// Boost.JSON and Boost.URL are compiled into the Windows program from their single-file
// sources: there are no mingw builds of their libraries to link against.
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
