// Log file: stamp "%d-%m-%Y %X" (classic form), a blank, the message, then a flush.
#include "paradox/log/log.hpp"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "paradox/log/lenient_format.hpp"
#include "src/text.hpp"

namespace paradox {

namespace {

constexpr int message_bound = 1024;

std::ofstream log_stream;
// The open file's path and size, and the size past which it is rotated (0: never).
std::filesystem::path log_file_path;
uintmax_t log_size = 0;
uintmax_t rotation_size = 0;
int rotation_keep = 0;
// Read without the lock, so a closed log costs nothing and formats nothing.
std::atomic<bool> log_open{false};
// One entry is written and flushed whole before the next thread may write.
std::mutex log_mutex;

// The current second's stamp, formatted once a second (guarded by log_mutex).
std::time_t stamp_second = -1;
char stamp_text[32];
int stamp_length = 0;

// Local time as dd-mm-yyyy hh:mm:ss, the classic locale's form of "%d-%m-%Y %X".
int format_stamp(char (&stamp)[32], std::time_t now) {
    std::tm local{};
    localtime_r(&now, &local);
    return std::snprintf(stamp, sizeof stamp, "%02d-%02d-%04d %02d:%02d:%02d ", local.tm_mday,
                         local.tm_mon + 1, local.tm_year + 1900, local.tm_hour, local.tm_min,
                         local.tm_sec);
}

// A path that has no file-system form gives an empty one, which cannot be opened.
std::filesystem::path log_file(const std::wstring& path) {
    try {
        return util::path_from_wide(path);
    } catch (const std::exception&) {
        return {};
    }
}

std::filesystem::path numbered(const std::filesystem::path& file, int number) {
    std::filesystem::path name = file;
    name += "." + std::to_string(number);
    return name;
}

void open_stream() {
    log_stream.clear();
    log_stream.open(log_file_path, std::ios::out | std::ios::app);
    if (log_stream.is_open()) log_stream.clear();
    std::error_code error;
    log_size = log_stream.is_open() ? std::filesystem::file_size(log_file_path, error) : 0;
    if (error) log_size = 0;
}

// Between two entries, under log_mutex, so no entry is lost or split across files. The oldest
// file goes, the others move up a number, the full one becomes ".1". A file that cannot be moved
// (Windows refuses while another program holds it open) leaves the log growing until the size
// is passed once more.
void rotate() {
    log_stream.close();
    std::error_code error;
    std::filesystem::remove(numbered(log_file_path, rotation_keep), error);
    for (int number = rotation_keep - 1; number >= 1; --number) {
        std::filesystem::rename(numbered(log_file_path, number),
                                numbered(log_file_path, number + 1), error);
    }
    std::filesystem::rename(log_file_path, numbered(log_file_path, 1), error);
    open_stream();
    if (error) log_size = 0;
}

// Stamp and message leave in one write. The stamp is taken under the lock, so the stamps of the
// entries in the file never go backwards.
void write_entry(const char* message, int length) {
    std::lock_guard lock(log_mutex);
    if (!log_stream.is_open()) return;
    std::time_t now = std::time(nullptr);
    if (now != stamp_second) {
        stamp_length = format_stamp(stamp_text, now);
        stamp_second = now;
    }
    char entry[sizeof stamp_text + message_bound];
    std::memcpy(entry, stamp_text, stamp_length);
    std::memcpy(entry + stamp_length, message, length);
    log_stream.write(entry, stamp_length + length);
    log_stream.flush();
    log_size += static_cast<uintmax_t>(stamp_length + length);
    if (rotation_size != 0 && log_size > rotation_size) rotate();
}

// Whether the format takes wide text ("%ls", "%lc"). The C library would convert such text by its
// locale, which on Windows is never UTF-8, and fails on text without a narrow form; the log
// converts it by hand instead.
bool holds_wide_text(const char* format) {
    for (const char* at = std::strchr(format, '%'); at != nullptr; at = std::strchr(at, '%')) {
        ++at;
        at += std::strspn(at, "-+ #0123456789.*");
        if (at[0] == 'l' && (at[1] == 's' || at[1] == 'c')) return true;
        if (*at == '%') ++at;
    }
    return false;
}

}  // namespace

void open_log(const std::wstring& path) {
    std::lock_guard lock(log_mutex);
    if (log_stream.is_open()) log_stream.close();
    log_file_path = log_file(path);
    open_stream();
    log_open = log_stream.is_open();
}

void rotate_log_at(uintmax_t size, int keep) {
    std::lock_guard lock(log_mutex);
    rotation_size = keep > 0 ? size : 0;
    rotation_keep = keep;
}

void close_log() {
    std::lock_guard lock(log_mutex);
    if (log_stream.is_open()) log_stream.close();
    log_open = false;
}

void log_line(const char* format, ...) {
    if (!log_open) return;
    char message[message_bound];
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int length =
        holds_wide_text(format) ? -1 : std::vsnprintf(message, sizeof message, format, args);
    if (length < 0) {
        // Wide text, written as UTF-8 with replacement characters, never dropped.
        std::string lenient = format_leniently(format, again);
        length = static_cast<int>(lenient.copy(message, message_bound - 1));
        message[length] = '\0';
        if (lenient.size() >= static_cast<size_t>(message_bound)) length = message_bound;
    }
    va_end(again);
    va_end(args);
    if (length >= message_bound) {
        // Cut long messages but keep the line end, so the next entry starts on its own line.
        message[message_bound - 2] = '\n';
        message[message_bound - 1] = '\0';
        length = message_bound - 1;
    }
    write_entry(message, length);
}

}  // namespace paradox
