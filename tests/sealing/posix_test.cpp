// Tests of the Linux side: a password read from the credentials folder that systemd hands the
// service, and a secret file read and replaced by an administrator's command without following a
// link and keeping its mode. The sealing itself, by systemd-creds and for the unit, is tested by
// tests/systemd.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "paradox/platform/sealed_secret.hpp"
#include "paradox/platform/secret_file.hpp"
#include "tests/foundation/sandbox.hpp"

namespace {

using testing_support::read_file;
using testing_support::Sandbox;
using testing_support::write_file;

// Each test gets a fresh credentials folder in its sandbox, with CREDENTIALS_DIRECTORY pointing at
// it as systemd sets it for the unit; TearDown unsets it so the next test starts without one.
class CredentialsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directory(folder_);
        setenv("CREDENTIALS_DIRECTORY", folder_.c_str(), 1);
    }
    void TearDown() override { unsetenv("CREDENTIALS_DIRECTORY"); }
    Sandbox sandbox_;
    // Members are initialized in declaration order, so folder_ must stay below sandbox_: the other
    // way round it would call path() on a Sandbox not yet built.
    std::filesystem::path folder_ = sandbox_.path() / "credentials";
};

TEST_F(CredentialsTest, PasswordIsReadFromTheCredentialSystemdHandedOver) {
    struct Case {
        const char* value;
        std::optional<std::string> file;  // the credential "alvorin_<name>" systemd made, if any
        std::optional<std::string> password;
        const char* fault;  // a part of the fault's words
    };
    const Case cases[] = {
        {"credential.entry1_ab", "hunter2", "hunter2", ""},
        // Any byte a credential holds, which the settings file's values could not.
        {"credential.entry2_ab", std::string("p@ss word!\n\0", 12),
         std::string("p@ss word!\n\0", 12), ""},
        {"credential.entry3_ab", std::nullopt, std::nullopt,
         "started before the password was sealed"},
        {"credential.entry4_ab", std::string(4097, 'x'), std::nullopt, "larger than 4 KiB"},
        {"credential.entry5_ab", std::string(4096, 'x'), std::string(4096, 'x'), ""},
        {"credential.a.b", std::nullopt, std::nullopt, "names no credential"},
        {"sealed.00ff", std::nullopt, std::nullopt, "Windows"},
    };
    for (const Case& c : cases) {
        // The credential's name is the value after its prefix, "credential." being 11 characters
        // and "sealed." 7: "credential.entry1_ab" gives "entry1_ab", so its file is
        // "alvorin_entry1_ab" in the folder.
        const std::string name = std::string(c.value).substr(c.value[0] == 'c' ? 11 : 7);
        if (c.file) write_file(folder_ / ("alvorin_" + name), *c.file);
        std::string fault;
        EXPECT_EQ(platform::unseal_password(c.value, fault), c.password) << c.value;
        // find("") returns 0, never npos, so an empty expected fault passes for any words, and the
        // cases that open check only the password.
        EXPECT_NE(fault.find(c.fault), std::string::npos) << c.value << ": " << fault;
    }
}

// A link named as the credential, pointing outside the folder, must not be read through: opening
// fails instead of returning "stolen".
TEST_F(CredentialsTest, LinkInTheFolderIsNotFollowed) {
    write_file(sandbox_.path() / "elsewhere", "stolen");
    std::filesystem::create_symlink(sandbox_.path() / "elsewhere", folder_ / "alvorin_entry1_ab");
    std::string fault;
    EXPECT_FALSE(platform::unseal_password("credential.entry1_ab", fault));
    EXPECT_NE(fault.find("cannot be read"), std::string::npos) << fault;
}

TEST_F(CredentialsTest, WithoutSystemdsFolderAReferenceIsAFault) {
    // An empty value and a relative path are both treated as having no systemd folder at all.
    for (const char* folder : {"", "credentials"}) {
        setenv("CREDENTIALS_DIRECTORY", folder, 1);
        std::string fault;
        EXPECT_FALSE(platform::unseal_password("credential.entry1_ab", fault));
        EXPECT_NE(fault.find("it runs outside systemd"), std::string::npos) << fault;
    }
}

