#pragma once
// Heap settings for a process that builds large in-memory indexes on all cores at once.

#include <cstddef>

namespace quillo::heap {

// Readies the C library's heap for building about `bytes` of data: the heap is grown ahead by
// `bytes` and backed by huge pages where the system offers them (filling fresh small pages one
// fault at a time costs more than most of the work done in them), and kept whole while the build
// frees and allocates. Call before the building threads start. Does nothing where the C library
// or the system has no such settings.
void prepare_for_bulk_build(size_t bytes);
// The same for the heap of the calling thread, which fills about `bytes` during the build: each
// building thread allocates from a heap of its own, so that they never wait for one another in
// the heap. Does nothing outside a build or on the heap of the process's first thread.
void prepare_thread_for_bulk_build(size_t bytes);
// Backs the first `bytes` of what `prepare_for_bulk_build` grew with memory now, on the calling
// thread, so that the thread that fills it later does not stop to have fresh pages cleared.
// `bytes` should not be more than the build will fill.
void fill_ahead(size_t bytes);
// The build is done: freed memory at a heap's end goes back to the system again, beyond what a
// large tool answer needs.
void finish_bulk_build();

}  // namespace quillo::heap
