// Tests of the sealed values' form on every system: what counts as sealed, which credential names
// are taken, and that the seal word finds each password where the service's reader takes it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "paradox/alvorin/seal.hpp"
#include "paradox/platform/sealed_secret.hpp"
#include "tests/foundation/sandbox.hpp"
#include "tests/sealing/service_reading.hpp"

namespace paradox {
namespace {

TEST(SealedValueTest, SealedFormsOfBothSystemsAreKnownAndOthersAreClear) {
    struct Case {
        const char* value;
        bool sealed;
    };
    const Case cases[] = {
        {"sealed.01000000d08c9ddf", true},
        {"credential.entry1_5e0c9a1b", true},
        {"sealed.", true},
        {"credential.", true},
        {"vintare", false},
        {"", false},
        {"sealed", false},
        {"credential", false},
        {"xsealed.00", false},
        {"Sealed.00", false},
    };
    for (const Case& c : cases) EXPECT_EQ(platform::is_sealed(c.value), c.sealed) << c.value;
}

TEST(SealedValueTest, CredentialNamesStayInsideTheCredentialsFolder) {
    struct Case {
        std::string name;
        bool taken;
    };
    const Case cases[] = {
        {"entry1_5e0c9a1b", true},
        {"A_z_0_9", true},
        {std::string(64, 'a'), true},
        {std::string(65, 'a'), false},
        {"", false},
        {"..", false},
        {".", false},
        {"a.b", false},
        {"../x", false},
        {"a/b", false},
        {"/etc/passwd", false},
        {"a\\b", false},
        {"a b", false},
        {std::string("a\0b", 3), false},
        {"caf\xc3\xa9", false},
    };
    for (const Case& c : cases) EXPECT_EQ(platform::is_credential_name(c.name), c.taken) << c.name;
}

TEST(SealedValueTest, ClearPasswordIsItsOwnPasswordAndNoSealedValuePassesForOne) {
    std::string fault;
    EXPECT_EQ(platform::unseal_password("vintare", fault), "vintare");
    EXPECT_EQ(platform::unseal_password("", fault), "");
    EXPECT_EQ(fault, "");
    // Outside a service started with its credentials, neither form opens on either system; each
    // is a fault that never shows the value.
    testing_support::forget_environment_variable("CREDENTIALS_DIRECTORY");
    for (const char* value : {"sealed.00ff", "credential.entry1_a1", "credential.x/../y"}) {
        fault.clear();
        EXPECT_FALSE(platform::unseal_password(value, fault)) << value;
        EXPECT_NE(fault, "") << value;
        EXPECT_EQ(fault.find(std::string(value).substr(value[0] == 's' ? 7 : 11)),
                  std::string::npos)
            << fault;
    }
}

using PasswordValuesTest = ServiceReadingTest;

TEST_F(PasswordValuesTest, FoundWhereTheServicesReaderTakesThem) {
    const char* files[] = {
        "host\th\nport\t1\nlogin\tl\npassword\tvintare\nlocal_port\t2\n",
        "host\ta\npassword\tone\nhost\tb\npassword\ttwo_2.x\nlocal_port\t2\n",
        // The value cut at "-", a value holding "host", one before "host", a key with no value.
        "host\th\npassword\tsecret-word\n",
        "host\th\npassword\tghost1\nport\t1\n",
        "password\tearly\nhost\th\nlogin\tl\n",
        "host\th\npassword\nport\t10000\n",
        // No password line: nothing to find; a password inside another word still is one.
        "host\th\nport\t1\n",
        "host\th\nmypassword\tx1\n",
        "host\th\npassword\tsealed.00ff\nhost\tg\npassword\tcredential.entry2_ab\n",
        "",
    };
    for (const char* file : files) {
        std::vector<std::string> read = passwords_read(file);
        std::vector<std::string> found(read.size());
        for (const PasswordValue& value : password_values(file)) {
            ASSERT_LE(value.entry, found.size()) << file;
            found[value.entry - 1] = value.value;
            EXPECT_EQ(std::string(file).substr(value.at, value.value.size()), value.value);
        }
        // A sealed value read by the service is its password or a fault: compared clear only.
        for (size_t i = 0; i < read.size(); ++i) {
            if (!platform::is_sealed(found[i])) {
                EXPECT_EQ(found[i], read[i]) << file;
            }
        }
    }
}

TEST_F(PasswordValuesTest, MissingFileIsRefusedAndNotMade) {
    const std::filesystem::path file = sandbox_.path() / "none" / "connection.ini";
    EXPECT_EQ(seal_passwords(file), 1);
    EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
}  // namespace paradox
