#pragma once
// Runs recorded render passes into software textures.

#include "Platform/Metal/MTLRecordedPass.h"

class SoftwareRasterizer {
public:
    explicit SoftwareRasterizer(unsigned workerCount);
    ~SoftwareRasterizer();

    void executePass(const MTLRecordedPass& pass);

private:
    unsigned workerCount_;
};
