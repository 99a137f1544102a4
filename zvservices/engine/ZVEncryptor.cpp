#include "zvservices/engine/ZVEncryptor.h"

#include "zvservices/engine/ZVSessionRepositoryProtocol.h"
#include "zvservices/engine/ZVWriteBehind.h"
#include "zvservices/foundation/ZVLogger.h"

#include "zvconfig.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>

namespace zvservices {

namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kIvSize = 16;
constexpr std::size_t kCipherBlock = ZVSessionDataFormat::kCipherBlock;

std::mutex keyPathMutex;
QString &keyPathOverride() {
    static QString path;
    return path;
}

// The first error of the crypto library's queue of this thread, as text; the queue is emptied.
std::string cryptoErrorText() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return "unknown error";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// An error number that is never 0, for steps that fail without setting errno.
int32_t lastError() { return errno != 0 ? errno : EIO; }

const char *text(int error) {
    thread_local QByteArray buffer;
    buffer = ZVFileSystem::errorText(error).toLocal8Bit();
    return buffer.constData();
}

struct KeyFree {
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct KeyCtxFree {
    void operator()(EVP_PKEY_CTX *ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct FileClose {
    void operator()(FILE *file) const { std::fclose(file); }
};

// Never asks for a pass phrase: a public key has none.
int noPassphrase(char *, int, int, void *) { return 0; }

// Reads the deployment's key: a 2048-bit RSA public key in PEM SubjectPublicKeyInfo form.
std::unique_ptr<EVP_PKEY, KeyFree> readPublicKey(const QString &keyPath) {
    const QByteArray path = QFile::encodeName(keyPath);
    if (!QFileInfo::exists(keyPath)) {
        ZVLOG("The provided public key to encrypt the secret cannot be found. (%s)", path.constData());
        if (keyPath == ZVEncryptor::installedPublicKeyPath())
            ZVLOG("No deployment public key is installed at %s: sessions cannot be stored until one is "
                  "(build with ZV_PUBLIC_KEY_FILE naming the deployment's RSA-2048 public key).",
                  path.constData());
        return nullptr;
    }
    std::unique_ptr<FILE, FileClose> file(std::fopen(path.constData(), "rbe"));
    if (!file) {
        ZVLOG("Error opening public key file (%s) for encryption. Error: %s", path.constData(), text(lastError()));
        return nullptr;
    }
    ERR_clear_error();
    std::unique_ptr<EVP_PKEY, KeyFree> key(PEM_read_PUBKEY(file.get(), nullptr, noPassphrase, nullptr));
    if (!key) {
        ZVLOG("Error reading the public key (%s): no PEM public key (SubjectPublicKeyInfo) in it. Error: (%s)",
              path.constData(), cryptoErrorText().c_str());
        return nullptr;
    }
    // The wrapped block is exactly 256 bytes: only an RSA key with a 2048-bit modulus makes that.
    if (!EVP_PKEY_is_a(key.get(), "RSA") || EVP_PKEY_get_bits(key.get()) != ZVEncryptor::kPublicKeyBits) {
        ZVLOG("The public key (%s) is a %d-bit %s key; sessions are encrypted only with a %d-bit RSA key.",
              path.constData(), EVP_PKEY_get_bits(key.get()), EVP_PKEY_get0_type_name(key.get()),
              ZVEncryptor::kPublicKeyBits);
        return nullptr;
    }
    return key;
}

// RSA-OAEP (SHA-1, MGF1-SHA-1, empty label) of the secret into exactly 256 bytes.
bool wrapSecret(EVP_PKEY *key, const uint8_t *secret, std::size_t size,
                uint8_t (&wrapped)[ZVEncryptor::kWrappedKeySize], std::string *why) {
    ERR_clear_error();
    std::unique_ptr<EVP_PKEY_CTX, KeyCtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    std::size_t length = sizeof wrapped;
    const bool ok = ctx && EVP_PKEY_encrypt_init(ctx.get()) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) == 1 &&
                    EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha1()) == 1 &&
                    EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha1()) == 1 &&
                    EVP_PKEY_encrypt(ctx.get(), wrapped, &length, secret, size) == 1;
    if (!ok) {
        *why = cryptoErrorText();
        return false;
    }
    if (length != sizeof wrapped) {
        *why = "wrapped block of " + std::to_string(length) + " bytes";
        return false;
    }
    return true;
}

}  // namespace

