// The temporary TI-TXT file of an update: private to the user, exclusive, and gone with its owner.
#include "zvapiusb/firmware/PrivateTempFile.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

using zvapiusb::PrivateTempFile;

// Points XDG_RUNTIME_DIR at a fresh owner-only folder for each test and puts the variable back as
// it was afterwards.
class PrivateTempFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(runtime.isValid());
        ::chmod(runtime.path().toLocal8Bit().constData(), 0700);
        const char *old = std::getenv("XDG_RUNTIME_DIR");
        saved = old ? old : "";
        // Kept apart from saved so an unset variable is unset again rather than restored as an
        // empty string.
        hadOld = old != nullptr;
        ::setenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit().constData(), 1);
    }
    void TearDown() override {
        if (hadOld)
            ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
    }
    QTemporaryDir runtime;
    std::string saved;
    bool hadOld = false;
};

TEST_F(PrivateTempFileTest, OwnerOnlyInThePrivateFolderAndRemovedWithItsObject) {
    std::string path;
    {
        auto file = PrivateTempFile::create("zdf", "@8400\r\n01 02\r\nq\r\n");
        ASSERT_TRUE(file);
        path = file.value()->path();
        // The file lies directly in the runtime folder, its name starting with the "zdf" prefix
        // and a dash.
        EXPECT_EQ(path.rfind(runtime.path().toStdString() + "/zdf-", 0), 0u) << path;
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        std::ifstream in(path);
        std::string first;
        std::getline(in, first);
        // getline stops at '\n', so the '\r' left in place shows the text was written unchanged.
        EXPECT_EQ(first, "@8400\r");
    }
    // Destroying the object removed the file.
    EXPECT_NE(::access(path.c_str(), F_OK), 0);
}

TEST_F(PrivateTempFileTest, AFolderOpenToOthersIsNotUsed) {
    ::chmod(runtime.path().toLocal8Bit().constData(), 0755);
    const auto folder = PrivateTempFile::privateTempFolder();
    // The function may find no folder at all; only a folder it does return is checked.
    if (folder) {
        EXPECT_NE(*folder, runtime.path().toStdString());
        struct stat st {};
        // lstat, so a symbolic link is judged itself and not its target.
        ASSERT_EQ(::lstat(folder->c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 077, 0u);
        EXPECT_EQ(st.st_uid, ::getuid());
    }
}
