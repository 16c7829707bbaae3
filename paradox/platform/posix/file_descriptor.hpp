// A file descriptor that closes itself, and whole reads and writes over one, for the Linux files
// that handle secrets.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace platform {

class Descriptor {
  public:
    explicit Descriptor(int descriptor = -1) : descriptor_(descriptor) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return descriptor_; }
    int release() { return std::exchange(descriptor_, -1); }
    void reset(int descriptor = -1);

  private:
    int descriptor_;
};

// Appends to text until the end, or until text holds more than largest bytes (the caller tells
// which by its size); false on a read error, with errno set.
bool read_all(int descriptor, size_t largest, std::string& text);
// False on a write error, with errno set.
bool write_all(int descriptor, std::string_view text);

// The system's words for an errno value.
std::string error_text(int error);

}  // namespace platform
