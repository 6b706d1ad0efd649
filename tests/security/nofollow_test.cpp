// The file layer that never follows a link: opens relative to folder
// handles, the recursive delete, and folders that become links while they
// are being worked on. Links are Unix symbolic links under Wine (shown as
// directory reparse points), symbolic links on Windows.
#include "nqpublic/nqbase/nqnofollow.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/common/linkutil.h"
#include "tests/common/testutil.h"

namespace nf = nq::nofollow;

namespace {

// Each test gets a fresh temp folder holding a "victim" folder with files at two depths; tests aim
// links at the victim, run an operation, then use VictimWhole to check that nothing was reached
// through a link.
class NoFollow : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = testutil::MakeTempDir(L"nofollow");
        ASSERT_FALSE(dir_.empty());
        victim_ = dir_ + L"\\victim";
        ASSERT_TRUE(::CreateDirectoryW(victim_.c_str(), nullptr));
        // The inner folder gives a second level, so a walk that followed a link would have a
        // deeper file to lose, and paths such as link\inner can be tried.
        ASSERT_TRUE(::CreateDirectoryW((victim_ + L"\\inner").c_str(), nullptr));
        ASSERT_TRUE(testutil::WriteFileBytes(victim_ + L"\\keep.txt", "keep"));
        ASSERT_TRUE(testutil::WriteFileBytes(victim_ + L"\\inner\\keep2.txt", "keep2"));
    }
    void TearDown() override {
        // Links go first through RemoveLink, so the tree removal that follows meets only the
        // test's own folders and files.
        for (const std::wstring& link : links_) testutil::RemoveLink(link);
        if (!dir_.empty()) testutil::RemoveTree(dir_);
    }

    // Every file of the victim folder is still there.
    ::testing::AssertionResult VictimWhole() const {
        // Both depths are checked, and the failure names the first missing file so an EXPECT_TRUE
        // shows what was lost.
        for (const wchar_t* name : {L"\\keep.txt", L"\\inner\\keep2.txt"})
            if (!testutil::FileExists(victim_ + name))
                return ::testing::AssertionFailure() << "lost " << testutil::WideToUtf8(victim_ + name);
        return ::testing::AssertionSuccess();
    }

    void Link(const std::wstring& link, const std::wstring& target) {
        std::string why;
        // Where directory links cannot be made, the test is marked skipped with the reason; a link
        // that was made is recorded so TearDown removes it.
        if (!testutil::MakeDirectoryLink(link, target, &why)) GTEST_SKIP() << "no directory links here: " << why;
        links_.push_back(link);
    }

    // A tree of the test's own: files and folders, one read-only file.
    void MakeTree(const std::wstring& tree) {
        ASSERT_TRUE(::CreateDirectoryW(tree.c_str(), nullptr));
        ASSERT_TRUE(testutil::WriteFileBytes(tree + L"\\a.txt", "a"));
        ASSERT_TRUE(::CreateDirectoryW((tree + L"\\sub").c_str(), nullptr));
        ASSERT_TRUE(::CreateDirectoryW((tree + L"\\sub\\deeper").c_str(), nullptr));
        ASSERT_TRUE(testutil::WriteFileBytes(tree + L"\\sub\\z.txt", "z"));
        ASSERT_TRUE(testutil::WriteFileBytes(tree + L"\\sub\\deeper\\ro.txt", "ro"));
        // The read-only file gives the delete a file that a plain delete may refuse; the
        // plain-tree test still expects no reports.
        ASSERT_TRUE(::SetFileAttributesW((tree + L"\\sub\\deeper\\ro.txt").c_str(), FILE_ATTRIBUTE_READONLY));
    }

    struct Failure {
        std::wstring path;
        DWORD error;
    };
    // The callback appends each reported path and error code through a raw pointer, so the vector
    // must outlive the RemoveTree call.
    nf::FailureFn Collect(std::vector<Failure>* into) {
        return [into](const std::wstring& path, DWORD error) { into->push_back({path, error}); };
    }

    std::wstring dir_, victim_;
    std::vector<std::wstring> links_;
};