// Marks the writer busy for one call; a call that overlaps another is refused.
class ZVEncryptor::CallGuard {
public:
    explicit CallGuard(std::atomic<bool> &busy) : busy_(busy), owns_(!busy.exchange(true, std::memory_order_acquire)) {
        if (!owns_)
            ZVLOG("A session data file writer was called from two threads at once; the second call is refused.");
    }
    ~CallGuard() {
        if (owns_)
            busy_.store(false, std::memory_order_release);
    }
    explicit operator bool() const { return owns_; }

private:
    std::atomic<bool> &busy_;
    bool owns_;
};

zvapiusb::ZvResult<ZVSessionDataFiles> ZVEncryptor::filesOf(const ZVSession &session,
                                                            ZVSessionRepositoryProtocol &store) {
    const zvapiusb::ZvResult<QString> temp = store.getTempSessionDataFilePath(session);
    if (!temp)
        return temp.error();
    const zvapiusb::ZvResult<QString> final = store.getSessionDataFilePath(session);
    if (!final)
        return final.error();
    return ZVSessionDataFiles{QFileInfo(*temp).absolutePath(), *temp, *final, session.deviceSerial(),
                              session.description()};
}

std::unique_ptr<ZVEncryptor> ZVEncryptor::initWithSession(const ZVSession &session, const QString &publicKeyPath,
                                                          ZVSessionRepositoryProtocol &store) {
    const zvapiusb::ZvResult<ZVSessionDataFiles> files = filesOf(session, store);
    if (!files) {
        ZVLOG("Failed to fetch temp session data file path (%s). Error: %s", "", files.error().description().c_str());
        return nullptr;
    }
    return initWithFiles(*files, publicKeyPath);
}

std::unique_ptr<ZVEncryptor> ZVEncryptor::initWithFiles(const ZVSessionDataFiles &files, const QString &publicKeyPath) {
    // Key and IV side by side: the block that gets wrapped. Wiped on every way out.
    uint8_t secret[kKeySize + kIvSize];
    struct Wipe {
        uint8_t *p;
        std::size_t n;
        ~Wipe() { OPENSSL_cleanse(p, n); }
    } wipe{secret, sizeof secret};

    if (RAND_bytes(secret, int(kKeySize)) != 1) {
        ZVLOG("Failed to generate random crypto key");
        return nullptr;
    }
    if (RAND_bytes(secret + kKeySize, int(kIvSize)) != 1) {
        ZVLOG("Failed to generate random crypto IV");
        return nullptr;
    }

    const QString &tempPath = files.temporary;
    const QString &finalPath = files.final;
    const QString folder = QDir::cleanPath(files.folder);
    if (tempPath.isEmpty() || finalPath.isEmpty() || folder.isEmpty()) {
        ZVLOG("(%s)-No data file names were given for session [%s].", qPrintable(files.serial),
              qPrintable(files.session));
        return nullptr;
    }

    std::unique_ptr<ZVEncryptor> writer(new ZVEncryptor());
    writer->folder_ = folder;
    writer->tempPath_ = tempPath;
    writer->finalPath_ = finalPath;
    const QByteArray nativeTemp = QFile::encodeName(tempPath);
    // The names of the folder are made under a use of it, so that no settling, in this process or
    // another, takes this writer's file for a leftover before it is marked.
    ZVFileSystem::FolderUse use(folder);

    // A temporary file left by an earlier writer that did not finish; one that a live writer holds
    // stays: one live writer per session, a second one would delete and overwrite its file.
    const int removed = use.error() != 0 ? use.error() : ZVFileSystem::removeUnlessInUse(tempPath);
    if (removed == EBUSY) {
        ZVLOG("(%s)-Another writer is storing the data of session [%s]; this one is refused.", qPrintable(files.serial),
              qPrintable(files.session));
        return nullptr;
    }
    if (removed != 0 && removed != ENOENT) {
        ZVLOG("Failed to delete temp session data file (%s) before encrypting the session. Error: %s",
              qPrintable(tempPath), text(removed));
        return nullptr;
    }

    const std::unique_ptr<EVP_PKEY, KeyFree> key = readPublicKey(publicKeyPath);
    if (!key)
        return nullptr;
    uint8_t wrapped[kWrappedKeySize];
    std::string why;
    if (!wrapSecret(key.get(), secret, sizeof secret, wrapped, &why)) {
        ZVLOG("Error encrypting the secret with public key (%s). Error: (%s)", qPrintable(publicKeyPath), why.c_str());
        return nullptr;
    }

    if (const int err = ZVFileSystem::makeFolders(folder)) {
        ZVLOG("Error creating the folder of the session data file (%s). Error: %s", qPrintable(folder), text(err));
        return nullptr;
    }
    if (!use.marked())
        use = ZVFileSystem::FolderUse(folder);  // the folder is there now
    const int created = use.error() != 0 ? use.error() : ZVFileSystem::createInUse(tempPath, &writer->fd_);
    if (created == EEXIST || created == EBUSY) {
        ZVLOG("(%s)-Another writer is storing the data of session [%s]; this one is refused.", qPrintable(files.serial),
              qPrintable(files.session));
        return nullptr;
    }
    if (created != 0) {
        ZVLOG("Error creating temp session data file (%s). Error: %s", nativeTemp.constData(), text(created));
        return nullptr;
    }
    if (const int err = ZVFileSystem::identityOf(writer->fd_, &writer->tempIdentity_)) {
        ZVLOG("Error creating temp session data file (%s). Error: %s", nativeTemp.constData(), text(err));
        ::unlink(nativeTemp.constData());  // nothing else can have it: it was created exclusively and is marked
        return nullptr;
    }
    if (const int err = ZVFileSystem::writeAll(writer->fd_, wrapped, sizeof wrapped)) {
        ZVLOG("Error writing temp session data file (%s). Error: %s", nativeTemp.constData(), text(err));
        return nullptr;  // the writer removes its file
    }

    writer->ctx_ = EVP_CIPHER_CTX_new();
    if (!writer->ctx_ || EVP_EncryptInit_ex(writer->ctx_, EVP_aes_256_cbc(), nullptr, secret, secret + kKeySize) != 1) {
        ZVLOG("Error initializing encryption. Error: %s", cryptoErrorText().c_str());
        return nullptr;
    }
    writer->output_ = std::make_unique<ZVWriteBehind>(writer->fd_, kWriteBlockSize, kWriteBlocks);
    return writer;
}

