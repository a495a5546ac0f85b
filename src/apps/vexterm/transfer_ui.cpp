#include "transfer_ui.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "status_line.h"

namespace vexterm {
namespace {

// clang-format off
constexpr Protocol PROTOCOLS[] = {
    // key  name          XferProtocol  batch
    {'x',   "XModem",     1,            false},
    {'1',   "XModem-1K",  2,            false},
    {'y',   "YModem",     3,            true},
    {'z',   "ZModem",     5,            true},
    {'k',   "Kermit",     6,            true},
    {'b',   "B+",         7,            true},
};
// clang-format on
constexpr int XFER_ABORT_TRANSFER = 6;
// The engine writes a received file under this name until it is whole; a
// ZModem receiver keeps it after a failure to resume it.
constexpr const char* PARTIAL_PREFIX = ".vexpart.";
constexpr int XFER_PREPARING = 2;
constexpr int PROGRESS_BAR_CELLS = 20;

const Protocol* protocolNamed(const std::string& name) {
    for (const Protocol& protocol : PROTOCOLS) {
        std::string lower = protocol.name;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower == name || (lower == "b+" && name == "bplus")) return &protocol;
    }
    return nullptr;
}

std::string sizeText(std::int64_t bytes) {
    if (bytes < 10 * 1024) return std::to_string(bytes) + " B";
    if (bytes < 10 * 1024 * 1024) return std::to_string(bytes / 1024) + " KiB";
    return std::to_string(bytes / (1024 * 1024)) + " MiB";
}

}  // namespace

TransferUi::TransferUi(ControlLink& control, Say say)
    : control_(control), say_(std::move(say)), protocol_(&PROTOCOLS[3]) {}

bool TransferUi::choose(const std::string& name) {
    const Protocol* chosen = protocolNamed(name);
    if (chosen == nullptr || chosen->value == 0) return false;
    protocol_ = chosen;
    return true;
}

std::string TransferUi::protocolMenu() const {
    std::string text = " Protocol:";
    for (const Protocol& protocol : PROTOCOLS)
        text += std::string("  ") + protocol.key + " " + protocol.name +
                (protocol.value ? "" : " (n/a)");
    return text + "  (now " + protocol_->name + ", Esc back)";
}

TransferUi::Question TransferUi::ask(bool sending, const std::string& downloadDir) const {
    const std::string directory = downloadDir.empty() ? "." : downloadDir;
    if (sending) return {Prompt::SendFile, lastSent_};
    if (protocol_->batch) return {Prompt::ReceiveInto, directory};
    return {Prompt::ReceiveAs, lastReceivedAs_.empty()
                                   ? (std::filesystem::path(directory) / "received.bin").string()
                                   : lastReceivedAs_};
}

void TransferUi::chooseProtocol(char c) {
    if (c == 0x1B) return;
    for (const Protocol& protocol : PROTOCOLS) {
        if (std::tolower(static_cast<unsigned char>(c)) != protocol.key) continue;
        if (protocol.value == 0) return say(std::string(protocol.name) + " is not available", true);
        protocol_ = &protocol;
        return say(std::string("protocol ") + protocol.name);
    }
    say("no such protocol: x 1 y z k b");
}

void TransferUi::startSending(const std::string& file) {
    if (file.empty()) return;
    std::error_code failure;
    const auto path = std::filesystem::absolute(file, failure);
    if (failure || !std::filesystem::is_regular_file(path, failure) ||
        access(path.c_str(), R_OK) != 0)
        return say("cannot send " + file + ": no readable file of that name", true);
    lastSent_ = file;
    control_.set("XferProtocol", protocol_->value);
    transfer_ = Transfer{};
    transfer_.running = true;
    transfer_.sending = true;
    transfer_.file = path.filename().string();
    if (control_.set("Upload", path.string()) != 0) {
        transfer_.running = false;
        return say("cannot start the transfer engine", true);
    }
    say(std::string(protocol_->name) + ": sending " + transfer_.file);
}

