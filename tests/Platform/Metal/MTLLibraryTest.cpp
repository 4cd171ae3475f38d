// Loading shader libraries and finding their functions.

#include "Platform/Metal/MetalTestSupport.h"

#include <cstdio>
#include <fstream>

using namespace MetalTestSupport;

// The harness loads the library in its constructor, so the test starts from a library that is
// already open. Lookups hand back function objects that report their own name and stage.
TEST(MTLLibrary, FindsFunctionsByNameWithTheirStage) {
    Harness h;
    ASSERT_TRUE(h.library);
    // The whole list is compared, order included, so adding, removing or moving a function in the
    // test shader library means changing this list too.
    EXPECT_EQ(h.library->functionNames(),
              (std::vector<std::string>{"vertex_passthrough", "fragment_solid", "fragment_sample_nearest",
                                        "fragment_coordinates", "fragment_mark_direct",
                                        "fragment_sample_nearest_undeclared", "fragment_mark_rows_rgba",
                                        "fragment_mark_rows_bgra"}));
    auto vertex = h.library->newFunctionWithName("vertex_passthrough");
    auto fragment = h.library->newFunctionWithName("fragment_solid");
    ASSERT_TRUE(vertex && fragment);
    EXPECT_EQ(vertex->name(), "vertex_passthrough");
    EXPECT_EQ(vertex->functionType(), MTLFunctionTypeVertex);
    EXPECT_EQ(fragment->functionType(), MTLFunctionTypeFragment);
    // An unknown name and an empty one both give null rather than an error object.
    EXPECT_FALSE(h.library->newFunctionWithName("fragment_shader_missing"));
    EXPECT_FALSE(h.library->newFunctionWithName(""));
    // The one library counted is the harness's own; the lookups above must not add to it.
    EXPECT_EQ(h.device->counters().librariesMade, 1u);
}

TEST(MTLLibrary, RefusesFilesThatAreNotLibrariesOfThisDevice) {
    const std::string notAnObject = std::string(KQ_BUILD_DIR) + "/MTLLibraryTest-not-an-object.metallib";
    // The stream is a temporary, destroyed at the end of this statement, so the text is flushed
    // and the file closed before the device tries to load it.
    std::ofstream(notAnObject) << "not a shared object\n";
    struct Case {
        std::string path;
        // Only a fragment that the error's description must contain, so the rest of the wording
        // may change.
        const char* reason;
    };
    const Case cases[] = {
        {"", "no library path"},
        {shaderPath("missing.metallib"), "missing.metallib"},
        {notAnObject, "cannot load"},
        {shaderPath("KQTestShadersWrongVersion.metallib"), "ABI version"},
        {shaderPath("KQTestShadersNoTable.metallib"), "kq_shader_library"},
        {shaderPath("KQTestShadersUnnamedFunction.metallib"), "no name"},
        {shaderPath("KQTestShadersBadRowReach.metallib"),
         "row reach that is negative or not a finite number"},
    };
    for (const Case& c : cases) {
        // A new device for each case starts its counters at zero, which lets the checks below use
        // absolute numbers.
        auto device = MTLDeviceSoftware::create(1);
        // The slot starts with an old error in it. Its text contains none of the expected reasons,
        // so the check passes only if the refusal replaces it.
        std::shared_ptr<NSError> error = NSError::errorWithDomain("stale", 1, "stale");
        EXPECT_FALSE(device->newLibraryWithFile(c.path, &error)) << c.path;
        ASSERT_TRUE(error) << c.path;
        EXPECT_NE(error->localizedDescription().find(c.reason), std::string::npos)
            << error->localizedDescription();
        // The error slot may be null. This second refusal is counted like the first, hence the 2
        // below.
        EXPECT_FALSE(device->newLibraryWithFile(c.path, nullptr)) << c.path;
        EXPECT_EQ(device->counters().refusedCalls, 2u) << c.path;
        EXPECT_EQ(device->counters().librariesMade, 0u) << c.path;
    }
    std::remove(notAnObject.c_str());
}

TEST(MTLLibrary, APipelineKeepsItsCodeLoadedAfterTheLibraryIsGone) {
    Harness h;
    auto state = h.pipeline("fragment_solid");
    // The descriptor was a temporary inside pipeline(), so after this reset the test itself holds
    // only the pipeline state, and that must be enough to keep the shader code usable.
    h.library.reset();
    auto target = h.texture(2, 2);
    h.draw(target, state, h.vertices(quad(-1, -1, 1, 1)), solid({10, 20, 30, 40}));
    // The colour went in as red 10, green 20, blue 30, alpha 40. The target is BGRA, so its raw
    // bytes read back as 30, 20, 10, 40.
    EXPECT_EQ(Harness::pixel(*target, 1, 1), (std::array<std::uint8_t, 4>{30, 20, 10, 40}));
}
