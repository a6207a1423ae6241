/*
 * Passes the messages that libcridcalc prints on to a caller's callback. The library calls
 * IDL_Message, which finds the living MessageRelay through a single global pointer, set by the
 * constructor and cleared by the destructor. The relay then drops repeats, tells warnings by their
 * prefix and calls back.
 */
#include "message_relay.h"

#include <cstdarg>
#include <cstring>

namespace arrays {
namespace {

MessageRelay *current_relay;

constexpr char kWarningPrefix[] = " *** WARNING: ";

// The - 1 leaves the terminator out of the comparison, so text may follow the prefix.
bool is_warning(const char *text) { return std::strncmp(text, kWarningPrefix, sizeof kWarningPrefix - 1) == 0; }

}  // namespace

MessageRelay::MessageRelay(cridcalc_message_fn messages, void *user) : messages_(messages), user_(user)
{
    current_relay = this;
}

MessageRelay::~MessageRelay() { current_relay = nullptr; }

bool MessageRelay::seen_before(const char *text)
{
    for (int i = 0; i < seen_count_; ++i)
        if (std::strcmp(seen_[i], text) == 0) return true;
    const size_t length = std::strlen(text);
    // The strict < leaves room for the terminator, which length + 1 copies too.
    if (seen_count_ < kSlots && length < MSG_TEXT_SIZE) std::memcpy(seen_[seen_count_++], text, length + 1);
    return false;
}

void MessageRelay::relay(const char *text)
{
    if (text == nullptr || seen_before(text) || messages_ == nullptr) return;
    messages_(text, is_warning(text) ? 1 : 0, user_);
}

}  // namespace arrays

// libcridcalc prints through its host's IDL_Message; this library is that
// host. The library passes code, action and the text's address.
extern "C" __attribute__((visibility("default"))) void IDL_Message(int code, int action, ...)
{
    (void)code;
    va_list args;
    va_start(args, action);
    const char *text = va_arg(args, const char *);
    va_end(args);
    if (arrays::current_relay != nullptr) arrays::current_relay->relay(text);
}
