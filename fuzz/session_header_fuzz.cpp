// Feeds arbitrary bytes to the reader of a session's header. The reader must answer with a
// session or nothing, never crash; a session it reads must be writable, read back the same, and
// have a folder in the store only when its serial is a plain name.
#include "zvservices/engine/ZVSessionFileRepository.h"

#include <cstdint>
#include <cstdlib>

using namespace zvservices;

namespace {

void check(bool condition) {
    if (!condition)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const auto read = ZVSessionFileRepository::convertToSession(bytes);
    if (!read.ok())
        return 0;
    const std::shared_ptr<ZVSession> session = *read;
    check(session != nullptr);

    const auto written = ZVSessionFileRepository::convertSessionToNSData(*session);
    check(written.ok() && !written->isEmpty());
    const auto reread = ZVSessionFileRepository::convertToSession(*written);
    check(reread.ok() && *reread);
    const auto rewritten = ZVSessionFileRepository::convertSessionToNSData(**reread);
    check(rewritten.ok() && *rewritten == *written);

    ZVSessionFileRepository repo;
    const auto found = repo.getDirectoryPathForSession(*session);
    const QString folder = found.value_or(QString());
    const bool placeable = ZVSessionFileRepository::isValidSerial(session->deviceSerial()) && session->start();
    check(found.ok() == placeable && folder.isEmpty() == !placeable);
    if (placeable) {
        const QString root = ZVSessionFileRepository::applicationDocumentsDirectory();
        check(folder.startsWith(root + "/" + session->deviceSerial() + "/"));
        check(!folder.contains("/../") && folder.count('/') == root.count('/') + 2);
    }
    return 0;
}
