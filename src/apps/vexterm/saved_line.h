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
    // be opened. It stays open until let go, so that the port opening in the
    // meantime finds it open and no line drops in between (HUPCL).
    static std::optional<SavedLine> read(const std::string& path);
    SavedLine(SavedLine&& other) noexcept;
    SavedLine& operator=(SavedLine&& other) noexcept;
    ~SavedLine();
    // Once the port is open: held open for longer, the tty would keep a USB
    // adapter's name from coming back when it is plugged in again.
    void letGo();
    // Writes them back (opening the path again once let go); false when the
    // device has gone or refuses them.
    bool restore() const;

private:
    SavedLine() = default;
    std::string path_;
    int fd_ = -1;
    std::vector<unsigned char> modes_;  // a struct termios2, all of it (any rate)
};

}  // namespace vexterm
