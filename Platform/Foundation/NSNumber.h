#pragma once
// An immutable number, the value that key-value observation reports for a numeric key.

#include "Platform/Foundation/NSObjCRuntime.h"
#include "Platform/Foundation/NSObject.h"

class KQ_EXPORT NSNumber final : public NSObject {
public:
    explicit NSNumber(double value) : value_(value) {}
    static std::shared_ptr<NSNumber> numberWithDouble(double value) {
        return std::make_shared<NSNumber>(value);
    }

    double doubleValue() const { return value_; }

    // Numeric equality: NaN equals nothing, not even itself.
    bool isEqualToNumber(const std::shared_ptr<NSNumber>& other) const {
        return other && other->value_ == value_;
    }
    bool isEqualTo(const std::shared_ptr<NSObject>& other) const override {
        return isEqualToNumber(std::dynamic_pointer_cast<NSNumber>(other));
    }

private:
    double value_;
};