void TransferUi::startReceiving(const std::string& target, bool intoDirectory) {
    if (target.empty()) return;
    std::error_code failure;
    std::filesystem::path path = std::filesystem::absolute(target, failure);
    if (failure) return say("cannot receive into " + target, true);
    std::string directory;
    if (intoDirectory) {
        if (!std::filesystem::is_directory(path, failure))
            return say("cannot receive into " + target + ": no such directory", true);
        directory = path.string();
        // The first file's name until the sender gives one.
        path /= "received.bin";
    } else {
        if (!std::filesystem::is_directory(path.parent_path(), failure))
            return say("cannot receive as " + target + ": no such directory", true);
        lastReceivedAs_ = target;
    }
    control_.set("XferProtocol", protocol_->value);
    transfer_ = Transfer{};
    transfer_.running = true;
    transfer_.directory = directory;
    transfer_.landing = path.parent_path().string();
    transfer_.file = path.filename().string();
    if (control_.set("Download", path.string()) != 0) {
        transfer_.running = false;
        return say("cannot start the transfer engine", true);
    }
    say(std::string(protocol_->name) + ": waiting for the sender");
}

void TransferUi::abort() {
    if (!transfer_.running) return say("no transfer is running");
    transfer_.aborting = true;
    control_.set("XferStatus", XFER_ABORT_TRANSFER);
    say("aborting the transfer");
}

std::optional<std::string> TransferUi::onStatus() {
    if (!transfer_.running) return std::nullopt;
    const std::int32_t status = control_.getInt("XferStatus").value_or(0);
    transfer_.status = status;
    if (status == XFER_PREPARING) {
        if (transfer_.sending) {
            const std::string source = control_.getText("XferSourceFilename");
            if (!source.empty()) transfer_.file = std::filesystem::path(source).filename().string();
        } else if (!transfer_.directory.empty()) {
            // The sender's name, without its folders, in the chosen directory.
            const std::string offered =
                std::filesystem::path(control_.getText("XferSourceFilename")).filename().string();
            if (!offered.empty() && offered != "." && offered != "..") {
                transfer_.file = offered;
                control_.set("XferDestFilename",
                             (std::filesystem::path(transfer_.directory) / offered).string());
            }
        }
    }
    if (status == 7) ++transfer_.files;  // a file transferred
    if (status == 0 || status == -1) {
        transfer_.running = false;
        const std::string what =
            std::string(protocol_->name) + (transfer_.sending ? " send" : " receive");
        std::string text;
        if (status == 0) {
            text = what + " done: " + std::to_string(transfer_.files) +
                   (transfer_.files == 1 ? " file (" + transfer_.file + ")" : " files");
        } else {
            text = what + (transfer_.aborting ? " aborted" : " failed") + leftOver();
        }
        say(text, status != 0);
        return text;
    }
    return std::nullopt;
}

std::string TransferUi::leftOver() const {
    if (transfer_.sending) {
        if (protocol_->value != 5) return "";
        return "; sending it again resumes it where the receiver kept the part it has";
    }
    if (transfer_.landing.empty() || transfer_.file.empty()) return "";
    const std::filesystem::path partial =
        std::filesystem::path(transfer_.landing) / (PARTIAL_PREFIX + transfer_.file);
    std::error_code failure;
    const auto size = std::filesystem::file_size(partial, failure);
    if (failure || !std::filesystem::is_regular_file(std::filesystem::symlink_status(partial)))
        return protocol_->batch ? "; nothing of " + transfer_.file + " was kept" : "";
    return "; " + sizeText(static_cast<std::int64_t>(size)) + " kept in " + partial.string() +
           ": receive again (" + keyName_ + " g, same directory) and have the sender send " +
           transfer_.file + " again to resume it";
}

std::string TransferUi::progressText(const std::string& tail) const {
    const std::int64_t done = control_.getInt("XferTransferred").value_or(0);
    const std::int64_t size = control_.getInt("XferFileSize").value_or(0);
    std::string text = std::string(" ") + protocol_->name +
                       (transfer_.sending ? " send " : " receive ") + transfer_.file + " [";
    const int filled =
        size > 0 ? static_cast<int>(std::min<std::int64_t>(done, size) * PROGRESS_BAR_CELLS / size)
                 : 0;
    text += std::string(static_cast<std::size_t>(filled), '\xDB') +
            std::string(static_cast<std::size_t>(PROGRESS_BAR_CELLS - filled), '\xB0') + "] ";
    if (size > 0) text += std::to_string(std::min<std::int64_t>(done, size) * 100 / size) + "% ";
    text += sizeText(done);
    if (size > 0) text += " of " + sizeText(size);
    text += std::string(" ") + BAR + " " + control_.getText("XferMessage") + " " + BAR + " ";
    text += tail;
    return text;
}

}  // namespace vexterm
