// The check of a settings file: the service's own reading of it, with the traps of the format
// found where that reading took a value (see settings.cpp for why the reader keeps them).
//
// A key is in its place when it is the first word of its line, whole. The reader does not care,
// so each value it took from elsewhere (a "host" inside a value, a "port" inside "local_port"),
// from the next line, or cut short is a trap worth a warning.
#include "paradox/config/settings_check.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <string_view>
#include <utility>

#include "paradox/config/settings_reading.hpp"
#include "paradox/platform/secret_file.hpp"
#include "src/text.hpp"

namespace paradox {

namespace {

// The keys the reader looks for, as written.
constexpr std::array<std::string_view, 10> keys{
    "host",       "port",          "panel_id",    "login",          "password",
    "local_port", "local_address", "status_port", "status_address", "sdk_process"};

constexpr size_t longest_key = 14;  // "status_address"

// White space as the reader's patterns see it (\s).
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// A character that a value of the reader's pattern holds (\w and ".").
bool is_word_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.';
}

// Reads the text around byte offsets: lines, words and what a warning may show of them. Lines and
// words are found once, up front, so that a file of many blocks (or one long word of "host"s) is
// checked in time linear in its size. A settings file is at most 1 MiB: offsets fit 32 bits.
class TextPlaces {
  public:
    explicit TextPlaces(const std::string& text)
        : text_(text), word_begins_(text.size() + 1), word_ends_(text.size() + 1) {
        const auto size = static_cast<uint32_t>(text.size());
        for (uint32_t i = 0; i <= size; ++i) {
            word_begins_[i] = i == 0 || is_space(text[i - 1]) ? i : word_begins_[i - 1];
            if (i < size && text[i] == '\n') newlines_.push_back(i);
        }
        word_ends_[size] = size;
        for (uint32_t i = size; i-- > 0;) word_ends_[i] = is_space(text[i]) ? i : word_ends_[i + 1];
        for (size_t line = 0; line <= newlines_.size(); ++line) {
            size_t first = line == 0 ? 0 : newlines_[line - 1] + 1;
            while (first < text.size() && (text[first] == ' ' || text[first] == '\t')) ++first;
            first_words_.push_back(first);
        }
    }

    size_t line_of(size_t at) const {
        return 1 + static_cast<size_t>(std::lower_bound(newlines_.begin(), newlines_.end(), at) -
                                       newlines_.begin());
    }
    // Where the word (run of non-blanks) around at starts and ends.
    size_t word_begin(size_t at) const { return word_begins_[at]; }
    size_t word_end(size_t at) const { return word_ends_[at]; }
    std::string_view word_at(size_t at) const {
        return std::string_view(text_).substr(word_begin(at), word_end(at) - word_begin(at));
    }
    // Where the first word of at's line starts.
    size_t first_word_of_line(size_t at) const { return first_words_[line_of(at) - 1]; }
    bool is_key_in_place(size_t at, std::string_view key) const {
        return first_word_of_line(at) == at && word_at(at) == key;
    }
    bool is_comment(size_t at) const {
        const size_t first = first_word_of_line(at);
        return first < text_.size() && text_[first] == '#';
    }
    // Whether at lies after the key of a password's line, where nothing may be shown.
    bool is_in_password(size_t at) const {
        const size_t first = first_word_of_line(at);
        const std::string_view key = "password";
        return at >= first + key.size() && word_at(first) == key;
    }
    // Whether a value is (part of) a password, and so never shown: a password, or a value that a
    // trap took from a password's line.
    bool is_secret(const Sighting& sighting) const {
        return sighting.key == "password" || is_in_password(sighting.value_at);
    }
    // Where a value came from, as a warning names it.
    std::string place_of(size_t at) const {
        const std::string line = " on line " + std::to_string(line_of(at));
        if (is_comment(at)) return "the comment" + line;
        if (is_in_password(at)) return "the password" + line;
        return quoted(word_at(at)) + line;
    }
    // The text from at to the next blank: the value as a reader of the file sees it.
    std::string_view written_at(size_t at) const {
        return std::string_view(text_).substr(at, word_end(at) - at);
    }
    bool line_end_between(size_t from, size_t to) const {
        auto next = std::lower_bound(newlines_.begin(), newlines_.end(), from);
        return next != newlines_.end() && *next < to;
    }
    // A text of the file as a warning shows it: quoted, printable, no longer than a line needs.
    static std::string quoted(std::string_view text) {
        constexpr size_t longest = 65;  // shown_text cuts at 64 and says so
        return "\"" + util::printable(shown_text(std::string(text.substr(0, longest)))) + "\"";
    }

