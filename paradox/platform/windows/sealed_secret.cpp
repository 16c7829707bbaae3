// Sealed passwords on Windows: the Data Protection API in machine scope, so that the service opens
// them whatever account it runs as, on this machine only; an entropy of the service's own keeps
// other programs' protected data from passing for a password. The blob is written as lowercase
// hexadecimal, which holds none of the letters of "host" that would cut the settings file.
#include "paradox/platform/sealed_secret.hpp"

#include <windows.h>

#include <wincrypt.h>

#include <boost/algorithm/hex.hpp>
#include <exception>
#include <iterator>
#include <utility>

namespace platform {

namespace {

// Not a secret: it ties a sealed value to this service, not to the machine.
constexpr char service_entropy[] = "Alvorin panel password, sealed in connection.ini";

DATA_BLOB blob_of(const std::string& bytes) {
    return {static_cast<DWORD>(bytes.size()),
            reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
}

DATA_BLOB entropy() {
    return {static_cast<DWORD>(sizeof service_entropy - 1),
            reinterpret_cast<BYTE*>(const_cast<char*>(service_entropy))};
}

// Takes a blob that the Data Protection API allocated, wiping it before it is freed.
std::string taken(DATA_BLOB& blob) {
    std::string bytes(reinterpret_cast<const char*>(blob.pbData), blob.cbData);
    SecureZeroMemory(blob.pbData, blob.cbData);
    LocalFree(blob.pbData);
    return bytes;
}

// The blob of a sealed value, or nothing when it is no even run of lowercase hexadecimal digits.
std::optional<std::string> blob_in(std::string_view hex) {
    for (char c : hex) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    }
    try {
        std::string bytes;
        boost::algorithm::unhex(hex.begin(), hex.end(), std::back_inserter(bytes));
        return bytes;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

std::optional<std::string> unseal_password(const std::string& value, std::string& fault) {
    if (!is_sealed(value)) return value;
    if (value.rfind(credential_prefix, 0) == 0) {
        fault = "it is a systemd credential of the Linux service, which Windows does not have";
        return std::nullopt;
    }
    std::optional<std::string> bytes =
        blob_in(std::string_view(value).substr(sealed_prefix.size()));
    if (!bytes || bytes->empty()) {
        fault = "it is damaged";
        return std::nullopt;
    }
    DATA_BLOB sealed = blob_of(*bytes);
    DATA_BLOB extra = entropy();
    DATA_BLOB clear{};
    if (!CryptUnprotectData(&sealed, nullptr, &extra, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                            &clear)) {
        fault = "it was sealed on another machine, or it is damaged (error " +
                std::to_string(GetLastError()) + ")";
        return std::nullopt;
    }
    return taken(clear);
}

// Every process of the machine opens the machine's seal: nothing to change.
void open_sealed_passwords_from_files(const std::filesystem::path& /*settings_file*/) {}

PasswordSealer::PasswordSealer(std::filesystem::path settings_file)
    : settings_file_(std::move(settings_file)) {}

std::optional<std::string> PasswordSealer::seal(const std::string& clear, size_t /*entry*/,
                                                std::string& fault) {
    DATA_BLOB given = blob_of(clear);
    DATA_BLOB extra = entropy();
    DATA_BLOB sealed{};
    if (!CryptProtectData(&given, L"Alvorin panel password", &extra, nullptr, nullptr,
                          CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_UI_FORBIDDEN, &sealed)) {
        fault = "the Data Protection API refused it (error " + std::to_string(GetLastError()) + ")";
        return std::nullopt;
    }
    const std::string bytes = taken(sealed);
    std::string value(sealed_prefix);
    boost::algorithm::hex_lower(bytes.begin(), bytes.end(), std::back_inserter(value));
    return value;
}

std::string PasswordSealer::when_read() {
    return "the service reads them at its next start or reload (alvorin reload)";
}

}  // namespace platform
