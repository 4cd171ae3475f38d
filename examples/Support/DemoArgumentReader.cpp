/*
 * Walks the arguments with two indices: next() sets both, while value() advances only unread_, so
 * refusals still name the option.
 */
#include "examples/Support/DemoArgumentReader.h"

bool DemoArgumentReader::next() {
    if (unread_ >= arguments_.size()) {
        return false;
    }
    current_ = unread_++;
    return true;
}

bool DemoArgumentReader::value(std::string& into) {
    if (unread_ >= arguments_.size() || (rules_.emptyValueIsMissing && arguments_[unread_].empty())) {
        error_ = argument() + " " + rules_.missingValue;
        return false;
    }
    into = arguments_[unread_++];
    return true;
}

bool DemoArgumentReader::text(std::string& into, const std::string& wants) {
    // Read into a local first, so a refused empty value leaves the caller's string unchanged.
    std::string given;
    if (!value(given)) {
        return false;
    }
    if (given.empty()) {
        error_ = argument() + " wants " + wants;
        return false;
    }
    into = given;
    return true;
}
