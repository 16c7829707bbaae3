// Shared by the document tests: a log read back from a real file, a stand-in SDK whose reading
// entry points hand out chosen texts, recorded broadcasts, and fixture files.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "paradox/model/panel_model.hpp"

namespace test_support {

// Opens the service log on a fresh file; text() is what was logged, time stamps removed.
class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    std::string text() const;

  private:
    std::filesystem::path path_;
};

// Texts the stand-in SDK hands out; nothing leaves the out-argument null.
struct SdkTexts {
    std::optional<std::u16string> areas{}, zones{}, pgms{};
};
// Installs the stand-in reading entry points with these texts (and clears every other entry).
void install_sdk(const SdkTexts& texts);

// Every send_update call since the last clear_updates().
struct Update {
    uint32_t panel_id;
    paradox::PanelObject object;
};
const std::vector<Update>& updates();
void clear_updates();

// A fixture file's UTF-8 text as wide text, and as UTF-16 for the stand-in SDK.
std::wstring fixture(const std::string& name);
std::u16string fixture16(const std::string& name);

}  // namespace test_support