// One vector gathers reports across every call: the tree, the single file and the missing path add
// none, so the root and the relative path must add one each, giving 2.
TEST_F(NoFollow, RemoveTreeDeletesAPlainTreeAndReportsNothing) {
    const std::wstring tree = dir_ + L"\\tree";
    MakeTree(tree);
    std::vector<Failure> failures;
    EXPECT_TRUE(nf::RemoveTree(tree, Collect(&failures)));
    EXPECT_TRUE(failures.empty()) << testutil::WideToUtf8(failures.empty() ? L"" : failures[0].path);
    EXPECT_FALSE(testutil::FileExists(tree));
    // A single file, a missing path (nothing to do), a root (refused).
    ASSERT_TRUE(testutil::WriteFileBytes(dir_ + L"\\one.txt", "1"));
    EXPECT_TRUE(nf::RemoveTree(dir_ + L"\\one.txt", Collect(&failures)));
    EXPECT_FALSE(testutil::FileExists(dir_ + L"\\one.txt"));
    // A missing path, even under a missing parent, counts as success with nothing reported.
    EXPECT_TRUE(nf::RemoveTree(dir_ + L"\\missing\\deeper", Collect(&failures)));
    EXPECT_TRUE(failures.empty());
    EXPECT_FALSE(nf::RemoveTree(L"C:\\", Collect(&failures)));
    EXPECT_FALSE(nf::RemoveTree(L"relative\\path", Collect(&failures)));
    EXPECT_EQ(failures.size(), 2u);
}

TEST_F(NoFollow, RemoveTreeNeverEntersALinkInside) {
    const std::wstring tree = dir_ + L"\\tree";
    MakeTree(tree);
    Link(tree + L"\\link", victim_);
    // Reading through the link proves it resolves, so a delete that followed it would really reach
    // the victim.
    ASSERT_TRUE(testutil::FileExists(tree + L"\\link\\keep.txt"));
    std::vector<Failure> failures;
    nf::RemoveTree(tree, Collect(&failures));
    EXPECT_TRUE(VictimWhole());
    EXPECT_FALSE(testutil::FileExists(tree + L"\\a.txt"));
    EXPECT_FALSE(testutil::FileExists(tree + L"\\sub"));
    // Removed where the system opens a link as itself; left and reported
    // where it would follow it (Wine).
    if (testutil::IsLink(tree + L"\\link")) {
        // ERROR_CANT_ACCESS_FILE is the code every test here expects for a link that is refused.
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_EQ(failures[0].path, tree + L"\\link");
        EXPECT_EQ(failures[0].error, static_cast<DWORD>(ERROR_CANT_ACCESS_FILE));
    } else {
        EXPECT_TRUE(failures.empty());
    }
}

TEST_F(NoFollow, RemoveTreeRefusesALinkAsItsFolder) {
    const std::wstring link = dir_ + L"\\tree";
    Link(link, victim_);
    std::vector<Failure> failures;
    // The path itself being a link is refused outright with one report, before anything inside is
    // touched.
    EXPECT_FALSE(nf::RemoveTree(link, Collect(&failures)));
    EXPECT_TRUE(VictimWhole());
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].error, static_cast<DWORD>(ERROR_CANT_ACCESS_FILE));
    EXPECT_FALSE(nf::RemoveTree(link + L"\\inner", Collect(&failures))) << "nor a folder reached through one";
    EXPECT_TRUE(VictimWhole());
}

