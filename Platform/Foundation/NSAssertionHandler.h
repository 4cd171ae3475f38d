#pragma once
// Where a broken internal rule is reported. Each thread has a current handler; the standard one
// raises NSInternalInconsistencyException with the report and does not return. A handler installed
// for a thread (a subclass overriding handleFailureInMethod) may record the report and return, and
// the code that reported then carries on. Handlers are shared; currentHandler and setCurrentHandler
// act on the calling thread only.

#include "Platform/Foundation/NSObjCRuntime.h"
#include "Platform/Foundation/NSObject.h"

#include <memory>
#include <string>

class KQ_EXPORT NSAssertionHandler : public NSObject {
public:
    // The calling thread's handler: the one installed for it, or a standard handler of its own.
    static std::shared_ptr<NSAssertionHandler> currentHandler();
    // Installs a handler for the calling thread; null brings back the standard one.
    static void setCurrentHandler(std::shared_ptr<NSAssertionHandler> handler);

    // Reports a failure in a method (its selector-style name) of an object (null for none), at a
    // source file and line, with a description of what went wrong. The standard handler throws.
    virtual void handleFailureInMethod(const std::string& method, const NSObject* object,
                                       const std::string& fileName, NSInteger lineNumber,
                                       const std::string& description);
};
