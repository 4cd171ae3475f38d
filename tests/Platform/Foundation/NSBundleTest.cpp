/*
 * Checks how a bundle is found and searched: an image path gives the name of a resources folder, a
 * class's type_info leads to the image that defines it, and a name with an extension leads to an
 * existing file. The tests work on real files, in the temporary directory and beside the test
 * program, and remove them at the end. The path override for a class is shared state, so the test
 * that sets it also clears it.
 */
#include "Platform/Foundation/NSBundle.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <stdexcept>

namespace {

namespace fs = std::filesystem;

// Needed only for its type_info, which lies in the test program's own image.
class ClassOfTheTestProgram {};

fs::path testProgram() {
    // On Linux this link names the running executable, so the expected folder follows wherever the
    // tests were built.
    return fs::read_symlink("/proc/self/exe");
}

void writeFile(const fs::path& path) {
    fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of the statement, so the file is complete on disk
    // when the function returns.
    std::ofstream(path) << "resource";
}

TEST(NSBundle, ResourcesFolderIsNamedAfterTheImage) {
    struct Case {
        const char* image;
        const char* bundle;
    };
    // A leading lib goes, and so does .so with any version after it: libfoo.so.1.2.3 becomes foo.
    // In libsolver.solution the letters after the dot only begin with so, hence the ending stays.
    // A bare lib is kept, as dropping it would leave no name.
    for (const Case& c : {Case{"/opt/kq/lib/libKQDrawing.so", "/opt/kq/lib/KQDrawing.resources"},
                          Case{"/usr/lib/libstdc++.so.6", "/usr/lib/stdc++.resources"},
                          Case{"/usr/lib/libfoo.so.1.2.3", "/usr/lib/foo.resources"},
                          Case{"/build/tests/KQPlatformTests", "/build/tests/KQPlatformTests.resources"},
                          Case{"/x/plugin.so", "/x/plugin.resources"},
                          Case{"/x/libsolver.solution", "/x/solver.solution.resources"},
                          Case{"/x/lib", "/x/lib.resources"}}) {
        EXPECT_EQ(NSBundle::resourcesPathForImage(c.image), c.bundle);
    }
}

TEST(NSBundle, BundleOfAClassSitsBesideTheImageThatDefinesIt) {
    auto program = testProgram();
    auto bundle = NSBundle::bundleForClass(typeid(ClassOfTheTestProgram));
    ASSERT_NE(bundle, nullptr);
    EXPECT_EQ(bundle->bundlePath(),
              (program.parent_path() / (program.filename().string() + ".resources")).string());
    auto probe = fs::path(bundle->bundlePath()) / "NSBundleTest.probe";
    writeFile(probe);
    EXPECT_EQ(bundle->pathForResource("NSBundleTest", "probe"), probe.string());
    fs::remove(probe);
    // Removing a folder that still holds other resources fails; with the error code that failure
    // is ignored instead of thrown, and the folder stays.
    std::error_code notEmpty;
    fs::remove(probe.parent_path(), notEmpty);

    // The program refers to this library class's type_info, which a copy relocation may have moved
    // into the program; the bundle still belongs to the library.
    auto library = NSBundle::bundleForClass(typeid(std::runtime_error));
    ASSERT_NE(library, nullptr);
    fs::path libraryBundle = library->bundlePath();
    EXPECT_EQ(libraryBundle.filename(), "stdc++.resources");
    EXPECT_TRUE(fs::exists(libraryBundle.parent_path() / "libstdc++.so.6"));
}

TEST(NSBundle, PathForResourceAnswersOnlyFilesThatExist) {
    auto folder = fs::path(testing::TempDir()) / "NSBundleTest.resources";
    // Leftovers of an interrupted run could make a lookup succeed that should fail.
    fs::remove_all(folder);
    writeFile(folder / "default.metallib");
    writeFile(folder / "README");
    // A directory with a matching name, to show below that only files are answered.
    fs::create_directories(folder / "folder.metallib");

    auto bundle = NSBundle::bundleWithPath(folder.string());
    EXPECT_EQ(bundle->pathForResource("default", "metallib"), (folder / "default.metallib").string());
    // With an empty extension the name is taken as it stands, without a dot added.
    EXPECT_EQ(bundle->pathForResource("README", ""), (folder / "README").string());
    EXPECT_EQ(bundle->pathForResource("default.metallib", ""), (folder / "default.metallib").string());
    EXPECT_EQ(bundle->pathForResource("missing", "metallib"), std::nullopt);
    EXPECT_EQ(bundle->pathForResource("default", "tiff"), std::nullopt);
    EXPECT_EQ(bundle->pathForResource("folder", "metallib"), std::nullopt);
    EXPECT_EQ(bundle->pathForResource("", ""), std::nullopt);
    // A bundle for a folder that does not exist is still an object; only its lookups come back
    // empty.
    EXPECT_EQ(NSBundle::bundleWithPath((folder / "absent").string())->pathForResource("default", "metallib"),
              std::nullopt);
    fs::remove_all(folder);
}

TEST(NSBundle, TestsPointAClassBundleAtTheirOwnFolder) {
    auto folder = fs::path(testing::TempDir()) / "NSBundleTestOwn";
    fs::remove_all(folder);
    writeFile(folder / "default.metallib");
    auto original = NSBundle::bundleForClass(typeid(ClassOfTheTestProgram))->bundlePath();

    NSBundle::setBundlePathForClass(typeid(ClassOfTheTestProgram), folder.string());
    auto bundle = NSBundle::bundleForClass(typeid(ClassOfTheTestProgram));
    EXPECT_EQ(bundle->bundlePath(), folder.string());
    EXPECT_EQ(bundle->pathForResource("default", "metallib"), (folder / "default.metallib").string());
    EXPECT_NE(NSBundle::bundleForClass(typeid(int))->bundlePath(), folder.string())
        << "other classes keep theirs";

    // Passing nullopt drops the override and brings back the path saved before it was set.
    NSBundle::setBundlePathForClass(typeid(ClassOfTheTestProgram), std::nullopt);
    EXPECT_EQ(NSBundle::bundleForClass(typeid(ClassOfTheTestProgram))->bundlePath(), original);
    fs::remove_all(folder);
}

} // namespace
