/*
 * Opens the cairo library with dlopen and looks up every function the macro list names, so that
 * cairo() hands out one filled table, or throws when the library or a function is absent.
 */
#include "cairo_api.h"

#include <dlfcn.h>

#include <stdexcept>
#include <string>

namespace cli {
namespace {

constexpr const char *LIBRARY = "libcairo.so.2";

[[noreturn]] void cannot_load(const std::string &why)
{
    throw std::runtime_error(std::string("cannot draw pictures: ") + LIBRARY + " could not be loaded (" + why + ")");
}

CairoApi load_cairo()
{
    void *library = dlopen(LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!library) cannot_load(dlerror());
    CairoApi api;
#define CRIDCALC_CAIRO_LOOKUP(name)                                                                 \
    api.name = reinterpret_cast<decltype(api.name)>(dlsym(library, "cairo_" #name));                \
    if (!api.name) cannot_load("it has no cairo_" #name);
    CRIDCALC_CAIRO_FUNCTIONS(CRIDCALC_CAIRO_LOOKUP)
#undef CRIDCALC_CAIRO_LOOKUP
    return api;  // the library stays loaded for the rest of the run
}

}  // namespace

const CairoApi &cairo()
{
    // Initialised on the first call, once even across threads; a throw leaves it unset, so the
    // next call tries again.
    static const CairoApi api = load_cairo();
    return api;
}

}  // namespace cli
