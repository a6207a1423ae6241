// Threads of the layer's own: one the system will not start (a limit on
// processes or threads) ends the call with a refusal naming the cause,
// never with std::terminate.
#ifndef CRIDCALC_FILES_STARTED_THREAD_H
#define CRIDCALC_FILES_STARTED_THREAD_H

#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "file_error.h"

namespace files {

template <typename Body>
std::thread started_thread(const std::string &path, Body &&body)
{
    try {
        return std::thread(std::forward<Body>(body));
    } catch (const std::system_error &e) {
        throw FileError(CRIDCALC_FILES_E_RESOURCES, path, std::string("cannot start a thread: ") + e.what());
    }
}

}  // namespace files

#endif
