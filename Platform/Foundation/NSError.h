/*
 * Fixes the three parts at construction and offers only readers, whose references last as long as
 * the error itself.
 */
#pragma once
// An error value: a domain, a code and a human-readable description.

#include "Platform/Foundation/NSObjCRuntime.h"
#include "Platform/Foundation/NSObject.h"

#include <string>

// isEqualTo is inherited and compares identity, so two separate errors with the same domain and
// code are unequal.
class KQ_EXPORT NSError final : public NSObject {
public:
    NSError(std::string domain, NSInteger code, std::string description)
        : domain_(std::move(domain)), code_(code), description_(std::move(description)) {}
    static std::shared_ptr<NSError> errorWithDomain(std::string domain, NSInteger code,
                                                    std::string description) {
        return std::make_shared<NSError>(std::move(domain), code, std::move(description));
    }

    const std::string& domain() const { return domain_; }
    NSInteger code() const { return code_; }
    const std::string& localizedDescription() const { return description_; }
    // Answers the same string as localizedDescription, under a second name.
    const std::string& description() const { return description_; }

private:
    std::string domain_;
    NSInteger code_;
    std::string description_;
};