ZVEncryptor::~ZVEncryptor() { abort(); }

int32_t ZVEncryptor::fail(int32_t code) {
    if (failure_ == 0)
        failure_ = code;
    return code;
}

int32_t ZVEncryptor::unusable() const {
    if (failure_ != 0)
        return failure_;  // a file with a gap is never finished
    return finished_ || !ctx_ ? EBADF : 0;
}

// Logs a failed write of the cipher output and keeps it as the writer's failure.
int32_t ZVEncryptor::failWrite(int32_t error) {
    ZVLOG("Error writing encrypted session data (%s). Error: %s", qPrintable(tempPath_), text(error));
    return fail(error);
}

zvapiusb::ZvResult<void> ZVEncryptor::outcome(int32_t code, const char *what) const {
    if (code == 0)
        return zvapiusb::ZvResult<void>::success();
    const QString message =
        code == -1 ? QStringLiteral("The data file was not put in place") : ZVFileSystem::errorText(code);
    return ZVMakeError(kZVPosixErrorDomain, code, message)
        .withContext(std::string(what) + " " + tempPath_.toStdString());
}

zvapiusb::ZvResult<void> ZVEncryptor::Update(const QByteArray &bytes) {
    return Update(reinterpret_cast<const uint8_t *>(bytes.constData()), std::size_t(bytes.size()));
}

zvapiusb::ZvResult<void> ZVEncryptor::Update(const uint8_t *bytes, std::size_t size) {
    return outcome(encrypt(bytes, size), "encrypting into");
}

int32_t ZVEncryptor::encrypt(const uint8_t *bytes, std::size_t size) {
    CallGuard guard(busy_);
    if (!guard)
        return EBUSY;
    if (const int32_t why = unusable())
        return why;
    // Chunks of half a block, so the output of one chunk (at most one cipher block more) fits.
    constexpr std::size_t kChunk = kWriteBlockSize / 2;
    while (size > 0) {
        const std::size_t chunk = std::min(size, kChunk);
        if (const int err = output_->reserve(chunk + kCipherBlock))
            return failWrite(err);
        int produced = 0;
        if (EVP_EncryptUpdate(ctx_, output_->tail(), &produced, bytes, int(chunk)) != 1) {
            ZVLOG("Error encrypting data. Error: %s", cryptoErrorText().c_str());
            return fail(EIO);
        }
        output_->commit(std::size_t(produced));
        bytes += chunk;
        size -= chunk;
    }
    return 0;
}

zvapiusb::ZvResult<void> ZVEncryptor::Final() { return outcome(finish(), "finishing"); }

