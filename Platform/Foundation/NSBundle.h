#pragma once
// A folder of resources that belongs to a program image. The bundle of a class is the folder beside
// the shared object (or executable) whose code defines the class, named after the image without its
// "lib" prefix and ".so" suffix: <dir>/libKQDrawing.so has <dir>/KQDrawing.resources. A bundle is an
// immutable value; any thread may use one and call the class-level operations.

#include "Platform/Foundation/NSObjCRuntime.h"
#include "Platform/Foundation/NSObject.h"

#include <optional>
#include <string>
#include <typeinfo>

class KQ_EXPORT NSBundle final : public NSObject {
public:
    explicit NSBundle(std::string path) : path_(std::move(path)) {}
    static std::shared_ptr<NSBundle> bundleWithPath(std::string path);

    // The bundle of the image that defines the class, or the folder set for the class with
    // setBundlePathForClass. Null when the image cannot be found.
    static std::shared_ptr<NSBundle> bundleForClass(const std::type_info& type);

    // Points bundleForClass for one class at another folder, so that tests can supply their own
    // resources; nullopt brings back the image's bundle.
    static void setBundlePathForClass(const std::type_info& type, std::optional<std::string> path);

    // The resources folder of an image file: its directory, then its name without a leading "lib"
    // and without a trailing ".so" or ".so.<version>", then ".resources".
    static std::string resourcesPathForImage(const std::string& imagePath);

    // The folder, without a trailing separator.
    const std::string& bundlePath() const { return path_; }

    // The path of the resource file "<name>.<type>" (just "<name>" when type is empty) in the
    // folder, or nullopt when no such file exists.
    std::optional<std::string> pathForResource(const std::string& name, const std::string& type) const;

private:
    std::string path_;
};