// The race the layer is for: a folder of the tree is replaced by a link to
// the victim after its parent was listed and before it is opened.
TEST_F(NoFollow, AFolderSwappedForALinkAfterTheListingIsNotEntered) {
    const std::wstring tree = dir_ + L"\\tree";
    MakeTree(tree);
    bool swapped = false;
    std::string why;
    // The callback acts only on the tree's own top folder and only once: sub is moved aside and a
    // link to the victim put in its place, so the listing already taken still names sub.
    auto swap = [&](const std::wstring& folder) {
        if (folder != tree || swapped) return;
        swapped = ::MoveFileW((tree + L"\\sub").c_str(), (dir_ + L"\\moved").c_str()) &&
                  testutil::MakeDirectoryLink(tree + L"\\sub", victim_, &why);
        if (swapped) links_.push_back(tree + L"\\sub");
    };
    std::vector<Failure> failures;
    // False is expected because the swapped sub is refused; whether the swap happened is known
    // only after the call, hence the skip check below it.
    EXPECT_FALSE(nf::RemoveTree(tree, Collect(&failures), swap));
    if (!swapped) GTEST_SKIP() << "the folder could not be swapped for a link: " << why;
    EXPECT_TRUE(VictimWhole());
    EXPECT_FALSE(testutil::FileExists(tree + L"\\a.txt")) << "the tree's other files still go";
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].path, tree + L"\\sub");
    EXPECT_EQ(failures[0].error, static_cast<DWORD>(ERROR_CANT_ACCESS_FILE));
}

TEST_F(NoFollow, OpenFolderWalksFromTheRootAndRefusesLinksOnTheWay) {
    const std::wstring link = dir_ + L"\\link";
    Link(link, victim_);
    ASSERT_TRUE(testutil::WriteFileBytes(dir_ + L"\\file.txt", "f"));
    struct Row {
        std::wstring path;
        DWORD error;
    };
    const Row rows[] = {
        {victim_, ERROR_SUCCESS},
        {victim_ + L"\\inner\\", ERROR_SUCCESS},
        {L"\\\\?\\" + victim_, ERROR_SUCCESS},
        {link, ERROR_CANT_ACCESS_FILE},
        {link + L"\\inner", ERROR_CANT_ACCESS_FILE},
        {dir_ + L"\\file.txt", ERROR_DIRECTORY},
        {dir_ + L"\\missing", ERROR_FILE_NOT_FOUND},
        {victim_ + L"\\..\\victim", ERROR_BAD_PATHNAME},
        {L"victim", ERROR_BAD_PATHNAME},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testutil::WideToUtf8(row.path));
        // Starting from an odd value shows OpenFolder writes the error on success too, as
        // ERROR_SUCCESS.
        DWORD error = 12345;
        const nq::unique_handle folder = nf::OpenFolder(row.path, 0, &error);
        EXPECT_EQ(folder.valid(), row.error == ERROR_SUCCESS);
        EXPECT_EQ(error, row.error);
    }
    std::wstring found;
    // The folder reported is the link component itself; plain paths give false even when their
    // tail does not exist yet.
    EXPECT_TRUE(nf::PassesThroughLink(link + L"\\inner\\keep2.txt", &found));
    EXPECT_EQ(found, link);
    EXPECT_FALSE(nf::PassesThroughLink(victim_ + L"\\inner\\keep2.txt"));
    EXPECT_FALSE(nf::PassesThroughLink(victim_ + L"\\not\\yet\\made.txt"));
}

