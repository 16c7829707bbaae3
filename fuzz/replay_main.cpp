// Replays fuzz inputs without libFuzzer: feeds every file named, or found in a folder named, to
// the target's entry function, so that the seed corpus runs as an ordinary test in every build.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::vector<std::filesystem::path> inputs_of(const std::filesystem::path& named) {
    if (!std::filesystem::is_directory(named)) return {named};
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(named)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
    }
    // A fixed order, so that a failure is repeated exactly.
    std::sort(files.begin(), files.end());
    return files;
}

bool replay(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::cerr << "cannot read " << file << "\n";
        return false;
    }
    std::vector<uint8_t> data{std::istreambuf_iterator<char>(in), {}};
    // An empty vector has no data(); libFuzzer hands such an input a valid pointer too.
    static const uint8_t nothing = 0;
    LLVMFuzzerTestOneInput(data.empty() ? &nothing : data.data(), data.size());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t count = 0;
    for (int i = 1; i < argc; ++i) {
        for (const auto& file : inputs_of(argv[i])) {
            if (!replay(file)) return 1;
            ++count;
        }
    }
    std::cout << count << " inputs replayed\n";
    // An empty corpus proves nothing: a folder that lost its seeds must fail the test.
    return count == 0 ? 1 : 0;
}
