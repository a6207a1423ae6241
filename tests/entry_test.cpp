// The host boundary: record layout, argument count, the single-read path
// and message reporting. (The exported names: the test exports.cridcalc.)
#include <gtest/gtest.h>

#include <string>

#include "test_host.h"

using testhost::info_message;
using testhost::library;
using testhost::messages;
using testhost::Records;

// Pins down the byte offsets the host relies on and the behaviour before any fitting starts. The
// call checks the argument count first, then the readout mode, and both early exits are compared
// byte for byte with a second set of records. The message tests call the library's reporting
// functions directly and look at what reaches the host.
TEST(Layout, StackGroupsFollowTheLeadWord)
{
    Records rec(2);
    const auto *base = reinterpret_cast<const unsigned char *>(rec.stack());
    // The lead word takes 4 bytes and group 0 another 1077608, so this puts the dq plane 543632
    // bytes into its group.
    EXPECT_EQ(reinterpret_cast<const unsigned char *>(&rec.group(1).dq[0][0]) - base, 1621244);
    EXPECT_EQ(reinterpret_cast<const unsigned char *>(&rec.group(0)) - base, 4);
    EXPECT_EQ(rec.stack_bytes().size(), 4u + 2u * 1077608u);
    // Row r, column c lies (r * 256 + c) elements into a plane.
    const auto *g0 = reinterpret_cast<const unsigned char *>(&rec.group(0));
    EXPECT_EQ(reinterpret_cast<const unsigned char *>(&rec.group(0).time[3][5]) - g0,
              815464 + (3 * 256 + 5) * 4);
    EXPECT_EQ(reinterpret_cast<const unsigned char *>(&rec.group(0).samp[255][255]) - g0,
              679548 + 65535 * 2);
}

TEST(Entry, WrongArgumentCountChangesNothing)
{
    for (int argc : {0, 2, 4}) {
        Records rec(2);
        // Mode 1 would bring a warning and status 0, so silence and the kept 77 show that the
        // argument count is checked first.
        rec.info().readout_mode = 1;
        *library().status = 77;
        const Records before = rec;
        EXPECT_EQ(rec.call(argc), 1) << "argc " << argc;
        EXPECT_TRUE(messages().empty());
        EXPECT_EQ(*library().status, 77);
        EXPECT_EQ(rec.info_bytes(), before.info_bytes());
        EXPECT_EQ(rec.stack_bytes(), before.stack_bytes());
        EXPECT_EQ(rec.out_bytes(), before.out_bytes());
    }
}

TEST(Entry, NonMultiSampleModesAreSkippedWithOneWarning)
{
    for (int16_t mode : {0, 1, 3, -1, 32767}) {
        Records rec(2);
        rec.info().readout_mode = mode;
        rec.info().step_performed = 5;
        *library().status = 9;
        // The one change allowed is step_performed going from 5 to 0.
        Records expected = rec;
        expected.info().step_performed = 0;

        EXPECT_EQ(rec.call(), 0) << "mode " << mode;
        // Stops here if nothing was reported, as the next lines index the first message.
        ASSERT_EQ(messages().size(), 1u);
        EXPECT_EQ(messages()[0],
                  info_message(" *** WARNING: CRIDCALC not yet implemented; will be skipped\n"));
        EXPECT_STREQ(library().MsgText, "CRIDCALC not yet implemented; will be skipped");
        EXPECT_EQ(*library().status, 0);
        EXPECT_EQ(rec.info_bytes(), expected.info_bytes());
        EXPECT_EQ(rec.stack_bytes(), expected.stack_bytes());
        EXPECT_EQ(rec.out_bytes(), expected.out_bytes());
    }
}

TEST(Messages, MessageIsHandedOverUnchanged)
{
    messages().clear();
    library().r_message(" CRIDCALC using 4 sigma rejection threshold;");
    ASSERT_EQ(messages().size(), 1u);
    EXPECT_EQ(messages()[0], info_message(" CRIDCALC using 4 sigma rejection threshold;"));
}

// The prefix has 14 characters, so 14 + 145 + 1 fills the 160 exactly. Longer text is cut to 145
// characters and keeps its closing newline.
TEST(Messages, WarningLineIsPrefixedAndFitsItsBuffer)
{
    const std::string fits(145, 'a');
    const std::string too_long(400, 'b');
    const struct {
        std::string text, line;
    } cases[] = {
        {"", " *** WARNING: \n"},
        {fits, " *** WARNING: " + fits + "\n"},  // 160 characters and the NUL
        {too_long, " *** WARNING: " + std::string(145, 'b') + "\n"},
    };
    for (const auto &c : cases) {
        messages().clear();
        library().r_warn(c.text.c_str());
        ASSERT_EQ(messages().size(), 1u);
        EXPECT_EQ(messages()[0], info_message(c.line));
        EXPECT_LE(messages()[0].text.size(), 160u);
    }
}
