#pragma once
// A folder of the running test's own under the system's temporary directory, named for the test
// and the process so that tests run side by side never share one, and removed with everything in
// it when the test ends. Made by a fixture as a member, so that it lives as long as the test.
//
// Header-only test support; owned by one test, on its thread.

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

class KQTestFolder {
public:
    // `prefix` says whose folder it is ("kq-tools"), for whoever finds one left by a killed run.
    explicit KQTestFolder(const std::string& prefix)
        : folder_(std::filesystem::temp_directory_path() / (prefix + "-" + std::to_string(getpid()) + "-" +
                                                            nameOf(::testing::UnitTest::GetInstance()))) {
        std::filesystem::create_directories(folder_);
    }
    ~KQTestFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    KQTestFolder(const KQTestFolder&) = delete;
    KQTestFolder& operator=(const KQTestFolder&) = delete;

    const std::filesystem::path& folder() const { return folder_; }
    // The path of a file in the folder.
    std::string path(const std::string& name) const { return (folder_ / name).string(); }

private:
    // The test's name as one folder name: a parameterised test's holds a '/' before its case.
    static std::string nameOf(::testing::UnitTest* tests) {
        std::string name = tests->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '_');
        return name;
    }

    std::filesystem::path folder_;
};
