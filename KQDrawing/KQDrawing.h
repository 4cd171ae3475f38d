#pragma once
// All a host needs to show a remote screen: the controller factory and the three operations it feeds,
// the hosting and drawing views, the cursor renderer factory, the coordinate helpers, the version, and
// the platform types they take (windows, views, images, geometry, the device).

#include "KQDrawing/KQDrawingGeometry.h"
#include "KQDrawing/KQDrawingVersion.h"
#include "KQDrawing/KQDrawingView.h"
#include "KQDrawing/KQMetalCursorRendererFactory.h"
#include "KQDrawing/KQMetalImageBufferProcessing.h"
#include "KQDrawing/KQMetalRendererControllerDelegate.h"
#include "KQDrawing/KQMetalRendererControllerFactory.h"
#include "KQDrawing/KQMetalRendering.h"
#include "Platform/AppKit/NSGeometry.h"
#include "Platform/AppKit/NSImage.h"
#include "Platform/AppKit/NSView.h"
#include "Platform/AppKit/NSWindow.h"
#include "Platform/AppKit/NSWindowX11Backend.h"
#include "Platform/CoreGraphics/CGGeometry.h"
#include "Platform/Foundation/NSObjCRuntime.h"
#include "Platform/Metal/MTLDevice.h"

// The version of the shared object the host runs with ("major.minor.patch"), which may be newer than
// the headers' KQDRAWING_VERSION_STRING.
KQ_EXPORT const char* KQDrawingVersionString();
