// A test host that loads libcridcalc the way IDL does (dlopen, dlsym,
// do_cridcalc(argc, argv) with the three record addresses) and defines
// IDL_Message so that every message the library sends is captured.
#ifndef CRIDCALC_TEST_HOST_H
#define CRIDCALC_TEST_HOST_H

#include <cstdint>
#include <string>
#include <vector>

#include "cridcalc/cridcalc.h"

namespace testhost {

struct Message {
    int code;
    int action;
    std::string text;
    bool operator==(const Message &o) const
    {
        return code == o.code && action == o.action && text == o.text;
    }
};

// Messages received by IDL_Message since the last clear.
std::vector<Message> &messages();
Message info_message(const std::string &text);  // code -2, action 4

// The library's exported entry points, resolved with dlsym.
struct Library {
    int32_t (*do_cridcalc)(int32_t, void **);
    int32_t (*r_cridcalc)(ExposureInfo *, GroupStack *, ImageGroup *);
    void (*r_message)(const char *);
    void (*r_warn)(const char *);
    int32_t *status;
    char *MsgText;
};
const Library &library();
const char *library_path();

// The three records at their real sizes, every byte first set to a junk
// pattern so that a write outside the owned fields shows.
class Records {
public:
    explicit Records(int groups);

    ExposureInfo &info() { return *reinterpret_cast<ExposureInfo *>(info_.data()); }
    GroupStack *stack() { return reinterpret_cast<GroupStack *>(stack_.data()); }
    ImageGroup &group(int g) { return *stack_group(stack(), g); }
    ImageGroup &out() { return *reinterpret_cast<ImageGroup *>(out_.data()); }
    int groups() const { return groups_; }

    // Calls do_cridcalc with the given argument count (3 for a proper call)
    // after clearing the captured messages.
    int32_t call(int argc = 3);

    const std::vector<unsigned char> &info_bytes() const { return info_; }
    const std::vector<unsigned char> &stack_bytes() const { return stack_; }
    const std::vector<unsigned char> &out_bytes() const { return out_; }

private:
    int groups_;
    std::vector<unsigned char> info_, stack_, out_;
};

// Byte offsets, within a record, at which two copies differ.
std::vector<size_t> changed_offsets(const std::vector<unsigned char> &before,
                                    const std::vector<unsigned char> &after);

}  // namespace testhost

#endif
