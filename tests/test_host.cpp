/*
 * Plays the part of IDL for the tests: it loads the library once, hands it raw records and
 * collects the messages it sends back. Records::call empties the message list and then enters the
 * library, whose calls to IDL_Message append to that same list. After a call the list therefore
 * holds that call's messages only.
 */
#include "test_host.h"

#include <dlfcn.h>

#include <cstdarg>
#include <cstdlib>
#include <stdexcept>

// Needs default visibility so that the loaded library can bind to it. The first variable argument
// is read as a C string whatever the code.
extern "C" __attribute__((visibility("default"))) void IDL_Message(int code, int action, ...)
{
    va_list args;
    va_start(args, action);
    const char *text = va_arg(args, const char *);
    va_end(args);
    testhost::messages().push_back({code, action, text});
}

namespace testhost {

std::vector<Message> &messages()
{
    // Built on first use, so a message can be captured however early it arrives.
    static std::vector<Message> captured;
    return captured;
}

Message info_message(const std::string &text) { return {IDL_M_NAMED_GENERIC, IDL_MSG_INFO, text}; }

const char *library_path() { return CRIDCALC_LIBRARY_PATH; }

namespace {

template <typename T>
T resolve(void *handle, const char *name)
{
    // For data symbols such as status this is the address of the variable itself.
    void *symbol = dlsym(handle, name);
    if (!symbol) throw std::runtime_error(std::string("missing symbol ") + name);
    return reinterpret_cast<T>(symbol);
}

Library load()
{
    // RTLD_NOW makes an unresolved symbol fail here, with dlerror's text, and not in the middle of
    // a test.
    void *handle = dlopen(library_path(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) throw std::runtime_error(dlerror());
    return Library{resolve<int32_t (*)(int32_t, void **)>(handle, "do_cridcalc"),
                   resolve<int32_t (*)(ExposureInfo *, GroupStack *, ImageGroup *)>(handle,
                                                                                    "r_cridcalc"),
                   resolve<void (*)(const char *)>(handle, "r_message"),
                   resolve<void (*)(const char *)>(handle, "r_warn"),
                   resolve<int32_t *>(handle, "status"),
                   resolve<char *>(handle, "MsgText")};
}

// Repeatable xorshift bytes; the seed must not be 0, which would yield only zeros.
void fill_junk(std::vector<unsigned char> &bytes, uint32_t seed)
{
    uint32_t x = seed;
    for (auto &b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<unsigned char>(x >> 24);
    }
}

}  // namespace

const Library &library()
{
    static const Library lib = load();
    return lib;
}

Records::Records(int groups)
    : groups_(groups),
      info_(sizeof(ExposureInfo)),
      stack_(group_stack_size(groups > 0 ? groups : 0)),
      out_(sizeof(ImageGroup))
{
    fill_junk(info_, 0x1234567u);
    fill_junk(stack_, 0x89abcdefu);
    fill_junk(out_, 0x2468aceu);
}

int32_t Records::call(int argc)
{
    messages().clear();
    // The fourth slot repeats the info record, so a call with argc 4 still finds a valid pointer
    // there.
    void *argv[4] = {info_.data(), stack_.data(), out_.data(), info_.data()};
    return library().do_cridcalc(argc, argv);
}

std::vector<size_t> changed_offsets(const std::vector<unsigned char> &before,
                                    const std::vector<unsigned char> &after)
{
    std::vector<size_t> changed;
    // Only the common length is compared; offsets come out ascending.
    for (size_t i = 0; i < before.size() && i < after.size(); ++i)
        if (before[i] != after[i]) changed.push_back(i);
    return changed;
}

}  // namespace testhost