// Create, write, rename and delete relative to folder handles; a link as the
// child is refused unless the caller asks what it opened.
TEST_F(NoFollow, ChildrenAreMadeMovedAndDeletedRelativeToTheirFolder) {
    DWORD error = 0;
    const nq::unique_handle folder = nf::OpenFolder(dir_, 0, &error);
    ASSERT_TRUE(folder) << error;
    const nq::unique_handle made = nf::CreateFolderAt(folder.get(), L"made", nullptr, &error);
    ASSERT_TRUE(made) << error;
    // Creating an existing name fails with ERROR_ALREADY_EXISTS, while OpenOrCreateFolderAt
    // accepts it.
    EXPECT_FALSE(nf::CreateFolderAt(folder.get(), L"made", nullptr, &error));
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_TRUE(nf::OpenOrCreateFolderAt(folder.get(), L"made", nullptr, &error));
    // A child name must be one plain component: dot names, separators, empty names and wildcards
    // all give ERROR_BAD_PATHNAME.
    for (const wchar_t* bad : {L"..", L".", L"a\\b", L"", L"x*"}) {
        EXPECT_FALSE(nf::OpenAt(folder.get(), bad, FILE_READ_ATTRIBUTES, 7, nf::kOpen, 0, &error));
        EXPECT_EQ(error, static_cast<DWORD>(ERROR_BAD_PATHNAME));
    }

    {
        nq::unique_handle file = nf::OpenAt(made.get(), L"f.txt", GENERIC_WRITE | DELETE, 0, nf::kOverwriteIf,
                                            nf::kNonDirectoryFile, &error);
        ASSERT_TRUE(file) << error;
        DWORD written = 0;
        ASSERT_TRUE(::WriteFile(file.get(), "hello", 5, &written, nullptr));
        file.reset();
        // Reopening with kOverwriteIf must empty the 5 bytes of "hello", which the size check
        // below proves.
        file = nf::OpenAt(made.get(), L"f.txt", GENERIC_WRITE | DELETE, 0, nf::kOverwriteIf, nf::kNonDirectoryFile,
                          &error);
        ASSERT_TRUE(file) << error;
        EXPECT_EQ(::GetFileSize(file.get(), nullptr), 0u) << "emptied";
        ASSERT_TRUE(::WriteFile(file.get(), "abc", 3, &written, nullptr));
        // The 3 bytes written just before the rename are what moved.txt must hold afterwards, and
        // the old name in made must be gone.
        EXPECT_TRUE(nf::RenameAt(file.get(), folder.get(), L"moved.txt", false)) << ::GetLastError();
    }
    EXPECT_EQ(testutil::ReadFileOr(dir_ + L"\\moved.txt"), "abc");
    EXPECT_FALSE(testutil::FileExists(dir_ + L"\\made\\f.txt"));

    std::vector<nf::Entry> entries;
    ASSERT_TRUE(nf::List(folder.get(), &entries, &error));
    bool sawMoved = false;
    // The listing must show the moved file with its size, 3 for "abc".
    for (const nf::Entry& e : entries) sawMoved |= e.name == L"moved.txt" && e.size == 3;
    EXPECT_TRUE(sawMoved);

    {
        const nq::unique_handle file =
            nf::OpenAt(folder.get(), L"moved.txt", DELETE, 7, nf::kOpen, nf::kNonDirectoryFile, &error);
        ASSERT_TRUE(file) << error;
        EXPECT_TRUE(nf::DeleteAt(file.get()));
    }
    EXPECT_FALSE(testutil::FileExists(dir_ + L"\\moved.txt"));

    Link(dir_ + L"\\link", victim_);
    // Opened without asking for its kind, a link is refused even for DELETE access.
    EXPECT_FALSE(nf::OpenAt(folder.get(), L"link", DELETE, 7, nf::kOpen, 0, &error));
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_CANT_ACCESS_FILE));
    nf::Kind kind = nf::Kind::kFile;
    // Given a kind to fill in, the call may hand back the link as itself, and deleting that handle
    // removes the link but, as VictimWhole checks, none of its target.
    const nq::unique_handle link = nf::OpenAt(folder.get(), L"link", DELETE, 7, nf::kOpen, 0, &error, &kind);
    if (link) {
        EXPECT_EQ(kind, nf::Kind::kLink) << "a link is opened only as itself";
        EXPECT_TRUE(nf::DeleteAt(link.get()));
    } else {
        EXPECT_EQ(error, static_cast<DWORD>(ERROR_CANT_ACCESS_FILE));
    }
    EXPECT_TRUE(VictimWhole());
}

}  // namespace