  private:
    const std::string& text_;
    std::vector<size_t> newlines_;
    std::vector<size_t> first_words_;  // of each line
    std::vector<uint32_t> word_begins_;
    std::vector<uint32_t> word_ends_;
};

// The text of one value in a warning: a password's is never shown.
std::string value_shown(const TextPlaces& places, const Sighting& sighting) {
    if (places.is_secret(sighting)) return "";
    return " " + TextPlaces::quoted(sighting.value);
}

// A reading's sightings and unreadable numbers, found by key and panel entry.
class ReadingIndex {
  public:
    explicit ReadingIndex(const FileValues& values) {
        for (const Sighting& sighting : values.sightings) {
            sightings_.emplace(std::pair{sighting.key, sighting.entry}, &sighting);
        }
        for (const UnreadableNumber& number : values.unreadable) {
            unreadable_.emplace(number.key, number.entry);
        }
    }
    // Where the reader found a key of a panel entry; null when it did not.
    const Sighting* sighting(const std::string& key, size_t entry) const {
        auto found = sightings_.find({key, entry});
        return found == sightings_.end() ? nullptr : found->second;
    }
    bool is_unreadable(const Sighting& sighting) const {
        return unreadable_.count({sighting.key, sighting.entry}) != 0;
    }

  private:
    std::map<std::pair<std::string, size_t>, const Sighting*> sightings_;
    std::set<std::pair<std::string, size_t>> unreadable_;
};

// Collects the warnings of one reading.
class TrapFinder {
  public:
    TrapFinder(const std::string& text, const TextPlaces& places, const ReadingIndex& index,
               const FileValues& values)
        : text_(text), places_(places), index_(index), values_(values) {}

    std::vector<CheckWarning> warnings() {
        for (size_t block = 0; block < values_.block_starts.size(); ++block) look_at_block(block);
        for (const Sighting& sighting : values_.sightings) look_at_value(sighting);
        look_at_capitals();
        std::stable_sort(
            found_.begin(), found_.end(),
            [](const CheckWarning& a, const CheckWarning& b) { return a.line < b.line; });
        return std::move(found_);
    }

  private:
    void add(size_t line, const char* kind, std::string text) {
        found_.push_back({line, kind, std::move(text)});
    }

    size_t block_end(size_t block) const {
        return block + 1 < values_.block_starts.size() ? values_.block_starts[block + 1]
                                                       : text_.size();
    }
    std::string block_name(size_t entry) const {
        const size_t at = values_.block_starts[entry - 1];
        return "panel block " + std::to_string(entry) + " (line " +
               std::to_string(places_.line_of(at)) + ")";
    }

    // A "host" that is not a key in its place starts a block all the same.
    void look_at_block(size_t block) {
        const size_t at = values_.block_starts[block];
        if (places_.is_key_in_place(at, "host")) return;
        std::string where = "the value " + TextPlaces::quoted(places_.word_at(at));
        if (places_.is_comment(at)) {
            where = "the comment";
        } else if (places_.is_in_password(at)) {
            where = "the password";
        } else if (places_.first_word_of_line(at) == places_.word_begin(at)) {
            where = "the key " + TextPlaces::quoted(places_.word_at(at));
        }
        const Sighting* host = index_.sighting("host", block + 1);
        const std::string read_as =
            host == nullptr || places_.is_secret(*host)
                ? ")"
                : ", whose host is read as " + TextPlaces::quoted(host->value) + ")";
        add(places_.line_of(at), "host_in_word",
            "line " + std::to_string(places_.line_of(at)) + ": " + where +
                " contains \"host\": a new panel block starts inside it (panel block " +
                std::to_string(block + 1) + read_as);
    }

