/*
 * Stores received files under a temporary name until they are complete, and reads the files to be
 * sent. DownloadDirectory::open checks the peer's name, decides whether an earlier partial file
 * can be continued, and hands out a DirectoryFile that buffers writes until commit renames it or
 * abandon gives it up. All work in the download directory goes through one directory descriptor,
 * which the DirectoryFile borrows, so the directory object must outlive its files. OutgoingFile
 * owns its descriptor and reads by offset, so a sender can fetch any part again.
 */
#include "files.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "vexplat/peer_names.h"

namespace vexengine {

namespace {

// Must be called before another system call can change errno.
std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// write may take fewer bytes than asked or be interrupted by a signal, so the loop goes on from
// where it stopped. On false, part of the data may already be in the file.
bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// One download in progress. An fd_ of -1 means it was committed or abandoned, and write, commit
// and abandon check for that first.
class DirectoryFile final : public IncomingFile {
public:
    DirectoryFile(int directory_fd, int fd, std::string name, std::uint64_t existing,
                  std::int64_t mtime, bool keep_partial)
        : directory_fd_(directory_fd),
          fd_(fd),
          name_(std::move(name)),
          resume_offset_(existing),
          length_(existing),
          mtime_(mtime),
          keep_partial_(keep_partial) {
        buffer_.reserve(buffer_limit);
    }
    // A file dropped without a commit is treated as abandoned, so an early return elsewhere leaks
    // no descriptor.
    ~DirectoryFile() override {
        if (fd_ >= 0) abandon();
    }

    std::uint64_t resume_offset() const override { return resume_offset_; }
    std::uint64_t length() const override { return length_; }
    const std::string& error() const override { return error_; }

    // Takes the smaller of the free disk space and what the process's file-size limit leaves. With
    // a limit of 1000 bytes and length_ at 400, at most 600 remain however empty the disk is. The
    // result is empty when neither is known.
    std::optional<std::uint64_t> space_left() const override {
        std::optional<std::uint64_t> room;
        struct statvfs disk {};
        if (fd_ >= 0 && ::fstatvfs(fd_, &disk) == 0)
            room = static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize;
        rlimit limit{};
        if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
            const std::uint64_t cap = static_cast<std::uint64_t>(limit.rlim_cur);
            const std::uint64_t left = cap > length_ ? cap - length_ : 0;
            room = room ? std::min(*room, left) : left;
        }
        return room;
    }

    bool write(std::span<const std::uint8_t> bytes) override {
        if (fd_ < 0) return false;
        // Flushing first keeps the bytes in order: a block of buffer_limit or more goes straight
        // to the descriptor, so nothing older may still be waiting in the buffer.
        if (buffer_.size() + bytes.size() > buffer_limit && !flush()) return false;
        if (bytes.size() >= buffer_limit) {
            if (!write_all(fd_, bytes.data(), bytes.size())) return fail("write");
        } else {
            buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
        }
        // Counts buffered bytes too, so length() can be ahead of what is on disk.
        length_ += bytes.size();
        return true;
    }

    // The order matters: the buffer is written, then the time is set so that the write does not
    // change it, then the file is closed, and only then does it get its final name. A failed close
    // therefore never leads to a rename.
    std::optional<std::string> commit() override {
        if (fd_ < 0) return std::nullopt;
        if (!flush()) return std::nullopt;
        stamp_mtime();
        if (::close(fd_) != 0) {
            fd_ = -1;
            fail("close");
            return std::nullopt;
        }
        fd_ = -1;
        const std::string partial = std::string(partial_prefix) + name_;
        for (int number = 0; number < 1000; ++number) {
            std::string candidate = number == 0 ? name_ : name_ + "." + std::to_string(number);
            // RENAME_NOREPLACE makes the test for a free name and the rename one step, so a file
            // created in between by another process is not overwritten. Only EEXIST moves on to
            // the next number: with "a.txt" and "a.txt.1" present, the file becomes "a.txt.2".
            if (::renameat2(directory_fd_, partial.c_str(), directory_fd_, candidate.c_str(),
                            RENAME_NOREPLACE) == 0)
                return candidate;
            if (errno != EEXIST) {
                fail("rename");
                return std::nullopt;
            }
        }
        error_ = "no free name for " + name_;
        return std::nullopt;
    }

    void abandon() override {
        if (fd_ < 0) return;
        flush();
        stamp_mtime();
        ::close(fd_);
        fd_ = -1;
        // Without resume support nobody would continue the partial file, so it is removed.
        if (!keep_partial_)
            ::unlinkat(directory_fd_, (std::string(partial_prefix) + name_).c_str(), 0);
    }

private:
    static constexpr std::size_t buffer_limit = 256 * 1024;

    bool flush() {
        if (buffer_.empty()) return true;
        if (!write_all(fd_, buffer_.data(), buffer_.size())) return fail("write");
        buffer_.clear();
        return true;
    }
    bool fail(const char* what) {
        error_ = errno_text(what);
        return false;
    }
    // A partial file carries the sender's time stamp, so a later offer of the same file is known.
    void stamp_mtime() {
        if (mtime_ <= 0) return;
        // The access time is left as it is; only the modification time is set.
        timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(mtime_), 0}};
        ::futimens(fd_, times);
    }

    int directory_fd_;
    int fd_;
    std::string name_;
    std::uint64_t resume_offset_;
    std::uint64_t length_;
    std::int64_t mtime_;
    bool keep_partial_;
    std::vector<std::uint8_t> buffer_;
    std::string error_;
};

}  // namespace

std::optional<std::string> sanitize_peer_name(std::string_view name) {
    const auto usable = vexplat::peer_names::UsablePeerName(name);
    if (!usable) return std::nullopt;
    return std::string(*usable);
}

