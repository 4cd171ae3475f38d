/*
 * Checks that the standard handler throws an exception carrying the full failure report, and that
 * a handler installed with setCurrentHandler takes its place on the installing thread alone. The
 * installed one records and returns instead of throwing. Installation outlasts the local variable
 * that made it, so the test has to end by setting null, or later tests on this thread would meet
 * the recorder.
 */
#include "Platform/Foundation/NSAssertionHandler.h"

#include "Platform/Foundation/NSInternalInconsistencyException.h"

#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace {

struct Report {
    std::string method;
    const NSObject* object;
    std::string fileName;
    NSInteger lineNumber;
    std::string description;

    // Compares member by member, with object compared by address, so whole vectors of reports can
    // be checked at once.
    bool operator==(const Report&) const = default;
};

// Returns normally from a failure, so the caller carries on after it, unlike with the standard
// handler.
class RecordingHandler : public NSAssertionHandler {
public:
    void handleFailureInMethod(const std::string& method, const NSObject* object, const std::string& fileName,
                               NSInteger lineNumber, const std::string& description) override {
        reports.push_back(Report{method, object, fileName, lineNumber, description});
    }
    std::vector<Report> reports;
};

const std::string kMethod =
    "initWithDevice:library:fragmentFunctionName:vertexFunctionName:identifier:blendingEnabled:";

TEST(NSAssertionHandler, StandardHandlerRaisesWithTheWholeReport) {
    auto object = std::make_shared<NSObject>();
    try {
        NSAssertionHandler::currentHandler()->handleFailureInMethod(kMethod, object.get(), "Lib/Thing", 55,
                                                                    "no state");
        FAIL() << "the standard handler returned";
    } catch (const NSInternalInconsistencyException& exception) {
        EXPECT_EQ(exception.method(), kMethod);
        EXPECT_EQ(exception.object(), object.get());
        EXPECT_EQ(exception.fileName(), "Lib/Thing");
        EXPECT_EQ(exception.lineNumber(), 55);
        EXPECT_EQ(exception.description(), "no state");
        EXPECT_STREQ(exception.what(),
                     ("*** Assertion failure in " + kMethod + ", Lib/Thing:55: no state").c_str());
    }
    // Null and empty arguments still raise, and the exception can be caught as a plain
    // std::exception.
    EXPECT_THROW(NSAssertionHandler::currentHandler()->handleFailureInMethod("m", nullptr, "", 0, ""),
                 std::exception);
}

TEST(NSAssertionHandler, InstalledHandlerRecordsForItsThreadOnly) {
    auto recorder = std::make_shared<RecordingHandler>();
    NSAssertionHandler::setCurrentHandler(recorder);
    EXPECT_EQ(NSAssertionHandler::currentHandler(), recorder);
    NSAssertionHandler::currentHandler()->handleFailureInMethod("m", nullptr, "F", 7, "d");
    EXPECT_EQ(recorder->reports, (std::vector<Report>{{"m", nullptr, "F", 7, "d"}}));

    bool otherThreadThrew = false;
    // The new thread has installed nothing and so meets the throwing handler. The exception must
    // be caught inside the lambda, since one that leaves a thread's function ends the program.
    // Joining at once makes the plain bool readable afterwards.
    std::thread([&] {
        try {
            NSAssertionHandler::currentHandler()->handleFailureInMethod("m", nullptr, "F", 7, "d");
        } catch (const NSInternalInconsistencyException&) {
            otherThreadThrew = true;
        }
    }).join();
    EXPECT_TRUE(otherThreadThrew);
    EXPECT_EQ(recorder->reports.size(), 1u);

    NSAssertionHandler::setCurrentHandler(nullptr);
    EXPECT_NE(NSAssertionHandler::currentHandler(), recorder);
    EXPECT_THROW(NSAssertionHandler::currentHandler()->handleFailureInMethod("m", nullptr, "F", 7, "d"),
                 NSInternalInconsistencyException);
}

} // namespace
