/*
 * Formats the report once, in the constructor, so that what() allocates nothing and can stay
 * noexcept.
 */
#include "Platform/Foundation/NSInternalInconsistencyException.h"

NSInternalInconsistencyException::NSInternalInconsistencyException(std::string method, const NSObject* object,
                                                                   std::string fileName, NSInteger lineNumber,
                                                                   std::string description)
    : method_(std::move(method)), object_(object), fileName_(std::move(fileName)), lineNumber_(lineNumber),
      description_(std::move(description)) {
    // Reads the members, because the string parameters have already been moved from.
    message_ = "*** Assertion failure in " + method_ + ", " + fileName_ + ":" + std::to_string(lineNumber_) +
               ": " + description_;
}

// The pointer lasts only as long as this exception object.
const char* NSInternalInconsistencyException::what() const noexcept {
    return message_.c_str();
}
