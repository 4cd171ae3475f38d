#pragma once
// The X display that on-screen tests draw on: $DISPLAY when it is set (CI starts an Xvfb), else a
// private Xvfb that the test process starts for itself on a free display number and stops when it
// exits. Empty when there is neither, and the tests then skip.

#include <string>

class X11TestDisplay {
public:
    static const std::string& name();
};