    void look_at_value(const Sighting& sighting) {
        // A block's own "host" is where the block starts: look_at_block spoke of one out of place.
        if (sighting.key == "host" && !places_.is_key_in_place(sighting.key_at, "host")) return;
        if (!places_.is_key_in_place(sighting.key_at, sighting.key))
            return key_out_of_place(sighting);
        const size_t key_end = sighting.key_at + sighting.key.size();
        if (places_.line_end_between(key_end, sighting.value_at)) {
            if (sighting.value_at < text_.size()) missing_value(sighting);
            return;
        }
        // The service's own keys take their value whole, to the next blank.
        const bool whole_value = sighting.key.find("address") != std::string::npos ||
                                 sighting.key == "status_port" || sighting.key == "sdk_process";
        if (whole_value || index_.is_unreadable(sighting)) return;
        // A value that ends at a letter or digit was cut by the block's end, which
        // look_at_block spoke of.
        const std::string_view written = places_.written_at(sighting.value_at);
        if (written != sighting.value && !is_word_character(written[sighting.value.size()])) {
            value_cut(sighting);
        }
    }

    void missing_value(const Sighting& sighting) {
        const size_t next_line = places_.line_of(sighting.value_at);
        std::string taken = places_.is_secret(sighting)
                                ? "the first word of line " + std::to_string(next_line)
                                : TextPlaces::quoted(places_.written_at(sighting.value_at)) +
                                      " from line " + std::to_string(next_line);
        const size_t line = places_.line_of(sighting.key_at);
        add(line, "missing_value",
            "line " + std::to_string(line) + ": \"" + sighting.key +
                "\" has no value on its line: it takes " + taken);
    }

    void value_cut(const Sighting& sighting) {
        const size_t line = places_.line_of(sighting.key_at);
        const std::string_view written = places_.written_at(sighting.value_at);
        std::string text = "line " + std::to_string(line) + ": ";
        if (sighting.key == "password") {
            text +=
                "the password is read only up to its first character that is not a letter, "
                "a digit, \"_\" or \".\"";
        } else {
            text += TextPlaces::quoted(written) + " is read as " +
                    TextPlaces::quoted(sighting.value) + ": the value ends at " +
                    TextPlaces::quoted(cut_character(written, sighting.value.size()));
        }
        add(line, "value_cut", std::move(text));
    }

    // The whole character at a byte offset of UTF-8 text.
    static std::string cut_character(std::string_view text, size_t at) {
        const auto lead = static_cast<unsigned char>(text[at]);
        const size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        return std::string(text.substr(at, length));
    }

    void key_out_of_place(const Sighting& sighting) {
        const size_t line = places_.line_of(sighting.key_at);
        const std::string from = places_.place_of(sighting.key_at);
        std::string value = value_shown(places_, sighting);
        if (index_.is_unreadable(sighting)) value = "";
        std::string text;
        if (sighting.entry == 0) {
            text = "line " + std::to_string(line) + ": " + sighting.key + value + " is read from " +
                   from;
        } else if (sighting.key == "port") {
            text = port_out_of_place(sighting, from);
        } else {
            text = block_name(sighting.entry) + ": its " + sighting.key + value + " is read from " +
                   from;
        }
        if (index_.is_unreadable(sighting)) text += ", and cannot be read as a number";
        add(line, "key_in_word", std::move(text));
    }

    // A block's port read from "local_port" (or "status_port"), the most common such trap.
    std::string port_out_of_place(const Sighting& sighting, const std::string& from) const {
        const size_t block = sighting.entry - 1;
        std::string port =
            index_.is_unreadable(sighting) ? "" : " " + std::to_string(values_.entries[block].port);
        const std::optional<size_t> own = own_key(block, "port");
        if (!own) {
            return block_name(sighting.entry) + " has no port line of its own: its port" + port +
                   " is read from " + from;
        }
        return block_name(sighting.entry) + ": its port" + port + " is read from " + from +
               ", before its own port line (line " + std::to_string(places_.line_of(*own)) + ")";
    }

    // Where a block has the key in its place, if it does.
    std::optional<size_t> own_key(size_t block, std::string_view key) const {
        for (size_t at = text_.find(key, values_.block_starts[block]); at < block_end(block);
             at = text_.find(key, at + 1)) {
            if (places_.is_key_in_place(at, key)) return at;
        }
        return std::nullopt;
    }

