#pragma once
// The POSIX file operations of the local store, in the forms that keep stored data safe:
// complete writes, atomic replacement, renames that never replace, flushing a folder after a
// rename, and removal that never follows a symbolic link. Every operation returns 0 on success or
// the system error number (errno) of the step that failed. Safe from any thread.
//
// Files in use are marked where every process sees it, with flock(2) locks that the kernel drops
// when their process ends (a crash, a kill):
//   - an operation that makes names in a folder (the new files of replaceFileAtomically and
//     writeNewFile, the name unlinkIfSame moves a file aside to, a data file writer setting up or
//     putting its file in place) holds a FolderUse of that folder, a shared lock on the folder,
//     while it runs;
//   - whoever puts right what interrupted operations left takes a FolderSweep, the exclusive lock
//     on the folder, tried once: it is had only while nothing is under way there in any process,
//     so every hidden name found under it is a leftover. Leftovers are found and put right only
//     under a sweep;
//   - a file that keeps a fixed name while it is written (the data file writer's temporary file)
//     is created marked (createInUse: an exclusive lock on the file itself, held as long as its
//     writer keeps it open), and nothing removes such a file while it is marked
//     (removeUnlessInUse).
// Nothing done under a sweep takes a FolderUse of the same folder (the shared lock would wait for
// the sweep forever): the forms that take a FolderSweep run under it instead, and a FolderUse
// asked for by the thread that sweeps its folder is refused (EDEADLK) rather than waited for.
// Where a file system has no such locks, the operations go on unmarked (logged once) and no
// sweep is had there.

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

    /// A mark that an operation is making names in a folder: a shared flock(2) on the folder's
    /// own descriptor, held from construction to destruction. Taking it waits only while the
    /// folder is swept (a short pass). Two uses never exclude each other, in one process or in
    /// several. Where the folder cannot be locked (a missing folder, a file system without
    /// locks) the operation goes on unmarked; error() is then still 0.
    class FolderUse {
    public:
        /// Holds nothing.
        FolderUse() = default;
        explicit FolderUse(const QString &folder);
        FolderUse(FolderUse &&other) noexcept;
        FolderUse &operator=(FolderUse &&other) noexcept;
        ~FolderUse();
        FolderUse(const FolderUse &) = delete;
        FolderUse &operator=(const FolderUse &) = delete;

        /// EDEADLK when the calling thread sweeps this folder (nothing may be made there then,
        /// and waiting would never end); 0 otherwise.
        int error() const { return error_; }
        /// True while the folder is marked.
        bool marked() const { return fd_ >= 0; }

    private:
        int fd_ = -1;
        int error_ = 0;
    };

    /// The proof that no operation is under way in a folder, in any process: the exclusive
    /// flock(2) on the folder, tried once, never waited for. Empty (false) while anything holds a
    /// FolderUse of the folder or a sweep of it, and where the lock cannot be had at all. While
    /// it is held, nothing can start making names in the folder, so every hidden name found there
    /// is a leftover (leftoversIn, leftoversOf, putRight and the sweep's unlinkIfSame take it). A
    /// sweep belongs to the thread that took it; keep it short.
    class FolderSweep {
    public:
        /// Holds nothing.
        FolderSweep() = default;
        explicit FolderSweep(const QString &folder);
        FolderSweep(FolderSweep &&other) noexcept;
        FolderSweep &operator=(FolderSweep &&other) noexcept;
        ~FolderSweep();
        FolderSweep(const FolderSweep &) = delete;
        FolderSweep &operator=(const FolderSweep &) = delete;

        explicit operator bool() const { return fd_ >= 0; }
        /// Why it is empty: EWOULDBLOCK while something is under way in the folder, ENOENT when
        /// there is no folder, otherwise what opening or locking it gave. 0 when held.
        int error() const { return error_; }
        /// The folder swept, as an absolute clean path; empty when nothing is held.
        const QString &folder() const { return folder_; }
        /// True when held for the folder (a path in the form folder() gives).
        bool covers(const QString &folder) const { return fd_ >= 0 && folder == folder_; }

    private:
        void release();
        int fd_ = -1;
        int error_ = 0;
        QString folder_;
    };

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
    /// removed. The new file's name is made and used under a FolderUse of the folder (EDEADLK when
    /// the calling thread sweeps that folder).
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

    /// Creates a new file at `path` for writing (exclusively, mode 0600, never through a symbolic
    /// link) marked as in use: an exclusive flock(2) on the file, taken at once and held as long as
    /// the descriptor handed out stays open. Fails with EEXIST when something is at the path, and
    /// with EBUSY when the file it created was taken by someone else before it was marked (then it
    /// is not its own any more and stays as it is). Where the file system has no such locks the
    /// file is made unmarked. On success *fd is the open file, for the caller to close.
    static int createInUse(const QString &path, int *fd);
    /// Removes the file at `path` unless it is in use (EBUSY then, and it stays): it is marked by
    /// createInUse's holder, or it changed while being looked at. A symbolic link is removed
    /// itself, never followed; a folder is not removed (EISDIR). ENOENT when nothing is there.
    static int removeUnlessInUse(const QString &path);

    /// Gives the open file `fd` the name `to` without replacing anything there (EEXIST then): a
    /// hard link of exactly that file, made through /proc/self/fd, so a file put at its other
    /// name meanwhile is never the one placed. ENOENT when the file has no name left (its last
    /// name was removed). ENOTSUP (or EPERM, EXDEV: whatever the system gave) where such a link
    /// cannot be made here (no /proc, a file system without hard links): see cannotLink().
    static int linkNoReplace(int fd, const QString &to);
    /// True for the errors of linkNoReplace that say links cannot be made here, not that the
    /// file or the name is wrong.
    static bool cannotLink(int error);
    /// Moves `from` to `to` without replacing anything there (renameNoReplace), but only when
    /// `from` still names the file of the given identity (ESTALE otherwise, ENOENT when nothing is
    /// there): for where linkNoReplace cannot be used. The look and the move are two steps; the
    /// file must be marked in use meanwhile (createInUse) so that no one who honours the marks
    /// takes its name in between.
    static int renameNoReplaceIfSame(const QString &from, const QString &to, const Identity &identity);

    /// Unlinks `path` only when it names the file of the given identity (ESTALE otherwise, and
    /// whatever is there stays): the file is moved aside first and looked at there, so a file put
    /// at `path` at any moment meanwhile is never the one unlinked. The identity's file must be
    /// kept open by the caller (or known to exist) so that its inode number is not reused. The
    /// name it moves the file aside to is made under a FolderUse of the folder (EDEADLK when the
    /// calling thread sweeps that folder: use the sweep's form then).
    static int unlinkIfSame(const QString &path, const Identity &identity);
    /// The same under a sweep of the path's folder, which stands for the FolderUse. Given a sweep
    /// of another folder (or none), it takes the FolderUse as the form above does.
    static int unlinkIfSame(const QString &path, const Identity &identity, const FolderSweep &sweep);

    /// What interrupted operations leave in a folder (a crash or a kill between their steps),
    /// hidden names that end in six letters or digits of mkostemp:
    struct Leftover {
        enum class Form {
            NewFile,     ///< ".<name>.XXXXXX": a new file of replaceFileAtomically or writeNewFile
            MovedAside,  ///< ".<name>.removing-XXXXXX": unlinkIfSame's, empty as mkostemp made it or
                         ///< holding the file it moved aside
            Download,    ///< ".<name>.part-XXXXXX": a download of an earlier version of the program
        };
        QString path;
        QString name;  ///< the name of the file it was made for
        Form form = Form::NewFile;
        Kind kind = Kind::Missing;
        qint64 size = 0;
    };
    /// Every such name of the folder, found under a sweep of it (held: nothing is under way there,
    /// in any process, so each one is a leftover). Nothing without a sweep of that folder.
    static std::vector<Leftover> leftoversIn(const QString &folder, const FolderSweep &sweep);
    /// The same for the file at `path` only (leftovers made for its name).
    static std::vector<Leftover> leftoversOf(const QString &path, const FolderSweep &sweep);
    /// Puts one leftover right under the sweep it was found under: moves it to `backTo` without
    /// replacing anything there (EEXIST then), or removes it when `backTo` is empty. ENOENT when it
    /// is gone; EBUSY without a sweep of its folder.
    static int putRight(const Leftover &leftover, const FolderSweep &sweep, const QString &backTo = QString());

    /// The steps of unlinkIfSame after which an interruption leaves something behind.
    enum class RemovalStep { NameMade, MovedAside, Compared };
    /// A seam for tests: called after each step of unlinkIfSame with the step and the path; when it
    /// answers true the removal stops right there (ECANCELED), leaving what the steps so far left,
    /// as a crash would. None is set outside tests.
    using RemovalStepHook = bool (*)(RemovalStep step, const QString &path);
    static void setRemovalStepHook(RemovalStepHook hook);
    /// The step of replaceFileAtomically and writeNewFile after which an interruption leaves
    /// something behind: the new file is whole under its hidden name, not yet at its path.
    enum class WriteStep { Written };
    /// A seam for tests, as RemovalStepHook, called (with the path the file is for) while the
    /// write still holds its FolderUse; true stops the write there (ECANCELED).
    using WriteStepHook = bool (*)(WriteStep step, const QString &path);
    static void setWriteStepHook(WriteStepHook hook);

    /// The system's text for an error number.
    static QString errorText(int error);
};

}  // namespace zvservices
