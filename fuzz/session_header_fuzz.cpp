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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    ZVStoreError error;
    const auto session = ZVSessionFileRepository::convertToSession(bytes, &error);
    check(bool(session) != error.has_value());
    if (!session)
        return 0;

    const QByteArray written = ZVSessionFileRepository::convertSessionToNSData(*session, &error);
    check(!written.isEmpty() && !error);
    const auto reread = ZVSessionFileRepository::convertToSession(written, &error);
    check(reread && !error);
    check(ZVSessionFileRepository::convertSessionToNSData(*reread, &error) == written);

    ZVSessionFileRepository repo;
    const QString folder = repo.getDirectoryPathForSession(*session, &error);
    const bool placeable = ZVSessionFileRepository::isValidSerial(session->deviceSerial()) && session->start();
    check(folder.isEmpty() == !placeable);
    if (placeable) {
        const QString root = ZVSessionFileRepository::applicationDocumentsDirectory(nullptr);
        check(folder.startsWith(root + "/" + session->deviceSerial() + "/"));
        check(!folder.contains("/../") && folder.count('/') == root.count('/') + 2);
    }
    return 0;
}
