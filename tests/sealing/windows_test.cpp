// Tests of the Windows side: the Data Protection API's seal in the characters the settings file
// reads whole, opened again, a damaged value refused, and the seal word's rewriting of a file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "paradox/alvorin/seal.hpp"
#include "paradox/platform/sealed_secret.hpp"
#include "tests/sealing/service_reading.hpp"

namespace paradox {
namespace {

// The file's bytes, its line ends as they are.
std::string bytes_of(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string sealed(const std::string& clear) {
    platform::PasswordSealer sealer("connection.ini");
    std::string fault;
    std::optional<std::string> value = sealer.seal(clear, 1, fault);
    EXPECT_TRUE(value) << fault;
    return value.value_or("");
}

TEST(WindowsSealTest, SealedValueIsReadWholeAndOpensToTheClearPassword) {
    const std::string clears[] = {"vintare", "x", "pass_word.2", std::string(300, 'p')};
    for (const std::string& clear : clears) {
        const std::string value = sealed(clear);
        ASSERT_EQ(value.rfind("sealed.", 0), 0u);
        EXPECT_EQ(value.find_first_not_of("0123456789abcdef", 7), std::string::npos);
        EXPECT_EQ(value.find("host"), std::string::npos);
        std::string fault;
        EXPECT_EQ(platform::unseal_password(value, fault), clear) << fault;
    }
    // A random salt in each seal: the same password never gives the same value.
    EXPECT_NE(sealed("vintare"), sealed("vintare"));
}

TEST(WindowsSealTest, DamagedValueIsRefusedWithoutShowingIt) {
    const std::string value = sealed("vintare");
    std::string flipped = value;
    flipped[value.size() - 10] = flipped[value.size() - 10] == '0' ? '1' : '0';
    const std::string cases[] = {
        flipped,
        value.substr(0, value.size() - 2),
        value.substr(0, value.size() - 1),  // an odd number of digits
        "sealed." + value.substr(7, 40),
        "sealed.",
        "sealed.0G",
        "sealed.0A",
        "credential.entry1_ab",
    };
    for (const std::string& damaged : cases) {
        std::string fault;
        EXPECT_FALSE(platform::unseal_password(damaged, fault)) << damaged;
        EXPECT_NE(fault, "");
        if (damaged.size() > 12) {
            EXPECT_EQ(fault.find(damaged.substr(7, 6)), std::string::npos);
        }
    }
}

using SealWordTest = ServiceReadingTest;

TEST_F(SealWordTest, ClearPasswordsSealedInPlaceAndEveryOtherByteKept) {
    const char* files[] = {
        "#Alvorin utility ini file\r\nhost\t127.0.0.1\r\nport\t10000\r\npanel_id\t1\r\nlogin\t9627"
        "\r\npassword\tvintare\r\n#Local settings:\r\nlocal_port\t10050\r\n",
        "host\ta\npassword\tone\nhost\tb\npassword\nhost\tc\npassword\tghost\nlocal_port\t1\n",
        "host\th\npassword\tsecret-word\nport\t1\n",
    };
    for (const char* file : files) {
        const std::vector<std::string> clear = passwords_read(file);
        ASSERT_EQ(seal_passwords(file_), 0) << file;
        const std::string text = bytes_of(file_);
        EXPECT_EQ(passwords_read(text), clear) << file;
        // The sealed values taken out, the two texts are the same, byte for byte.
        std::string restored = text;
        std::vector<PasswordValue> values = password_values(text);
        for (auto value = values.rbegin(); value != values.rend(); ++value) {
            EXPECT_FALSE(value->value.size() > 0 && !platform::is_sealed(value->value)) << file;
            std::string fault;
            restored.replace(value->at, value->value.size(),
                             platform::unseal_password(value->value, fault).value_or("?"));
        }
        EXPECT_EQ(restored, file);
        // Sealed already: the second run changes nothing.
        EXPECT_EQ(seal_passwords(file_), 0);
        EXPECT_EQ(bytes_of(file_), text);
    }
}

}  // namespace
}  // namespace paradox
