// A temporary file that only this user can read, created exclusively in a per-user folder and
// removed when the object goes, whatever the outcome of the work that needed it.
//
// Synchronous, callable from any thread; nothing calls back.
#pragma once

#include "zvapiusb/protocol/ZvApiExport.h"
#include "zvapiusb/protocol/ZvError.h"

#include <QByteArray>

#include <memory>
#include <string>

namespace zvapiusb {

class ZVAPIUSB_EXPORT PrivateTempFile {
public:
    // Writes content to a new file "<prefix>-<uuid>" (mode 0600, O_EXCL) in privateTempFolder().
    // An error (the firmware domain's file code, the path and the reason in its context) on failure.
    [[nodiscard]] static ZvResult<std::unique_ptr<PrivateTempFile>> create(const std::string &prefix,
                                                                           const QByteArray &content);
    ~PrivateTempFile();
    PrivateTempFile(const PrivateTempFile &) = delete;
    PrivateTempFile &operator=(const PrivateTempFile &) = delete;

    const std::string &path() const { return path_; }

    // $XDG_RUNTIME_DIR when it is a folder of ours closed to others, else "<temp>/zvapiusb-<uid>",
    // made with mode 0700 and checked to be ours (not a link, no access for others). An error when
    // neither can be had.
    [[nodiscard]] static ZvResult<std::string> privateTempFolder();

private:
    explicit PrivateTempFile(std::string path) : path_(std::move(path)) {}
    std::string path_;
};

}  // namespace zvapiusb