    // A key written with capitals is not found.
    void look_at_capitals() {
        for (size_t start = 0; start < text_.size();) {
            const size_t at = places_.first_word_of_line(start);
            const std::string_view word = places_.word_at(at);
            std::string lower(word.substr(0, longest_key + 1));
            std::transform(lower.begin(), lower.end(), lower.begin(),
                           [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
            if (lower != word && std::find(keys.begin(), keys.end(), lower) != keys.end()) {
                const size_t line = places_.line_of(at);
                add(line, "capitalised_key",
                    "line " + std::to_string(line) + ": " + TextPlaces::quoted(word) +
                        " is not read: keys are lower case (\"" + lower + "\")");
            }
            const size_t line_end = text_.find('\n', start);
            if (line_end == std::string::npos) break;
            start = line_end + 1;
        }
    }

    const std::string& text_;
    const TextPlaces& places_;
    const ReadingIndex& index_;
    const FileValues& values_;
    std::vector<CheckWarning> found_;
};

// The reader prints a number it cannot convert on standard output, as start-up always has; the
// check names such numbers itself, and its own output must stay whole (one JSON document).
class QuietStandardOutput {
  public:
    QuietStandardOutput() : kept_(std::cout.rdbuf(nullptr)) {}
    ~QuietStandardOutput() { std::cout.rdbuf(kept_); }
    QuietStandardOutput(const QuietStandardOutput&) = delete;
    QuietStandardOutput& operator=(const QuietStandardOutput&) = delete;

  private:
    std::streambuf* kept_;
};

// What the file's own form tells: a file that others may change, or read.
void look_at_file(const std::wstring& path, SettingsCheck& check) {
    std::filesystem::path file;
    try {
        file = util::path_from_wide(path);
    } catch (const std::exception&) {
        return;
    }
    if (platform::writable_by_all(file)) {
        check.warnings.push_back(
            {0, "file_access",
             "the file may be written by every user of this machine, and it holds the panels' "
             "passwords and where the service connects: let only the service's account and "
             "administrators write it"});
    }
    if (platform::readable_by_users(file)) {
        check.warnings.push_back(
            {0, "file_access",
             "the file may be read by every user of this machine, and it holds the panels' "
             "passwords: give only SYSTEM and Administrators access to it"});
    }
}

std::optional<std::string> without_line_end(std::optional<std::string> line) {
    if (line && !line->empty() && line->back() == '\n') line->pop_back();
    return line;
}

// A text of an entry as the check shows it: one that a trap took from a password's line is not.
std::string entry_text(const TextPlaces& places, const ReadingIndex& index, const std::string& key,
                       size_t entry, const std::string& value) {
    const Sighting* sighting = index.sighting(key, entry);
    if (sighting != nullptr && places.is_secret(*sighting)) return hidden_value;
    return value;
}

void take_values(const TextPlaces& places, const ReadingIndex& index, const FileValues& values,
                 SettingsCheck& check) {
    for (size_t i = 0; i < values.entries.size(); ++i) {
        const ConnectionSettings& entry = values.entries[i];
        check.entries.push_back(
            {i + 1, places.line_of(values.block_starts[i]),
             entry_text(places, index, "host", i + 1, entry.host), entry.port, entry.panel_id,
             entry_text(places, index, "login", i + 1, entry.login), !entry.password.empty()});
    }
    check.local_port = values.local_port;
    check.local_address = values.local_address;
    check.status_port = values.status_port_text;
    check.status_address = values.status_address_text.value_or("127.0.0.1");
    check.sdk_process = values.sdk_process_text.value_or("separate");
    for (const UnreadableNumber& number : values.unreadable) {
        check.unreadable_numbers.push_back(unreadable_line(number, values.entries.size()));
    }
}

}  // namespace

SettingsCheck check_settings_file(const std::wstring& path) {
    SettingsCheck check;
    check.file = util::printable(path);
    std::string reason;
    std::optional<std::string> text = read_settings_text(path, check.missing, reason);
    if (!text) {
        if (!check.missing) check.unread = reason;
        look_at_file(path, check);
        return check;
    }
    FileValues values;
    {
        QuietStandardOutput quiet;
        values = values_in(*text);
    }
    const TextPlaces places(*text);
    const ReadingIndex index(values);
    take_values(places, index, values, check);
    check.warnings = TrapFinder(*text, places, index, values).warnings();
    look_at_file(path, check);
    SettingsFile checked;
    check.start_fault = without_line_end(fault_of(values, checked));
    check.reload_fault = without_line_end(reload_fault_of(values, checked));
    return check;
}

}  // namespace paradox
