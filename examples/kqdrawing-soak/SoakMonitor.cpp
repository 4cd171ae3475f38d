/*
 * Reads the process's figures from /proc, stores them and compares each reading with a baseline.
 * sample() gets a reading from current() and, until the warm-up is over, only raises the baseline
 * with it. After that a reading raises the peak and is tested for memory, descriptors and threads
 * in that order, and the first broken rule is returned. csv() writes out the stored readings, the
 * warm-up's included.
 */
#include "examples/kqdrawing-soak/SoakMonitor.h"

#include <algorithm>
#include <cstdio>
#include <dirent.h>
#include <unistd.h>

namespace {

unsigned countEntries(const char* folder) {
    DIR* directory = opendir(folder);
    if (!directory) {
        return 0;
    }
    unsigned count = 0;
    while (const dirent* entry = readdir(directory)) {
        // Leaves out "." and "..", which readdir reports as entries too.
        count += entry->d_name[0] != '.' ? 1 : 0;
    }
    closedir(directory);
    return count;
}

} // namespace

SoakMonitor::Sample SoakMonitor::current() {
    Sample sample;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        unsigned long long size = 0;
        unsigned long long resident = 0;
        // The first two fields of statm are the total and the resident size, both counted in
        // pages: with 4096-byte pages, 25600 resident ones are 100 MiB.
        if (std::fscanf(statm, "%llu %llu", &size, &resident) == 2) {
            sample.residentBytes = resident * uint64_t(sysconf(_SC_PAGESIZE));
        }
        std::fclose(statm);
    }
    // The directory being read holds one descriptor of its own while it is counted.
    sample.fileDescriptors = countEntries("/proc/self/fd") - 1;
    sample.threads = countEntries("/proc/self/task");
    return sample;
}

std::string SoakMonitor::sample(double seconds, uint64_t frames) {
    Sample now = current();
    now.seconds = seconds;
    now.frames = frames;
    samples_.push_back(now);
    if (!warm_) {
        // The workload is periodic (two resolutions in turn), so the level to hold is the highest
        // the first minute reached, not wherever the last sample of it happened to fall.
        baseline_.residentBytes = std::max(baseline_.residentBytes, now.residentBytes);
        baseline_.fileDescriptors = std::max(baseline_.fileDescriptors, now.fileDescriptors);
        baseline_.threads = std::max(baseline_.threads, now.threads);
        // The reading that ends the warm-up has already been taken into the baseline above, and is
        // not itself tested.
        if (seconds >= warmUpSeconds_) {
            warm_ = true;
            baseline_.seconds = seconds;
            baseline_.frames = frames;
            // Starting from the baseline keeps the peak from ever reading lower than it.
            peak_ = baseline_;
        }
        return {};
    }
    peak_.residentBytes = std::max(peak_.residentBytes, now.residentBytes);
    peak_.fileDescriptors = std::max(peak_.fileDescriptors, now.fileDescriptors);
    peak_.threads = std::max(peak_.threads, now.threads);
    char text[200];
    // The baseline stays fixed from here on, so slow growth adds up against it: over 200 MiB, 209
    // MiB passes and 211 MiB fails.
    if (double(now.residentBytes) > double(baseline_.residentBytes) * 1.05) {
        std::snprintf(text, sizeof text,
                      "resident memory grew from at most %.1f MiB in the first %.0f s to %.1f MiB at %.0f s, "
                      "more than 5 %%",
                      double(baseline_.residentBytes) / 1048576.0, baseline_.seconds,
                      double(now.residentBytes) / 1048576.0, seconds);
        return text;
    }
    if (now.fileDescriptors > baseline_.fileDescriptors) {
        std::snprintf(text, sizeof text,
                      "open file descriptors grew from at most %u in the first %.0f s to %u at %.0f s",
                      baseline_.fileDescriptors, baseline_.seconds, now.fileDescriptors, seconds);
        return text;
    }
    if (now.threads > baseline_.threads) {
        std::snprintf(text, sizeof text, "threads grew from at most %u in the first %.0f s to %u at %.0f s",
                      baseline_.threads, baseline_.seconds, now.threads, seconds);
        return text;
    }
    return {};
}

std::string SoakMonitor::csv() const {
    std::string out = "seconds,resident_kib,file_descriptors,threads,frames\n";
    char line[128];
    for (const Sample& s : samples_) {
        std::snprintf(line, sizeof line, "%.0f,%llu,%u,%u,%llu\n", s.seconds,
                      static_cast<unsigned long long>(s.residentBytes / 1024), s.fileDescriptors, s.threads,
                      static_cast<unsigned long long>(s.frames));
        out += line;
    }
    return out;
}
