// How the C allocator holds this process's memory over long runs.
#pragma once

namespace appshell::allocator {

// Call first thing in main, before any thread starts. Each thread that allocates would otherwise
// get an arena of its own (up to eight per core), and memory freed in one arena is never reused by
// another: over hours of streams and downloads that is slow growth that no leak explains. The
// thresholds are fixed so that glibc does not raise them after freeing large blocks (which moves
// later large buffers into the heap, where they fragment it), and so that the top of the heap is
// not handed back and asked for again around every connection.
void configure();

// Hands freed heap pages back to the system: after start-up and after bursts of connections.
void releaseFreeMemory();

}  // namespace appshell::allocator