// Walks the text byte by byte and copies a multi-byte sequence only when its decoded value proves
// acceptable. Otherwise just the first byte is escaped and the scan goes on at the next one, so no
// input byte is lost.
std::string printable(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    auto escape = [&](unsigned char byte) {
        out += "\\x";
        out += hex[byte >> 4];
        out += hex[byte & 15];
    };
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x20 && byte < 0x7F) {
            if (byte == '\\') out += '\\';
            out += static_cast<char>(byte);
            ++i;
            continue;
        }
        // A whole UTF-8 sequence of a printable character (U+00A0 and up) stays as it is.
        const std::size_t length = byte >= 0xF0 && byte < 0xF5   ? 4
                                   : byte >= 0xE0                ? 3
                                   : byte >= 0xC2 && byte < 0xE0 ? 2
                                                                 : 0;
        // Each lead byte keeps its payload bits and each continuation byte adds six: C3 A9 gives
        // 3, then 3 * 64 + 0x29 = 0xE9.
        std::uint32_t code = length == 2 ? byte & 0x1Fu : length == 3 ? byte & 0x0Fu : byte & 0x07u;
        bool whole = length > 0 && i + length <= text.size() && byte < 0xF5;
        for (std::size_t k = 1; whole && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            whole = (next & 0xC0) == 0x80;
            code = code << 6 | (next & 0x3Fu);
        }
        // The lower bounds reject overlong forms, and for two bytes also the control characters
        // U+0080 to U+009F: C2 9B decodes to 0x9B and comes out as \xc2\x9b.
        const std::uint32_t least = length == 2 ? 0xA0 : length == 3 ? 0x800 : 0x10000;
        if (whole && code >= least && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF)) {
            out.append(text.substr(i, length));
            i += length;
        } else {
            escape(byte);
            ++i;
        }
    }
    return out;
}

// A failed open is not reported here; the descriptor stays negative and open() answers each header
// with a refusal.
DownloadDirectory::DownloadDirectory(std::filesystem::path directory)
    : directory_(std::move(directory)),
      directory_fd_(::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

DownloadDirectory::~DownloadDirectory() {
    if (directory_fd_ >= 0) ::close(directory_fd_);
}

std::variant<std::unique_ptr<IncomingFile>, Refusal> DownloadDirectory::open(
    const IncomingHeader& header) {
    auto name = sanitize_peer_name(header.peer_name);
    if (!name) return Refusal{"refused file name from the peer", true};
    if (directory_fd_ < 0)
        return Refusal{"cannot open download directory " + directory_.string(), false};

    const std::string partial = std::string(partial_prefix) + *name;
    const bool can_resume = header.resumable;
    std::uint64_t existing = 0;
    struct stat info {};
    // The link itself is examined, not its target, and anything but a regular file is never taken
    // for an earlier try.
    if (can_resume && ::fstatat(directory_fd_, partial.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(info.st_mode)) {
        const auto length = static_cast<std::uint64_t>(info.st_size);
        const bool fits = !header.size || length <= *header.size;
        // Size and time stamp must both be announced for a partial file to be recognised without a
        // request. A 4096-byte partial with a matching time and an announced size of 10000 resumes
        // at 4096; one of 12000 bytes fails the fit test and is started over.
        const bool same_file =
            header.mtime > 0 && info.st_mtim.tv_sec == header.mtime && header.size;
        if (fits && (header.resume_requested || same_file)) existing = length;
    }
    // Appending keeps the earlier bytes of a resumed file; otherwise old contents are cut away.
    // O_NOFOLLOW makes the open fail if the partial name is a symbolic link.
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (existing > 0 ? O_APPEND : O_TRUNC);
    int fd = ::openat(directory_fd_, partial.c_str(), flags, 0644);
    if (fd < 0) return Refusal{errno_text(("cannot create " + partial).c_str()), false};
    return std::make_unique<DirectoryFile>(directory_fd_, fd, *name, existing, header.mtime,
                                           can_resume);
}

// The size and time are taken once here, from the open descriptor, so they describe the file that
// will be read even if the path is replaced later.
std::optional<OutgoingFile> OutgoingFile::open(const std::filesystem::path& path,
                                               std::string* error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        if (error)
            *error = fd < 0 ? errno_text(path.c_str()) : path.string() + ": not a regular file";
        if (fd >= 0) ::close(fd);
        return std::nullopt;
    }
    return OutgoingFile(fd, path.filename().string(), static_cast<std::uint64_t>(info.st_size),
                        info.st_mtim.tv_sec);
}

OutgoingFile::OutgoingFile(int fd, std::string name, std::uint64_t size, std::int64_t mtime)
    : fd_(fd), name_(std::move(name)), size_(size), mtime_(mtime) {}

// The source is left with -1, so its destructor does not close the descriptor that now belongs to
// this object.
OutgoingFile::OutgoingFile(OutgoingFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      name_(std::move(other.name_)),
      size_(other.size_),
      mtime_(other.mtime_) {}

OutgoingFile& OutgoingFile::operator=(OutgoingFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        name_ = std::move(other.name_);
        size_ = other.size_;
        mtime_ = other.mtime_;
    }
    return *this;
}

OutgoingFile::~OutgoingFile() {
    if (fd_ >= 0) ::close(fd_);
}

// pread takes its own offset, so calls may come in any order. Short reads are continued, and a
// count below the buffer size means the end of the file was reached.
std::optional<std::size_t> OutgoingFile::read_at(std::uint64_t offset,
                                                 std::span<std::uint8_t> buffer) {
    std::size_t done = 0;
    while (done < buffer.size()) {
        ssize_t n = ::pread(fd_, buffer.data() + done, buffer.size() - done,
                            static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

}  // namespace vexengine
