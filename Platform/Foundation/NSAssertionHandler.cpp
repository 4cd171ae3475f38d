/*
 * Keeps one handler per thread in a thread-local slot, filled on first use, and turns a reported
 * failure into an exception by default.
 */
#include "Platform/Foundation/NSAssertionHandler.h"

#include "Platform/Foundation/NSInternalInconsistencyException.h"

namespace {
thread_local std::shared_ptr<NSAssertionHandler> threadHandler;
}

std::shared_ptr<NSAssertionHandler> NSAssertionHandler::currentHandler() {
    if (!threadHandler) {
        // The new handler stays in the slot, so later calls on this thread return the same one.
        threadHandler = std::make_shared<NSAssertionHandler>();
    }
    return threadHandler;
}

void NSAssertionHandler::setCurrentHandler(std::shared_ptr<NSAssertionHandler> handler) {
    // A null leaves the slot empty for currentHandler to refill.
    threadHandler = std::move(handler);
}

void NSAssertionHandler::handleFailureInMethod(const std::string& method, const NSObject* object,
                                               const std::string& fileName, NSInteger lineNumber,
                                               const std::string& description) {
    throw NSInternalInconsistencyException(method, object, fileName, lineNumber, description);
}
