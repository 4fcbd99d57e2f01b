/*
 * Checks that text sealed with ProtectText comes back through UnprotectText only with the same
 * intact value and the same key. The key is a file under the current home, made when something is
 * first sealed, so switching the home switches the key. Text without the prefix passes through
 * unchanged, while a prefixed value that cannot be opened gives an error and leaves the output
 * alone.
 */
#include "platform/protect.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "platform/errors.h"
#include "support/test_home.h"

namespace {

using Protect = HomeTest;

TEST_F(Protect, RoundTripsUnderAKeyOnlyTheOwnerReads) {
    // The explicit length of 9 keeps the zero byte and what follows it; without it the string
    // would stop at "with".
    for (const std::string& clear : {std::string("s3cret pa$$word"), std::string(),
                                     std::string("with\0zero", 9), std::string(300, 'x')}) {
        std::string sealed;
        ASSERT_EQ(ProtectText(clear, &sealed), ERROR_SUCCESS);
        EXPECT_TRUE(IsProtectedText(sealed));
        // An empty string is found in every string, so this check would fail for it.
        if (!clear.empty()) {
            EXPECT_EQ(sealed.find(clear), std::string::npos);
        }
        std::string back;
        ASSERT_EQ(UnprotectText(sealed, &back), ERROR_SUCCESS);
        EXPECT_EQ(back, clear);
    }
    struct stat st;
    ASSERT_EQ(stat((home_ / "secrets").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat((home_ / "secrets/machine.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);

    // A fresh nonce each time: one text never gives the same value twice.
    std::string a, b;
    ASSERT_EQ(ProtectText("same", &a), ERROR_SUCCESS);
    ASSERT_EQ(ProtectText("same", &b), ERROR_SUCCESS);
    EXPECT_NE(a, b);
}

TEST_F(Protect, PlainTextIsTakenAsItIs) {
    std::string out;
    ASSERT_EQ(UnprotectText("sa", &out), ERROR_SUCCESS);
    EXPECT_EQ(out, "sa");
    EXPECT_FALSE(IsProtectedText("prot1:lower case is not the prefix"));
}

TEST_F(Protect, AlteredOrForeignValuesAreRefused) {
    std::string sealed;
    ASSERT_EQ(ProtectText("the password", &sealed), ERROR_SUCCESS);
    const size_t body = std::string(kProtectedPrefix).size();
    std::string flipped = sealed;
    // Another letter of the base64 alphabet still decodes, so the refusal must come from the
    // changed data and not from the decoding.
    flipped[body + 20] = flipped[body + 20] == 'A' ? 'B' : 'A';
    // Four base64 characters are one whole group, so the rest can still be decoded and is refused
    // for its content.
    std::string truncated = sealed.substr(0, sealed.size() - 4);
    std::string garbage = std::string(kProtectedPrefix) + "not*base64!";
    std::string tooShort = std::string(kProtectedPrefix) + "AAAA";
    for (const auto& bad : {flipped, truncated, garbage, tooShort}) {
        std::string out = "untouched";
        EXPECT_EQ(UnprotectText(bad, &out), ERROR_INVALID_DATA) << bad;
        EXPECT_EQ(out, "untouched");
    }

    // Another machine (another home, another key) cannot read it.
    TestHome other;
    std::string foreign;
    // Sealing something makes the second home's key. Without it the next call would fail for want
    // of a key and not because the key is the wrong one.
    ASSERT_EQ(ProtectText("warm up the other key", &foreign), ERROR_SUCCESS);
    std::string out;
    EXPECT_EQ(UnprotectText(sealed, &out), ERROR_INVALID_DATA);
}

// A new key could not open old values, so reading reports the lost key and leaves no file behind.
TEST_F(Protect, MissingKeyIsNotMadeAnewToRead) {
    std::string sealed;
    ASSERT_EQ(ProtectText("x", &sealed), ERROR_SUCCESS);
    ASSERT_EQ(std::remove((home_ / "secrets/machine.key").c_str()), 0);
    std::string out;
    EXPECT_EQ(UnprotectText(sealed, &out), ERROR_FILE_NOT_FOUND);
    struct stat st;
    EXPECT_NE(stat((home_ / "secrets/machine.key").c_str(), &st), 0);
}

}  // namespace
