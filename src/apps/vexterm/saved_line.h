// A device's line settings as vexterm found them, put back once vexterm has
// closed it, as other terminal programs do at exit.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vexterm {

class SavedLine {
public:
    // What the tty at `path` holds now; nothing when it is no tty or cannot
    // be opened. The tty stays open until this goes, so that closing the
    // port in between drops no lines (HUPCL) and the settings are put back
    // on the device vexterm had, not one that came under the name since.
    static std::optional<SavedLine> read(const std::string& path);
    SavedLine(SavedLine&& other) noexcept;
    SavedLine& operator=(SavedLine&& other) noexcept;
    ~SavedLine();
    // Writes them back; false when the device has gone or refuses them.
    bool restore() const;

private:
    SavedLine() = default;
    int fd_ = -1;
    std::vector<unsigned char> modes_;  // a struct termios2, all of it (any rate)
};

}  // namespace vexterm