TEST_F(CredentialsTest, CheckBesideTheServiceOpensTheCredentialAsTheUnitWill) {
    // Handed over by systemd (a check run as the unit's ExecReload): read as the service reads it.
    write_file(folder_ / "alvorin_entry1_ab", "hunter2");
    // Opening sealed passwords for a settings file does not change how a credential is read while
    // systemd's folder is set.
    platform::open_sealed_passwords_from_files(sandbox_.path() / "connection.ini");
    std::string fault;
    EXPECT_EQ(platform::unseal_password("credential.entry1_ab", fault), "hunter2");
    // Run by an administrator: root decrypts the credential beside the file, anyone else leaves
    // the opening to the service.
    unsetenv("CREDENTIALS_DIRECTORY");
    std::optional<std::string> opened = platform::unseal_password("credential.entry2_ab", fault);
    // Turned off straight after the call, so that the checks below and later tests see the
    // service's default again.
    platform::open_sealed_passwords_from_files({});
    if (geteuid() == 0) {
        EXPECT_FALSE(opened);
        EXPECT_NE(fault.find("cannot be decrypted"), std::string::npos) << fault;
    } else {
        EXPECT_EQ(opened, "credential.entry2_ab");
    }
    // With the file cleared and no folder, a credential reference is again a fault for any user.
    EXPECT_FALSE(platform::unseal_password("credential.entry2_ab", fault));
}

// Each test gets its own settings file path in a fresh sandbox; nothing is written to it until the
// test does.
class SecretFileTest : public ::testing::Test {
  protected:
    Sandbox sandbox_;
    std::filesystem::path file_ = sandbox_.path() / "connection.ini";
};

TEST_F(SecretFileTest, ReplacedWholeWithItsMode) {
    write_file(file_, "password\tvintare\n");
    chmod(file_.c_str(), 0640);
    std::string fault;
    ASSERT_EQ(platform::read_secret_file(file_, 1024, fault), "password\tvintare\n") << fault;
    ASSERT_TRUE(platform::replace_secret_file(file_, "password\tsealed.00\n", fault)) << fault;
    EXPECT_EQ(read_file(file_), "password\tsealed.00\n");
    struct stat seen {};
    ASSERT_EQ(stat(file_.c_str(), &seen), 0);
    // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type bits,
    // so 0640 must survive the replacement.
    EXPECT_EQ(seen.st_mode & 07777, 0640u);
    // One entry left in the sandbox: the replacement leaves no temporary or backup file beside the
    // settings file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(sandbox_.path()), {}), 1);
}

TEST_F(SecretFileTest, NoFileButItsOwnIsReadOrReplaced) {
    const std::filesystem::path target = sandbox_.path() / "target";
    struct Case {
        const char* name;
        void (*make)(const std::filesystem::path& file, const std::filesystem::path& target);
        const char* fault;
    };
    const Case cases[] = {
        {"symbolic link",
         [](const auto& file, const auto& target) {
             std::filesystem::create_symlink(target, file);
         },
         "symbolic link"},
        {"hard link",
         [](const auto& file, const auto& target) {
             std::filesystem::create_hard_link(target, file);
         },
         "another hard link"},
        {"folder", [](const auto& file, const auto&) { std::filesystem::create_directory(file); },
         "not a file"},
        {"FIFO", [](const auto& file, const auto&) { mkfifo(file.c_str(), 0600); }, "not a file"},
    };
    for (const Case& c : cases) {
        // Target is written afresh each round; the check after both calls shows neither reading
        // nor replacing went through the link to it.
        write_file(target, "password\tvintare\n");
        c.make(file_, target);
        std::string fault;
        EXPECT_FALSE(platform::read_secret_file(file_, 1024, fault)) << c.name;
        EXPECT_NE(fault.find(c.fault), std::string::npos) << c.name << ": " << fault;
        // Cleared so the second check cannot pass on the words the read left.
        fault.clear();
        EXPECT_FALSE(platform::replace_secret_file(file_, "changed", fault)) << c.name;
        EXPECT_NE(fault.find(c.fault), std::string::npos) << c.name << ": " << fault;
        EXPECT_EQ(read_file(target), "password\tvintare\n") << c.name;
        // Removes the link, the empty folder or the FIFO itself, not the target, so the next case
        // can make its own at the same path.
        std::filesystem::remove(file_);
    }
}

TEST_F(SecretFileTest, LargerFileIsRefused) {
    // One byte over the limit of 1024 passed to the reader, so the bound is inclusive: 1024 bytes
    // would be read.
    write_file(file_, std::string(1025, 'x'));
    std::string fault;
    EXPECT_FALSE(platform::read_secret_file(file_, 1024, fault));
    EXPECT_NE(fault.find("larger than 1024 bytes"), std::string::npos) << fault;
}

}  // namespace
