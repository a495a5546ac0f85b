// Files on both ends of a transfer.
//
// Downloads land only in one directory. A name from the peer is outside input: only its last
// path component is kept, and it is refused when it is empty, starts with a dot, holds a
// control character or a colon, names a device such as CON, or is longer than 128 bytes
// (refused rather than shortened, so two long names can never collide into one). Data goes to
// ".vexpart.NAME" and is renamed to the final name only when the file is complete; an existing file
// is never replaced: the file takes the first free name of NAME.1 .. NAME.999. A partial file stays
// for a ZModem resume. Files are created 0644 whatever mode the peer announces.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vexengine {

inline constexpr std::size_t max_name_bytes = 128;
inline constexpr std::string_view partial_prefix = ".vexpart.";

// The last path component of a peer's name, or nothing when that name cannot be used: the
// control's policy (vexplat/peer_names.h), so the engine on its own refuses what it refuses.
std::optional<std::string> sanitize_peer_name(std::string_view peer_name);

// `text` safe to show on a terminal: control characters, DEL, bytes that are no printable
// UTF-8 and the backslash itself are written as \xNN (\\ for the backslash).
std::string printable(std::string_view text);

struct IncomingHeader {
    std::string peer_name;
    std::optional<std::uint64_t> size;
    std::int64_t mtime = 0;         // seconds; 0 unknown
    bool resumable = false;         // the protocol can continue a partial file (ZModem)
    bool resume_requested = false;  // the sender asks to continue it
};

class IncomingFile {
public:
    virtual ~IncomingFile() = default;
    virtual std::uint64_t resume_offset() const = 0;  // bytes already there from an earlier try
    virtual bool write(std::span<const std::uint8_t> bytes) = 0;
    virtual std::uint64_t length() const = 0;
    virtual std::optional<std::string> commit() = 0;  // the final name, or nothing on failure
    virtual void abandon() = 0;                       // keeps the partial data for a resume
    virtual const std::string& error() const = 0;
    // Bytes that can still be written here (free disk, the process's file-size limit), when known.
    virtual std::optional<std::uint64_t> space_left() const { return std::nullopt; }
};

struct Refusal {
    std::string reason;
    bool name_refused = false;  // false: a local failure (directory, disk)
};

class ReceiveStore {
public:
    virtual ~ReceiveStore() = default;
    virtual std::variant<std::unique_ptr<IncomingFile>, Refusal> open(
        const IncomingHeader& header) = 0;
};

class DownloadDirectory final : public ReceiveStore {
public:
    explicit DownloadDirectory(std::filesystem::path directory);
    ~DownloadDirectory() override;
    DownloadDirectory(const DownloadDirectory&) = delete;
    DownloadDirectory& operator=(const DownloadDirectory&) = delete;

    std::variant<std::unique_ptr<IncomingFile>, Refusal> open(
        const IncomingHeader& header) override;

private:
    std::filesystem::path directory_;
    int directory_fd_ = -1;
};

class OutgoingFile {
public:
    static std::optional<OutgoingFile> open(const std::filesystem::path& path, std::string* error);
    OutgoingFile(OutgoingFile&& other) noexcept;
    OutgoingFile& operator=(OutgoingFile&& other) noexcept;
    ~OutgoingFile();

    const std::string& name() const { return name_; }  // what the peer is told: the last component
    std::uint64_t size() const { return size_; }
    std::int64_t mtime() const { return mtime_; }
    // Reads up to buffer.size() bytes at offset; a short count only at the end of the file.
    std::optional<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer);

private:
    OutgoingFile(int fd, std::string name, std::uint64_t size, std::int64_t mtime);
    int fd_ = -1;
    std::string name_;
    std::uint64_t size_ = 0;
    std::int64_t mtime_ = 0;
};

class UploadQueue {
public:
    virtual ~UploadQueue() = default;
    virtual std::optional<std::filesystem::path> next_file() = 0;
};

class FileList final : public UploadQueue {
public:
    explicit FileList(std::vector<std::filesystem::path> files) : files_(std::move(files)) {}
    std::optional<std::filesystem::path> next_file() override {
        if (next_ >= files_.size()) return std::nullopt;
        return files_[next_++];
    }

private:
    std::vector<std::filesystem::path> files_;
    std::size_t next_ = 0;
};

}  // namespace vexengine
