#pragma once
// The exception the standard assertion handler raises: an internal rule of the program was broken.
// It carries the five parts of the report: method, object, file, line and description. A plain value;
// any thread may make, copy and read one.

#include "Platform/Foundation/NSObjCRuntime.h"

#include <exception>
#include <string>

class NSObject;

class KQ_EXPORT NSInternalInconsistencyException : public std::exception {
public:
    NSInternalInconsistencyException(std::string method, const NSObject* object, std::string fileName,
                                     NSInteger lineNumber, std::string description);

    // "*** Assertion failure in <method>, <file>:<line>: <description>"
    const char* what() const noexcept override;

    const std::string& method() const { return method_; }
    // The object that failed, for identity only: it may be gone by the time the exception is caught.
    const NSObject* object() const { return object_; }
    const std::string& fileName() const { return fileName_; }
    NSInteger lineNumber() const { return lineNumber_; }
    const std::string& description() const { return description_; }

private:
    std::string method_;
    const NSObject* object_;
    std::string fileName_;
    NSInteger lineNumber_;
    std::string description_;
    std::string message_;
};
