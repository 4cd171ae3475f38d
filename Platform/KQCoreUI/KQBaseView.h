#pragma once
// The base of the user-interface framework's views: a plain view whose frame, setFrame and setBounds
// subclasses may replace while still calling these versions. Ownership and threads as for NSView.

#include "Platform/AppKit/NSView.h"
#include "Platform/Foundation/NSObjCRuntime.h"

#include <memory>

class KQ_EXPORT KQBaseView : public NSView {
public:
    explicit KQBaseView(NSRect frame = NSZeroRect);
    ~KQBaseView() override;

    NSRect frame() const override;
    void setFrame(NSRect frame) override;
    void setBounds(NSRect bounds) override;
};
