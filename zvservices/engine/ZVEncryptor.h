#pragma once
// Writes one session's pages into the local store as "session_data.enc", readable only by the
// holder of the deployment's private key:
//
//   offset 0    256 bytes  RSA-OAEP (SHA-1, MGF1-SHA-1, empty label) of a fresh 32-byte AES key
//                          followed by a fresh 16-byte IV, under the deployment's 2048-bit key
//   offset 256  P + 16 - P mod 16 bytes  AES-256-CBC with PKCS#7 padding of the P bytes fed
//
// so N pages of 512 bytes give 256 + 512 N + 16 bytes. The key and IV come from the crypto
// library's random generator for every file and are never kept in the clear.
//
// The file grows as "temp_session_data.enc" (created exclusively, mode 0600) and becomes
// "session_data.enc" only when complete: fsync, then exactly the file this writer wrote gets the
// final name (a hard link of its open file, which never replaces an existing file), its temporary
// name goes, fsync of the folder. A "session_data.enc" in the store is therefore always whole, and
// a writer never replaces or removes one it did not put there, nor puts in place a file it did
// not write: when its temporary file was removed or replaced by someone, nothing is put in place.
//
// The temporary file is marked in use for as long as its writer keeps it (ZVFileSystem::
// createInUse: a lock every process sees, dropped by the kernel when the process ends), so
// settling the folder, in this process or another, never takes it for a leftover while the writer
// lives, and removes it once the writer is gone. That mark is also the rule of one live writer per
// session, across processes: a second set-up for the same session fails while the first writer
// holds its file. Setting up and putting the file in place make names in the folder and run under
// a ZVFileSystem::FolderUse of it.
//
// The writer knows nothing of the store: it is handed the file names (ZVSessionDataFiles, which
// the store forms for a session), and the layout is ZVSessionDataFormat's.
//
// Use:
//   auto writer = ZVEncryptor::initWithSession(session, ZVEncryptor::publicKeyPath(), store);
//   for each page: if (!writer->Update(page)) -> failed
//   if (!writer->Final()) -> failed
// and abort() (or destroying the writer) to give up. Once a call fails, every later Update and
// Final fails too, so a file with a gap is never put in place.
//
// Threads: initWithSession may be called on any thread (it reads the key file, does one RSA
// operation and creates the file, so not on the main thread). A writer then belongs to one
// caller: Update, Final, abort and deleteFinalFile run one at a time, in order, and may move
// between threads as the caller's work does (the page chain feeds it from the device worker's
// answers). A call that overlaps another is refused with EBUSY. The cipher output is written by a
// thread of the writer's own that never waits for the caller; Final, abort and the destructor end
// it. Destroy the writer on any thread once no call is running.

#include "zvservices/engine/ZVEngineErrors.h"
#include "zvservices/engine/ZVFileSystem.h"
#include "zvservices/engine/ZVSessionDataFormat.h"
#include "zvservices/foundation/ZVSession.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

struct evp_cipher_ctx_st;

namespace zvservices {

class ZVSessionRepositoryProtocol;
class ZVWriteBehind;

/// Where one session's data file is written: its folder, the temporary file it grows in and the
/// final name it takes when whole.
struct ZVSessionDataFiles {
    QString folder;
    QString temporary;
    QString final;
    /// The session, for the log lines ("(serial)-... [session]").
    QString serial;
    QString session;
};

class ZVEncryptor {
public:
    /// Size of the wrapped key block at the start of the file (a 2048-bit RSA modulus).
    static constexpr std::size_t kWrappedKeySize = ZVSessionDataFormat::kWrappedKeySize;
    /// The only public key size accepted.
    static constexpr int kPublicKeyBits = 2048;
    /// Cipher output is collected in blocks of this size, written behind the caller by a thread of
    /// the writer's own; at most kWriteBlocks exist, so memory stays flat whatever the session's size.
    static constexpr std::size_t kWriteBlockSize = 256 * 1024;
    static constexpr int kWriteBlocks = 4;

