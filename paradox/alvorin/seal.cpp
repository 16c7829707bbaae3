// Sealing the settings file's passwords: each clear value is handed to the platform's sealing, and
// the file is rewritten with the sealed values in the very places the reader takes them from.
#include "paradox/alvorin/seal.hpp"

#include <algorithm>
#include <boost/regex.hpp>
#include <iostream>
#include <optional>

#include "paradox/platform/sealed_secret.hpp"
#include "paradox/platform/secret_file.hpp"

namespace paradox {

namespace {

// The reader's own bound on the settings file.
constexpr uintmax_t largest_settings_file = 1024 * 1024;

// What became of one panel entry's password.
struct Outcome {
    // The panel entry, counted from 1 as in PasswordValue.
    size_t entry = 0;
    // The line of the entry's "host", counted from 1.
    size_t line = 0;
    // A fixed text naming what became of the entry's password.
    const char* said = "";
};

// Counts the newlines before at and adds one, so an offset on the first line gives 1.
size_t line_of(const std::string& text, size_t at) {
    return 1 + static_cast<size_t>(std::count(text.begin(), text.begin() + at, '\n'));
}

// Where the reader starts each panel block: at each "host", up to the next one a byte later.
std::vector<size_t> block_starts(const std::string& text) {
    std::vector<size_t> starts;
    // Every occurrence counts, even one inside a longer word or a value.
    for (size_t at = text.find("host"); at != std::string::npos; at = text.find("host", at + 1)) {
        starts.push_back(at);
    }
    return starts;
}

// Seals the clear values into text, from the last so that the earlier offsets hold. Nothing, with
// why in fault, when one cannot be sealed.
std::optional<std::string> sealed_text(std::string text, const std::vector<PasswordValue>& values,
                                       platform::PasswordSealer& sealer, std::string& fault) {
    for (auto value = values.rbegin(); value != values.rend(); ++value) {
        // Empty and already sealed values are skipped, so their bytes stay as they are.
        if (value->value.empty() || platform::is_sealed(value->value)) continue;
        std::optional<std::string> sealed = sealer.seal(value->value, value->entry, fault);
        if (!sealed) {
            // The sealer's own reason is kept, prefixed by the entry and the line of its value.
            fault = "panel entry " + std::to_string(value->entry) + " (line " +
                    std::to_string(line_of(text, value->at)) + "): " + fault;
            return std::nullopt;
        }
        // Only the value's bytes are replaced, and the sealed value may be longer or shorter than
        // the clear one.
        text.replace(value->at, value->value.size(), *sealed);
    }
    return text;
}

std::vector<Outcome> outcomes(const std::string& text, const std::vector<PasswordValue>& values) {
    std::vector<Outcome> said;
    const std::vector<size_t> starts = block_starts(text);
    // One outcome per block, in file order, saying "no password" until a value says otherwise.
    for (size_t entry = 1; entry <= starts.size(); ++entry) {
        said.push_back({entry, line_of(text, starts[entry - 1]), "no password"});
    }
    for (const PasswordValue& value : values) {
        // value.entry comes from block_starts of the same text, so it lies between 1 and the
        // number of blocks.
        Outcome& outcome = said[value.entry - 1];
        // An empty value keeps "no password".
        if (value.value.empty()) continue;
        outcome.said =
            platform::is_sealed(value.value) ? "password sealed already" : "password sealed";
    }
    return said;
}

int report(const std::filesystem::path& settings_file, const std::vector<Outcome>& said,
           size_t newly_sealed) {
    for (const Outcome& outcome : said) {
        std::cout << "panel entry " << outcome.entry << " (line " << outcome.line
                  << "): " << outcome.said << std::endl;
    }
    // Both endings exit with 0; only the closing line differs.
    if (newly_sealed == 0) {
        std::cout << "No clear password to seal in " << settings_file.string() << std::endl;
        return 0;
    }
    std::cout << "Passwords sealed in " << settings_file.string() << ": "
              << platform::PasswordSealer::when_read() << std::endl;
    return 0;
}

int refuse(const std::filesystem::path& settings_file, const std::string& fault) {
    std::cout << "Passwords not sealed, " << settings_file.string() << " is unchanged: " << fault
              << std::endl;
    // Every refusal gives exit status 1.
    return 1;
}

}  // namespace

std::vector<PasswordValue> password_values(const std::string& text) {
    // The capture is the run of word characters and dots after "password" and any whitespace, and
    // it can be empty.
    static const boost::regex password(R"(password\s*([\w.]*))", boost::regex::perl);
    std::vector<PasswordValue> values;
    const std::vector<size_t> starts = block_starts(text);
    for (size_t entry = 1; entry <= starts.size(); ++entry) {
        // A block runs to the next "host" or to the end of the text, and only its first match
        // counts.
        const size_t end = entry < starts.size() ? starts[entry] : text.size();
        boost::smatch match;
        if (!boost::regex_search(text.begin() + starts[entry - 1], text.begin() + end, match,
                                 password)) {
            continue;
        }
        // The offset counts from the start of the whole text, not from the start of the block.
        values.push_back(
            {entry, static_cast<size_t>(match[1].first - text.begin()), match[1].str()});
    }
    return values;
}

int seal_passwords(const std::filesystem::path& settings_file) {
    std::string fault;
    std::optional<std::string> text =
        platform::read_secret_file(settings_file, largest_settings_file, fault);
    // An unreadable file is refused with exit status 1 before anything is parsed.
    if (!text) return refuse(settings_file, "can't read it: " + fault);
    const std::vector<PasswordValue> values = password_values(*text);
    const size_t clear =
        static_cast<size_t>(std::count_if(values.begin(), values.end(), [](const PasswordValue& v) {
            return !v.value.empty() && !platform::is_sealed(v.value);
        }));
    const std::vector<Outcome> said = outcomes(*text, values);
    // With no clear value the file is left alone and no sealer is made.
    if (clear == 0) return report(settings_file, said, 0);
    platform::PasswordSealer sealer(settings_file);
    // Every value is sealed in memory first, so a failure on any one of them stops before the file
    // is written.
    std::optional<std::string> sealed = sealed_text(*text, values, sealer, fault);
    if (!sealed) return refuse(settings_file, fault);
    if (!platform::replace_secret_file(settings_file, *sealed, fault)) {
        return refuse(settings_file, "can't write it: " + fault);
    }
    // The outcomes were taken from the text before sealing, so an entry sealed by this run reads
    // "password sealed".
    return report(settings_file, said, clear);
}

}  // namespace paradox