int32_t ZVEncryptor::finish() {
    CallGuard guard(busy_);
    if (!guard)
        return EBUSY;
    if (const int32_t why = unusable())
        return why;
    finished_ = true;

    if (const int err = output_->reserve(kCipherBlock))
        return failWrite(err);
    int produced = 0;
    if (EVP_EncryptFinal_ex(ctx_, output_->tail(), &produced) != 1) {
        ZVLOG("Error finalizing encryption data. Error: %s", cryptoErrorText().c_str());
        return fail(EIO);
    }
    output_->commit(std::size_t(produced));
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = nullptr;
    const int written = output_->finish();
    output_.reset();
    if (written != 0)
        return failWrite(written);
    if (::fsync(fd_) != 0) {
        const int err = lastError();
        ZVLOG("Error flushing encrypted session data (%s) to disk. Error: %s", qPrintable(tempPath_), text(err));
        return fail(err);
    }
    return putInPlace();
}

// Gives exactly the file this writer wrote the final name, then closes it: its mark stays until it
// has that name and its temporary name is gone.
int32_t ZVEncryptor::putInPlace() {
    const ZVFileSystem::FolderUse use(folder_);
    int err = use.error();
    bool linked = false;
    if (err == 0) {
        err = ZVFileSystem::linkNoReplace(fd_, finalPath_);
        linked = err == 0;
        if (ZVFileSystem::cannotLink(err))
            err = ZVFileSystem::renameNoReplaceIfSame(tempPath_, finalPath_, tempIdentity_);
    }
    if (err != 0) {
        ZVLOG("Failed to move temp session %s to final session %s. Error: %s", qPrintable(tempPath_),
              qPrintable(finalPath_), text(err));
        return fail(err == EEXIST ? -1 : err);
    }
    renamed_ = true;
    if (linked) {
        // Only while it still names this file; otherwise the next settling of the folder removes it.
        if (const int e = ZVFileSystem::unlinkIfSame(tempPath_, tempIdentity_); e != 0 && e != ENOENT)
            ZVLOG("The temporary name %s of the data file put in place stays. Error: %s", qPrintable(tempPath_),
                  text(e));
    }
    const int closed = ::close(fd_);
    fd_ = -1;
    if (closed != 0) {
        const int e = lastError();
        ZVLOG("Error closing encrypted session data (%s). Error: %s", qPrintable(tempPath_), text(e));
        return fail(e);
    }
    if (const int e = ZVFileSystem::fsyncFolder(folder_)) {
        ZVLOG("Error flushing the folder of %s to disk. Error: %s", qPrintable(finalPath_), text(e));
        return fail(e);
    }
    return 0;
}

void ZVEncryptor::closeFile() {
    output_.reset();  // stops its thread before the file goes
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    if (ctx_)
        EVP_CIPHER_CTX_free(ctx_);
    ctx_ = nullptr;
}

void ZVEncryptor::abort() {
    CallGuard guard(busy_);
    if (!guard)
        return;
    output_.reset();  // stops its thread before the file goes
    // Only the file this writer created, while it is still open: its identity is then its own.
    if (fd_ >= 0 && !renamed_)
        ZVFileSystem::unlinkIfSame(tempPath_, tempIdentity_);
    closeFile();
    finished_ = true;
}

zvapiusb::ZvResult<void> ZVEncryptor::deleteFinalFile() {
    return outcome(deleteFinal(), "deleting the data file finished from");
}

int32_t ZVEncryptor::deleteFinal() {
    CallGuard guard(busy_);
    if (!guard)
        return EBUSY;
    if (!renamed_)
        return -1;
    if (const int err = ZVFileSystem::unlinkIfSame(finalPath_, tempIdentity_)) {
        ZVLOG("Error deleting session data (%s). Error: %s", qPrintable(finalPath_), text(err));
        return err;
    }
    renamed_ = false;
    return 0;
}

QString ZVEncryptor::installedPublicKeyPath() { return QString::fromUtf8(zvconfig::kPublicKeyPath); }

QString ZVEncryptor::publicKeyPath() {
    std::lock_guard<std::mutex> lock(keyPathMutex);
    return keyPathOverride().isEmpty() ? installedPublicKeyPath() : keyPathOverride();
}

void ZVEncryptor::setPublicKeyPath(const QString &path) {
    std::lock_guard<std::mutex> lock(keyPathMutex);
    keyPathOverride() = path;
}

}  // namespace zvservices
