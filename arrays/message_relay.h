// The library's messages during one exposure, relayed to the caller's
// callback through this library's IDL_Message, each distinct text once.
#ifndef CRIDCALC_ARRAYS_MESSAGE_RELAY_H
#define CRIDCALC_ARRAYS_MESSAGE_RELAY_H

#include "cridcalc/arrays.h"
#include "cridcalc/cridcalc.h"

namespace arrays {

// While one of these lives, IDL_Message hands each text the library sends
// to `messages`, unless the same text was already handed over during its
// life: the library reports its settings on every tile, the caller hears
// them once. Texts outside any relay are dropped. One relay at a time: the
// caller holds the exposure lock.
class MessageRelay {
public:
    MessageRelay(cridcalc_message_fn messages, void *user);
    ~MessageRelay();
    MessageRelay(const MessageRelay &) = delete;
    MessageRelay &operator=(const MessageRelay &) = delete;

    void relay(const char *text);

private:
    bool seen_before(const char *text);

    // The library sends at most two distinct texts per call; a text beyond
    // these slots, or too long for one, is relayed every time it comes.
    static constexpr int kSlots = 8;
    cridcalc_message_fn messages_;
    void *user_;
    char seen_[kSlots][MSG_TEXT_SIZE];
    int seen_count_ = 0;
};

}  // namespace arrays

#endif
