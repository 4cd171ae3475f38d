#pragma once
// The one thread count every benchmark of a run uses: the software device's default, so that the
// peers run on as many cores as the device's own passes do.

unsigned KQBenchThreadCount();
