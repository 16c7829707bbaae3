// A private temporary folder per test, and the file helpers the foundation tests share.
#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace testing_support {

// A fresh folder under the system's temporary folder, removed with everything in it.
class Sandbox {
  public:
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;
    const std::filesystem::path& path() const { return path_; }
    // Wide text of the path of name inside the folder, as the service keeps its paths.
    std::wstring wide(const std::filesystem::path& name) const;

  private:
    std::filesystem::path path_;
};

// Removes an environment variable from this process.
void forget_environment_variable(const char* name);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& text);

// The messages of a log file, one per stamped entry, each with its stamp taken off and its line
// end kept. Fails the test on a line without a well-formed stamp.
std::vector<std::string> log_messages(const std::filesystem::path& path);

// Polls condition until it holds or a generous limit passes; the result says which.
bool eventually(const std::function<bool()>& condition,
                std::chrono::seconds limit = std::chrono::seconds(30));

}  // namespace testing_support
