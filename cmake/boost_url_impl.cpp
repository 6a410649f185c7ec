// Boost.URL ships its implementation as a header in this Boost; compiling it
// once here gives the program one copy.
#include <boost/url/src.hpp>
