#pragma once
// The POSIX file operations of the local store, in the forms that keep stored data safe:
// complete writes, atomic replacement, renames that never replace, flushing a folder after a
// rename, and removal that never follows a symbolic link. Every operation returns 0 on success or
// the system error number (errno) of the step that failed. Safe from any thread.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <sys/types.h>

#include <cstddef>
#include <vector>

namespace zvservices {

class ZVFileSystem {
public:
    ZVFileSystem() = delete;

    /// What is at a path, without following a symbolic link there.
    enum class Kind { Missing, File, Folder, SymbolicLink, Other };
    static Kind kindOf(const QString &path);
    /// The same for the entry `name` of an open folder.
    static Kind kindAt(int folderFd, const char *name);

    /// Writes all bytes to fd, going on after short writes and interruptions.
    static int writeAll(int fd, const void *data, std::size_t size);

    /// Creates the folder and its missing parents with the given mode. An existing folder (or a
    /// symbolic link to one) is fine; anything else in the way gives ENOTDIR.
    static int makeFolders(const QString &path, mode_t mode = 0700);

    /// Flushes a folder's entries (a rename or a new file in it) to disk.
    static int fsyncFolder(const QString &folder);

    /// Moves `from` to `to` in one folder without ever replacing what is at `to` (EEXIST then).
    /// Uses renameat2(RENAME_NOREPLACE); where the file system does not offer it, link + unlink.
    static int renameNoReplace(const QString &from, const QString &to);
    /// The link + unlink form on its own (for file systems without RENAME_NOREPLACE).
    static int renameNoReplaceByLink(const QString &from, const QString &to);

    /// Replaces the file at `path` atomically: a new file in the same folder (created exclusively,
    /// mode 0600), all bytes written, fsync, rename over `path`, fsync of the folder. A reader sees
    /// the old file or the new one, never a part. On failure the old file stays and the new one is
    /// removed.
    static int replaceFileAtomically(const QString &path, const QByteArray &bytes);
    /// Puts a new file at `path` the same way, but never replaces one there (EEXIST then): the
    /// rename never replaces (renameNoReplace).
    static int writeNewFile(const QString &path, const QByteArray &bytes);

    /// The names in a folder (without "." and ".."), in the order the file system lists them.
    static int listFolder(const QString &path, QStringList *names);

    /// Reads a whole file of at most maxSize bytes (EFBIG when it is larger).
    static int readFile(const QString &path, qsizetype maxSize, QByteArray *bytes);

    /// Removes the entry at `path` with everything below it. A symbolic link is removed itself,
    /// never followed, at any depth. A missing entry gives ENOENT.
    static int removeTree(const QString &path);
    /// The same for the entry `name` of an open folder.
    static int removeTreeAt(int folderFd, const char *name);

    /// The file's device and inode numbers (lstat), to tell later whether a path still names it.
    struct Identity {
        dev_t device = 0;
        ino_t inode = 0;
        friend bool operator==(const Identity &, const Identity &) = default;
    };
    static int identityOf(const QString &path, Identity *identity);
    static int identityOf(int fd, Identity *identity);
    /// Unlinks `path` only when it names the file of the given identity (ESTALE otherwise, and
    /// whatever is there stays): the file is moved aside first and looked at there, so a file put
    /// at `path` at any moment meanwhile is never the one unlinked. The identity's file must be
    /// kept open by the caller (or known to exist) so that its inode number is not reused.
    static int unlinkIfSame(const QString &path, const Identity &identity);

    /// What interrupted operations on the file at `path` leave in its folder (a crash or a kill
    /// between their steps): the entries unlinkIfSame makes (".<name>.removing-XXXXXX": empty as
    /// mkostemp made it, or the file it moved aside) and the new files of replaceFileAtomically
    /// (".<name>.XXXXXX"). The entries of such an operation still under way in this process are not
    /// among them.
    struct Leftover {
        QString path;
        QString name;             ///< the name of the file it was made for
        bool movedAside = false;  ///< unlinkIfSame's; otherwise replaceFileAtomically's
        Kind kind = Kind::Missing;
        qint64 size = 0;
    };
    static std::vector<Leftover> leftoversOf(const QString &path);
    /// The same for every file of a folder.
    static std::vector<Leftover> leftoversIn(const QString &folder);
    /// Puts one leftover right unless an operation of this process has taken its name by then:
    /// moves it to `backTo` without replacing anything there (EEXIST then), or removes it when
    /// `backTo` is empty. ENOENT when it is gone.
    static int putRight(const Leftover &leftover, const QString &backTo = QString());

    /// The steps of unlinkIfSame after which an interruption leaves something behind.
    enum class RemovalStep { NameMade, MovedAside, Compared };
    /// A seam for tests: called after each step of unlinkIfSame with the step and the path; when it
    /// answers true the removal stops right there (ECANCELED), leaving what the steps so far left,
    /// as a crash would. None is set outside tests.
    using RemovalStepHook = bool (*)(RemovalStep step, const QString &path);
    static void setRemovalStepHook(RemovalStepHook hook);

    /// The system's text for an error number.
    static QString errorText(int error);
};

}  // namespace zvservices
