// Boost.JSON is used in its header-only form: this unit compiles its sources
// once for the whole core, so nothing from Boost is linked at run time.
#include <boost/json/src.hpp>