    /// A writer of these files, or null when a step fails (each failure is logged): another live
    /// writer for the same session (in any process), no randomness, a key file that is missing or
    /// holds no 2048-bit RSA public key (PEM SubjectPublicKeyInfo), or a file error. A leftover
    /// temporary file of an earlier writer that is gone is deleted first. On failure no temporary
    /// file of this writer is left; on success it holds the wrapped block. Creates the folder
    /// (mode 0700, with its parents) when it is missing.
    static std::unique_ptr<ZVEncryptor> initWithFiles(const ZVSessionDataFiles &files, const QString &publicKeyPath);
    /// A writer of the session's files in that store; null also when the session has no place
    /// in it (no valid serial and start).
    static std::unique_ptr<ZVEncryptor> initWithSession(const ZVSession &session, const QString &publicKeyPath,
                                                        ZVSessionRepositoryProtocol &store);
    /// The session's data files in that store; an error when they have no place in it.
    static zvapiusb::ZvResult<ZVSessionDataFiles> filesOf(const ZVSession &session, ZVSessionRepositoryProtocol &store);

    /// Abandons the file unless Final put it in place (see abort()).
    ~ZVEncryptor();
    ZVEncryptor(const ZVEncryptor &) = delete;
    ZVEncryptor &operator=(const ZVEncryptor &) = delete;

    /// Encrypts the bytes and appends the cipher output to the temporary file. On failure the
    /// error is kZVPosixErrorDomain's, its code a system error number (EIO when the cipher
    /// fails). Output is written in blocks behind the caller, so a write error shows at a later
    /// Update, or at Final.
    zvapiusb::ZvResult<void> Update(const QByteArray &bytes);
    zvapiusb::ZvResult<void> Update(const uint8_t *bytes, std::size_t size);

    /// Finishes the cipher, writes the rest, fsyncs the file, gives exactly this file the name
    /// "session_data.enc" without replacing anything, removes its temporary name (only while that
    /// still names it), closes it and fsyncs the folder. Where hard links cannot be made (no
    /// /proc, a file system without them) the temporary file is renamed instead, once it is seen
    /// to be still this writer's. On failure the error's code is -1 when the final name is taken
    /// ("session_data.enc" exists: both files stay), ENOENT (ESTALE) when this writer's file lost
    /// its temporary name (another file there is never put in place), otherwise the system error
    /// number of the step that failed. Called once; later calls fail.
    zvapiusb::ZvResult<void> Final();

    /// Gives up: removes this writer's temporary file, while that name still names it (never a
    /// "session_data.enc", never another writer's), and closes it. Also done by the destructor.
    /// Nothing happens after a successful Final.
    void abort();

    /// True once Final has renamed this writer's file into place.
    bool renamedIntoPlace() const { return renamed_; }
    /// Removes the "session_data.enc" that this writer put in place, as long as the name still
    /// names that file: for a caller that finds the data it stored unusable. On failure the
    /// error's code is -1 when this writer put no file in place, otherwise the system error
    /// number.
    zvapiusb::ZvResult<void> deleteFinalFile();

    const QString &temporaryFilePath() const { return tempPath_; }
    const QString &finalFilePath() const { return finalPath_; }

    /// Where the program finds the deployment's key: the override when one is set, otherwise
    /// <datadir>/ZvServices/public.pem of the installation.
    static QString publicKeyPath();
    /// Replaces the key location for this process (tests, an emulated run); empty restores the
    /// installed one. Safe from any thread.
    static void setPublicKeyPath(const QString &path);
    /// The installed key's location, from the build settings.
    static QString installedPublicKeyPath();

private:
    ZVEncryptor() = default;
    class CallGuard;
    /// The outcome of a call that ended with code (0: success), its error's context `what`.
    zvapiusb::ZvResult<void> outcome(int32_t code, const char *what) const;
    // The steps of Update, Final and deleteFinalFile: 0 or the error number.
    int32_t encrypt(const uint8_t *bytes, std::size_t size);
    int32_t finish();
    int32_t deleteFinal();
    int32_t fail(int32_t code);
    int32_t failWrite(int32_t error);
    /// Why Update or Final cannot go on: the first failure, EBADF once finished; 0 when they can.
    int32_t unusable() const;
    int32_t putInPlace();
    void closeFile();

    evp_cipher_ctx_st *ctx_ = nullptr;
    int fd_ = -1;  ///< the temporary file, marked in use while open
    ZVFileSystem::Identity tempIdentity_;
    QString folder_;
    QString tempPath_;
    QString finalPath_;
    std::unique_ptr<ZVWriteBehind> output_;
    int32_t failure_ = 0;  ///< the first failure; every later call returns it
    bool finished_ = false;
    bool renamed_ = false;
    std::atomic<bool> busy_{false};
};

}  // namespace zvservices
