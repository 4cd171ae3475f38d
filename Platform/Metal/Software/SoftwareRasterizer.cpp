#include "Platform/Metal/Software/SoftwareRasterizer.h"

SoftwareRasterizer::SoftwareRasterizer(unsigned workerCount) : workerCount_(workerCount) {}

SoftwareRasterizer::~SoftwareRasterizer() = default;

void SoftwareRasterizer::executePass(const MTLRecordedPass&) {}
